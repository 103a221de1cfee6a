"""SET BINANCE DATA FEED LIVE ORDERS through the module, against the stand-in exchange: trades
become ticks of a six-column HFT table, its indicator and strategy run on them, and the
strategy's signals reach a WebSocket client of the engine."""
from standin import StandIn, kline_event, trade_event

OK = '{"suceess" : true}'

SCRIPT = """
import asyncio, time, websockets
import quorcore
q = quorcore.Quorvex()
q.init()
q.execute("create database d")
q.execute("use d")
for text in ["CREATE HFT TABLE t (e DOUBLE PRECISION 0, id DOUBLE PRECISION 0, p DOUBLE PRECISION 8, "
             "qty DOUBLE PRECISION 8, tt DOUBLE PRECISION 0, m DOUBLE PRECISION 0) SYMBOL 3;",
             "ADD INDICATOR 'sma' ('2') ON SYMBOL 3 COLUMN_NO 2 TICKS 1;",
             # Fires once the average price is above 0.28999999: not on the first trade (0.29
             # truncates to 28999999), on the second (average 29999999).
             "ENABLE STRATEGY 'basic' ('28999999') ON SYMBOL 3 COLUMN_NO 2 TICKS 1;"]:
    assert q.execute(text) == '{"suceess" : true}', text

async def main():
    async with websockets.connect("ws://127.0.0.1:6969/", open_timeout=10) as ws:
        print("feed", q.execute("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BTCUSDT'"), flush=True)
        got = [await asyncio.wait_for(ws.recv(), 15)]
        try:
            got.append(await asyncio.wait_for(ws.recv(), 0.5))
        except asyncio.TimeoutError:
            pass
        return got

print("signals", asyncio.run(main()), flush=True)
print("\\nfetched", q.execute("FETCH INDICATOR FROM HFT SYMBOL 3"), flush=True)
"""


def test_live_trades_reach_the_indicator_and_the_websocket_client(engine, tmp_path):
    (tmp_path / "fastindicator").mkdir()
    (tmp_path / "fastindicator" / "sma.cpp").write_text("// sma\n")
    (tmp_path / "faststrategy").mkdir()
    (tmp_path / "faststrategy" / "basic.hpp").write_text("// basic\n")
    stream = [{"sleep_ms": 300},
              {"send": trade_event(1, "0.29", "1", True)},
              {"send": '{"result":null,"id":1}'},  # no trade: the normaliser reports it, no tick
              {"send": trade_event(2, "0.31", "2", False)},
              {"send": kline_event(1, "5", True)},  # a kline on the trade stream: no trade either
              {"hold": True}]
    with StandIn({"streams": [stream]}) as exchange:
        run = engine(exchange.preamble() + SCRIPT, timeout=60)
        assert run.returncode == 0, run.err
        assert exchange.lines()[:1] == ["stream /ws/btcusdt@trade"]
    lines = [line for line in run.out.splitlines() if line.split(" ")[0] in ("feed", "signals", "fetched")]
    assert lines == [f"feed {OK}", "signals ['00030000True']", 'fetched {"sma": 0}'], run.out
    errors = [line for line in run.err.splitlines() if line.startswith("[ERROR] handle_trade_packet")]
    assert len(errors) == 2 and all(e.startswith("[ERROR] handle_trade_packet Trade parse error: ") for e in errors)
