"""Hostile exchange messages against a live engine: a kline, a trade and a depth snapshot that
are nothing but opening brackets, each as large as the engine takes. Each is refused like any
other bad message (the kline skipped, the trade told by the normaliser, the stream read on; the
order-book task ended with its line), costs the engine little more than its own text while it
is read, and the engine's resident size comes back near where it was once the message is gone.

The engine is a LiveEngine process of its own, so its VmRSS and VmHWM are the engine's alone."""
import time

import pytest

from engine_process import LiveEngine
from standin import StandIn, depth_diff, kline_event, trade_event

OK = '{"suceess" : true}'
MIB = 1 << 20
KLINE_RECORD = 72  # nine value columns, 8 bytes each
TRADE_RECORD = 48  # six value columns


def status_kb(live, field):
    with open(f"/proc/{live.pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def settle(check, limit=20.0, message=lambda: "never came"):
    deadline = time.monotonic() + limit
    while not check():
        assert time.monotonic() < deadline, message()
        time.sleep(0.02)


KLINE_TABLE = ("CREATE HFT TABLE m (t DOUBLE PRECISION 0, o DOUBLE PRECISION 8, h DOUBLE PRECISION 8, "
               "l DOUBLE PRECISION 8, c DOUBLE PRECISION 8, v DOUBLE PRECISION 8, qv DOUBLE PRECISION 8, "
               "tb DOUBLE PRECISION 8, tq DOUBLE PRECISION 8) SYMBOL 4;")
TRADE_TABLE = ("CREATE HFT TABLE m (e DOUBLE PRECISION 0, id DOUBLE PRECISION 0, p DOUBLE PRECISION 8, "
               "qty DOUBLE PRECISION 8, tt DOUBLE PRECISION 0, m DOUBLE PRECISION 0) SYMBOL 4;")


# A stream sends a good message, a hostile one of 16 MiB and another good one: the hostile one is
# refused (a kline skipped silently, a trade told by the normaliser's line), the stream reads on,
# the engine's peak stays near its text and its resident size comes back.
@pytest.mark.parametrize("target, good, hostile, table, feed, record, told", [
    ("/ws/ethusdt@kline_1m", lambda n: kline_event(60000 * n, str(5 + n), True), "[" * (16 * MIB), KLINE_TABLE,
     "SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 4 SYMBOL 'ETHUSDT'", KLINE_RECORD, None),
    ("/ws/ethusdt@trade", lambda n: trade_event(n, "0.5", "1", False), '{"e":' + "[" * (16 * MIB - 5), TRADE_TABLE,
     "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 4 SYMBOL 'ETHUSDT'", TRADE_RECORD, "nested too deeply"),
], ids=["kline", "trade"])
def test_a_stream_message_of_16_mib_of_brackets_is_refused_and_its_memory_given_back(
        tmp_path, monkeypatch, target, good, hostile, table, feed, record, told):
    script = {"streams_by_target": {target: [
        {"send": good(0)}, {"sleep_ms": 1500},
        {"send": hostile}, {"sleep_ms": 300},
        {"send": good(1)}, {"hold": True}]}}
    with StandIn(script) as exchange:
        for name, value in exchange_env(exchange).items():
            monkeypatch.setenv(name, value)  # the engine process inherits them
        with LiveEngine(tmp_path, timeout=60) as live:
            data = tmp_path / "db" / "tables" / "d" / "m.data"
            for text in ["create database d", "use d;", table, "ENABLE BATCH WRITING ON TABLE 'm' TICKS 1", feed]:
                assert live.execute(text)[0] == OK, text
            settle(lambda: data.exists() and data.stat().st_size >= record)
            time.sleep(0.3)
            before, peak_before = live.rss_kb(), status_kb(live, "VmHWM")
            settle(lambda: data.stat().st_size >= 2 * record, message=live.err)
            time.sleep(1.0)
            after, peak = live.rss_kb(), status_kb(live, "VmHWM")
            assert data.stat().st_size == 2 * record, "the stream read on past the refused message"
            print(f"{target} 16 MiB of '[': before {before} kB, peak {peak} kB, after {after} kB")
            live.exit()
            assert live.returncode == 0, live.err()
            err = live.err()
    assert peak - max(before, peak_before) < 100 * 1024, (before, peak)
    assert after - before < 8 * 1024, (before, after)
    assert "BinanceSync" not in err, "a stream's refused message ends no task"
    if told:
        assert told in err, err
    else:
        assert err == "", err


def test_a_snapshot_of_8_mib_of_brackets_ends_the_task_with_its_line_and_gives_memory_back(tmp_path, monkeypatch):
    script = {"streams_by_target": {"/ws/hostile@depth": [{"send": depth_diff(99, 101)}, {"hold": True}]},
              "rest_by_target": {"/api/v3/depth?symbol=HOSTILE&limit=5000": {"body": "[" * (8 * MIB)}}}
    with StandIn(script) as exchange:
        for name, value in exchange_env(exchange).items():
            monkeypatch.setenv(name, value)  # the engine process inherits them
        with LiveEngine(tmp_path, timeout=60) as live:
            for text in ["create database d", "use d;", "CREATE HFT TABLE b (p DOUBLE PRECISION 2) SYMBOL 5;"]:
                assert live.execute(text)[0] == OK, text
            time.sleep(0.3)
            before = live.rss_kb()
            assert live.execute("SET BINANCE ORDER_BOOK ON SYMBOL 5 SYMBOL 'HOSTILE'")[0] == OK
            settle(lambda: "BinanceSync" in live.err())
            time.sleep(1.0)
            after, peak = live.rss_kb(), status_kb(live, "VmHWM")
            print(f"snapshot 8 MiB of '[': before {before} kB, peak {peak} kB, after {after} kB")
            live.exit()
            assert live.returncode == 0, live.err()
            lines = live.err().splitlines()
    assert peak - before < 60 * 1024, (before, peak)
    assert after - before < 8 * 1024, (before, after)
    assert len(lines) == 1 and lines[0].startswith("[ERROR] BinanceSync HOSTILE snapshot error: "), lines
    assert "nested too deeply" in lines[0], lines


def exchange_env(exchange):
    """The engine's settings pointing at the stand-in, which it reads from its environment."""
    return {"SSL_CERT_FILE": exchange.ca, "QUORCORE_BINANCE_REST_HOST": f"localhost:{exchange.port}",
            "QUORCORE_BINANCE_STREAM_HOST": f"localhost:{exchange.port}"}

