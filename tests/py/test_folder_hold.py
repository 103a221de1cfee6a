"""One engine process per working folder: the first process that uses a folder's engine files
holds the folder until it ends, however it ends; every call of another process there is refused
before it touches a file."""
import json
import shutil
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

from engine_process import DROP_RT, MODULE_DIR, PYTHON, ROOT, LiveEngine, run_engine
from test_insert import OK

# Runs Python sent one JSON-encoded text a line, answering each with "@@" and the JSON-encoded
# value it left in `_`, so that a test can drive a process's calls and its working folder.
SERVE = """
import json, os, sys, threading
import quorcore
q = quorcore.Quorvex()
print("@@" + json.dumps("ready"), flush=True)
for line in sys.stdin:
    _ = None
    exec(json.loads(line))
    print("@@" + json.dumps(_), flush=True)
"""


class Process(LiveEngine):
    """An engine process that calls no init() and stays up while the test works around it."""

    def __init__(self, folder, stderr):
        super().__init__(folder, serve=SERVE, ports=False, stderr=stderr)

    def run(self, code):
        return self.execute(code)[0]

    def sql(self, text):
        return self.run(f"_ = q.execute({text!r})")


def snapshot(folder):
    """Every file and folder under folder with its bytes and access mode."""
    found = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        st = path.lstat()
        found[str(path.relative_to(folder))] = (st.st_mode, None if path.is_dir() else path.read_bytes())
    return found


def refused(answer, folder, pid):
    error = json.loads(answer)
    assert error["success"] is False, answer
    assert error["error"] == f"\x1b[31mfolder '{folder}' is in use by another process (pid {pid})\x1b[0m", answer


@pytest.fixture
def folder(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    return work


def test_a_second_process_is_refused_and_touches_nothing(folder, tmp_path):
    with Process(folder, tmp_path / "a.err") as a, Process(folder, tmp_path / "b.err") as b:
        assert a.sql("create database d;") == OK
        assert a.sql("create table t (id int primary key, v int, w varchar(20));") == OK
        for i in range(5):
            assert a.sql(f"insert into t (v, w) values ({i}, 'A{i}');") == OK
        before = snapshot(folder)
        for text in ["use d;", "insert into t (v, w) values (1, 'B1');", "select * from t;", "create database e;",
                     "drop database d;", "memory set k 1;", "", "frobnicate;"]:
            refused(b.sql(text), folder, a.pid)
        # Through the shell: the refusal and nothing replayed or read; through init: raised.
        assert b.run("q.enter_shell()") is None
        init_error = b.run("try:\n    q.init()\nexcept RuntimeError as e:\n    _ = str(e)")
        assert init_error == f"folder '{folder}' is in use by another process (pid {a.pid})"
        assert snapshot(folder) == before
        assert f"Error: folder '{folder}' is in use by another process (pid {a.pid})" in b.err()
        rows = json.loads(a.sql("select * from t;"))
        assert [(r["id"], r["v"], r["w"]) for r in rows] == [(str(i + 1), str(i), f"A{i}") for i in range(5)]


def test_a_stale_schema_in_another_process_cannot_cut_into_rows(folder, tmp_path):
    with Process(folder, tmp_path / "a.err") as a, Process(folder, tmp_path / "b.err") as b:
        assert a.sql("create database d;") == OK
        assert a.sql("create table t (id int primary key, v int, w varchar);") == OK
        refused(b.sql("use d;"), folder, a.pid)
        for text in ["drop table t;", "create table t (id int primary key, x int);",
                     "insert into t (x) values (7);", "insert into t (x) values (8);"]:
            assert a.sql(text) == OK
        refused(b.sql("insert into t (v, w) values (2, 'bb');"), folder, a.pid)
        assert json.loads(a.sql("select * from t;")) == [{"id": "1", "x": "7"}, {"id": "2", "x": "8"}]


def test_the_shell_of_a_second_process_leaves_the_journal_to_its_holder(folder, tmp_path):
    with Process(folder, tmp_path / "a.err") as a:
        assert a.sql("create database d;") == OK
        # What the holder has yet to finish, as a kill would have left it.
        (folder / "logging.txt").write_text("create database e;")
        before = snapshot(folder)
        run = run_engine("import quorcore\nquorcore.Quorvex().enter_shell()", folder, ports=False)
        assert run.returncode == 0, run.err
        assert run.err == f"Error: folder '{folder}' is in use by another process (pid {a.pid})\n"
        assert "quorvex>" not in run.out and "CREATE" not in run.out
        assert snapshot(folder) == before
    # Once the holder is gone, the next shell replays the pending command.
    run = run_engine("import quorcore\nquorcore.Quorvex().enter_shell()", folder, ports=False)
    assert run.returncode == 0 and run.err == "", run.err
    assert OK in run.out.splitlines()
    assert (folder / "db" / "e.tolmek.db").exists()


def test_a_second_init_binds_no_port_and_starts_no_thread(folder, tmp_path):
    script = """
    import os, socket, quorcore
    threads = len(os.listdir("/proc/self/task"))
    try:
        quorcore.Quorvex().init()
    except RuntimeError as e:
        print("REFUSED", e)
    print("THREADS", len(os.listdir("/proc/self/task")) - threads)
    # Ports the engine would hold are free for anyone else in this namespace.
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("0.0.0.0", 9090))
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("0.0.0.0", 6969))
    print("PORTS FREE")
    """
    with Process(folder, tmp_path / "a.err") as a:
        assert a.sql("create database d;") == OK
        before = snapshot(folder)
        run = run_engine(script, folder)
        assert run.returncode == 0, run.err
        assert run.out.splitlines() == [
            f"REFUSED folder '{folder}' is in use by another process (pid {a.pid})", "THREADS 0", "PORTS FREE"]
        assert snapshot(folder) == before


def test_a_killed_holder_frees_the_folder_at_once(folder, tmp_path):
    # The holder runs INSERTs until it is killed in the middle of one: stopped until its journal
    # shows an INSERT, then killed while it still does.
    holder = subprocess.Popen(DROP_RT + [PYTHON, "-c", """
import quorcore
q = quorcore.Quorvex()
q.execute("create database d;")
q.execute("create table t (id int primary key, v int);")
print("GO", flush=True)
i = 0
while True:
    i += 1
    q.execute(f"insert into t (v) values ({i});")
"""], cwd=folder, env=dict(os.environ, PYTHONPATH=str(MODULE_DIR)), stdout=subprocess.PIPE)
    journal = folder / "logging.txt"
    try:
        while (line := holder.stdout.readline()) != b"GO\n":
            assert line, "the holder ended before its INSERTs"
        deadline = time.monotonic() + 30
        while True:
            assert time.monotonic() < deadline, "the journal never showed an INSERT"
            time.sleep(0.02)
            os.kill(holder.pid, signal.SIGSTOP)
            pending = journal.read_text()
            if pending.startswith("insert"):
                break
            os.kill(holder.pid, signal.SIGCONT)
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait(timeout=10)
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.stdout.close()
    last = int(pending.split("(")[-1].split(")")[0])
    run = run_engine("""
    import quorcore
    q = quorcore.Quorvex()
    q.init()
    q.enter_shell()
    print("ROWS", q.execute("select * from t;"))
    """, folder)
    assert run.returncode == 0, run.err
    assert "in use" not in run.err
    assert journal.read_text() == ""
    assert f"INSERT : insert" in run.out, run.out
    # The killed INSERT is finished once: nothing lost, nothing doubled.
    rows = json.loads(run.out.split("ROWS ", 1)[1])
    assert [int(r["v"]) for r in rows] == list(range(1, last + 1))


def test_threads_and_objects_of_the_holder_share_its_hold(folder, tmp_path):
    with Process(folder, tmp_path / "a.err") as a:
        assert a.sql("create database d;") == OK
        assert a.run("""
r = quorcore.Quorvex()
answers = []
threads = [threading.Thread(target=lambda n=n: answers.append(r.execute("create database e%d;" % n))) for n in range(2)]
for t in threads: t.start()
for t in threads: t.join()
_ = answers""") == [OK, OK]
        assert a.exit() < 10
    # A holder that left the ordinary way leaves the folder free.
    run = run_engine("import quorcore\nprint(quorcore.Quorvex().execute('create database g;'))", folder, ports=False)
    assert run.out.strip() == OK, run.out + run.err


def test_a_call_from_another_folder_is_refused_and_holds_nothing_more(folder, tmp_path):
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    with Process(folder, tmp_path / "a.err") as a:
        assert a.sql("create database shop;") == OK
        assert a.sql("create table t (id int primary key, k int);") == OK
        a.run(f"os.chdir({str(fresh)!r})")
        message = (f"the engine of this process works in folder '{folder}': a call from folder '{fresh}' is "
                   "refused; start a new process to use the engine there")
        for text in ["create database shop;", "create table t (id int primary key, k int);",
                     "insert into t (k) values (100);", "use shop;", "select * from t;"]:
            assert json.loads(a.sql(text)) == {"success": False, "error": f"\x1b[31m{message}\x1b[0m"}, text
        (fresh / "logging.txt").write_text("create database other;")
        assert a.run("q.enter_shell()") is None
        assert a.run("try:\n    q.init()\nexcept RuntimeError as e:\n    _ = str(e)") == message
        assert f"Error: {message}" in a.err()
        assert sorted(os.listdir(fresh)) == ["logging.txt"]
        assert (fresh / "logging.txt").read_text() == "create database other;"
        # Back in its folder the engine works as before.
        a.run(f"os.chdir({str(folder)!r})")
        assert a.sql("insert into t (k) values (100);") == OK
        assert json.loads(a.sql("select * from t;")) == [{"id": "1", "k": "100"}]
        # However many folders it visits, the process keeps the one hold.
        descriptors = a.fds()
        a.run(f"""
for n in range(200):
    os.makedirs({str(tmp_path)!r} + "/many/%d" % n)
    os.chdir({str(tmp_path)!r} + "/many/%d" % n)
    q.execute("create database x;")
os.chdir({str(folder)!r})""")
        assert a.fds() == descriptors
        assert not any(os.listdir(tmp_path / "many" / str(n)) for n in range(200))
        assert a.sql("select * from t;") != ""
        # A process of its own in the fresh folder is free to use it.
        run = run_engine("import quorcore\nprint(quorcore.Quorvex().execute('create database other;'))", fresh,
                         ports=False)
        assert run.out.strip() == OK, run.out + run.err


def forked(folder, tmp_path, child):
    """Runs child (Python, in a process forked after the engine's first call) and reports what it
    left in `_`; the parent's pid and rows, the folder before and after the child, beside it."""
    script = f"""
    import json, os, pathlib, sys
    import quorcore
    q = quorcore.Quorvex()
    q.execute("create database d;")
    q.execute("create table t (id int primary key, v int, w varchar(20));")
    for i in range(3):
        q.execute(f"insert into t (v, w) values ({{i}}, 'p{{i}}');")
    # What a kill would have left of a command the parent had yet to finish.
    pathlib.Path("logging.txt").write_text("insert into t (v, w) values (77, 'pending');")
    report = pathlib.Path({str(tmp_path / "child.json")!r})
    pid = os.fork()
    if pid == 0:
        try:
            exec({child!r})
            report.write_text(json.dumps(_))
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    pathlib.Path("logging.txt").write_text("")
    for i in range(3, 6):
        q.execute(f"insert into t (v, w) values ({{i}}, 'p{{i}}');")
    print(json.dumps([os.getpid(), json.loads(q.execute("select * from t;"))]))
    """
    return run_engine(script, folder, ports=False), tmp_path / "child.json"


def parents_rows():
    return [{"id": str(i + 1), "v": str(i), "w": f"p{i}"} for i in range(6)]


def fork_refusal(parent):
    return (f"this process was forked from process {parent} after its engine's first call, and an engine does "
            "not carry over a fork: start a new process (multiprocessing's spawn start method does)")


def test_a_child_forked_after_the_first_call_cannot_use_the_engine(folder, tmp_path):
    child = """
import hashlib
def tree():
    return sorted((str(p), p.stat().st_mode, p.is_dir() or hashlib.sha1(p.read_bytes()).hexdigest())
                  for p in pathlib.Path(".").rglob("*"))
before = tree()
answers = [q.execute(s) for s in ["insert into t (v, w) values (9, 'child');", "select * from t;", "use d;",
                                  "create database e;", ""]]
q.enter_shell()
try:
    q.init()
    raised = None
except RuntimeError as e:
    raised = str(e)
_ = [answers, raised, before == tree()]
"""
    run, report = forked(folder, tmp_path, child)
    assert run.returncode == 0, run.err
    parent, rows = json.loads(run.out.splitlines()[-1])
    answers, raised, unchanged = json.loads(report.read_text())
    message = fork_refusal(parent)
    assert [json.loads(a) for a in answers] == [{"success": False, "error": f"\x1b[31m{message}\x1b[0m"}] * 5
    assert raised == message
    assert unchanged, "the child changed the folder"
    # Its shell replayed nothing of the journal and said why.
    assert f"Error: {message}" in run.err and "INSERT :" not in run.out
    assert rows == parents_rows()


def test_a_pool_forked_from_a_working_engine_is_refused(folder):
    script = """
    import json, multiprocessing, os
    import quorcore
    q = quorcore.Quorvex()
    q.execute("create database d;")
    q.execute("create table t (id int primary key, v int, w varchar(20));")
    for i in range(3):
        q.execute(f"insert into t (v, w) values ({i}, 'p{i}');")

    def insert(n):
        return q.execute(f"insert into t (v, w) values ({n}, 'w{n}');")

    if __name__ == "__main__":
        with multiprocessing.get_context("fork").Pool(4) as pool:
            answers = pool.map(insert, range(100, 200))
        for i in range(3, 6):
            q.execute(f"insert into t (v, w) values ({i}, 'p{i}');")
        print(json.dumps([os.getpid(), answers, json.loads(q.execute("select * from t;"))]))
    """
    run = run_engine(script, folder, ports=False)
    assert run.returncode == 0, run.err
    parent, answers, rows = json.loads(run.out.splitlines()[-1])
    assert {json.loads(a)["error"] for a in answers} == {f"\x1b[31m{fork_refusal(parent)}\x1b[0m"}
    assert rows == parents_rows()


def test_a_forked_child_that_outlives_its_parent_keeps_nothing(folder):
    # The child never calls the engine and lives on after its parent ended.
    script = """
    import os, sys, time
    import quorcore
    q = quorcore.Quorvex()
    q.execute("create database d;")
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        time.sleep(60)
        os._exit(0)
    print(pid)
    """
    run = run_engine(script, folder, ports=False)
    child = int(run.out.split()[-1])
    try:
        assert os.path.exists(f"/proc/{child}")
        run = run_engine("import quorcore\nprint(quorcore.Quorvex().execute('use d;'))", folder, ports=False)
        assert run.out.strip() == OK, run.out + run.err
    finally:
        os.kill(child, signal.SIGKILL)


def test_refusals_name_the_folder_at_every_door(tmp_path):
    # A folder whose name is not UTF-8: init() raises the message as execute() answers it.
    folder = tmp_path / os.fsdecode(b"a\xff")
    folder.mkdir()
    with Process(folder, tmp_path / "a.err") as a, Process(folder, tmp_path / "b.err") as b:
        assert a.sql("create database d;") == OK
        message = f"folder '{folder}' is in use by another process (pid {a.pid})"
        assert b.run("try:\n    q.init()\nexcept RuntimeError as e:\n    _ = str(e)") == message
        refused(b.sql("use d;"), folder, a.pid)
    # A working folder removed while another process holds it is still named.
    gone = tmp_path / "gone"
    gone.mkdir()
    with Process(gone, tmp_path / "a.err") as a, Process(gone, tmp_path / "b.err") as b:
        assert a.sql("create database d;") == OK
        shutil.rmtree(gone)
        refused(b.sql("use d;"), f"{gone} (deleted)", a.pid)
    # start.sh in a held folder: the one line, no traceback, a failed exit.
    with Process(folder, tmp_path / "a.err") as a:
        assert a.sql("use d;") == OK
        run = subprocess.run(DROP_RT + ["bash", str(ROOT / "scripts" / "start.sh")], cwd=folder, capture_output=True,
                             timeout=600)
        err = run.stderr.decode("utf-8", "surrogateescape")
        assert run.returncode != 0
        assert "Traceback" not in err
        assert err.splitlines()[-1] == f"Error: folder '{folder}' is in use by another process (pid {a.pid})", err


def test_a_child_forked_from_a_started_engine_ends_as_it_asks(folder):
    # Its copies of the engine's threads are not its own to stop: an exit that joined them crashed.
    script = """
    import os, sys
    import quorcore
    q = quorcore.Quorvex()
    q.init()
    q.execute("create database d;")
    pid = os.fork()
    if pid == 0:
        print("CHILD", "forked from process" in q.execute("use d;"), flush=True)
        sys.exit(3)
    _, status = os.waitpid(pid, 0)
    print("STATUS", os.waitstatus_to_exitcode(status))
    print("PARENT", q.execute("use d;"))
    """
    run = run_engine(script, folder)
    assert run.returncode == 0, run.err
    assert run.out.splitlines()[-3:] == ["CHILD True", "STATUS 3", f"PARENT {OK}"], run.out + run.err
