"""One engine process: a fresh interpreter in its own working directory, with a time limit,
without the real-time capability, holding the port lock (the engine binds fixed ports)."""
import dataclasses
import fcntl
import os
import pathlib
import subprocess
import textwrap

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


def run_engine(script: str, cwd, timeout: float = 60, stdin: bytes = b"", wrapper=(), ports=True) -> Run:
    """Runs script in a fresh interpreter in cwd; wrapper is put before the interpreter. A
    script that never calls init() binds no port and may pass ports=False to skip the lock."""
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONDONTWRITEBYTECODE="1")
    with open(PORT_LOCK, "w") as lock:
        if ports:
            fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.run(
            DROP_RT + list(wrapper) + [PYTHON, "-c", textwrap.dedent(script)],
            cwd=cwd, env=env, input=stdin, capture_output=True, timeout=timeout,
        )
    return Run(proc.returncode, proc.stdout, proc.stderr, pathlib.Path(cwd))
