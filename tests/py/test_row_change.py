"""UPDATE and DELETE through the module, from an empty folder to a restart: what they change
stays in the table files, and init() brings back exactly the live rows."""
from test_insert import OK, error_object
from test_select import run_texts


def test_update_delete_then_restart(engine, tmp_path):
    results, _ = run_texts(engine, [
        "CREATE DATABASE shop",
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT)",
        "insert into t (name, age) values ('ann', 30);",
        "insert into t (name, age) values ('bob', 10);",
        "insert into t (name, age) values ('cy', 45);",
        "UPDATE t SET age = 31 WHERE name = 'ann';",
        "UPDATE t SET name = 'bo', age = 11 WHERE id = 2;",
        "DELETE FROM t WHERE age > 40;",
        "UPDATE t SET id = 9 WHERE id = 4;",
        "UPDATE t SET age = 1;",
        "DELETE FROM t WHERE nope = 1;",
        "select * from t",
    ])
    assert results == [
        OK, OK, OK, OK, OK, OK, OK, OK,
        error_object("UPDATE of PRIMARY KEY is not allowed"),
        error_object("UPDATE without WHERE is not allowed"),
        error_object("Unknown column: nope"),
        '[{"id":"4","name":"ann","age":"31"},{"id":"5","name":"bo","age":"11"}]',
    ]
    files = tmp_path / "db" / "tables" / "shop"
    assert (files / "t.delete").read_bytes() == b"\1\1\1\0\0"
    assert len((files / "t.index").read_bytes()) == 5 * 40

    # A fresh process: the start-up vacuum keeps the two live records (ids kept), the files
    # alone give the rows back, and the rebuilt trees serve the statements that follow.
    results, out = run_texts(engine, [
        "select * from t",
        "DELETE FROM t WHERE name = 'bo';",
        "UPDATE t SET name = 'an' WHERE id = 4;",
        "select * from t",
    ], with_init=True)
    assert "index file size is 80\nTotal No Of rows 2\nfor unique columns name1\n\n" in out
    assert results == [
        '[{"id":"4","name":"ann","age":"31"},{"id":"5","name":"bo","age":"11"}]',
        OK, OK,
        '[{"id":"6","name":"an","age":"31"}]',
    ]
    # Records 0 and 1 (ids 4, 5) are tombstoned, record 2 (id 6) lives; its append wrote the
    # byte at id - 1, past the end, and the bytes skipped over read as live.
    assert (files / "t.delete").read_bytes() == b"\1\1\0\0\0\0"
    assert len((files / "t.index").read_bytes()) == 3 * 40
