"""Harness for tests that drive the module.

Every scenario that may call init() runs in a fresh interpreter, in a temporary working
directory of its own, with a time limit, without the real-time capability (the feed threads
ask for priority 99; the refusal is part of the design), and one at a time: the engine holds
the fixed UDP and WebSocket ports.

QUORCORE_SHARD="k/n" keeps every n-th test from the k-th on (scripts/pytest_shards.py runs
the n shards side by side, each in a network namespace of its own).
"""
import os

import pytest

from engine_process import Run, run_engine  # noqa: F401  (Run is the fixture's result type)


@pytest.fixture
def engine(tmp_path):
    """engine(script, timeout=60, stdin=b"") runs script in a fresh engine process in tmp_path."""

    def run(script: str, timeout: float = 60, stdin: bytes = b"") -> Run:
        return run_engine(script, tmp_path, timeout=timeout, stdin=stdin)

    return run


def pytest_collection_modifyitems(config, items):
    shard = os.environ.get("QUORCORE_SHARD")
    if not shard:
        return
    k, n = (int(part) for part in shard.split("/"))
    keep = [item for i, item in enumerate(items) if i % n == k]
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k])
    items[:] = keep
