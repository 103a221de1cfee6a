"""Harness for tests that drive the module.

Every scenario that may call init() runs in a fresh interpreter, in a temporary working
directory of its own, with a time limit, without the real-time capability (the feed threads
ask for priority 99; the refusal is part of the design), and one at a time: the engine holds
the fixed UDP and WebSocket ports.
"""
import pytest

from engine_process import Run, run_engine  # noqa: F401  (Run is the fixture's result type)


@pytest.fixture
def engine(tmp_path):
    """engine(script, timeout=60, stdin=b"") runs script in a fresh engine process in tmp_path."""

    def run(script: str, timeout: float = 60, stdin: bytes = b"") -> Run:
        return run_engine(script, tmp_path, timeout=timeout, stdin=stdin)

    return run
