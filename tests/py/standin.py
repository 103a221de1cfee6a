"""The stand-in exchange (build/standin_exchange) for tests that drive the engine.

    with StandIn({"rest": [...], "streams": [[...]]}) as exchange:
        engine(exchange.preamble() + script)
        assert exchange.seen("rest /api/v3/depth?symbol=BTCUSDT&limit=5000")

The script format is described in tests/unit/support/standin_exchange_main.cpp; engine scripts
wait for the stand-in's progress through files that mark_when creates (WAIT_FILE below). The engine
process trusts the stand-in's run-time CA through SSL_CERT_FILE only.
"""
import json
import os
import pathlib
import subprocess
import tempfile
import threading
import time

from engine_process import MODULE_DIR

BINARY = pathlib.Path(os.environ.get("QUORCORE_STANDIN", MODULE_DIR.parent / "standin_exchange"))


# Lines for an engine script: wait_file(name) waits for a file that mark_when creates.
WAIT_FILE = """
import os, time
def wait_file(name, limit=30):
    deadline = time.monotonic() + limit
    while not os.path.exists(name):
        assert time.monotonic() < deadline, "never came: " + name
        time.sleep(0.02)
"""


def depth_diff(first, final, bids=(), asks=()):
    return json.dumps({"e": "depthUpdate", "E": 1700000000000, "s": "BTCUSDT", "U": first, "u": final,
                       "b": [list(level) for level in bids], "a": [list(level) for level in asks]},
                      separators=(",", ":"))


def snapshot(last_update_id, bids=(), asks=()):
    return json.dumps({"lastUpdateId": last_update_id, "bids": [list(level) for level in bids],
                       "asks": [list(level) for level in asks]})


def trade_event(trade_id, price, quantity, maker):
    return json.dumps({"e": "trade", "E": 1672515782136, "s": "BTCUSDT", "t": trade_id, "p": price, "q": quantity,
                       "T": 1672515782134, "m": maker, "M": True}, separators=(",", ":"))


def kline_event(start, close, closed, interval="1m"):
    return json.dumps({"e": "kline", "E": 1672515782136, "s": "BTCUSDT",
                       "k": {"t": start, "T": start + 59999, "s": "BTCUSDT", "i": interval, "f": 100, "L": 200,
                             "o": "0.0010", "c": close, "h": "0.0025", "l": "0.0015", "v": "1000", "n": 100,
                             "x": closed, "q": "1.0000", "V": "500", "Q": "0.500", "B": "123456"}},
                      separators=(",", ":"))


class StandIn:
    def __init__(self, script):
        self._script = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(script, self._script)
        self._script.close()
        self._proc = subprocess.Popen([str(BINARY), self._script.name], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        first = json.loads(self._proc.stdout.readline())
        self.port, self.ca = first["port"], first["ca"]
        self._lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            with self._cv:
                self._lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def preamble(self):
        """Python lines that point the engine process at this stand-in."""
        env = {"SSL_CERT_FILE": self.ca, "QUORCORE_BINANCE_REST_HOST": f"localhost:{self.port}",
               "QUORCORE_BINANCE_STREAM_HOST": f"localhost:{self.port}"}
        return f"import os\nos.environ.update({env!r})\n"

    def lines(self):
        """The requests served ("rest TARGET", "stream TARGET"), in order; seen() also knows
        the "connection N MODE" lines."""
        with self._cv:
            return [line for line in self._lines if not line.startswith("connection ")]

    def seen(self, line, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cv:
            while line not in self._lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cv.wait(left)
            return True

    def mark_when(self, path, *lines, timeout=30.0):
        """Creates the file path once every line was seen: the engine script waits for it."""

        def watch():
            if all(self.seen(line, timeout) for line in lines):
                pathlib.Path(path).touch()

        thread = threading.Thread(target=watch, daemon=True)
        thread.start()
        return thread

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=15)
        os.unlink(self._script.name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
