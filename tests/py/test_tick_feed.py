"""The tick feed's threads through the module: UDP frames on 9090, the signal server on 6969."""
import struct

OK = '{"suceess" : true}'
INITIAL = '\n{\n  "name": "shop",\n  "tables": []\n}\n'

# Runs inside the engine process: a UDP sender and a real WebSocket client (python3-websockets).
PEERS = """
import asyncio, socket, struct, time, websockets

def frame(*words):
    return b"".join(struct.pack(">q", w) for w in words)

def send(*datagrams):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for d in datagrams:
            s.sendto(d, ("127.0.0.1", 9090))

async def texts(n, during=lambda: None, limit=10):
    # Connects, runs during() once joined, and returns the first n texts (fewer at the limit).
    async with websockets.connect("ws://127.0.0.1:6969/", open_timeout=10) as ws:
        await asyncio.sleep(0.2)
        during()
        got = []
        try:
            while len(got) < n:
                got.append(await asyncio.wait_for(ws.recv(), limit))
        except asyncio.TimeoutError:
            pass
        return got
"""


def test_feed_threads_run_and_end_with_the_process(engine):
    run = engine(PEERS + """
import quorcore
q = quorcore.Quorvex()
q.init()
q.init()  # no second set of threads: the ports stay with the first
print(q.execute("APPLY WEBSOCKET ON STRATEGY 'basic' URL 'ws://127.0.0.1:1/x'"), flush=True)
got = asyncio.run(texts(1, during=lambda: send(b"\\0" * 20, b"", frame(5, 1)), limit=0.5))
print("texts", got, flush=True)
time.sleep(0.2)
""", timeout=30)
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == [OK, "texts []"]
    assert run.err == "Invalid packet\n", "the 20-byte datagram; the empty one and the frame for an empty slot say nothing"


# init returns once both ports have failed, with their lines already printed, and well within
# its bound.
def test_taken_ports_are_reported_and_the_engine_runs_on(engine):
    run = engine(PEERS + """
import sys
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 9090))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # an earlier engine's connections may linger
tcp.bind(("127.0.0.1", 6969))
tcp.listen()
import quorcore
q = quorcore.Quorvex()
started = time.monotonic()
q.init()
print("init took", time.monotonic() - started, file=sys.stderr, flush=True)
print(q.execute("APPLY WEBSOCKET ON STRATEGY 'b' URL 'u'"), flush=True)
""", timeout=30)
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == [OK]
    *failures, took = run.err.splitlines()
    assert sorted(failures) == [
        "WebSocket server: cannot bind port 6969: Address already in use; no client can connect",
        "bind: Address already in use",
    ], "both lines are out before init returns"
    assert took.startswith("init took ") and float(took.split()[-1]) < 2.0


# A caller may use both ports the moment init returns, even with every processor busy (the
# threads that bind them then wait for one): the UDP port is taken, and a WebSocket client
# connects and gets its handshake without a retry.
def test_ports_listen_as_soon_as_init_returns_under_load(engine):
    run = engine(PEERS + """
import hashlib, os, threading
stop = threading.Event()
def busy(cpu):
    os.sched_setaffinity(0, {cpu})
    block = bytes(1 << 20)
    while not stop.is_set():
        hashlib.sha256(block).digest()  # hashes without the interpreter lock
sibling = [threading.Thread(target=busy, args=(cpu,)) for cpu in sorted(os.sched_getaffinity(0))]
for t in sibling:
    t.start()
import quorcore
q = quorcore.Quorvex()
q.init()
tcp = socket.create_connection(("127.0.0.1", 6969), timeout=10)
tcp.close()
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    probe.bind(("127.0.0.1", 9090))
    print("udp free", flush=True)
except OSError as e:
    print("udp taken", e.errno, flush=True)
async def handshake():
    async with websockets.connect("ws://127.0.0.1:6969/", open_timeout=10):
        return "joined"
print(asyncio.run(handshake()), flush=True)
stop.set()
for t in sibling:
    t.join()
""", timeout=60)
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == ["udp taken 98", "joined"]
    assert run.err == ""


# A tick's whole road in a fresh engine: statements set a table up, UDP frames on 9090, the
# signal texts at a WebSocket client on 6969, the batch records in the table's data file.
def test_frames_become_signal_texts_and_batch_records(engine, tmp_path):
    (tmp_path / "db" / "tables").mkdir(parents=True)
    (tmp_path / "db" / "shop.tolmek.db").write_text(INITIAL)
    (tmp_path / "db" / "current_db.meta").write_bytes(b'{"current_db":"shop"}')
    (tmp_path / "fastindicator").mkdir()
    (tmp_path / "fastindicator" / "sma.cpp").write_text("")
    (tmp_path / "faststrategy").mkdir()
    (tmp_path / "faststrategy" / "basic.hpp").write_text("")
    run = engine(PEERS + """
import quorcore
q = quorcore.Quorvex()
q.init()
for text in [
    "CREATE HFT TABLE t (a DOUBLE PRECISION 2, b DOUBLE PRECISION 2) SYMBOL 7;",
    "ADD INDICATOR 'sma' ('2') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('15') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
    "ENABLE BATCH WRITING ON TABLE 't' TICKS 2",
]:
    print("@@" + q.execute(text), flush=True)

def frames():
    for a in (10, 20, 30, 40):
        send(frame(7, a, -a))
        time.sleep(0.01)

print("texts", asyncio.run(texts(2, during=frames)), flush=True)
time.sleep(0.2)
""", timeout=60)
    assert run.returncode == 0, run.err
    results = [line[2:] for line in run.out.splitlines() if line.startswith("@@")]
    assert results == [OK] * 4, run.out + run.err
    # sma over 2 values: 10, 15, 25, 35; basic fires above 15: the third and fourth frames.
    assert "texts ['00070000True', '00070000True']" in run.out.splitlines()
    data = (tmp_path / "db" / "tables" / "shop" / "t.data").read_bytes()
    assert data == struct.pack("<qqqq", 20, -20, 40, -40), "every second frame's latest values"
