"""STATISTICS through the module: figures folded from the index trees, before and after a
restart rebuilds those trees from the table files."""
from test_insert import OK, error_object
from test_select import run_texts

NO_INDEX = "No index found for column '{}' in table 't'. Column must have a PRIMARY KEY or UNIQUE index."

ASKS = [
    "statistics mean from t on v",
    "statistics max from t on v",
    "statistics min from t on v where v < 40",
    "statistics count from t on v where v > 15",
    "statistics count from t on name",
    "statistics mean from t on name",
    "statistics count from t on age",
    "statistics mean from t on v where v > 99",
]
ANSWERS = [
    "MEAN(v) = 26.25  [count=4, sum=105]",
    "MAX(v) = 45",
    "MIN(v) = 10",
    "COUNT(v) = 3",
    "COUNT(name) = 4",
    error_object("MEAN is not supported on string columns"),
    error_object(NO_INDEX.format("age")),
    "No data found in column 'v'",
]


def test_statistics_then_restart(engine):
    results, _ = run_texts(engine, [
        "CREATE DATABASE shop",
        "CREATE TABLE t (id INT PRIMARY KEY, v INT UNIQUE, name VARCHAR(20) UNIQUE, age INT)",
        "statistics count from t on v",
        "insert into t (v, name, age) values (10, 'ann', 30);",
        "insert into t (v, name, age) values (20, 'bob', 10);",
        "insert into t (v, name, age) values (30, 'cy', 10);",
        "insert into t (v, name, age) values (45, 'di', 10);",
        "statistics average from t on v",
        "statistics mean from t on id",
    ] + ASKS)
    assert results == [
        OK, OK, "No data found in column 'v'", OK, OK, OK, OK,
        error_object("Unexpected Keyword"),
        "MEAN(id) = 2.5  [count=4, sum=10]",
    ] + ANSWERS

    # A fresh process: the trees come back from the files with the same keys.
    # DELETE and UPDATE take the changed rows' keys out; a restart rebuilds the same trees.
    after_changes = [
        "statistics mean from t on v",
        "statistics max from t on id",
        "statistics count from t on name",
    ]
    results, _ = run_texts(engine, ASKS + [
        "DELETE FROM t WHERE v = 45;",
        "UPDATE t SET v = 7 WHERE name = 'ann';",
    ] + after_changes)
    changed = ["MEAN(v) = 19  [count=3, sum=57]", "MAX(id) = 5", "COUNT(name) = 3"]
    assert results == ANSWERS + [OK, OK] + changed
    results, _ = run_texts(engine, after_changes)
    assert results == changed
