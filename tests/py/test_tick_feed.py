"""The tick feed's threads through the module: UDP frames on 9090, the signal server on 6969."""

OK = '{"suceess" : true}'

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


def test_taken_ports_are_reported_and_the_engine_runs_on(engine):
    run = engine(PEERS + """
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 9090))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # an earlier engine's connections may linger
tcp.bind(("127.0.0.1", 6969))
tcp.listen()
import quorcore
q = quorcore.Quorvex()
q.init()
time.sleep(0.5)
print(q.execute("APPLY WEBSOCKET ON STRATEGY 'b' URL 'u'"), flush=True)
""", timeout=30)
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == [OK]
    assert sorted(run.err.splitlines()) == [
        "WebSocket server: cannot bind port 6969: Address already in use; no client can connect",
        "bind: Address already in use",
    ]
