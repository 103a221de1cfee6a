"""SET BINANCE ORDER_BOOK through the module, against the stand-in exchange."""
import threading
import time

import pytest

from standin import StandIn, depth_diff, snapshot

SETUP = """
import quorcore
q = quorcore.Quorvex()
q.init()
q.execute("create database d")
q.execute("use d")
q.execute("create hft table t (p double precision 2) symbol 3;")
"""


@pytest.mark.parametrize("statement, message", [
    ("SET BINANCE ORDER_BOOK ON SYMBOL 100 SYMBOL 'BTCUSDT'", "the symbol 100 is greater than the max limit \n"),
    ("SET BINANCE ORDER_BOOK ON SYMBOL 7 SYMBOL 'BTCUSDT'", "no table with symbol 7 exist"),
    ("SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BTC&limit=1'",
     "the binance symbol must be letters, digits, '.', '_' or '-'"),
    ("SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'a/b'", "the binance symbol must be letters, digits, '.', '_' or '-'"),
    ("SET BINANCE ORDER_BOOK ON SYMBOL -1 SYMBOL 'BTCUSDT'", "Parse error: the table symbol should be a number"),
])
def test_refusals_answer_error_and_name_the_fault(engine, statement, message):
    run = engine(SETUP + f"print(repr(q.execute({statement!r})))\n")
    assert run.returncode == 0, run.err
    assert run.out.strip().splitlines()[-1] == repr("Error\n")
    assert f"Error: {message}\n" in run.err


# A live subscription, or one whose snapshot never comes, must not hold up the exit: the
# engine closes its connections and the process ends within 5 s of the script's end.
@pytest.mark.parametrize("rest, live", [
    ({"status": 200, "body": snapshot(100, bids=[("50000.5", "1")], asks=[("50001", "2")])}, True),
    ({"hang": True}, False),
])
def test_exit_with_a_running_subscription_is_prompt(engine, tmp_path, rest, live):
    script = {"rest": [rest], "streams": [[{"send": depth_diff(99, 101, bids=[("49999", "3")])},
                                           {"sleep_ms": 300}, {"send": depth_diff(102, 102)}, {"hold": True}]]}
    with StandIn(script) as exchange:
        def release_when_running():
            if exchange.seen("rest /api/v3/depth?symbol=BTCUSDT&limit=5000", timeout=20):
                if live:
                    time.sleep(0.6)  # the second message arrives live
                (tmp_path / "go").touch()

        releaser = threading.Thread(target=release_when_running)
        releaser.start()
        run = engine(exchange.preamble() + SETUP + """
import time
print(q.execute("SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BTCUSDT'"))
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not os.path.exists("go"):
    time.sleep(0.02)
print("end", time.monotonic(), flush=True)
""", timeout=40)
        exited = time.monotonic()
        releaser.join()
        assert run.returncode == 0, run.err
        lines = run.out.strip().splitlines()
        assert '{"suceess" : true}' in lines
        assert lines[-1].startswith("end "), run.out
        assert exited - float(lines[-1].split()[1]) < 5.0
        assert exchange.lines()[:2] == ["stream /ws/btcusdt@depth", "rest /api/v3/depth?symbol=BTCUSDT&limit=5000"]
        assert "Error" not in run.err
