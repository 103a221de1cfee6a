"""What a writer answers is what every later read sees, in the same process and after a new
start: faults found by killing a writing statement at a file-system call, or by failing that
call (strace's fault injection), each as a scenario that reproduces it."""
import json
import os
import subprocess

import pytest

from engine_process import run_engine
from test_crash_points import HFT_CREATE, NO_TABLE, SCRIPT, fresh_start, results, two_databases
from test_insert import OK, PEOPLE, error_object, make_database
from test_schema_failures import ALL_ROWS, catalog_tables, shop, with_rows


def run_traced(folder, texts, strace_args, init=True):
    """texts run in folder under strace with strace_args; the answers and standard error."""
    start = "q.init()" if init else ""
    run = run_engine(SCRIPT.format(start=start, texts=texts), folder, ports=init,
                     wrapper=["strace", "-f", "-qq", "-o", "/dev/null"] + strace_args)
    return results(run), run.err


def gone_pid():
    """The pid of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_create_hft_table_killed_before_its_files_exist_leaves_no_table_without_files(tmp_path):
    make_database(tmp_path, [])
    answers, _ = run_traced(tmp_path, [HFT_CREATE], [
        "-P", "./db/tables/shop/h3.index", "-e", "inject=openat:signal=KILL:when=1"])
    assert answers == []
    assert catalog_tables(tmp_path) == []
    # The next start settles what the killed statement began; the table can then be made.
    assert fresh_start(tmp_path, ["select * from h3", HFT_CREATE, "select * from h3"]) == [
        NO_TABLE, OK, "[]"]
    assert [t["name"] for t in catalog_tables(tmp_path)] == ["h3"]


def test_start_up_removes_the_temporaries_of_killed_replaces_and_never_lists_them(tmp_path):
    with_rows(tmp_path)
    dead, alive = gone_pid(), os.getpid()
    leftovers = [
        tmp_path / "db" / f".shop.tolmek.db.tmp.{dead}.0",
        tmp_path / "fastindicator" / f".myind.cpp.tmp.{dead}.3",
        tmp_path / "faststrategy" / f".mystrat.hpp.tmp.{dead}.0",
        tmp_path / "keys" / f".binance.tmp.{dead}.1",
    ]
    kept = [
        tmp_path / "fastindicator" / f".mine.cpp.tmp.{alive}.0",  # a live process may still write it
        tmp_path / "fastindicator" / ".hidden.cpp",  # a user's own file keeps the listing rules
        tmp_path / "fastindicator" / "sma.cpp",
    ]
    for path in leftovers + kept:
        path.parent.mkdir(exist_ok=True)
        path.write_text("partial")
    # LIST STRATEGY lists the indicator folder's names.
    listed, rows = fresh_start(tmp_path, ["list strategy;", "select * from t"])
    assert rows == ALL_ROWS
    assert [p for p in leftovers if p.exists()] == []
    assert all(p.exists() for p in kept)
    assert ".hidden" in listed and "sma" in listed and ".tmp." not in listed, listed


def fast_source(folder):
    source = folder / "src" / "myind.cpp"
    source.parent.mkdir()
    source.write_text("int myind;")
    return source


@pytest.mark.parametrize("prepare, text, synced, check", [
    (lambda f: (f / "keys").mkdir(mode=0o700), "set binance api_key 'NEWKEY';", "keys",
     lambda f: (f / "keys" / "binance").read_text() == "NEWKEY\n"),
    (with_rows, "CREATE DATABASE depot", "db",
     lambda f: (f / "db" / "depot.tolmek.db").exists()),
    (two_databases, "use depot;", "db",
     lambda f: json.loads((f / "db" / "current_db.meta").read_text()) == {"current_db": "depot"}),
    (lambda f: make_database(f, [PEOPLE]), "create table u (id int primary key, v varchar);", "db",
     lambda f: [t["name"] for t in catalog_tables(f)] == ["t", "u"]),
    (lambda f: make_database(f, []), HFT_CREATE, "db",
     lambda f: [t["name"] for t in catalog_tables(f)] == ["h3"]),
    (lambda f: fast_source(f), "add hft indicator from file '{src}/myind.cpp';", "fastindicator",
     lambda f: (f / "fastindicator" / "myind.cpp").read_text() == "int myind;"),
], ids=["api key", "create database", "use", "create table", "create hft table", "indicator copy"])
def test_a_folder_that_cannot_be_synced_after_the_rename_still_answers_success(tmp_path, prepare, text, synced,
                                                                               check):
    prepare(tmp_path)
    (tmp_path / synced).mkdir(exist_ok=True)
    text = text.format(src=tmp_path / "src")
    # The folder's own sync is the only fsync made on the folder's path.
    answers, err = run_traced(tmp_path, [text], ["-P", "./" + synced, "-e", "inject=fsync:error=EIO:when=1"],
                              init=False)
    assert answers == [OK], err
    assert check(tmp_path)
    lines = [line for line in err.splitlines() if "could not sync its folder" in line]
    assert len(lines) == 1 and "NEWKEY" not in err, err


def test_drop_database_is_all_or_nothing_around_its_catalog(tmp_path):
    # The catalog cannot be moved aside: nothing changed.
    kept = tmp_path / "kept"
    two_databases(kept)
    answers, _ = run_traced(kept, ["DROP DATABASE depot", "use depot;", "select * from t"], [
        "-P", "./db/depot.tolmek.db", "-e", "inject=rename,renameat,renameat2:error=EIO:when=1"], init=False)
    assert answers[0].startswith('{"success": false') and answers[1:] == [OK, '[{"id":"1","name":"ann","age":"30"},'
                                                                          '{"id":"2","name":"bob","age":"10"},'
                                                                          '{"id":"3","name":"cy","age":"7"}]']

    # The catalog went, a table file did not: the drop is done, and the next start removes the rest.
    dropped = tmp_path / "dropped"
    two_databases(dropped)
    answers, err = run_traced(dropped, ["DROP DATABASE depot", "use depot;"], [
        "-e", "inject=unlink,unlinkat,rmdir:error=EIO:when=2"], init=False)
    missing = error_object("Database does not exist: depot")
    assert answers == [OK, missing], err
    assert "DROP DATABASE depot: " in err and not (dropped / "db" / "depot.tolmek.db").exists()
    assert fresh_start(dropped, ["use depot;", "use shop;", "select * from t"]) == [missing, OK, ALL_ROWS]
    assert not shop(dropped, "depot").exists()


ERROR_CASES = [
    # (why, the statement, the message it answers)
    ("a column name and a line end", "insert into t (nme, age) values (1,2);",
     "error  get column Name nme instead of  name\n"),
    ("a path with a quote, a backslash and a control byte",
     "add hft indicator from file '/no/such/a\"b\\c\x01.cpp';", "the file /no/such/a\"b\\c\x01.cpp not exist "),
    ("an unknown command", "set nothing;", "no such command exist"),
    ("a table name", "insert into nosuch (a) values (1);", "the table name nosuch not exist"),
    ("a database name", "use nosuch;", "Database does not exist: nosuch"),
    ("a key", "memory get key = k;", "key not found"),
]


def test_every_error_object_reads_back_with_a_strict_json_reader(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    texts = [text for _, text, _ in ERROR_CASES]
    run = engine(SCRIPT.format(start="q.init()", texts=texts))
    assert run.returncode == 0, run.err
    answers = results(run)
    assert len(answers) == len(texts), run.err
    for (why, _, message), answer in zip(ERROR_CASES, answers):
        document = json.loads(answer)  # strict: a raw control byte in a string is refused
        assert document == {"success": False, "error": "\x1b[31m" + message + "\x1b[0m"}, why
        assert answer == error_object(message), why
