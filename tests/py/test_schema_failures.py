"""CREATE TABLE, DROP TABLE, start-up and USE when a write fails or the process dies: an error
answer changes nothing, a success is whole, and a start after a crash finds every committed row
exactly once, no catalog entry without its files and no file without its entry.

Writes are made to fail in three ways, since the tests run as root, which ignores permission
bits: the child runs as user nobody in a folder whose table folder is owned by root with mode
0555 (a read-only table folder); a file-size limit (RLIMIT_FSIZE, set in the child) stands in
for a full disk; and strace kills the child at each file-system call (crash_points)."""
import json
import os
import pathlib
import shutil
import struct
import tempfile

import pytest

from crash_points import each_crash_point
from engine_process import run_engine
from test_insert import OK, PEOPLE, error_object, make_database
from test_vacuum import DATA, INDEX, LIVE

ALL_ROWS = ('[{"id":"1","name":"ann","age":"30"},{"id":"2","name":"bob","age":"10"},'
            '{"id":"3","name":"cy","age":"7"}]')
OTHER = dict(PEOPLE, name="w")
TABLE_FILES = (".index", ".data", ".delete")
NOBODY = 65534

# Items beginning with "!" are Python run in the child; the others are statements, whose
# results are printed as reprs (init's diagnostics on stdout never begin with a quote).
SCRIPT = """
import resource, quorcore
q = quorcore.Quorvex()
q.init()
for item in {items!r}:
    if item.startswith("!"):
        exec(item[1:])
    else:
        print(repr(q.execute(item)), flush=True)
"""


def results_of(run):
    return [eval(line) for line in run.out.splitlines() if line.startswith(("'", '"'))]


def run(folder, items, **kwargs):
    return run_engine(SCRIPT.format(items=items), folder, **kwargs)


def ran(folder, items, **kwargs):
    """The results of a run that must succeed, and its stderr."""
    done = run(folder, items, **kwargs)
    assert done.returncode == 0, done.err
    return results_of(done), done.err


def shop(folder, database="shop"):
    return folder / "db" / "tables" / database


def with_rows(folder, tables=(PEOPLE,), tombstones=b"\0\0\0", database="shop"):
    """The database (shop) with tables, each holding rows 1 to 3 (ann, bob, cy)."""
    make_database(folder, list(tables), name=database)
    for table in tables:
        (shop(folder, database) / (table["name"] + ".index")).write_bytes(INDEX)
        (shop(folder, database) / (table["name"] + ".data")).write_bytes(DATA)
        (shop(folder, database) / (table["name"] + ".delete")).write_bytes(tombstones)


def catalog_tables(folder, database="shop"):
    """The table objects of the database's catalog, which must parse."""
    document = json.loads((folder / "db" / f"{database}.tolmek.db").read_text())
    root = document[0] if isinstance(document, list) else document
    return root["tables"]


def listed(folder, database="shop"):
    return sorted(table["name"] for table in catalog_tables(folder, database))


def assert_consistent(folder, database="shop"):
    """Every listed table has its three files, and the folder holds nothing else."""
    names = listed(folder, database)
    files = sorted(p.name for p in shop(folder, database).iterdir())
    assert files == sorted(n + s for n in names for s in TABLE_FILES), (names, files)


def test_a_name_too_long_for_its_files_is_refused_before_anything_is_written(tmp_path):
    with_rows(tmp_path)
    longest, too_long = "n" * 244, "n" * 250
    results, _ = ran(tmp_path, [
        f"create table {too_long} (id int primary key, v varchar);",
        f"create table {longest} (id int primary key, v varchar unique);",
        f"insert into {longest} (v) values ('x');",
        "statistics count from t on id",
    ])
    assert results == [error_object("Table name too long: 250 characters, at most 244 fit in a file name"),
                        OK, OK, "COUNT(id) = 3"]
    assert listed(tmp_path) == sorted(["t", longest])
    assert_consistent(tmp_path)

    # The longest name's vacuum temporaries fit (its ".delete.new" is 255 bytes long).
    results, err = ran(tmp_path, [f"select * from {longest}", f"drop table {longest}", "select * from t"])
    assert results == ['[{"id":"1","v":"x"}]', OK, ALL_ROWS] and err == ""
    assert listed(tmp_path) == ["t"]
    assert_consistent(tmp_path)


def test_the_longest_database_name_keeps_working_and_one_more_is_refused(tmp_path):
    # "d.tolmek.db" takes the 255 bytes; every save of the catalog and the selection goes on
    # fitting, however many the process has made, and so do the files of its longest table.
    database, table = "d" * 245, "n" * 244
    rows = ('[{"id":"1","name":"ann","age":"30"},{"id":"4","name":"cy","age":"8"}]')
    pairs = [text for _ in range(50) for text in (f"create table {table} (id int primary key)", f"drop table {table}")]
    results, err = ran(tmp_path, [f"CREATE DATABASE {database}", *pairs,
                                  f"create table {table} (id int primary key, name varchar unique, age int)",
                                  *(f"insert into {table} (name, age) values ('{name}', {age});"
                                    for name, age in (("ann", 30), ("bob", 10), ("cy", 7))),
                                  f"UPDATE {table} SET age = 8 WHERE name = 'cy';",
                                  f"DELETE FROM {table} WHERE name = 'bob';",
                                  f"use {database};",  # compacts the table: the vacuum's temporaries and marker
                                  f"select * from {table}"])
    assert results == [OK] * 108 + [rows] and err == ""
    assert listed(tmp_path, database) == [table]
    assert_consistent(tmp_path, database)

    results, err = ran(tmp_path, [f"select * from {table}", f"CREATE DATABASE {database}d",
                                  f"drop table {table}", f"select * from {table}"])
    assert results == [rows, error_object("Database name too long: 246 characters, at most 245 fit in a file name"),
                       OK, error_object("Failed to read primary key  from index file")] and err == ""
    # Refused before anything was made: the selection stays, and ./db holds what it held.
    assert sorted(p.name for p in (tmp_path / "db").iterdir()) == sorted(["current_db.meta", "tables",
                                                                          f"{database}.tolmek.db"])
    assert [p.name for p in (tmp_path / "db" / "tables").iterdir()] == [database]


def test_a_catalog_table_without_its_files_is_named_once_and_can_be_dropped(tmp_path):
    legacy = "n" * 250  # a table an earlier release listed before failing to make its files
    gone = dict(PEOPLE, name="gone")
    with_rows(tmp_path, [gone, PEOPLE])
    for suffix in TABLE_FILES:
        (shop(tmp_path) / ("gone" + suffix)).unlink()
    catalog = tmp_path / "db" / "shop.tolmek.db"
    document = json.loads(catalog.read_text())
    document[0]["tables"].append(dict(PEOPLE, name=legacy))
    catalog.write_text(json.dumps(document))

    results, err = ran(tmp_path, ["statistics count from t on id", "select * from gone", "use shop;",
                                  "drop table gone", f"drop table {legacy}", "select * from t"])
    assert results == ["COUNT(id) = 3", error_object("Failed to read primary key  from index file"), OK, OK, OK,
                       ALL_ROWS]
    lines = sorted(f"Index build skipped table {name} of database shop: its file "
                   f"./db/tables/shop/{name}.index is missing" for name in ("gone", legacy))
    # Once at start-up, once at USE.
    assert sorted(err.splitlines()) == sorted(lines * 2)
    assert listed(tmp_path) == ["t"]
    results, err = ran(tmp_path, ["select * from t"])
    assert results == [ALL_ROWS] and err == ""


def test_a_full_disk_at_start_up_keeps_the_files_and_goes_on(tmp_path):
    with_rows(tmp_path, tombstones=b"\0\1\0")
    # From the start, 40 bytes: the compacted index (80 bytes) does not fit, the statements'
    # small files do.
    results, err = ran(tmp_path, [
        "select * from t", "statistics count from t on id", "use shop;", "statistics count from t on id",
    ], wrapper=["prlimit", "--fsize=40:unlimited"])
    assert results == [LIVE, "COUNT(id) = 2", OK, "COUNT(id) = 2"]
    line = ("Vacuum skipped table t of database shop: Vacuum cannot write ./db/tables/shop/t.index.new: "
            "File too large")
    assert err.splitlines() == [line, line]
    assert [(shop(tmp_path) / ("t" + s)).read_bytes() for s in TABLE_FILES] == [INDEX, DATA, b"\0\1\0"]
    assert_consistent(tmp_path)


def test_create_database_removes_the_folder_an_interrupted_drop_database_left(tmp_path):
    # DROP DATABASE removes the catalog first: a crash then leaves the table folder, whose files
    # and markers (an UPDATE's pair naming records 0 and 1) must not pass to a new database.
    with_rows(tmp_path, [PEOPLE, OTHER])
    (tmp_path / "db" / "shop.tolmek.db").unlink()
    (shop(tmp_path) / "t.update").write_bytes(b"0 1\n")
    results, err = ran(tmp_path, [
        "CREATE DATABASE shop", "use shop;", "create table t (id int primary key, name varchar, age int);",
        "insert into t (name, age) values ('dee', 5);", "insert into t (name, age) values ('eve', 6);",
    ])
    assert results == [OK] * 5 and err == ""
    assert_consistent(tmp_path)
    results, _ = ran(tmp_path, ["select name from t"])
    assert results == ['[{"name":"dee"},{"name":"eve"}]']


def test_failed_catalog_saves_change_nothing(tmp_path):
    with_rows(tmp_path, [PEOPLE, OTHER])
    results, _ = ran(tmp_path, [
        # Smaller than either new catalog, larger than the journal's lines.
        "!resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))",
        "drop table t",
        "create table u (id int primary key, v varchar)",
        "!resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))",
        "select * from t",
        "insert into t (name, age) values ('dee', 5);",
        "create table u (id int primary key, v varchar)",
    ])
    assert results == [error_object("Failed to save updated DB metadata"), error_object(" Failed to save DB JSON file"),
                       ALL_ROWS, OK, OK]
    assert listed(tmp_path) == ["t", "u", "w"]
    assert_consistent(tmp_path)


@pytest.fixture
def nobody_folder():
    """A folder user nobody may enter (tmp_path's parents are root's alone)."""
    base = tempfile.mkdtemp(prefix="quorcore-nobody-")
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base)


def test_a_read_only_table_folder_refuses_create_and_drop_and_changes_nothing(nobody_folder):
    folder = pathlib.Path(nobody_folder) / "work"
    folder.mkdir()
    with_rows(folder)
    for root, dirs, files in os.walk(folder):
        for name in [root] + [os.path.join(root, f) for f in files]:
            os.chown(name, NOBODY, NOBODY)
    # The table folder is root's and read-only; the files in it stay nobody's and writable.
    os.chown(shop(folder), 0, 0)
    os.chmod(shop(folder), 0o555)
    as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    results, err = ran(folder, [
        "create table u (id int primary key, v varchar)",
        "drop table t",
        "select * from t",
        "insert into t (name, age) values ('dee', 5);",
        "statistics count from t on id",
    ], wrapper=as_nobody)
    assert results == [
        error_object("Error: Could not create or open file './db/tables/shop/u.pending' for writing"),
        error_object("Error: Could not create or open file './db/tables/shop/t.pending' for writing"),
        ALL_ROWS, OK, "COUNT(id) = 4",
    ]
    assert err.startswith("Vacuum skipped table t of database shop: Vacuum cannot create")
    assert listed(folder) == ["t"]
    assert_consistent(folder)

    os.chmod(shop(folder), 0o755)
    results, err = ran(folder, ["select id from t"])
    assert results == ['[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"}]'] and err == ""


def assert_fresh_start(folder, texts, expected):
    """A new engine in folder: init works, the catalog and the files agree, the results are."""
    results, _ = ran(folder, texts)
    assert_consistent(folder)
    assert results == expected


def test_create_table_killed_at_every_file_system_call(tmp_path):
    create = "create table u (id int primary key, v varchar unique)"

    def check(folder, killed):
        created = OK in results_of(killed)
        if created or "u" in listed(folder):
            assert "u" in listed(folder)
            assert_fresh_start(folder, ["select * from t", "insert into u (v) values ('x');", "select * from u"],
                               [ALL_ROWS, OK, '[{"id":"1","v":"x"}]'])
        else:
            assert_fresh_start(folder, ["select * from t", "insert into u (v) values ('x');"],
                               [ALL_ROWS, error_object("the table name u not exist")])

    points = each_crash_point(tmp_path, with_rows, SCRIPT.format(items=[create]), check)
    assert points > 10


def test_drop_table_killed_at_every_file_system_call(tmp_path):
    def check(folder, killed):
        dropped = OK in results_of(killed)
        if dropped or "t" not in listed(folder):
            assert "t" not in listed(folder)
            assert_fresh_start(folder, ["select * from w", "select * from t"],
                               [ALL_ROWS, error_object("Failed to read primary key  from index file")])
        else:
            assert_fresh_start(folder, ["select * from w", "select * from t", "statistics count from t on id"],
                               [ALL_ROWS, ALL_ROWS, "COUNT(id) = 3"])

    points = each_crash_point(tmp_path, lambda folder: with_rows(folder, [PEOPLE, OTHER]),
                              SCRIPT.format(items=["drop table t"]), check)
    assert points > 10


@pytest.mark.parametrize("row_id", [0, -1, 2**63 - 1])
def test_a_row_id_out_of_range_skips_its_table_at_start_up_and_refuses_the_next_insert(tmp_path, row_id):
    other = dict(PEOPLE, name="w")
    with_rows(tmp_path, [PEOPLE, other])
    index = bytearray(INDEX)
    index[80:88] = struct.pack("<q", row_id)  # the third record's row id
    (shop(tmp_path) / "t.index").write_bytes(bytes(index))
    damaged = f"Damaged record 2 of table t: row id {row_id} is out of range"
    results, err = ran(tmp_path, ["statistics count from w on id", "select * from t",
                                  "insert into t (name, age) values ('dee', 5);", "use shop;"])
    assert results == ["COUNT(id) = 3", error_object(damaged), error_object(damaged), OK]
    lines = err.splitlines()
    assert lines.count(f"Vacuum skipped table t of database shop: {damaged}") == 2, err
    assert all("table t " in line for line in lines), err
    # Nothing was written to the damaged table.
    assert (shop(tmp_path) / "t.index").read_bytes() == bytes(index)
