"""Tick frames as the UDP feed takes them: big-endian 64-bit words, word 0 the symbol id."""
import socket
import struct

FEED = ("127.0.0.1", 9090)


def frame(*words):
    return b"".join(struct.pack(">q", w) for w in words)


def send(*frames):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for f in frames:
            s.sendto(f, FEED)
