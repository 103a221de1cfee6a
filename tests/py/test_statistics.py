"""STATISTICS through the module: figures folded from the index trees, before and after a
restart rebuilds those trees from the table files."""
from test_insert import OK, error_object
from engine_process import run_engine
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


# UNIQUE is not enforced, so one value may stand in two rows: v 5 and w 'x' in rows 1 and 2, and
# row 3 apart (7, 'q'). Whichever of the rows holding a value is deleted or updated, the figures
# are those that a restart rebuilds from the files. Each case has a table of its own.
REPEATS = [
    # (why, the change, COUNT(v), MEAN(v), COUNT(w), whether 'x' is still held)
    ("the newer holder deleted", "delete from {} where id = 2;", 2, "6  [count=2, sum=12]", 2, True),
    ("the older holder deleted", "delete from {} where id = 1;", 2, "6  [count=2, sum=12]", 2, True),
    ("both holders deleted", "delete from {} where v = 5;", 1, "7  [count=1, sum=7]", 1, False),
    ("the newer holder updated away", "update {} set v = 6, w = 'y' where id = 2;", 3, "6  [count=3, sum=18]", 3,
     True),
    ("the older holder updated away", "update {} set v = 6, w = 'y' where id = 1;", 3, "6  [count=3, sum=18]", 3,
     True),
    ("a holder updated, its values kept", "update {} set n = 'z' where id = 2;", 2, "6  [count=2, sum=12]", 2,
     True),
    ("both holders updated to one new value", "update {} set v = 9, w = 'z' where v = 5;", 2,
     "8  [count=2, sum=16]", 2, False),
    ("the other row updated onto the value", "update {} set v = 5, w = 'x' where id = 3;", 1,
     "5  [count=1, sum=5]", 1, True),
]
ASKED = ("statistics count from {} on v", "statistics mean from {} on v", "statistics count from {} on w",
         "statistics count from {} on w where w = 'x'")


def test_repeated_unique_values_agree_with_a_restart(engine):
    tables = [f"s{i}" for i in range(len(REPEATS))]
    setup = ["CREATE DATABASE shop"]
    for table in tables:
        setup += [f"create table {table} (id int primary key, v int unique, w varchar(5) unique, n varchar(5));",
                  f"insert into {table} (v, w, n) values (5, 'x', 'a');",
                  f"insert into {table} (v, w, n) values (5, 'x', 'b');",
                  f"insert into {table} (v, w, n) values (7, 'q', 'c');"]
    changes = [change.format(table) for table, (_, change, *_) in zip(tables, REPEATS)]
    asks = [ask.format(table) for table in tables for ask in ASKED]

    results, _ = run_texts(engine, setup + changes + asks)
    assert results[:len(setup) + len(changes)] == [OK] * (len(setup) + len(changes))
    in_process = results[len(setup) + len(changes):]
    restarted, _ = run_texts(engine, asks)
    n = len(ASKED)
    for i, (why, _, count_v, mean_v, count_w, x_held) in enumerate(REPEATS):
        got, after = in_process[n * i:n * i + n], restarted[n * i:n * i + n]
        assert got == after, f"{why}: {got} in the process, {after} after a restart"
        assert got == [f"COUNT(v) = {count_v}", f"MEAN(v) = {mean_v}", f"COUNT(w) = {count_w}",
                       "COUNT(w) = 1" if x_held else "No data found in column 'w' for given query"], why


# A dropped table answers for none of its keys, and a new table of its name starts from its own
# files, whatever each indexes: the figures in the process are those a restart gives.
DROP_TABLE = ["create database d0;", "create table t (id int primary key, a int unique);",
              "insert into t (a) values (1);", "insert into t (a) values (2);", "drop table t;"]
DROPPED = [
    # (why, statements, questions)
    ("a dropped table", DROP_TABLE, ["statistics count from t on id", "statistics mean from t on a"]),
    ("a new table of the name, indexing other columns",
     DROP_TABLE + ["create table t (id int primary key, b varchar);", "insert into t (b) values ('x');",
                   "update t set b = 'y' where id = 1;", "delete from t where id = 9;"],
     ["statistics mean from t on a", "statistics count from t on id", "statistics max from t on id"]),
    ("a dropped database, then a new one of its name",
     ["create database d1;", "create table s (id int primary key, v int unique);",
      "insert into s (v) values (4);", "drop database d1;", "create database d1;",
      "create table s (id int primary key, w int);"],
     ["statistics count from s on v", "statistics count from s on id"]),
]


def test_dropped_tables_leave_no_figures(tmp_path):
    for n, (why, statements, questions) in enumerate(DROPPED):
        folder = tmp_path / str(n)
        folder.mkdir()
        engine = lambda script, **kw: run_engine(script, folder, **kw)  # noqa: E731
        results, _ = run_texts(engine, statements + questions)
        assert results[:len(statements)] == [OK] * len(statements), why
        restarted, _ = run_texts(engine, questions)
        got = results[len(statements):]
        assert got == restarted, f"{why}: {got} in the process, {restarted} after a restart"
