"""The tick-engine statements through the module: results, the lines they write to standard
output, the journal after each, and what the catalog keeps across a restart."""
import json

from test_hft_table import OK, make_database, tables
from test_insert import error_object

SCRIPT = """
import resource, signal, sys
import quorcore
q = quorcore.Quorvex()
q.init()
print('@@', flush=True)
for text in {texts!r}:
    if text == 'LIMIT FILE SIZE':
        # Files can no longer grow past a few bytes: the catalog cannot be saved.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
        continue
    result = q.execute(text)
    sys.stdout.flush()
    print('@@' + repr(result) + '\\t' + repr(open('logging.txt').read()), flush=True)
"""


def run_texts(engine, texts):
    """Per text: (result, journal after it, what it wrote to standard output); and the run."""
    run = engine(SCRIPT.format(texts=texts))
    assert run.returncode == 0, run.err
    parts = run.out.split("@@\n", 1)[1].split("@@")
    steps, echo = [], parts[0]
    for part in parts[1:]:
        marker, _, following = part.partition("\n")
        result, journal = (eval(field) for field in marker.split("\t"))
        steps.append((result, journal, echo))
        echo = following
    return steps, run


CREATE = "CREATE HFT TABLE t (p DOUBLE PRECISION 2, q DOUBLE PRECISION 2) SYMBOL 7;"
CREATE_ECHO = "p double 2\nq double 2\nSYMBOL is 7\n"


def enable_echo(ticks, name="t"):
    return f"the ticks is {ticks} and tableName is {name}./db/shop.tolmek.db\n"


def test_enable_batch_writing_sets_the_period_once_per_appender_and_survives_a_restart(engine, tmp_path):
    make_database(tmp_path)
    steps, _ = run_texts(engine, [
        CREATE,
        "ENABLE BATCH WRITING ON TABLE 't' TICKS 5",
        "enable batch writing on table \"t\" ticks 10;",
        "ENABLE BATCH WRITING ON TABLE 'T' TICKS 1",
        "ENABLE BATCH WRITING ON TABLE t TICKS 5",
    ])
    assert steps == [
        (OK, "", CREATE_ECHO),
        (OK, "", enable_echo(5) + "storage symbol and ticks is 7 5\n"
         "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/t.data (Symbol 7)\n"),
        (OK, "", enable_echo(10) + "storage symbol and ticks is 7 10\n"),
        (OK, "", enable_echo(1, "T")),
        (error_object("Parse error: expect table name to be string"), "", ""),
    ]
    assert tables(tmp_path)[0]["ticks"] == 10
    assert (tmp_path / "db" / "tables" / "shop" / "t.data").read_bytes() == b""

    # The loader makes the table's appender at the next start: the period changes alone.
    steps, _ = run_texts(engine, ["ENABLE BATCH WRITING ON TABLE 't' TICKS 3"])
    assert steps == [(OK, "", enable_echo(3) + "storage symbol and ticks is 7 3\n")]
    assert tables(tmp_path)[0]["ticks"] == 3


def test_enable_batch_writing_errors_become_the_error_object(engine, tmp_path):
    make_database(tmp_path)
    catalog = tmp_path / "db" / "shop.tolmek.db"
    steps, run = run_texts(engine, [
        CREATE,
        "ENABLE BATCH WRITING ON TABLE 't' TICKS 4294967301",
        "LIMIT FILE SIZE",
        "ENABLE BATCH WRITING ON TABLE 't' TICKS 5",
    ])
    assert steps == [
        (OK, "", CREATE_ECHO),
        (error_object("ticks 4294967301 does not fit a 32-bit period"), "", "the ticks is 4294967301 and tableName is t"),
        (error_object("Failed to save file: ./db/shop.tolmek.db"), "",
         enable_echo(5) + "storage symbol and ticks is 7 5\n"
         "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/t.data (Symbol 7)\n"),
    ]
    assert "ticks" not in json.loads(catalog.read_text())[0]["tables"][0]


def test_tick_engine_statements_end_to_end(engine, tmp_path):
    """From a fresh folder: a database, an HFT table, an indicator and a strategy attached,
    the attached indicators fetched, batch writing on; then the two copy statements' errors."""
    (tmp_path / "fastindicator").mkdir()
    (tmp_path / "fastindicator" / "sma.cpp").write_text("// sma\n")
    (tmp_path / "faststrategy").mkdir()
    (tmp_path / "faststrategy" / "basic.hpp").write_text("// basic\n")
    sma_path = f"{tmp_path.resolve()}/./fastindicator/sma.cpp"  # the scan's absolute form of ./fastindicator
    add_sma = "ADD INDICATOR 'sma' ('5') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;"
    copy_strategy = "ADD STRATEGY FROM FILE 'nowhere.hpp'"
    steps, run = run_texts(engine, [
        "create database shop;",
        CREATE,
        add_sma,
        "ENABLE STRATEGY 'basic' ('15') ON SYMBOL 7 COLUMN_NO 0 TICKS 2;",
        "FETCH INDICATOR FROM HFT SYMBOL 7",
        "ENABLE BATCH WRITING ON TABLE 't' TICKS 1",
        "LIST STRATEGY;",
        copy_strategy,
        "ADD HFT INDICATOR FROM FILE 'nowhere.cpp';",
        add_sma,
    ])
    assert steps == [
        (OK, "", ""),
        (OK, "", CREATE_ECHO),
        (OK, "", "the column no is 0 the symbol is 7 the indicator name is path is sma \n\n"),
        (OK, "", " the symbol is 7 the strategy name is path is basic \n\n"
         "basic strategy window Window set to: 15\n"),
        ('{"sma": 0}', "", "the symbol is 7"),
        (OK, "", enable_echo(1) + "storage symbol and ticks is 7 1\n"
         "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/shop/t.data (Symbol 7)\n"),
        (f"indicator \x1b[1;32msma\x1b[0m file path is \x1b[1;32m{sma_path}\x1b[0m\n", "", ""),
        ("Error\n", copy_strategy, ""),
        (error_object("the file nowhere.cpp not exist "), "", " the file path is nowhere.cpp\n"),
        ("Error\n", add_sma, "the column no is 0 the symbol is 7 the indicator name is path is sma \n\n"),
    ]
    assert "Error: the file nowhere.hpp not exist \n" in run.err
    assert "Error: the indiator with name sma already exist\n" in run.err
    assert tables(tmp_path) == [{
        "columns": [{"constraints": [], "name": "p", "precision": 2, "type": "double"},
                    {"constraints": [], "name": "q", "precision": 2, "type": "double"}],
        "name": "t", "symbol": 7, "ticks": 1, "top": 0}]
