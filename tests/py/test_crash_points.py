"""Every statement that writes, killed at each file-system call it makes (crash_points), then a
fresh start: each statement that answered success before the kill is there exactly once (rows
old or new, tables, databases and keys whole or absent), every file reads back, and init works.
The same statements with each of those calls failing instead (EIO, ENOSPC): a statement that
answered an error changed nothing, one that answered success did its change, and what the
process itself reads afterwards is what a fresh start reads. In a new folder, the first statement
and the first start killed at any of their calls: the next start works and the shell replays the
journal.

CREATE TABLE, DROP TABLE and UPDATE have their own crash tests beside their other failures
(test_schema_failures.py, test_update_failures.py); the rest are the table below."""
import dataclasses
import json
import os
import stat
import struct
from typing import Callable

import pytest

from crash_points import each_crash_point, run_killed
from engine_process import run_engine
from test_insert import OK, PEOPLE, error_object, le, make_database
from test_schema_failures import (ALL_ROWS, OTHER, assert_consistent, catalog_tables, shop, with_rows)
from test_vacuum import COMPACT_DATA, COMPACT_INDEX, DATA, INDEX, LIVE, table_bytes

SCRIPT = """
import quorcore
q = quorcore.Quorvex()
{start}
for text in {texts!r}:
    print("RESULT", repr(q.execute(text)), ".", flush=True)
"""


def results(run):
    """The answers the script printed; a line the kill cut short is no answer."""
    found = []
    for line in run.out.splitlines():
        if line.startswith("RESULT ") and line.endswith(" ."):
            found.append(eval(line[len("RESULT "):-len(" .")]))
    return found


def fresh_start(folder, texts):
    """The results of texts in a new engine in folder, whose init() must work without a word on
    standard error; then every catalog must parse and every table be whole."""
    run = run_engine(SCRIPT.format(start="q.init()", texts=texts), folder)
    assert run.returncode == 0, run.err
    found = results(run)
    # Not a line on standard error either: no table skipped, no catalog refused.
    assert len(found) == len(texts) and run.err == "", run.err
    assert_files_whole(folder)
    return found


def assert_files_whole(folder):
    """Each catalog parses, each listed table has its three files and nothing else lies beside
    them, and each relational table's records are whole and point into its data file."""
    for catalog in (folder / "db").glob("*.tolmek.db"):
        database = catalog.name[:-len(".tolmek.db")]
        if not shop(folder, database).exists():
            assert catalog_tables(folder, database) == [], f"{database} lists tables without a folder"
            continue
        assert_consistent(folder, database)
        for table in catalog_tables(folder, database):
            if table["symbol"] != -1:
                continue
            stored = sum(1 for c in table["columns"] if "primary_key" not in c["constraints"])
            size = 8 + 16 * stored
            files = shop(folder, database)
            index = (files / (table["name"] + ".index")).read_bytes()
            data_size = (files / (table["name"] + ".data")).stat().st_size
            assert len(index) % size == 0, f"{database}.{table['name']}: a partial record"
            for k in range(len(index) // size):
                spans = struct.unpack_from(f"<{2 * stored}q", index, k * size + 8)
                assert all(0 <= start <= end <= data_size for start, end in zip(spans[::2], spans[1::2])), \
                    f"{database}.{table['name']}: record {k} points past the data"


def people(select_result):
    """{name: (id, age)} of a SELECT * result, asserting no row and no id is there twice."""
    rows = json.loads(select_result)
    names, ids = [r["name"] for r in rows], [r["id"] for r in rows]
    assert len(set(names)) == len(names) and len(set(ids)) == len(ids), f"a row twice: {select_result}"
    return {r["name"]: (r["id"], r["age"]) for r in rows}


def current_db(folder):
    return json.loads((folder / "db" / "current_db.meta").read_text())["current_db"]


def select_current(folder, database):
    (folder / "db" / "current_db.meta").write_bytes(b'{"current_db":"%s"}' % database.encode())


# ---- the statements, each with the folder it starts from and what a fresh start must find.
# check(folder, done): done[i] is True when text i answered success, False when it answered an
# error, None when the process died before it answered.


def agrees(done, changed, what):
    """A success did its change, an error did none; an unanswered text may have done either."""
    assert done is None or done == changed, \
        f"{what} answered {'success' if done else 'an error'} but {'did' if changed else 'did not'} change"

NEW_ROWS = ["insert into t (name, age) values ('dee', 5);", "insert into t (name, age) values ('eve', 6);"]


def check_insert(folder, answered):
    before, added, after = fresh_start(folder, ["select * from t", "insert into t (name, age) values ('zed', 9);",
                                                "select * from t"])
    found = people(before)
    assert {"ann", "bob", "cy"} <= set(found) <= {"ann", "bob", "cy", "dee", "eve"}, found
    for name, done in zip(("dee", "eve"), answered):
        agrees(done, name in found, f"the insert of {name}")
    # The next row gets an id no row has.
    assert added == OK and people(after) == dict(found, zed=(people(after)["zed"][0], "9"))
    assert int(people(after)["zed"][0]) > max(int(i) for i, _ in found.values())


DELETES = ["DELETE FROM t WHERE id = 2;", "DELETE FROM t WHERE age < 10;"]


def check_delete(folder, answered):
    selected, count = fresh_start(folder, ["select * from t", "statistics count from t on id"])
    found = people(selected)
    assert {"ann"} <= set(found) <= {"ann", "bob", "cy"}, found
    for name, done in zip(("bob", "cy"), answered):
        agrees(done, name not in found, f"the delete of {name}")
    assert count == f"COUNT(id) = {len(found)}"


def check_create_database(folder, answered):
    made = (folder / "db" / "depot.tolmek.db").exists()
    agrees(answered[0], made, "CREATE DATABASE")
    agrees(answered[0], current_db(folder) == "depot", "CREATE DATABASE's selection")
    assert current_db(folder) in ("shop", "depot") and (made or current_db(folder) == "shop")
    if made:
        assert fresh_start(folder, ["use depot;", "create table u (id int primary key, v varchar);",
                                    "insert into u (v) values ('x');", "select * from u", "use shop;",
                                    "select * from t"]) == [OK, OK, OK, '[{"id":"1","v":"x"}]', OK, ALL_ROWS]
    else:
        assert fresh_start(folder, ["select * from t", "CREATE DATABASE depot"]) == [ALL_ROWS, OK]


def two_databases(folder, depot_tombstones=b"\0\0\0"):
    """shop (in use) with tables t and w and depot with t, each holding rows 1 to 3."""
    with_rows(folder, database="depot", tombstones=depot_tombstones)
    with_rows(folder, [PEOPLE, OTHER], database="shop")
    select_current(folder, "shop")


def check_drop_database(folder, answered):
    kept = (folder / "db" / "shop.tolmek.db").exists()
    agrees(answered[0], not kept, "DROP DATABASE")
    assert not answered[0] or current_db(folder) == ""
    others = ["use depot;", "select * from t"]
    if kept:
        assert fresh_start(folder, ["use shop;", "select * from t"] + others) == [OK, ALL_ROWS, OK, ALL_ROWS]
    else:
        # Whatever the drop left of the folder names no table of a new database of that name.
        assert fresh_start(folder, others + ["CREATE DATABASE shop", "use shop;",
                                             "create table t (id int primary key, name varchar, age int);",
                                             "select * from t"]) == [OK, ALL_ROWS, OK, OK, OK, "[]"]


def check_use(folder, answered):
    now = current_db(folder)
    assert now in ("shop", "depot")
    agrees(answered[0], now == "depot", "USE")
    assert fresh_start(folder, ["select * from t", "use shop;", "select * from t", "use depot;", "select * from t"]) \
        == [ALL_ROWS if now == "shop" else LIVE, OK, ALL_ROWS, OK, LIVE]


TICK_TABLE = {"columns": [{"constraints": [], "name": "p", "precision": 2, "type": "double"}],
              "name": "h", "symbol": 7, "top": 0}


TICKS = bytes(range(16))  # two records of the tick table, whatever they hold


def tick_and_rows(folder):
    make_database(folder, [TICK_TABLE, PEOPLE])
    (shop(folder) / "h.data").write_bytes(TICKS)
    for suffix, content in ((".index", INDEX), (".data", DATA), (".delete", b"\0\0\0")):
        (shop(folder) / ("t" + suffix)).write_bytes(content)


def check_enable_batch_writing(folder, answered):
    entry = catalog_tables(folder)[0]
    assert entry in (TICK_TABLE, dict(TICK_TABLE, ticks=2)), entry
    agrees(answered[0], "ticks" in entry, "ENABLE BATCH WRITING")
    assert fresh_start(folder, ["select * from t", "ENABLE BATCH WRITING ON TABLE 'h' TICKS 3"]) == [ALL_ROWS, OK]
    assert catalog_tables(folder) == [dict(TICK_TABLE, ticks=3), PEOPLE]
    assert (shop(folder) / "h.data").read_bytes() == TICKS


KEYS = ["FIRSTKEY", "SECONDKEY"]


def key_file(folder):
    """The key file's text, or None; it and anything beside it (a temporary) are owner-only."""
    keys = folder / "keys"
    if keys.exists():
        assert stat.S_IMODE(os.stat(keys).st_mode) == 0o700
        assert all(stat.S_IMODE(p.stat().st_mode) == 0o600 for p in keys.iterdir())
    path = keys / "binance"
    return path.read_text() if path.exists() else None


def check_api_key(folder, answered):
    stored = key_file(folder)
    # The key each text leaves when it is the last to have changed the file.
    possible = {None}
    for key, done in zip(KEYS, answered):
        if done:
            possible = {key + "\n"}
        elif done is None:
            possible.add(key + "\n")
    assert stored in possible, f"answers {answered}, the file holds {stored!r}"
    assert fresh_start(folder, ["set binance api_key 'THIRDKEY';", "select * from t"]) == [OK, ALL_ROWS]
    assert key_file(folder) == "THIRDKEY\n"


# w: rows 1 to 3 with row 2 deleted, and an UPDATE of cy (to age 8, as record 3) interrupted
# after its new version was appended, before the old one was tombstoned.
CY_UPDATED = le(4, 13, 14, 14, 16)


def tables_to_compact(folder):
    with_rows(folder, [PEOPLE, OTHER], tombstones=b"\0\1\0")
    files = shop(folder)
    (files / "w.index").write_bytes(INDEX + CY_UPDATED)
    (files / "w.data").write_bytes(DATA + b"8cy")
    (files / "w.update").write_bytes(b"2 3\n")


def check_vacuum(folder, answered):
    in_t, in_w, count = fresh_start(folder, ["select * from t", "select * from w", "statistics count from w on id"])
    assert in_t == LIVE
    # A kill right after the swap marker's creation leaves it empty; that still finishes the swap.
    assert table_bytes(shop(folder)) == [COMPACT_INDEX, COMPACT_DATA, b"\0\0"]
    found = people(in_w)
    assert set(found) == {"ann", "cy"} and found["cy"] in (("3", "7"), ("4", "8")), found
    assert count == "COUNT(id) = 2"


HFT_CREATE = "CREATE HFT TABLE h3 (p double precision 2) symbol 9;"
NO_TABLE = error_object("Failed to read primary key  from index file")  # SELECT's answer on a missing table


def check_create_hft_table(folder, answered):
    made = "h3" in [table["name"] for table in catalog_tables(folder)]
    agrees(answered[0], made, "CREATE HFT TABLE")
    # A table the catalog lists has its files (fresh_start); one it does not can be made anew.
    if made:
        assert fresh_start(folder, ["select * from h3", "select * from t"]) == ["[]", ALL_ROWS]
    else:
        assert fresh_start(folder, ["select * from h3", HFT_CREATE, "select * from h3"]) == [NO_TABLE, OK, "[]"]


SOURCE = b"int myind;\n" * 64


def with_source(folder):
    with_rows(folder)
    (folder / "src").mkdir()
    (folder / "src" / "myind.cpp").write_bytes(SOURCE)


def check_copy(kind_folder, extension, listing):
    def check(folder, answered):
        copy = folder / kind_folder / ("myind" + extension)
        agrees(answered[0], copy.exists(), "the copy")
        assert not copy.exists() or copy.read_bytes() == SOURCE, "a partial copy"
        listed, rows = fresh_start(folder, [listing, "select * from t"])
        assert rows == ALL_ROWS
        # The start removes a killed copy's temporary; nothing but the copy is listed.
        assert [p.name for p in (folder / kind_folder).glob(".*")] == []
        if kind_folder == "fastindicator":  # LIST STRATEGY lists the indicator folder's names
            assert ("myind" in listed) == copy.exists() and ".tmp." not in listed, listed
    return check


# ---- a new folder: its first statement (run without init) or its first start, killed before the
# current-database file is in place, leaves "./db" without it. A start must still work, and the
# shell then replays what the journal holds.

FIRST_STATEMENT = "create database d;"


def new_folder(folder):
    folder.mkdir()


def journaled_new_folder(folder):
    """A new folder whose first statement was journaled, then killed before it made anything."""
    folder.mkdir()
    (folder / "logging.txt").write_text(FIRST_STATEMENT)


def start_and_replay(folder):
    """The shell started in folder with its input closed: init() works, the journal is replayed."""
    run = run_engine(SCRIPT.format(start="q.init()\nq.enter_shell()", texts=[]), folder)
    assert run.returncode == 0, run.err
    return run


def leftovers(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob(".replace.tmp.*"))


def check_new_folder(folder, answered):
    journal = folder / "logging.txt"
    pending = journal.exists() and journal.read_text() == FIRST_STATEMENT
    catalog = folder / "db" / "d.tolmek.db"
    made = catalog.exists()
    if answered:
        agrees(answered[0], made, "the first CREATE DATABASE")
    start_and_replay(folder)
    # The replay made d if the killed run had not; a run that never got journaled made nothing.
    assert catalog.exists() == (made or pending), f"made {made}, pending {pending}"
    assert leftovers(folder) == [] and current_db(folder) in ("", "test", "d")
    make = [] if catalog.exists() else [FIRST_STATEMENT]
    assert fresh_start(folder, make + ["use d;", "create table u (id int primary key, v varchar);",
                                       "insert into u (v) values ('x');", "select * from u"]) \
        == [OK] * len(make) + [OK, OK, OK, '[{"id":"1","v":"x"}]']


@pytest.mark.parametrize("start, prepare, texts", [("", new_folder, [FIRST_STATEMENT]),
                                                   ("q.init()", journaled_new_folder, [])],
                         ids=["first create database", "first init"])
def test_a_new_folder_killed_at_its_first_rename_starts_and_replays(tmp_path, start, prepare, texts):
    prepare(folder := tmp_path / "killed")
    killed = run_killed(SCRIPT.format(start=start, texts=texts), folder, "rename", 1, ports=bool(start))
    assert killed.returncode != 0 and results(killed) == [], killed.out
    # What the kill left: the folders, no current-database file, its temporary beside it.
    db = folder / "db"
    assert db.is_dir() and not (db / "current_db.meta").exists() and leftovers(folder), leftovers(folder)
    assert (folder / "logging.txt").read_text() == FIRST_STATEMENT
    run = start_and_replay(folder)
    assert OK in run.out.splitlines(), run.out + run.err
    assert (db / "d.tolmek.db").exists() and current_db(folder) == "d" and leftovers(folder) == []
    assert fresh_start(folder, ["use d;", "create table u (id int primary key);"]) == [OK, OK]


@dataclasses.dataclass
class Case:
    name: str
    prepare: Callable
    texts: list
    check: Callable
    init: bool = True  # the statements run after init(); else without it, their kills in parallel
    probe: tuple = ()  # texts that read what the statements left: the same in the process and after a start


SELECT_T = ("select * from t",)

CASES = [
    Case("insert", with_rows, NEW_ROWS, check_insert, probe=SELECT_T),
    Case("delete", with_rows, DELETES, check_delete, probe=SELECT_T),
    Case("create database", with_rows, ["CREATE DATABASE depot"], check_create_database, probe=SELECT_T),
    Case("drop database", two_databases, ["DROP DATABASE shop"], check_drop_database, probe=SELECT_T),
    Case("use", lambda folder: two_databases(folder, depot_tombstones=b"\0\1\0"), ["use depot;"], check_use,
         probe=SELECT_T),
    Case("enable batch writing", tick_and_rows, ["ENABLE BATCH WRITING ON TABLE 'h' TICKS 2"],
         check_enable_batch_writing),
    Case("set binance api_key", with_rows, [f"set binance api_key '{key}';" for key in KEYS], check_api_key,
         init=False),
    Case("create hft table", with_rows, [HFT_CREATE], check_create_hft_table, probe=("select * from h3",)),
    Case("add hft indicator from file", with_source, ["add hft indicator from file 'src/myind.cpp';"],
         check_copy("fastindicator", ".cpp", "list strategy;"), init=False),
    Case("add strategy from file", with_source, ["add strategy from file 'src/myind.cpp';"],
         check_copy("faststrategy", ".hpp", "list strategy;"), init=False),
    Case("vacuum at start-up", tables_to_compact, [], check_vacuum, probe=("select * from w",)),
    Case("first create database in a new folder", new_folder, [FIRST_STATEMENT], check_new_folder, init=False),
    Case("first start in a new folder", journaled_new_folder, [], check_new_folder),
]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_a_kill_at_any_file_system_call(tmp_path, case):
    start = "q.init()" if case.init else ""
    script = SCRIPT.format(start=start, texts=case.texts)
    # The calls of the start itself are points of the start-up's own case.
    setup = SCRIPT.format(start=start, texts=[]) if case.texts else None

    def check(folder, killed):
        answers = results(killed)
        assert all(answer == OK for answer in answers), f"an error before the kill: {answers}"
        case.check(folder, [True if i < len(answers) else None for i in range(len(case.texts))])

    points = each_crash_point(tmp_path, case.prepare, script, check, setup=setup, ports=case.init, jobs=4)
    print(f"{case.name}: {points} crash points")
    assert points > 0


# As SCRIPT, but its own writes survive the injected failure (it hits one call only), and an
# init that fails part-way is answered by its exception while the statements still run.
ERROR_SCRIPT = """
import os
import quorcore
q = quorcore.Quorvex()
def say(text):
    data = text.encode("utf-8", "surrogateescape")
    while data:
        try:
            data = data[os.write(1, data):]
        except OSError:
            pass
{start}
for text in {texts!r}:
    say("\\nRESULT " + repr(q.execute(text)) + " .\\n")
"""
FAILING_START = """try:
    q.init()
except Exception as e:
    say("INIT FAILED " + str(e) + "\\n")"""


@pytest.mark.parametrize("fault", ["EIO", "ENOSPC"])
@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_an_error_at_any_file_system_call(tmp_path, case, fault):
    start = FAILING_START if case.init else ""
    statements = ERROR_SCRIPT.format(start=start, texts=case.texts)
    script = ERROR_SCRIPT.format(start=start, texts=case.texts + list(case.probe))
    setup = ERROR_SCRIPT.format(start=start, texts=[]) if case.texts else None

    def check(folder, failed):
        answers = results(failed)
        assert len(answers) == len(case.texts) + len(case.probe), failed.err
        # A probe that reads back what the statements left reads the same after a start.
        if case.probe:
            assert fresh_start(folder, list(case.probe)) == answers[len(case.texts):], \
                f"answers {answers[:len(case.texts)]}; read in the process {answers[len(case.texts):]}"
        case.check(folder, [answer == OK for answer in answers[:len(case.texts)]])

    points = each_crash_point(tmp_path, case.prepare, script, check, setup=setup, ports=case.init, jobs=4,
                              fault=fault, counted_script=statements)
    print(f"{case.name}: {points} {fault} points")
    assert points > 0
