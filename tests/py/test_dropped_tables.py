"""What a replaced or dropped HFT table leaves behind: its file appender is closed, and nothing
is written to its files once it is dropped, while frames flow."""
import json
import os
import struct
import time

from engine_process import LiveEngine, run_engine
from tick_frames import Feed, frame, send

OK = '{"suceess" : true}'


SETUP = [
    "create database d2;",
    "create database d1;",
    "create hft table a (x double precision 0) symbol 3;",
    "enable batch writing on table 'a' ticks 1;",
    "create hft table b (x double precision 0) symbol 3;",
    "enable batch writing on table 'b' ticks 1;",
]
# Each USE of d1 loads its tables into slot 3 with new appenders; each CREATE HFT TABLE on the
# slot replaces the one there.
CHURN = ["use d2;", "use d1;"] * 500 + [
    text for n in range(300) for text in (f"create hft table t{n} (a double precision 0) symbol 3;",
                                          f"enable batch writing on table 't{n}' ticks 1;")]


def test_replaced_appenders_are_closed_without_init(tmp_path):
    run = run_engine("""
import json, os, quorcore
q = quorcore.Quorvex()
setup, churn = json.loads(input()), json.loads(input())
for text in setup:
    assert q.execute(text) == '{"suceess" : true}', text
before = len(os.listdir("/proc/self/fd"))
bad = [text for text in churn if q.execute(text) != '{"suceess" : true}']
print("@@", json.dumps([before, len(os.listdir("/proc/self/fd")), bad[:3]]))
""", tmp_path, timeout=240, ports=False, stdin=(json.dumps(SETUP) + "\n" + json.dumps(CHURN) + "\n").encode())
    assert run.returncode == 0, run.err[-2000:]
    before, after, bad = json.loads(run.out.split("@@", 1)[1])
    assert bad == []
    assert after <= before + 2, f"{before} descriptors before the churn, {after} after"


def test_replaced_appenders_are_closed_while_frames_flow(tmp_path):
    with LiveEngine(tmp_path, timeout=240) as live:
        for text in SETUP:
            assert live.execute(text)[0] == OK, text
        with Feed([frame(3, 1)]):
            time.sleep(0.2)
            before = live.fds()
            for text in CHURN[:400] + CHURN[1000:1200]:
                assert live.execute(text)[0] == OK, text
            after = live.fds()
        assert after <= before + 4, f"{before} descriptors before the churn, {after} after"
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]


def settle():
    time.sleep(0.3)  # the frames sent so far reach the parser and their records the file


def test_a_new_table_of_a_dropped_name_gets_only_its_own_records(tmp_path):
    data = tmp_path / "db" / "tables" / "shop" / "u.data"
    with LiveEngine(tmp_path, timeout=60) as live:
        for text in ["create database shop;",
                     "create hft table u (x double precision 0, y double precision 0) symbol 7;",
                     "enable batch writing on table 'u' ticks 1;"]:
            assert live.execute(text)[0] == OK, text
        send(frame(7, 5, -5))
        settle()
        assert data.read_bytes() == struct.pack("<qq", 5, -5)
        for text in ["drop table u;",
                     "create hft table u (p double precision 0, q double precision 0, r double precision 0) symbol 9;",
                     "enable batch writing on table 'u' ticks 1;"]:
            assert live.execute(text)[0] == OK, text
        send(frame(9, 90, 90, 90), frame(9, 91, 91, 91))
        settle()
        send(frame(7, 70, -70), frame(7, 71, -71))
        settle()
        assert data.read_bytes() == struct.pack("<6q", 90, 90, 90, 91, 91, 91)
        live.exit()


def held_files(pid, folder):
    """The engine's descriptors of files that are or were in folder."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(folder) + "/"):
            held.append(target)
    return held


def test_drop_database_removes_its_folder_while_frames_flow(tmp_path):
    folder = tmp_path / "db" / "tables" / "flow"
    with LiveEngine(tmp_path, timeout=120) as live, Feed([frame(11, 1), frame(12, 2, 3)]):
        for _ in range(10):
            for text in ["create database flow;",
                         "create hft table a (x double precision 0) symbol 11;",
                         "create hft table b (x double precision 0, y double precision 0) symbol 12;",
                         "enable batch writing on table 'a' ticks 1;",
                         "enable batch writing on table 'b' ticks 1;"]:
                assert live.execute(text)[0] == OK, text
            time.sleep(0.05)
            assert (folder / "a.data").stat().st_size > 0
            assert live.execute("drop database flow;")[0] == OK
            assert held_files(live.pid, folder) == [], "the dropped tables' appenders are closed"
            time.sleep(0.1)
            assert not folder.exists(), sorted(os.listdir(folder))
        live.exit()
        assert "Directory not empty" not in live.err()
