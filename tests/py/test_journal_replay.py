"""The journal's replay after a kill: every statement that writes, killed at a file-system call it
makes after init() (crash_points: a sample of each call kind, or every call with
QUORCORE_CRASH_POINTS=all), then the shell started in that folder with its input closed (it
replays what the journal holds), then a fresh start reading what is there. A command
that the journal no longer held left the state before it or after it, and the replay does
nothing. One it still held is run again: it then ends in the state after one run (what it had
done was not visible yet, or the run finishes it), or answers the error of a command run again
on what it had done (a schema statement) and changes nothing. Never is its data there twice.
Of a command of two statements, the replay runs the first only, as the command itself does."""
import collections
import dataclasses
import json
from typing import Callable

import pytest

from crash_points import counts_at, each_crash_point
from engine_process import run_engine
from test_crash_points import (HFT_CREATE, SCRIPT, fresh_start, key_file, people, results, tick_and_rows,
                               two_databases, with_source)
from test_insert import OK
from test_schema_failures import ALL_ROWS, catalog_tables, with_rows

REPLAY = """
import quorcore
q = quorcore.Quorvex()
q.init()
q.enter_shell()
"""


def replay(folder):
    """Runs the shell's replay; "success", "error", or None when nothing was replayed."""
    run = run_engine(REPLAY, folder)
    assert run.returncode == 0, run.err
    lines = run.out.splitlines()
    if OK in lines:
        return "success"
    if "Warning: Failed to execute recovered SQL" in run.err or any(
            line.startswith('{"success": false') for line in lines):
        return "error"
    return None


def rows(answer):
    """A SELECT's rows without their ids, sorted: an UPDATE run again gives its rows new ids, a
    repeated INSERT a second row."""
    try:
        found = json.loads(answer)
    except ValueError:
        return answer
    if not isinstance(found, list):
        return answer
    return sorted(tuple(sorted((k, v) for k, v in row.items() if k != "id")) for row in found)


def catalogs(folder):
    """Each database's table names and the database in use."""
    databases = {p.name[:-len(".tolmek.db")] for p in (folder / "db").glob("*.tolmek.db")}
    tables = {d: sorted((t["name"], t.get("ticks")) for t in catalog_tables(folder, d)) for d in sorted(databases)}
    current = json.loads((folder / "db" / "current_db.meta").read_text())["current_db"]
    return tables, current


def copies(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for kind in ("fastindicator", "faststrategy") if (folder / kind).exists()
            for p in sorted((folder / kind).iterdir())}


@dataclasses.dataclass
class Case:
    name: str
    prepare: Callable
    text: str
    probe: tuple = ("select * from t",)  # read in a fresh start, whose files are then looked at

    def state(self, folder):
        """What a start finds: the files once it has finished what a kill left (a DROP DATABASE
        that had moved its catalog aside), and the probes' answers."""
        answers = [rows(answer) for answer in fresh_start(folder, list(self.probe))]
        return (catalogs(folder), key_file(folder), copies(folder)), answers


CASES = [
    Case("insert", with_rows, "insert into t (name, age) values ('dee', 5);"),
    Case("update", with_rows, "update t set age = 8 where age < 20;"),
    Case("delete", with_rows, "delete from t where age < 20;"),
    Case("create table", with_rows, "create table u (id int primary key, v varchar(5) unique);"),
    Case("drop table", with_rows, "drop table t;", probe=()),
    Case("create database", with_rows, "create database depot;"),
    Case("drop database", two_databases, "drop database shop;"),
    Case("use", two_databases, "use depot;"),
    Case("create hft table", with_rows, HFT_CREATE, probe=("select * from h3",)),
    Case("enable batch writing", tick_and_rows, "ENABLE BATCH WRITING ON TABLE 'h' TICKS 2"),
    Case("set binance api_key", with_rows, "set binance api_key 'FIRSTKEY';"),
    Case("add hft indicator from file", with_source, "add hft indicator from file 'src/myind.cpp';"),
    Case("add strategy from file", with_source, "add strategy from file 'src/myind.cpp';"),
    # A command of two statements runs its first only; so does its replay.
    Case("insert, then a second insert", with_rows,
         "insert into t (name, age) values ('zed', 7); insert into t (name, age) values ('zed', 7);"),
    Case("update, then an insert", with_rows,
         "update t set age = 77 where name = 'cy'; insert into t (name, age) values ('ghost', 1);"),
]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_a_killed_command_replayed_by_the_shell_runs_once(tmp_path, case):
    script = SCRIPT.format(start="q.init()", texts=[case.text])
    # The two states a command may leave: before it, and after it ran once (replaying the
    # journal its success emptied changes nothing).
    case.prepare(before := tmp_path / "before")
    case.prepare(after := tmp_path / "after")
    done = run_engine(script, after)
    assert done.returncode == 0 and results(done) == [OK], done.err
    replay(after)
    states = {"before": case.state(before), "after": case.state(after)}
    assert states["before"] != states["after"]

    left = []  # per point: whether the journal held the command, the replay's answer, the state

    def check(folder, killed):
        assert results(killed) in ([], [OK]), killed.out
        journal = folder / "logging.txt"
        held = journal.read_bytes() if journal.exists() else None
        pending = held == case.text.encode()
        by_kill = case.state(folder)
        if held is not None:
            journal.write_bytes(held)  # the probes' own commands took its place
        answer = replay(folder)
        now = case.state(folder)
        named = [name for name, state in states.items() if state == now]
        left.append((pending, answer, named[0] if named else "left by the kill"))
        if not pending:
            assert answer is None and now == by_kill, f"nothing to replay, yet it answered {answer}"
            assert named, f"neither before nor after the command: {now}"
        elif answer == "success":
            assert named == ["after"], f"the replay ran the command, which did not end as one run: {now}"
        else:
            # Refused because of what the killed run had done, so not before it; and nothing more.
            assert answer == "error" and now == by_kill != states["before"], \
                f"the replay answered {answer}: {by_kill} before it, {now} after it"

    points = each_crash_point(tmp_path, case.prepare, script, check,
                              setup=SCRIPT.format(start="q.init()", texts=[]))
    # Shown with pytest -s: how many points left what.
    summary = {}
    for pending, answer, state in left:
        key = f"{'pending' if pending else 'not pending'}, replay {answer or 'none'}, {state}"
        summary[key] = summary.get(key, 0) + 1
    print(f"{case.name}: {points} points, {summary}")
    assert points > 0


# ---- where a kill or a failed call used to break the journal's promises

STARTED = """
import json
import quorcore
q = quorcore.Quorvex()
q.init()
print("SELECTED " + json.dumps(json.load(open("db/current_db.meta"))["current_db"]), flush=True)
q.enter_shell()
"""


def database_files(folder, database):
    """{path: bytes} of the database's catalog and table folder."""
    paths = [folder / "db" / f"{database}.tolmek.db"] + sorted((folder / "db" / "tables" / database).glob("*"))
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in paths if p.exists()}


def test_a_killed_drop_database_is_whole_and_replayed_or_gone_with_nothing_selected(tmp_path):
    """At every kill point: either shop is whole and still selected at the start, and the replay
    drops it; or the start finds it gone and nothing selected. depot is untouched either way."""
    two_databases(prepared := tmp_path / "prepared")
    whole = database_files(prepared, "shop")
    text = "drop database shop;"
    outcomes = collections.Counter()

    def check(folder, killed):
        journal = folder / "logging.txt"
        pending = journal.exists() and journal.read_text() == text
        kept = (folder / "db" / "shop.tolmek.db").exists()
        if kept:
            assert database_files(folder, "shop") == whole and results(killed) == []
        start = run_engine(STARTED, folder)
        assert start.returncode == 0 and start.err == "", start.err
        selected = json.loads(start.out.split("SELECTED ", 1)[1].splitlines()[0])
        assert selected == ("shop" if kept else ""), f"shop {'whole' if kept else 'gone'}, {selected!r} selected"
        # The replay dropped a whole shop; one already gone it could not drop again, and one
        # killed before its journal held it is not replayed.
        dropped = kept and pending
        assert (OK in start.out.splitlines()) == dropped, start.out
        outcome = "gone" if not kept else "whole, then dropped by the replay" if pending else "whole, never journaled"
        outcomes[outcome] += 1
        assert database_files(folder, "shop") == ({} if not kept or pending else whole)
        assert (folder / "db" / "tables" / "shop").exists() == (kept and not pending)
        assert fresh_start(folder, ["use depot;", "select * from t"]) == [OK, ALL_ROWS]

    points = each_crash_point(tmp_path, two_databases, SCRIPT.format(start="q.init()", texts=[text]), check,
                              setup=SCRIPT.format(start="q.init()", texts=[]), every=True)
    print(f"{points} points: {dict(outcomes)}")
    assert {"whole, then dropped by the replay", "gone"} <= set(outcomes)


EVE = "insert into t (name, age) values ('eve', 60);"


def strace_faults(*faults):
    """A wrapper failing each (call, when) with EIO: when as inject's when= takes it."""
    wrapper = ["strace", "-f", "-qq", "-o", "/dev/null"]
    for call, when in faults:
        wrapper += ["-e", f"inject={call}:error=EIO:when={when}"]
    return wrapper


def names_in_t(folder):
    return sorted(people(fresh_start(folder, ["select * from t"])[0]))


def test_an_insert_that_cannot_empty_the_journal_at_its_commit_point_writes_nothing_and_stays_pending(tmp_path):
    """The commit point's truncation of the journal and its reopen fail (and every open after it):
    the INSERT answers an error with no row written and stays pending; the next start runs it
    once, the one after that not again."""
    script = SCRIPT.format(start="q.init()", texts=[EVE])
    with_rows(traced := tmp_path / "traced")
    # The commit point's truncation, and the open that follows it when it fails.
    made = counts_at(script, traced, ["ftruncate", "openat"], r"^\d+\s+ftruncate\(\d+<[^>]*/logging\.txt>")
    truncation, reopen = made["ftruncate"], made["openat"] + 1
    with_rows(folder := tmp_path / "failed")
    failed = run_engine(script, folder, wrapper=strace_faults(("ftruncate", truncation), ("openat", f"{reopen}+")))
    assert failed.returncode == 0 and results(failed) == ["Error\n"], failed.out + failed.err
    assert "Error: " in failed.err and (folder / "logging.txt").read_text() == EVE
    assert names_in_t(folder) == ["ann", "bob", "cy"]
    (folder / "logging.txt").write_text(EVE)  # the probe's own command took its place
    assert replay(folder) == "success" and names_in_t(folder) == ["ann", "bob", "cy", "eve"]
    assert replay(folder) is None and names_in_t(folder) == ["ann", "bob", "cy", "eve"]


ZED = "insert into t (name, age) values ('zed', 60);"


def test_a_shell_that_cannot_empty_the_journal_replays_nothing_and_says_so(tmp_path):
    def pending_zed(folder):
        with_rows(folder)
        (folder / "logging.txt").write_text(ZED)

    pending_zed(traced := tmp_path / "traced")
    emptying = counts_at(REPLAY, traced, ["openat"], r'"logging\.txt", [^)]*O_TRUNC')["openat"]
    pending_zed(folder := tmp_path / "failed")
    failed = run_engine(REPLAY, folder, wrapper=strace_faults(("openat", emptying)))
    assert failed.returncode == 0 and OK not in failed.out.splitlines(), failed.out
    assert "Warning: Failed to empty logging.txt; the recovered SQL stays pending" in failed.err, failed.err
    assert (folder / "logging.txt").read_text() == ZED
    assert names_in_t(folder) == ["ann", "bob", "cy"]
    (folder / "logging.txt").write_text(ZED)
    assert replay(folder) == "success" and names_in_t(folder) == ["ann", "bob", "cy", "zed"]
    assert replay(folder) is None and names_in_t(folder) == ["ann", "bob", "cy", "zed"]
