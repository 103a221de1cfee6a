"""Harness for tests that drive the module.

Every scenario that may call init() runs in a fresh interpreter, in a temporary working
directory of its own, with a time limit, without the real-time capability (the feed threads
ask for priority 99; the refusal is part of the design), and one at a time: the engine holds
the fixed UDP and WebSocket ports.
"""
import dataclasses
import fcntl
import os
import pathlib
import subprocess
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(os.environ.get("QUORCORE_MODULE_DIR", ROOT / "build" / "python"))
PYTHON = "/usr/bin/python3"
DROP_RT = ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]
PORT_LOCK = "/tmp/quorcore-engine-ports.lock"


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: bytes
    stderr: bytes
    cwd: pathlib.Path

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "surrogateescape")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "surrogateescape")


@pytest.fixture
def engine(tmp_path):
    """engine(script, timeout=60, stdin=b"") runs script in a fresh engine process in tmp_path."""

    def run(script: str, timeout: float = 60, stdin: bytes = b"") -> Run:
        env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONDONTWRITEBYTECODE="1")
        with open(PORT_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            proc = subprocess.run(
                DROP_RT + [PYTHON, "-c", textwrap.dedent(script)],
                cwd=tmp_path, env=env, input=stdin, capture_output=True, timeout=timeout,
            )
        return Run(proc.returncode, proc.stdout, proc.stderr, tmp_path)

    return run
