"""CREATE HFT TABLE through the module, on a database laid down as CREATE DATABASE writes it."""
import json

OK = '{"suceess" : true}'
INITIAL = '\n{\n  "name": "shop",\n  "tables": []\n}\n'

SCRIPT = """
import sys
import quorcore
q = quorcore.Quorvex()
q.init()
for text in {texts!r}:
    result = q.execute(text)
    sys.stdout.flush()
    print('@@' + repr(result) + '\\t' + repr(open('logging.txt').read()), flush=True)
"""


def make_database(root):
    (root / "db" / "tables").mkdir(parents=True)
    (root / "db" / "shop.tolmek.db").write_text(INITIAL)
    (root / "db" / "current_db.meta").write_bytes(b'{"current_db":"shop"}')


def run_texts(engine, texts):
    """Per text: (result, journal after it), and the run with the echo lines in between."""
    run = engine(SCRIPT.format(texts=texts))
    assert run.returncode == 0, run.err
    results = [tuple(eval(part) for part in line[2:].split("\t"))
               for line in run.out.splitlines() if line.startswith("@@")]
    return results, run


def tables(root):
    text = (root / "db" / "shop.tolmek.db").read_text()
    return json.loads(text)[0]["tables"]


def table_files(root, name):
    return [root / "db" / "tables" / "shop" / (name + s) for s in (".index", ".data", ".delete")]


def test_create_with_top_echoes_and_writes_entry_and_empty_files(engine, tmp_path):
    make_database(tmp_path)
    sql = "CREATE HFT TABLE t (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 2) SYMBOL 7 TOP"
    results, run = run_texts(engine, [sql])
    assert results == [(OK, "")]
    assert run.stdout == b"bid double 8\nask double 2\nSYMBOL is 7\n@@" + repr(OK).encode() + b"\t''\n"
    assert tables(tmp_path) == [{
        "columns": [{"constraints": [], "name": "bid", "precision": 8, "type": "double"},
                    {"constraints": [], "name": "ask", "precision": 2, "type": "double"}],
        "name": "t", "symbol": 7, "top": 1}]
    for path in table_files(tmp_path, "t"):
        assert path.read_bytes() == b""


def test_errors_pass_on_and_the_journal_keeps_the_text(engine, tmp_path):
    make_database(tmp_path)
    first = "CREATE HFT TABLE t (p DOUBLE PRECISION 1) SYMBOL 3;"
    again = "CREATE HFT TABLE t (q DOUBLE PRECISION 2) SYMBOL 4 TOP"
    wide = "CREATE HFT TABLE w (" + ", ".join(f"c{i} DOUBLE PRECISION 1" for i in range(17)) + ") SYMBOL 5;"
    high = "CREATE HFT TABLE h (p DOUBLE PRECISION 1) SYMBOL 100;"
    results, run = run_texts(engine, [first, again, wide, high])
    assert results == [(OK, ""), ("Error\n", again), ("Error\n", wide), ("Error\n", high)]
    assert "Error:  Table 't' already exists in DB 'shop'\n" in run.err
    assert "Error: an HFT table holds at most 16 columns, not 17\n" in run.err
    assert "Error: the symbol value is not more than 99\n" in run.err
    assert [t["name"] for t in tables(tmp_path)] == ["t"]
    assert not any(p.exists() for p in table_files(tmp_path, "w") + table_files(tmp_path, "h"))


def test_restart_brings_the_tables_back_and_a_reused_symbol_keeps_both(engine, tmp_path):
    make_database(tmp_path)
    results, _ = run_texts(engine, ["CREATE HFT TABLE a (p DOUBLE PRECISION 1) SYMBOL 9;",
                                    "CREATE HFT TABLE b (p DOUBLE PRECISION 2, q DOUBLE PRECISION 3) SYMBOL 9 TOP"])
    assert [r for r, _ in results] == [OK, OK]
    assert [(t["name"], t["symbol"], t["top"]) for t in tables(tmp_path)] == [("a", 9, 0), ("b", 9, 1)]
    assert all(p.exists() for p in table_files(tmp_path, "a") + table_files(tmp_path, "b"))

    # A fresh process loads both from the catalog: the names are taken, the slot is b's.
    results, run = run_texts(engine, ["CREATE HFT TABLE b (p DOUBLE PRECISION 1) SYMBOL 10;",
                                      "CREATE HFT TABLE c (p DOUBLE PRECISION 1) SYMBOL 10;"])
    assert [r for r, _ in results] == ["Error\n", OK]
    assert "Error:  Table 'b' already exists in DB 'shop'\n" in run.err
    assert [t["name"] for t in tables(tmp_path)] == ["a", "b", "c"]
