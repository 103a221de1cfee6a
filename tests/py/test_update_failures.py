"""UPDATE that fails or dies part-way: each row it touched keeps exactly one version, the old or
the new, in the same process and after a restart."""
import json

import pytest

from crash_points import call_counts, each_crash_point
from engine_process import run_engine
from test_insert import OK, PEOPLE, error_object, le, make_database

# Rows 1 (ann, 30), 2 (bob, 10), 3 (cy, 45); stored order age, name.
DATA = b"30ann10bob45cy"
INDEX = le(1, 0, 2, 2, 5) + le(2, 5, 7, 7, 10) + le(3, 10, 12, 12, 14)
OLD = {"ann": "30", "bob": "10", "cy": "45"}

# (statement, what it makes of each row it matches)
ONE_ROW = ("UPDATE t SET age = 11 WHERE id = 2;", {"bob": "11"})
SEVERAL_ROWS = ("UPDATE t SET age = 99 WHERE age < 40;", {"ann": "99", "bob": "99"})

SCRIPT = """
import quorcore
q = quorcore.Quorvex()
q.init()
for text in {texts!r}:
    print("RESULT", repr(q.execute(text)), flush=True)
"""


def prepare(folder):
    folder.mkdir()
    make_database(folder, [PEOPLE])
    files = folder / "db" / "tables" / "shop"
    (files / "t.index").write_bytes(INDEX)
    (files / "t.data").write_bytes(DATA)
    (files / "t.delete").write_bytes(b"\0\0\0")


def results(run):
    return [eval(line[len("RESULT "):]) for line in run.out.splitlines() if line.startswith("RESULT ")]


def ages(select_result):
    """{name: age} of the rows, asserting that no name is there twice."""
    rows = json.loads(select_result)
    names = [row["name"] for row in rows]
    assert sorted(names) == sorted(set(names)), f"a row twice: {select_result}"
    return {row["name"]: row["age"] for row in rows}


def assert_one_version_each(found, new):
    assert set(found) == set(OLD), f"rows lost or made up: {found}"
    for name, age in found.items():
        assert age in (OLD[name], new.get(name, OLD[name])), f"{name} has age {age}"


def fresh_start(folder):
    """The rows a new engine finds in folder (init() must work), and the result texts."""
    run = run_engine(SCRIPT.format(texts=["select * from t", "select * from t"]), folder)
    assert run.returncode == 0, run.err
    found = results(run)
    assert len(found) == 2 and found[0] == found[1], found
    return ages(found[0])


@pytest.mark.parametrize("update", [ONE_ROW, SEVERAL_ROWS], ids=["one row", "several rows"])
def test_a_kill_at_any_file_system_call(tmp_path, update):
    statement, new = update

    def check(folder, killed):
        found = fresh_start(folder)
        assert_one_version_each(found, new)
        assert not (folder / "db" / "tables" / "shop" / "t.update").exists()

    assert each_crash_point(tmp_path, prepare, SCRIPT.format(texts=[statement]), check) > 0


# strace's fault injection: from the n-th call of the kind on, every such call fails with EIO
# (a disk that went bad), so each failure path of the statement is taken once; the calls in
# also fail every time besides. Only the calls the statements make count: those of init()
# come first and are skipped.
def each_failure_point(tmp_path, script, calls, check, also=(), prepare=prepare):
    counted = tmp_path / "counted"
    prepare(counted)
    at_init = call_counts(SCRIPT.format(texts=[]), counted, calls)
    prepare(counted := tmp_path / "counted-all")
    failures, points = [], 0
    for call, total in sorted(call_counts(script, counted, calls).items()):
        for n in range(at_init.get(call, 0) + 1, total + 1):
            folder = tmp_path / f"{call}-{n}"
            prepare(folder)
            injections = [f"inject={call}:error=EIO:when={n}+"] + [f"inject={c}:error=EIO" for c in also]
            run = run_engine(script, folder, wrapper=[
                "strace", "-f", "-qq", "-o", "/dev/null"] + [a for i in injections for a in ("-e", i)])
            points += 1
            try:
                assert run.returncode == 0, run.err
                check(folder, results(run))
            except AssertionError as e:
                failures.append(f"{call} #{n}: {e}")
    assert points > 0 and not failures, "\n".join(failures)


@pytest.mark.parametrize("update", [ONE_ROW, SEVERAL_ROWS], ids=["one row", "several rows"])
def test_a_failed_write_leaves_one_version_in_the_process_and_after_a_restart(tmp_path, update):
    statement, new = update

    def check(folder, texts):
        update_result, select_result, count = texts
        in_process = ages(select_result)
        assert_one_version_each(in_process, new)
        assert count == "COUNT(id) = 3"  # the key tree locates one version of each row
        if update_result == OK:
            assert in_process == dict(OLD, **new)
        assert fresh_start(folder) == in_process

    each_failure_point(tmp_path, SCRIPT.format(texts=[statement, "select * from t", "statistics count from t on id"]),
                       ("pwrite64", "ftruncate", "unlink"), check)


@pytest.mark.parametrize("update", [ONE_ROW, SEVERAL_ROWS], ids=["one row", "several rows"])
def test_a_failed_write_that_cannot_be_cut_back_is_settled_by_the_next_start(tmp_path, update):
    # Every cut fails too: an append cannot take itself back, nor a new version whose old one
    # could not be tombstoned. The process may then show both versions; the next start must not.
    statement, new = update
    each_failure_point(tmp_path, SCRIPT.format(texts=[statement, "select * from t"]), ("pwrite64",),
                       lambda folder, _: assert_one_version_each(fresh_start(folder), new),
                       also=("ftruncate",))


def test_a_file_size_limit_at_the_append(tmp_path):
    folder = tmp_path / "limited"
    prepare(folder)
    # Just above the data file: the marker line and the delete byte fit, the new texts do not;
    # short texts fit, their index record (past the 120-byte index file) does not.
    script = """
import resource, signal, quorcore
q = quorcore.Quorvex()
q.init()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.RLIM_INFINITY))
for text in {texts!r}:
    print("RESULT", repr(q.execute(text)), flush=True)
""".format(limit=len(DATA) + 3, texts=[
        "UPDATE t SET name = 'robert' WHERE id = 2;",
        "UPDATE t SET age = 1 WHERE id = 3;",
        "select * from t",
    ])
    run = run_engine(script, folder)
    assert run.returncode == 0, run.err
    unchanged = ('[{"id":"1","name":"ann","age":"30"},{"id":"2","name":"bob","age":"10"},'
                 '{"id":"3","name":"cy","age":"45"}]')
    assert results(run) == [
        error_object("Failed to write column data to data file"),
        error_object("Failed to write row ID to index file"),
        unchanged,
    ]
    files = folder / "db" / "tables" / "shop"
    assert (files / "t.index").read_bytes() == INDEX and (files / "t.data").read_bytes() == DATA
    assert not (files / "t.update").exists()
    assert fresh_start(folder) == OLD


# A batch whose tombstones take two writes: rows 0 and 1 lie together, row FAR_LAST far beyond
# them (more than the 64 KiB one tombstone write spans). Every row is "r<i>" aged 50 but those
# three, aged 30; each record's texts are its own.
FAR_LAST = 70000
FAR_MATCHED = {"r0": "30", "r1": "30", f"r{FAR_LAST}": "30"}
FAR_UPDATE = "UPDATE t SET age = 99 WHERE age < 40;"
FAR_SELECT = "select * from t where age != 50"


def prepare_far(folder):
    folder.mkdir()
    make_database(folder, [PEOPLE])
    index, data = bytearray(), bytearray()
    for i in range(FAR_LAST + 1):
        texts = [b"30" if f"r{i}" in FAR_MATCHED else b"50", b"r%d" % i]
        start = len(data)
        data += texts[0]
        middle = len(data)
        data += texts[1]
        index += le(i + 1, start, middle, middle, len(data))
    files = folder / "db" / "tables" / "shop"
    (files / "t.index").write_bytes(bytes(index))
    (files / "t.data").write_bytes(bytes(data))
    (files / "t.delete").write_bytes(bytes(FAR_LAST + 1))


def far_rows(folder):
    """{name: age} of the three rows after a fresh start, and the key tree's count there."""
    run = run_engine(SCRIPT.format(texts=[FAR_SELECT, "statistics count from t on id"]), folder)
    assert run.returncode == 0, run.err
    select_result, count = results(run)
    return ages(select_result), count


def assert_far_versions(found):
    assert set(found) == set(FAR_MATCHED), f"rows lost or made up: {found}"
    assert all(age in ("30", "99") for age in found.values()), found


def test_a_failed_write_inside_a_batch_keeps_the_rows_before_it(tmp_path):
    # The second tombstone write fails (and every write after it): rows 0 and 1 stay updated, the
    # far row keeps its old version, in the process and after a restart.
    def check(folder, texts):
        update_result, select_result, count = texts
        in_process = ages(select_result)
        assert_far_versions(in_process)
        assert count == f"COUNT(id) = {FAR_LAST + 1}"
        if update_result == OK:
            assert set(in_process.values()) == {"99"}
        assert far_rows(folder) == (in_process, count)

    each_failure_point(tmp_path, SCRIPT.format(texts=[FAR_UPDATE, FAR_SELECT, "statistics count from t on id"]),
                       ("pwrite64", "ftruncate"), check, prepare=prepare_far)


def test_a_kill_inside_a_batch_leaves_one_version_of_each_row(tmp_path):
    def check(folder, killed):
        found, count = far_rows(folder)
        assert_far_versions(found)
        assert count == f"COUNT(id) = {FAR_LAST + 1}"
        assert not (folder / "db" / "tables" / "shop" / "t.update").exists()

    assert each_crash_point(tmp_path, prepare_far, SCRIPT.format(texts=[FAR_UPDATE]), check) > 0


# More rows than one batch takes: the first batch is written from inside the scan.
MANY = 300


def prepare_many(folder):
    folder.mkdir()
    make_database(folder, [PEOPLE])
    index, data = bytearray(), bytearray()
    for i in range(MANY):
        start = len(data)
        data += b"30"
        middle = len(data)
        data += b"r%d" % i
        index += le(i + 1, start, middle, middle, len(data))
    files = folder / "db" / "tables" / "shop"
    (files / "t.index").write_bytes(bytes(index))
    (files / "t.data").write_bytes(bytes(data))
    (files / "t.delete").write_bytes(bytes(MANY))


def test_a_batch_that_failed_is_not_written_again_on_the_way_out(tmp_path):
    # Only the first batch's texts fail (its third write: marker, live bytes, texts), once. The
    # statement ends there: no row of it may be updated behind the failure it reports.
    script = SCRIPT.format(texts=["UPDATE t SET age = 99 WHERE age < 40;", "select * from t where age = 99",
                                  "statistics count from t on id"])
    prepare_many(counted := tmp_path / "counted")
    texts_write = call_counts(SCRIPT.format(texts=[]), counted, ("pwrite64",)).get("pwrite64", 0) + 3
    prepare_many(folder := tmp_path / "failed")
    run = run_engine(script, folder, wrapper=["strace", "-f", "-qq", "-o", "/dev/null",
                                              "-e", f"inject=pwrite64:error=EIO:when={texts_write}"])
    assert run.returncode == 0, run.err
    assert results(run) == [error_object("Failed to write column data to data file"), "[]", f"COUNT(id) = {MANY}"]
    assert not (folder / "db" / "tables" / "shop" / "t.update").exists()
