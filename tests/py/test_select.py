"""SELECT through the module: the result text goes back to Python, the engine's per-cell
diagnostic lines to standard output."""
import json

from test_insert import OK, PEOPLE, error_object, le, make_database

# Results go to stderr so that stdout holds the engine's diagnostic lines alone.
# Ends what init() prints (the index build's lines) on stdout.
INIT_DONE = "-- init done --\n"

SCRIPT = """
import sys, quorcore
INIT_DONE = {init_done!r}
q = quorcore.Quorvex()
q.init()
sys.stdout.write(INIT_DONE)
for text in {texts!r}:
    result = q.execute(text)
    sys.stdout.flush()
    sys.stderr.write(repr(result) + "\\n")
    sys.stderr.flush()
"""


def run_texts(engine, texts, with_init=False):
    """The results, and stdout after init() (with_init: from the start)."""
    run = engine(SCRIPT.format(texts=texts, init_done=INIT_DONE))
    assert run.returncode == 0, run.err
    out = run.out if with_init else run.out.split(INIT_DONE, 1)[1]
    return [eval(line) for line in run.err.splitlines()], out


def test_rows_inserted_then_selected(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    results, out = run_texts(engine, [
        "select * from t",
        "insert into t (name, age) values ('ann', 30);",
        "insert into t (name, age) values ('bob', 10);",
        "select * from t",
        "select age, name from t where age > 15",
        "select id from t where name = 'nobody'",
        "select name from t limit 1",
    ])
    assert results == [
        "[]", OK, OK,
        '[{"id":"1","name":"ann","age":"30"},{"id":"2","name":"bob","age":"10"}]',
        '[{"age":"30","name":"ann"}]',
        "[]",
        '[{"name":"ann"}]',
    ]
    both = "age value  30\nname value  ann\nage value  10\nname value  bob\n"
    assert out == both * 3 + "age value  30\nname value  ann\n"


def test_tombstones_and_a_where_error_on_a_later_row(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    files = tmp_path / "db" / "tables" / "shop"
    # Rows 1 (ann, 30), 2 (bob, 10, deleted), 3 (cy, old); stored order age, name.
    (files / "t.data").write_bytes(b"30ann10bobold" + b"cy")
    (files / "t.index").write_bytes(le(1, 0, 2, 2, 5) + le(2, 5, 7, 7, 10) + le(3, 10, 13, 13, 15))
    (files / "t.delete").write_bytes(b"\0\1\0")
    results, out = run_texts(engine, [
        "select name from t",
        "select * from t where age > 5",
        "select id from t where age > 5 limit 1",
    ])
    assert results == [
        '[{"name":"ann"},{"name":"cy"}]',
        error_object("Invalid numeric comparison"),  # no partial text
        '[{"id":"1"}]',
    ]
    ann, cy = "age value  30\nname value  ann\n", "age value  old\nname value  cy\n"
    assert out == ann + cy + ann + cy + ann


def test_select_needs_a_database_and_its_table(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    results, out = run_texts(engine, ["select * from ghosts", "select * t"])
    assert results == [
        error_object("Failed to read primary key  from index file"),
        error_object("Parse error: Expected FROM keyword"),
    ]
    assert out == ""

    (tmp_path / "db" / "current_db.meta").write_bytes(b'{"current_db":""}')
    results, _ = run_texts(engine, ["select * from t"])
    assert results == [error_object("No database selected. Use USE <db_name>;")]


def test_stored_texts_cannot_change_the_results_structure(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    files = tmp_path / "db" / "tables" / "shop"
    # Row 1 holds every byte below 0x80 (a line feed and a NUL included, which no statement
    # can write), as age; row 2 comes from INSERT below.
    every = bytes(range(0x80)) + "é".encode()
    (files / "t.data").write_bytes(every + b"ann")
    (files / "t.index").write_bytes(le(1, 0, len(every), len(every), len(every) + 3))
    (files / "t.delete").write_bytes(b"\0")
    results, _ = run_texts(engine, [
        "insert into t (name, age) values ('eve\",\"role\":\"admin', 'a\\b\t\x01\"');",
        "select * from t",
        "select name from t where id = 2",
    ])
    assert results[0] == OK
    rows = json.loads(results[1])
    assert rows == [{"id": "1", "name": "ann", "age": every.decode()},
                    {"id": "2", "name": 'eve","role":"admin', "age": 'a\\b\t\x01"'}]
    assert results[2] == r'[{"name":"eve\",\"role\":\"admin"}]'
    # No short forms; every byte from 0x20 up is copied as it is.
    age = "".join(f"\\u{b:04x}" if b < 0x20 else "\\" + chr(b) if chr(b) in '"\\' else chr(b)
                  for b in range(0x80)) + "é"
    assert results[1].startswith('[{"id":"1","name":"ann","age":"' + age + '"},')
