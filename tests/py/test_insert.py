"""INSERT through the module on a database whose catalog and empty table files are laid down
byte for byte as the engine writes them."""
import struct


def escaped(text):
    """text as the engine writes a JSON string: quotes and backslashes behind a backslash, every
    byte below 0x20 as \\u00xx in lower-case hex, nothing else changed."""
    return '"' + "".join("\\" + c if c in '"\\' else f"\\u{ord(c):04x}" if ord(c) < 0x20 else c
                         for c in text) + '"'


def error_object(message):
    """The error object that answers message: its colour codes and the message in one string."""
    return '{"success": false, "error": ' + escaped("\x1b[31m" + message + "\x1b[0m") + "}"


OK = '{"suceess" : true}'


def json_text(value, indent):
    """The engine's writer layout (doc/catalog.md)."""
    inner = " " * (indent + 2)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, list):
        if not value:
            return "[]"
        items = ",\n".join(inner + json_text(v, indent + 2) for v in value)
        return "[\n" + items + "\n" + " " * indent + "]"
    if not value:
        return "{}"
    members = ",\n".join(f'{inner}"{k}": {json_text(value[k], indent + 2)}' for k in sorted(value))
    return "{\n" + members + "\n" + " " * indent + "}"


def column(name, type_="int", constraints=()):
    return {"constraints": list(constraints), "name": name, "precision": 0, "type": type_}


def make_database(root, tables, name="shop"):
    (root / "db" / "tables" / name).mkdir(parents=True)
    catalog = {"name": name, "tables": tables}
    (root / "db" / f"{name}.tolmek.db").write_text("[\n  " + json_text(catalog, 2) + "\n]")
    (root / "db" / "current_db.meta").write_bytes(b'{"current_db":"%s"}' % name.encode())
    for table in tables:
        for suffix in (".index", ".data", ".delete"):
            (root / "db" / "tables" / name / (table["name"] + suffix)).write_bytes(b"")


PEOPLE = {"columns": [column("id", constraints=["primary_key"]), column("name", "varchar"), column("age")],
          "name": "t", "symbol": -1, "top": False}

SCRIPT = """
import quorcore
q = quorcore.Quorvex()
q.init()
for text in {texts!r}:
    print(repr(q.execute(text)), flush=True)
"""


def run_texts(engine, texts):
    run = engine(SCRIPT.format(texts=texts))
    assert run.returncode == 0, run.err
    # Results are reprs; the other lines are init()'s diagnostics.
    return [eval(line) for line in run.out.splitlines() if line[:1] in "'\""], run


def le(*values):
    return struct.pack("<%dq" % len(values), *values)


def test_first_rows_and_their_files(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    results, _ = run_texts(engine, [
        "INSERT INTO t (name, age) VALUES ('bob', 42);",
        "INSERT INTO t (age, name) VALUES (7, 'Al');",
    ])
    assert results == [OK, OK]
    files = tmp_path / "db" / "tables" / "shop"
    assert (files / "t.index").read_bytes() == le(1, 0, 2, 2, 5) + le(2, 5, 6, 6, 8)
    assert (files / "t.data").read_bytes() == b"42bob7Al"
    assert (files / "t.delete").read_bytes() == b"\0\0"


def test_errors_reach_the_caller_as_error_objects(engine, tmp_path):
    quotes = {"columns": [column("p")], "name": "quotes", "symbol": 5, "top": 0}
    make_database(tmp_path, [PEOPLE, quotes])
    results, run = run_texts(engine, [
        "INSERT INTO t (name) VALUES ('x');",
        "INSERT INTO t (id, name) VALUES (1, 'x');",
        "INSERT INTO nosuch (a) VALUES (1);",
        "INSERT INTO t (name, age) VALUES ('x', 1)",
        "INSERT INTO quotes (p) VALUES (1);",
    ])
    assert results == [
        error_object("the given column size does not match with the actual column size"),
        error_object("error  get column Name id instead of  age\n"),
        error_object("the table name nosuch not exist"),
        error_object("Parse error: Expected ';' at end"),
        error_object("Cannot INSERT into HFT table quotes: its rows come from the tick feed"),
    ]
    assert (tmp_path / "db" / "tables" / "shop" / "t.index").read_bytes() == b""
    assert run.err == ""


def test_rows_after_an_interrupted_append_and_a_restart(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    results, _ = run_texts(engine, ["INSERT INTO t (name, age) VALUES ('a', 1);"])
    assert results == [OK]
    index = tmp_path / "db" / "tables" / "shop" / "t.index"
    index.write_bytes(index.read_bytes() + b"\x02\x00\x00")  # torn record
    results, _ = run_texts(engine, ["INSERT INTO t (name, age) VALUES ('b', 2);"])
    assert results == [OK]
    assert index.read_bytes() == le(1, 0, 1, 1, 2) + le(2, 2, 3, 3, 4)


def test_start_up_on_a_fresh_folder(engine, tmp_path):
    results, run = run_texts(engine, [])
    assert results == [] and run.err == ""
    assert (tmp_path / "db" / "tables").is_dir()
    assert (tmp_path / "db" / "current_db.meta").read_bytes() == b'{"current_db":""}'


def test_start_up_skips_a_bad_entry_and_reopens_hft_files(engine, tmp_path):
    bad = dict(PEOPLE, name="../t")
    quotes = {"columns": [column("p")], "name": "quotes", "symbol": 5, "ticks": 3, "top": 0}
    make_database(tmp_path, [bad, quotes, PEOPLE])
    data = tmp_path / "db" / "tables" / "shop" / "quotes.data"
    data.unlink()
    results, run = run_texts(engine, ["INSERT INTO t (name, age) VALUES ('a', 1);"])
    assert results == [OK]
    assert run.err == ("Error accessing 'tables' in ./db/shop.tolmek.db: "
                       "table name '../t' is not an identifier; entry skipped\n")
    assert data.exists()  # the appender made its file again
