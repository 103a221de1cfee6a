"""One engine process per working folder: the first process that uses a folder's engine files
holds the folder until it ends, however it ends; every call of another process there is refused
before it touches a file."""
import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

from engine_process import DROP_RT, MODULE_DIR, PYTHON, LiveEngine, run_engine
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
    # The holder runs INSERTs until it is killed, mostly in the middle of one.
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
    try:
        while (line := holder.stdout.readline()) != b"GO\n":
            assert line, "the holder ended before its INSERTs"
        time.sleep(0.3)
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait(timeout=10)
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.stdout.close()
    pending = (folder / "logging.txt").read_text()
    run = run_engine("""
    import quorcore
    q = quorcore.Quorvex()
    q.init()
    q.enter_shell()
    print("ROWS", q.execute("select * from t;"))
    """, folder)
    assert run.returncode == 0, run.err
    assert "in use" not in run.err
    assert (folder / "logging.txt").read_text() == ""
    if pending.strip():
        assert "INSERT : insert" in run.out or "Warning: Failed to execute recovered SQL" in run.err, run.out
    rows = json.loads(run.out.split("ROWS ", 1)[1])
    values = [int(r["v"]) for r in rows]
    assert values == list(range(1, len(values) + 1)) and values


def test_one_process_shares_its_hold_and_holds_each_folder_it_uses(folder, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    with Process(folder, tmp_path / "a.err") as a:
        # Two objects and two threads in the holder; then a second folder beside the first.
        assert a.sql("create database d;") == OK
        assert a.run("""
r = quorcore.Quorvex()
answers = []
threads = [threading.Thread(target=lambda n=n: answers.append(r.execute("create database e%d;" % n))) for n in range(2)]
for t in threads: t.start()
for t in threads: t.join()
_ = answers""") == [OK, OK]
        assert a.run(f"os.chdir({str(other)!r})\n_ = q.execute('create database f;')") == OK
        for place in (folder, other):
            run = run_engine("import quorcore\nprint(quorcore.Quorvex().execute('create database g;'))", place,
                             ports=False)
            assert json.loads(run.out)["error"].endswith(f"is in use by another process (pid {a.pid})\x1b[0m")
        assert a.exit() < 10
    # A holder that left the ordinary way leaves the folders free.
    for place in (folder, other):
        run = run_engine("import quorcore\nprint(quorcore.Quorvex().execute('create database g;'))", place,
                         ports=False)
        assert run.out.strip() == OK, run.out + run.err
