"""Tick frames as the UDP feed takes them: big-endian 64-bit words, word 0 the symbol id."""
import socket
import struct
import threading
import time

FEED = ("127.0.0.1", 9090)


def frame(*words):
    return b"".join(struct.pack(">q", w) for w in words)


def send(*frames):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for f in frames:
            s.sendto(f, FEED)


class Feed:
    """Frames sent over and over until stopped: rounds(k) gives round k's frames (a list of
    frames is sent as it is every round), with pause seconds between rounds."""

    def __init__(self, rounds, pause=0.0005):
        self._rounds = rounds if callable(rounds) else (lambda k: rounds)
        self._pause = pause
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            k = 0
            while not self._stop.is_set():
                k += 1
                for f in self._rounds(k):
                    s.sendto(f, FEED)
                if self._pause:
                    time.sleep(self._pause)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
