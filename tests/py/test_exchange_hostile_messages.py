"""Hostile exchange messages against a live engine: a kline message and a depth snapshot that
are nothing but opening brackets, each as large as the engine takes. Each is refused like any
other bad message (the kline skipped and the stream read on, the order-book task ended with its
line), costs the engine little more than its own text while it is read, and the engine's
resident size comes back near where it was once the message is gone.

The engine is a LiveEngine process of its own, so its VmRSS and VmHWM are the engine's alone."""
import time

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


def test_a_kline_of_16_mib_of_brackets_is_skipped_and_its_memory_given_back(tmp_path, monkeypatch):
    hostile = "[" * (16 * MIB)
    script = {"streams_by_target": {"/ws/ethusdt@kline_1m": [
        {"send": kline_event(0, "5", True)}, {"sleep_ms": 1500},
        {"send": hostile}, {"sleep_ms": 300},
        {"send": kline_event(60000, "6", True)}, {"hold": True}]}}
    with StandIn(script) as exchange:
        for name, value in exchange_env(exchange).items():
            monkeypatch.setenv(name, value)  # the engine process inherits them
        with LiveEngine(tmp_path, timeout=60) as live:
            data = tmp_path / "db" / "tables" / "d" / "k.data"
            for text in ["create database d", "use d;",
                         "CREATE HFT TABLE k (t DOUBLE PRECISION 0, o DOUBLE PRECISION 8, h DOUBLE PRECISION 8, "
                         "l DOUBLE PRECISION 8, c DOUBLE PRECISION 8, v DOUBLE PRECISION 8, qv DOUBLE PRECISION 8, "
                         "tb DOUBLE PRECISION 8, tq DOUBLE PRECISION 8) SYMBOL 4;",
                         "ENABLE BATCH WRITING ON TABLE 'k' TICKS 1",
                         "SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 4 SYMBOL 'ETHUSDT'"]:
                assert live.execute(text)[0] == OK, text
            settle(lambda: data.exists() and data.stat().st_size >= KLINE_RECORD)
            time.sleep(0.3)
            before, peak_before = live.rss_kb(), status_kb(live, "VmHWM")
            settle(lambda: data.stat().st_size >= 2 * KLINE_RECORD)
            time.sleep(1.0)
            after, peak = live.rss_kb(), status_kb(live, "VmHWM")
            assert data.stat().st_size == 2 * KLINE_RECORD, "the stream read on past the refused message"
            print(f"kline 16 MiB of '[': before {before} kB, peak {peak} kB, after {after} kB")
            live.exit()
            assert live.returncode == 0, live.err()
            err = live.err()
    assert peak - max(before, peak_before) < 100 * 1024, (before, peak)
    assert after - before < 8 * 1024, (before, after)
    assert "BinanceSync" not in err, "a refused kline is skipped silently"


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


def test_a_trade_of_16_mib_of_brackets_is_refused_and_its_memory_given_back(tmp_path, monkeypatch):
    script = {"streams_by_target": {"/ws/ethusdt@trade": [
        {"send": trade_event(1, "0.5", "1", False)}, {"sleep_ms": 1500},
        {"send": '{"e":' + "[" * (16 * MIB - 5)}, {"sleep_ms": 300},
        {"send": trade_event(2, "0.6", "1", True)}, {"hold": True}]}}
    with StandIn(script) as exchange:
        for name, value in exchange_env(exchange).items():
            monkeypatch.setenv(name, value)  # the engine process inherits them
        with LiveEngine(tmp_path, timeout=60) as live:
            data = tmp_path / "db" / "tables" / "d" / "t.data"
            for text in ["create database d", "use d;",
                         "CREATE HFT TABLE t (e DOUBLE PRECISION 0, id DOUBLE PRECISION 0, p DOUBLE PRECISION 8, "
                         "qty DOUBLE PRECISION 8, tt DOUBLE PRECISION 0, m DOUBLE PRECISION 0) SYMBOL 3;",
                         "ENABLE BATCH WRITING ON TABLE 't' TICKS 1",
                         "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'ETHUSDT'"]:
                assert live.execute(text)[0] == OK, text
            settle(lambda: data.exists() and data.stat().st_size >= TRADE_RECORD)
            time.sleep(0.3)
            before = live.rss_kb()
            settle(lambda: data.stat().st_size >= 2 * TRADE_RECORD, message=live.err)
            time.sleep(1.0)
            after = live.rss_kb()
            assert data.stat().st_size == 2 * TRADE_RECORD, "the stream read on past the refused message"
            print(f"trade 16 MiB of '[': before {before} kB, after {after} kB")
            live.exit()
            assert live.returncode == 0, live.err()
            err = live.err()
    assert after - before < 8 * 1024, (before, after)
    assert "nested too deeply" in err, err
