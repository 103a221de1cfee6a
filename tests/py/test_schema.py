"""CREATE DATABASE, CREATE TABLE, DROP and USE through the module, and what a restart brings
back: every table, its rows and its index trees, built from the files by init()."""
from test_insert import OK, error_object
from test_select import run_texts

def error(message):
    return error_object(message)


def test_create_insert_select_then_restart(engine, tmp_path):
    results, _ = run_texts(engine, [
        "CREATE DATABASE shop",
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT)",
        "insert into t (name, age) values ('ann', 30);",
        "insert into t (name, age) values ('bob', 10);",
        "select * from t",
        "CREATE TABLE t (x INT)",
    ])
    assert results == [
        OK, OK, OK, OK,
        '[{"id":"1","name":"ann","age":"30"},{"id":"2","name":"bob","age":"10"}]',
        error(" Table 't' already exists in DB 'shop'"),
    ]
    assert (tmp_path / "db" / "shop.tolmek.db").read_text().startswith("[\n  {\n    \"name\": \"shop\",")

    # A fresh process: init() loads the catalog and rebuilds the trees from the files.
    results, out = run_texts(engine, [
        "select name from t where age > 15",
        "insert into t (name, age) values ('cal', 50);",
        "select * from t",
    ], with_init=True)
    assert "index file size is 80\nTotal No Of rows 2\nfor unique columns name1\n\n" in out
    assert results == [
        '[{"name":"ann"}]',
        OK,
        '[{"id":"1","name":"ann","age":"30"},{"id":"2","name":"bob","age":"10"},'
        '{"id":"3","name":"cal","age":"50"}]',
    ]


def test_drop_and_use_across_databases(engine, tmp_path):
    results, _ = run_texts(engine, [
        "CREATE DATABASE depot",
        "CREATE TABLE items (id INT PRIMARY KEY, sku INT)",
        "insert into items (sku) values (7);",
        "CREATE DATABASE shop",
        "CREATE TABLE gone (id INT PRIMARY KEY)",
        "DROP TABLE gone",
        "select * from gone",
        "USE depot",
        "USE nowhere;",
        "USE depot;",
        "select * from items",
        "DROP DATABASE shop",
        "select * from items",
    ])
    assert results[:6] == [OK] * 6
    assert results[7:] == [
        error("Parse error: Expected ';' after USE statement"),
        error("Database does not exist: nowhere"),
        OK,
        '[{"id":"1","sku":"7"}]',
        OK,
        error("No database selected. Use USE <db_name>;"),
    ]
    assert not (tmp_path / "db" / "tables" / "shop").exists()
    assert not (tmp_path / "db" / "shop.tolmek.db").exists()
    assert (tmp_path / "db" / "current_db.meta").read_text() == '{"current_db":""}'

    # Nothing selected after the restart; depot and its rows are still there.
    results, _ = run_texts(engine, ["select * from items", "USE depot;", "select sku from items"])
    assert results == [error("No database selected. Use USE <db_name>;"), OK, '[{"sku":"7"}]']
