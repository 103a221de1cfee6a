"""Hostile peers on the tick side of a live engine: WebSocket clients that never read, that send
huge or malformed frames, that come and go by the hundred; a UDP flood of random lengths; and
exit while all of them are live. After each: execute still answers promptly, the engine's
memory and descriptors stay bounded, the next good peer works, and exit is prompt.

The peers run in the test process; the engine is a LiveEngine process of its own, so its
VmRSS and descriptor count are the engine's alone."""
import asyncio
import random
import re
import socket
import struct
import threading
import time

import pytest
import websockets

from engine_process import LiveEngine
from tick_frames import frame

OK = '{"suceess" : true}'
URL = "ws://127.0.0.1:6969/"
MARK = "00080000True"  # the signal of the marker table on slot 8
EXECUTE_LIMIT = 1.5  # seconds a statement's round trip may take under attack
EXIT_LIMIT = 5.0


def udp():
    return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)


def shop(tmp_path):
    (tmp_path / "db" / "tables").mkdir(parents=True)
    (tmp_path / "db" / "shop.tolmek.db").write_text('\n{\n  "name": "shop",\n  "tables": []\n}\n')
    (tmp_path / "db" / "current_db.meta").write_bytes(b'{"current_db":"shop"}')
    (tmp_path / "fastindicator").mkdir()
    (tmp_path / "fastindicator" / "sma.cpp").write_text("")
    (tmp_path / "faststrategy").mkdir()
    (tmp_path / "faststrategy" / "basic.hpp").write_text("")
    (tmp_path / "faststrategy" / "again.hpp").write_text("")


def set_up(live, strategies=("basic",), batch=False):
    """Table t on slot 7 (one column) whose strategies all fire on every value above 1, and the
    marker table m on slot 8 with one such strategy."""
    statements = ["CREATE HFT TABLE t (a DOUBLE PRECISION 2) SYMBOL 7;",
                  "CREATE HFT TABLE m (a DOUBLE PRECISION 2) SYMBOL 8;",
                  "ADD INDICATOR 'sma' ('1') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
                  "ADD INDICATOR 'sma' ('1') ON SYMBOL 8 COLUMN_NO 0 TICKS 1;",
                  "ENABLE STRATEGY 'basic' ('1') ON SYMBOL 8 COLUMN_NO 0 TICKS 1;"]
    statements += [f"ENABLE STRATEGY '{name}' ('1') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;" for name in strategies]
    if batch:
        statements.append("ENABLE BATCH WRITING ON TABLE 't' TICKS 1")
    for text in statements:
        assert live.execute(text)[0] == OK, text


@pytest.fixture
def live(tmp_path):
    shop(tmp_path)
    with LiveEngine(tmp_path, timeout=60) as engine:
        yield engine


async def settle(check, limit=5.0):
    """Polls check() until it holds or limit passes; whether it held."""
    until = time.monotonic() + limit
    while not check():
        if time.monotonic() > until:
            return False
        await asyncio.sleep(0.05)
    return True


async def gets_mark(client, limit=5.0):
    """Sends marker frames until client (a connection, or a Reader) receives the marker text;
    whether it did within limit."""
    until = time.monotonic() + limit
    marks = client.marks if isinstance(client, Reader) else 0
    with udp() as s:
        while time.monotonic() < until:
            s.sendto(frame(8, 5), ("127.0.0.1", 9090))
            if isinstance(client, Reader):
                if await settle(lambda: client.marks > marks, limit=0.2):
                    return True
                continue
            try:
                while True:
                    if await asyncio.wait_for(client.recv(), 0.2) == MARK:
                        return True
            except asyncio.TimeoutError:
                pass
    return False


async def good_peer_works():
    async with websockets.connect(URL, open_timeout=10, max_queue=None) as ws:
        return await gets_mark(ws)


class Reader:
    """A good client that reads everything in the background and keeps count."""

    def __init__(self, ws):
        self.ws, self.texts, self.marks = ws, 0, 0
        self.task = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for text in self.ws:
                self.texts += 1
                self.marks += text == MARK
        except websockets.ConnectionClosed:
            pass


async def stalled_client():
    """Joins, then never reads again: a tiny receive buffer and a paused transport."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", 6969))
    sock.setblocking(False)
    ws = await websockets.connect(URL, sock=sock, open_timeout=10, max_queue=1)
    ws.transport.pause_reading()
    return ws


def attack_while_executing(live, attack, seconds):
    """Runs attack(stop) on a thread for seconds while statements keep running; the slowest
    round trip."""
    stop = threading.Event()
    worker = threading.Thread(target=attack, args=(stop,))
    worker.start()
    slowest = 0.0
    try:
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            result, took = live.execute("APPLY WEBSOCKET ON STRATEGY 'basic' URL 'ws://127.0.0.1:1/x'")
            assert result == OK
            slowest = max(slowest, took)
            time.sleep(0.05)
    finally:
        stop.set()
        worker.join()
    return slowest


def frames_at(symbol, per_ms):
    def attack(stop):
        with udp() as s:
            value = 2
            while not stop.is_set():
                for _ in range(per_ms):
                    s.sendto(frame(symbol, value), ("127.0.0.1", 9090))
                    value += 1
                time.sleep(0.001)
    return attack


def assert_exits_promptly(live):
    seconds = live.exit()
    assert live.returncode == 0, live.err()
    assert seconds < EXIT_LIMIT


# Stalled clients hold back the server's writes to them; what waits for each is capped, so
# flooding them with signals as fast as the feed takes them does not grow the engine without
# bound (uncapped, eight of them cost about 15 MB a second), and the good client still gets
# the newest text.
def test_clients_that_never_read_cost_bounded_memory_and_stall_nobody(live):
    set_up(live, strategies=("basic", "again"))

    async def scenario():
        async with websockets.connect(URL, open_timeout=10, max_queue=None) as good:
            reader = Reader(good)
            stalled = [await stalled_client() for _ in range(8)]
            await asyncio.sleep(0.2)
            before = live.rss_kb()
            slowest = await asyncio.to_thread(attack_while_executing, live, frames_at(7, 100), 3.0)
            grown = live.rss_kb() - before
            assert await gets_mark(reader), "the good client gets the newest text"
            assert await good_peer_works(), "a new client gets signals"
            for ws in stalled:
                ws.transport.abort()
            return slowest, grown, reader.texts

    slowest, grown, texts = asyncio.run(scenario())
    assert texts > 1000, "the flood reached the good client"
    assert slowest < EXECUTE_LIMIT
    assert grown < 48 * 1024, f"the engine grew by {grown} kB"
    assert_exits_promptly(live)


def ws_frame(opcode, payload, fin=True, masked=True, rsv=0, length=None):
    """One client frame, built by hand so that it can break the rules."""
    length = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    mask = 0x80 if masked else 0
    if length < 126:
        head += bytes([mask | length])
    elif length < 65536:
        head += bytes([mask | 126]) + struct.pack(">H", length)
    else:
        head += bytes([mask | 127]) + struct.pack(">Q", length)
    return head + (b"\0\0\0\0" if masked else b"") + payload  # a zero key leaves the payload as it is


MALFORMED = [
    ("unmasked frame from a client", ws_frame(0x1, b"hi", masked=False)),
    ("reserved opcode", ws_frame(0x3, b"")),
    ("reserved bits without an extension", ws_frame(0x1, b"x", rsv=0x40)),
    ("text that is not UTF-8", ws_frame(0x1, b"\xff\xfe")),
    ("ping longer than 125 bytes", ws_frame(0x9, b"p" * 126)),
    ("fragmented ping", ws_frame(0x9, b"p", fin=False)),
    ("continuation without a start", ws_frame(0x0, b"x")),
    ("length with its top bit set", ws_frame(0x2, b"", length=1 << 63)),
]


async def closed_by_server(ws, limit=5.0):
    try:
        await asyncio.wait_for(ws.wait_closed(), limit)
        return True
    except asyncio.TimeoutError:
        return False


async def raw_dropped(payload, limit=5.0):
    """Sends payload instead of a handshake; whether the server closed the connection."""
    reader, writer = await asyncio.open_connection("127.0.0.1", 6969)

    async def until_closed():
        writer.write(payload)
        await writer.drain()
        while await reader.read(65536):
            pass

    try:
        await asyncio.wait_for(until_closed(), limit)
        return True
    except ConnectionError:
        return True
    except asyncio.TimeoutError:
        return False
    finally:
        writer.transport.abort()


# Each bad client is closed alone; the good one stays joined throughout. Messages past the
# server's read limit end the client at their header, so twenty clients that each announce
# 8 MiB cost the engine nothing like 160 MiB.
def test_huge_or_malformed_frames_close_that_client_only(live):
    set_up(live)

    async def huge():
        ws = await websockets.connect(URL, open_timeout=10)
        ws.transport.write(ws_frame(0x2, b"", length=8 << 20))
        try:
            for _ in range(128):
                ws.transport.write(b"\0" * 65536)
                await asyncio.sleep(0)
        except Exception:
            pass
        closed = await closed_by_server(ws)
        ws.transport.abort()
        return closed

    async def fragmented():
        # Small frames whose message grows past the limit.
        ws = await websockets.connect(URL, open_timeout=10)
        try:
            ws.transport.write(ws_frame(0x2, b"\0" * 1024, fin=False))
            for _ in range(256):
                ws.transport.write(ws_frame(0x0, b"\0" * 1024, fin=False))
        except Exception:
            pass
        closed = await closed_by_server(ws)
        ws.transport.abort()
        return closed

    async def malformed(raw):
        ws = await websockets.connect(URL, open_timeout=10)
        ws.transport.write(raw)
        closed = await closed_by_server(ws)
        ws.transport.abort()
        return closed

    async def scenario():
        async with websockets.connect(URL, open_timeout=10, max_queue=None) as good:
            reader = Reader(good)
            await asyncio.sleep(0.2)
            before = live.rss_kb()
            outcomes = {}
            results = await asyncio.gather(*[huge() for _ in range(20)])
            outcomes["announces 8 MiB"] = all(results)
            outcomes["grows a message frame by frame"] = await fragmented()
            for why, raw in MALFORMED:
                outcomes[why] = await malformed(raw)
            outcomes["garbage instead of a request"] = await raw_dropped(bytes(range(256)) * 16)
            outcomes["request header of 1 MiB"] = await raw_dropped(
                b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
            grown = live.rss_kb() - before
            result, took = live.execute("APPLY WEBSOCKET ON STRATEGY 'basic' URL 'u'")
            assert result == OK and took < EXECUTE_LIMIT
            assert await gets_mark(reader), "the good client was never disturbed"
            assert await good_peer_works()
            return outcomes, grown

    outcomes, grown = asyncio.run(scenario())
    assert outcomes == {why: True for why in outcomes}, "each bad client is closed by the server"
    assert grown < 24 * 1024, f"the engine grew by {grown} kB"
    assert_exits_promptly(live)


# Clients that come and go in every way a peer can leave, while signals flow to them: clean
# closes, resets, handshakes broken off, bare TCP, and half-closes by clients that stopped
# reading. Afterwards the
# engine holds no more descriptors than before and hardly more memory.
def test_hundreds_of_clients_coming_and_going_leave_nothing_behind(live):
    set_up(live)

    async def clean():
        async with websockets.connect(URL, open_timeout=10, max_queue=None):
            await asyncio.sleep(0.05)

    async def reset():
        ws = await websockets.connect(URL, open_timeout=10)
        await asyncio.sleep(0.05)
        ws.transport.abort()

    async def broken_handshake():
        reader, writer = await asyncio.open_connection("127.0.0.1", 6969)
        writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
        await writer.drain()
        await asyncio.sleep(0.05)
        writer.transport.abort()

    async def bare_tcp():
        reader, writer = await asyncio.open_connection("127.0.0.1", 6969)
        writer.close()

    kinds = [clean, reset, broken_handshake, bare_tcp]

    async def scenario():
        async with websockets.connect(URL, open_timeout=10, max_queue=None) as good:
            reader = Reader(good)
            await asyncio.sleep(0.2)
            fds, rss = live.fds(), live.rss_kb()
            stop = threading.Event()
            feed = threading.Thread(target=frames_at(7, 8), args=(stop,))
            feed.start()
            try:
                # These stop reading first, so the server's writes to them are stuck by the
                # time they shut their sending side.
                stalled = [await stalled_client() for _ in range(20)]
                for wave in range(4):
                    await asyncio.gather(*[kinds[i % len(kinds)]() for i in range(100)])
                for ws in stalled:
                    ws.transport.write_eof()
                released = await settle(lambda: live.fds() <= fds, limit=5.0)
                leftover = live.fds() - fds
            finally:
                stop.set()
                feed.join()
            for ws in stalled:
                ws.transport.abort()
            grown = live.rss_kb() - rss
            result, took = live.execute("APPLY WEBSOCKET ON STRATEGY 'basic' URL 'u'")
            assert result == OK and took < EXECUTE_LIMIT
            assert await gets_mark(reader), "the client that stayed still gets signals"
            assert await good_peer_works()
            return released, leftover, grown, reader.texts

    released, leftover, grown, texts = asyncio.run(scenario())
    assert released, f"{leftover} descriptors more than before the crowd"
    assert grown < 16 * 1024, f"the engine grew by {grown} kB"
    assert texts > 0
    assert_exits_promptly(live)


# Datagrams of every length on the feed port, some of them frames that fit table t: the bad
# ones are reported on standard error and nothing else, the engine keeps answering, and the
# marker frame sent after the flood reaches the client.
def test_a_udp_flood_of_random_lengths_is_survived(live):
    set_up(live)
    sent = {"invalid": 0, "fitting": 0}

    def flood(stop):
        rng = random.Random(20)
        with udp() as s:
            while not stop.is_set():
                for _ in range(64):
                    kind = rng.random()
                    if kind < 0.1:
                        datagram, key = frame(7, rng.randrange(2, 1 << 40)), "fitting"
                    elif kind < 0.13:
                        datagram, key = rng.randbytes(rng.randrange(1025, 65000)), None
                    else:
                        datagram, key = rng.randbytes(rng.randrange(0, 1100)), None
                    if key is None:
                        key = "invalid" if len(datagram) % 8 != 0 or len(datagram) > 1024 else "other"
                    sent[key] = sent.get(key, 0) + 1
                    try:
                        s.sendto(datagram, ("127.0.0.1", 9090))
                    except OSError:
                        pass
                time.sleep(0.001)

    async def scenario():
        async with websockets.connect(URL, open_timeout=10, max_queue=None) as good:
            reader = Reader(good)
            await asyncio.sleep(0.2)
            rss = live.rss_kb()
            slowest = await asyncio.to_thread(attack_while_executing, live, flood, 3.0)
            grown = live.rss_kb() - rss
            assert await gets_mark(reader), "the next good frame is applied"
            return slowest, grown, reader.texts

    slowest, grown, texts = asyncio.run(scenario())
    assert slowest < EXECUTE_LIMIT
    assert grown < 16 * 1024, f"the engine grew by {grown} kB"
    assert texts > 0, "fitting frames in the flood were applied"
    assert_exits_promptly(live)
    told = invalid_lines(live.err())
    assert 0 < told <= sent["invalid"], "nothing but the bad datagrams is reported"


COUNT_LINE = re.compile(r"(\d+) more invalid packets dropped since")


def invalid_lines(err, most=None):
    """Checks that err is only the invalid-datagram lines: "Invalid packet" lines (at most
    most), each followed by the count of those after it when there were any; how many
    datagrams they tell of."""
    lines = err.splitlines()
    assert lines and lines[0] == "Invalid packet", err[:2000]
    heads, told = 0, 0
    for before, line in zip([""] + lines, lines):
        if line == "Invalid packet":
            heads += 1
            told += 1
        else:
            count = COUNT_LINE.fullmatch(line)
            assert count and before == "Invalid packet", err[:2000]
            told += int(count.group(1))
    if most is not None:
        assert heads <= most, f"{len(lines)} lines"
    return told


def udp_receive_buffer_errors():
    """Datagrams this network namespace's kernel dropped for a full receive buffer."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


# A flood of invalid datagrams from three senders, beside a steady feed of valid frames: every
# valid frame is applied (one batch record each, in order), and standard error holds two lines
# a second however many invalid ones came. Each sender keeps to about 64 datagrams a
# millisecond: tens of thousands a second, yet few enough that the socket's buffer rides out a
# receiver kept off the processor for a while, as on a small machine running other tests. The
# feed stays at most 256 frames ahead of the records on disk: each record is synced, and a
# slow disk would otherwise fill the 1,024 frames the parser's ring holds, which drops the rest
# as it must, flood or none.
def test_a_flood_of_invalid_datagrams_loses_no_valid_frame(live, tmp_path):
    set_up(live, batch=True)
    stop = threading.Event()
    flooded = [0, 0, 0]
    valid = []
    data = tmp_path / "db" / "tables" / "shop" / "t.data"
    kernel_dropped = udp_receive_buffer_errors()

    def records():
        try:
            return data.stat().st_size // 8
        except FileNotFoundError:
            return 0

    def flood(i):
        with udp() as s:
            while not stop.is_set():
                for _ in range(64):
                    s.sendto(b"\1" * 20, ("127.0.0.1", 9090))
                flooded[i] += 64
                time.sleep(0.001)

    def feed():
        with udp() as s:
            for value in range(2, 2002):
                until = time.monotonic() + 10
                while len(valid) - records() >= 256 and time.monotonic() < until:
                    time.sleep(0.001)
                s.sendto(frame(7, value), ("127.0.0.1", 9090))
                valid.append(value)
                time.sleep(0.001)

    floods = [threading.Thread(target=flood, args=(i,)) for i in range(3)]
    started = time.monotonic()
    for t in floods:
        t.start()
    try:
        feed()
    finally:
        stop.set()
        for t in floods:
            t.join()
    seconds = time.monotonic() - started
    until = time.monotonic() + 5
    while len(data.read_bytes()) < 8 * len(valid) and time.monotonic() < until:
        time.sleep(0.05)
    values = [v for (v,) in struct.iter_unpack("<q", data.read_bytes())]
    kernel_dropped = udp_receive_buffer_errors() - kernel_dropped
    assert values == valid, (f"{len(valid) - len(values)} valid frames lost; {sum(flooded)} invalid sent "
                             f"in {seconds:.1f} s, {kernel_dropped} datagrams dropped by the kernel")
    assert_exits_promptly(live)
    assert sum(flooded) > 10 * len(valid)
    told = invalid_lines(live.err(), most=int(seconds) + 3)
    assert 0 < told <= sum(flooded)


# Exit with every kind of peer live: a reading client, stalled ones, a handshake under way,
# frames arriving. It is prompt, and every frame the client saw signalled has its record:
# records are whole, in the order sent, one per applied frame.
def test_exit_with_live_peers_is_prompt_and_keeps_every_applied_record(live, tmp_path):
    set_up(live, batch=True)
    stop = threading.Event()
    last = [0]

    def feed():
        with udp() as s:
            value = 2
            while not stop.is_set():
                s.sendto(frame(7, value), ("127.0.0.1", 9090))
                last[0] = value
                value += 1
                time.sleep(0.0002)

    async def scenario():
        good = await websockets.connect(URL, open_timeout=10, max_queue=None)
        reader = Reader(good)
        stalled = [await stalled_client() for _ in range(3)]
        pending = await asyncio.open_connection("127.0.0.1", 6969)
        pending[1].write(b"GET / HTTP/1.1\r\n")
        sender = threading.Thread(target=feed)
        sender.start()
        try:
            await settle(lambda: reader.texts > 500)
            seconds = await asyncio.to_thread(live.exit)
        finally:
            stop.set()
            sender.join()
        await asyncio.wait_for(reader.task, 5)
        for ws in stalled:
            ws.transport.abort()
        pending[1].transport.abort()
        return seconds, reader.texts

    seconds, texts = asyncio.run(scenario())
    assert live.returncode == 0, live.err()
    assert seconds < EXIT_LIMIT
    data = (tmp_path / "db" / "tables" / "shop" / "t.data").read_bytes()
    assert len(data) % 8 == 0, "no torn record"
    values = [v for (v,) in struct.iter_unpack("<q", data)]
    assert all(a < b for a, b in zip(values, values[1:])), "records in the order the frames were sent"
    assert values and 2 <= values[0] and values[-1] <= last[0]
    assert len(values) >= texts, "every frame whose signal went out has its record"


# Each tick's texts reach a session as one batch, so what a tick costs grows with the sessions,
# not with sessions times texts: dozens of clients that stopped reading leave a good client's
# share of a flood about as it is with none (handing every text to every session one by one,
# 64 stalled clients cut it to a tenth). The flood comes from one sender in this process, so
# each phase sees about the same offer.
def test_a_good_client_keeps_its_share_of_a_flood_beside_dozens_of_stalled_ones(live):
    set_up(live, strategies=("basic", "again"))

    async def phase(reader, seconds=3.0):
        start = reader.texts
        await asyncio.to_thread(attack_while_executing, live, frames_at(7, 100), seconds)
        await asyncio.sleep(0.3)  # what is on its way still counts
        return reader.texts - start

    async def scenario():
        counts = {}
        async with websockets.connect(URL, open_timeout=10, max_queue=None) as good:
            reader = Reader(good)
            stalled = []
            for n in (0, 8, 64):
                while len(stalled) < n:
                    stalled.append(await stalled_client())
                await asyncio.sleep(0.2)
                counts[n] = await phase(reader)
            assert await gets_mark(reader), "the good client gets the newest text"
            for ws in stalled:
                ws.transport.abort()
        return counts

    counts = asyncio.run(scenario())
    print(f"texts a good client got in 3 s beside 0/8/64 stalled clients: {counts}")
    assert counts[0] > 1000, "the flood reached the good client"
    assert counts[64] * 2 >= counts[0], counts
    assert counts[8] * 2 >= counts[0], counts
    assert_exits_promptly(live)
