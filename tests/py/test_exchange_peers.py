"""Hostile exchange peers and interrupted network work, through the module against the
stand-in exchange: the engine answers execute at once while its subscriptions fight bad peers,
its memory stays bounded, the next good peer feeds the table, and exit is prompt with every
kind of exchange task live (a name lookup that never ends included), losing nothing that
was acknowledged."""
import struct
import time

from engine_process import MODULE_DIR, run_engine
from standin import WAIT_FILE, StandIn, depth_diff, kline_event, snapshot, trade_event

OK = '{"suceess" : true}'
STALLED_LOOKUP = MODULE_DIR.parent / "libstalled_lookup.so"
TRADE_RECORD = 48  # six value columns, 8 bytes each (doc/tick_records.md)

SETUP = WAIT_FILE + """
import re
import quorcore
q = quorcore.Quorvex()
q.init()
slowest = 0.0
def timed(text):
    global slowest
    start = time.monotonic()
    out = q.execute(text)
    slowest = max(slowest, time.monotonic() - start)
    return out
def run(text):
    out = timed(text)
    assert out == '{"suceess" : true}', (text, out)
def peak_kib():
    return int(re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1))
for text in ["create database d", "use d;",
             "CREATE TABLE r (id INT PRIMARY KEY, name VARCHAR(20))",
             "INSERT INTO r (name) VALUES ('kept');",
             "CREATE HFT TABLE t (e DOUBLE PRECISION 0, id DOUBLE PRECISION 0, p DOUBLE PRECISION 8, "
             "qty DOUBLE PRECISION 8, tt DOUBLE PRECISION 0, m DOUBLE PRECISION 0) SYMBOL 3;",
             "CREATE HFT TABLE k (t DOUBLE PRECISION 0, o DOUBLE PRECISION 8, h DOUBLE PRECISION 8, "
             "l DOUBLE PRECISION 8, c DOUBLE PRECISION 8, v DOUBLE PRECISION 8, qv DOUBLE PRECISION 8, "
             "tb DOUBLE PRECISION 8, tq DOUBLE PRECISION 8) SYMBOL 4;",
             "CREATE HFT TABLE b (p DOUBLE PRECISION 2) SYMBOL 5;",
             "ENABLE BATCH WRITING ON TABLE 't' TICKS 1"]:
    run(text)
base_kib = peak_kib()
def records():
    return os.path.getsize("db/tables/d/t.data") // 48
"""

HOSTILE_FIRST = ["stall_at_accept", "close_at_accept", "close_mid_handshake", "untrusted_certificate",
                 "misnamed_certificate", "stall_after_request", "close_mid_answer"]


def trades(first, count, pause_ms):
    steps = []
    for n in range(first, first + count):
        steps += [{"send": trade_event(n, "0.5", "1", n % 2 == 0)}, {"sleep_ms": pause_ms}]
    return steps + [{"hold": True}]


def test_hostile_peers_leave_the_engine_responsive_and_the_next_peer_works(engine, tmp_path):
    script = {
        "connections": HOSTILE_FIRST,
        "streams_by_target": {
            "/ws/endless@trade": [{"endless": {"chunk": 65536}}],
            "/ws/trickle@trade": [{"endless": {"chunk": 1, "pace_ms": 100}}],
            "/ws/hostile@depth": [{"send": depth_diff(99, 101)}, {"hold": True}],
            "/ws/good@trade": trades(1, 5, 20),
        },
        "rest_by_target": {
            "/api/v3/depth?symbol=HOSTILE&limit=5000": {"shape": "endless"},
        },
    }
    with StandIn(script) as exchange:
        exchange.mark_when(tmp_path / "hostile-met", *[f"connection {n} {mode}" for n, mode in enumerate(HOSTILE_FIRST)])
        exchange.mark_when(tmp_path / "fought", "stream /ws/endless@trade", "stream /ws/trickle@trade",
                           "rest /api/v3/depth?symbol=HOSTILE&limit=5000")
        run = engine(exchange.preamble() + SETUP + f"""
for _ in {HOSTILE_FIRST!r}:
    run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'X'")
wait_file("hostile-met")
run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'ENDLESS'")
run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'TRICKLE'")
run("SET BINANCE ORDER_BOOK ON SYMBOL 5 SYMBOL 'HOSTILE'")
wait_file("fought")
run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'GOOD'")
deadline = time.monotonic() + 15
while records() < 5 and time.monotonic() < deadline:
    assert timed("select * from r") == '[{{"id":"1","name":"kept"}}]'
    time.sleep(0.02)
print("records", records(), flush=True)
print("slowest", slowest, flush=True)
print("grown_kib", peak_kib() - base_kib, flush=True)
print("end", time.monotonic(), flush=True)
""", timeout=60)
        exited = time.monotonic()
        seen = exchange.lines()
    assert run.returncode == 0, run.err
    values = dict(line.split(" ", 1) for line in run.out.splitlines() if line.split(" ")[0] in
                  ("records", "slowest", "grown_kib", "end"))
    assert int(values["records"]) == 5, run.out
    assert float(values["slowest"]) < 0.5
    # The endless message (16 MiB limit) and body (8 MiB) were cut at their limits.
    assert int(values["grown_kib"]) < 200 * 1024, values
    assert exited - float(values["end"]) < 5.0
    assert "stream /ws/good@trade" in seen
    assert "Error" not in run.err, run.err
    data = (tmp_path / "db" / "tables" / "d" / "t.data").read_bytes()
    assert [struct.unpack_from("<6q", data, i * TRADE_RECORD)[1] for i in range(5)] == [1, 2, 3, 4, 5]


def test_exit_with_every_kind_of_exchange_work_live_is_prompt_and_keeps_what_was_acknowledged(engine, tmp_path):
    assert STALLED_LOOKUP.exists(), STALLED_LOOKUP
    stalls = ["stall_at_accept", "stall_after_request"]
    script = {
        "connections": stalls,
        "streams_by_target": {
            "/ws/btcusdt@trade": trades(1, 400, 5),
            "/ws/ethusdt@kline_1m": [{"send": kline_event(60000 * n, "5", True)} for n in range(3)] + [{"hold": True}],
            "/ws/oblive@depth": [{"send": depth_diff(99, 101, bids=[("10", "1")])}, {"sleep_ms": 300},
                                 {"send": depth_diff(102, 102, bids=[("11", "1")])}, {"hold": True}],
            "/ws/obhang@depth": [{"send": depth_diff(99, 101)}, {"hold": True}],
            "/ws/trickle@kline_1m": [{"endless": {"chunk": 1, "pace_ms": 100}}],
        },
        "rest_by_target": {
            "/api/v3/depth?symbol=OBLIVE&limit=5000": {"body": snapshot(100, bids=[("9", "1")], asks=[("12", "1")])},
            "/api/v3/depth?symbol=OBHANG&limit=5000": {"hang": True},
        },
    }
    with StandIn(script) as exchange:
        exchange.mark_when(tmp_path / "stalled", *[f"connection {n} {mode}" for n, mode in enumerate(stalls)])
        exchange.mark_when(tmp_path / "live", "stream /ws/btcusdt@trade", "stream /ws/ethusdt@kline_1m",
                           "rest /api/v3/depth?symbol=OBLIVE&limit=5000", "rest /api/v3/depth?symbol=OBHANG&limit=5000",
                           "stream /ws/trickle@kline_1m")
        run = run_engine(exchange.preamble() + SETUP + """
run("SET BINANCE API_KEY 'kept-key-1';")
for _ in range(2):  # one waits for its TLS handshake, one for its upgrade
    run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'STALLED'")
wait_file("stalled")
run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BTCUSDT'")
run("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 4 SYMBOL 'ETHUSDT'")
run("SET BINANCE ORDER_BOOK ON SYMBOL 5 SYMBOL 'OBLIVE'")
run("SET BINANCE ORDER_BOOK ON SYMBOL 5 SYMBOL 'OBHANG'")
run("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 4 SYMBOL 'TRICKLE'")
wait_file("live")
deadline = time.monotonic() + 10
while records() < 20 and time.monotonic() < deadline:
    time.sleep(0.02)
# Every task is connected: no thread reads the setting while it changes.
os.environ["QUORCORE_BINANCE_STREAM_HOST"] = "exchange.stall.test"
run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'LOOKUP'")  # the eighth worker
run("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'QUEUED'")  # waits in the queue
wait_file("lookup-stalled")
run("INSERT INTO r (name) VALUES ('last');")
print("records", records(), flush=True)
print("end", time.monotonic(), flush=True)
""", tmp_path, timeout=60, wrapper=("env", f"LD_PRELOAD={STALLED_LOOKUP}"))
        exited = time.monotonic()
    assert run.returncode == 0, run.err
    values = dict(line.split(" ", 1) for line in run.out.splitlines() if line.split(" ")[0] in ("records", "end"))
    assert exited - float(values["end"]) < 5.0, "the exit waited"
    assert "Error" not in run.err, run.err
    written = int(values["records"])
    assert written >= 20

    data = (tmp_path / "db" / "tables" / "d" / "t.data").read_bytes()
    assert len(data) % TRADE_RECORD == 0 and len(data) // TRADE_RECORD >= written
    ids = [struct.unpack_from("<6q", data, i * TRADE_RECORD)[1] for i in range(len(data) // TRADE_RECORD)]
    assert ids == list(range(1, len(ids) + 1))
    assert (tmp_path / "keys" / "binance").read_text() == "kept-key-1\n"
    again = engine("""
import quorcore
q = quorcore.Quorvex()
q.init()
q.execute("use d;")
print("rows", q.execute("select * from r"), flush=True)
""")
    assert again.returncode == 0, again.err
    assert 'rows [{"id":"1","name":"kept"},{"id":"2","name":"last"}]' in again.out.splitlines()
