"""One engine process: a fresh interpreter in its own working directory, with a time limit,
without the real-time capability, holding the port lock (the engine binds fixed ports)."""
import dataclasses
import fcntl
import json
import os
import pathlib
import select
import subprocess
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(os.environ.get("QUORCORE_MODULE_DIR", ROOT / "build" / "python"))
PYTHON = "/usr/bin/python3"
DROP_RT = ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]


def _port_lock() -> str:
    """The lock on the fixed ports of this process's network namespace. A namespace that the
    sharded test run made for itself (it names it in QUORCORE_PRIVATE_NETNS) has ports of its
    own, so its lock is its own; everywhere else, the host's lock that manual runs and benches
    take too."""
    base = "/tmp/quorcore-engine-ports"
    private = os.environ.get("QUORCORE_PRIVATE_NETNS")
    try:
        ours = os.readlink("/proc/self/ns/net")
    except OSError:
        return base + ".lock"
    if private and private == ours:
        return f"{base}-{ours.strip('net:[]')}.lock"
    return base + ".lock"


PORT_LOCK = _port_lock()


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


# Runs in the live engine: one JSON-encoded command a line on standard input, each answered by
# "@@" and the JSON-encoded result on standard output (statements print lines of their own
# there). At the end of the input the interpreter exits the ordinary way.
_SERVE = """
import json, sys
import quorcore
q = quorcore.Quorvex()
q.init()
print("@@" + json.dumps("ready"), flush=True)
for line in sys.stdin:
    print("@@" + json.dumps(q.execute(json.loads(line))), flush=True)
"""


class LiveEngine:
    """An engine process that stays up while the test's own peers work on it.

        with LiveEngine(tmp_path) as live:
            live.execute("CREATE HFT TABLE ...")
            live.rss_kb(), live.fds()
            seconds = live.exit()

    Same rules as run_engine: fresh interpreter in cwd, without the real-time capability,
    holding the port lock, killed at the time limit. Standard error goes to a file, so a flood
    of engine lines never blocks the engine on a full pipe."""

    def __init__(self, cwd, timeout: float = 60, serve: str = _SERVE, ports: bool = True, stderr=None):
        """serve is the script the process runs (one that never calls init() may pass
        ports=False); stderr the file its standard error goes to, cwd/engine.stderr unless given."""
        self.cwd = pathlib.Path(cwd)
        self._deadline = time.monotonic() + timeout
        self._lock = open(PORT_LOCK, "w")
        if ports:
            fcntl.flock(self._lock, fcntl.LOCK_EX)
        env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONDONTWRITEBYTECODE="1")
        self._err_path = pathlib.Path(stderr) if stderr else self.cwd / "engine.stderr"
        self._err = open(self._err_path, "wb")
        self.proc = subprocess.Popen(DROP_RT + [PYTHON, "-c", textwrap.dedent(serve)], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err)
        self.pid = self.proc.pid  # setpriv executes the interpreter in its own process
        self._out = b""
        self.lines = []  # what the engine printed that is not an answer
        try:
            self._answer()
        except BaseException:
            self.close()
            raise

    def _answer(self):
        while True:
            while b"\n" in self._out:
                line, self._out = self._out.split(b"\n", 1)
                if line.startswith(b"@@"):
                    return json.loads(line[2:])
                self.lines.append(line.decode("utf-8", "surrogateescape"))
            ready, _, _ = select.select([self.proc.stdout], [], [], max(self._deadline - time.monotonic(), 0))
            if not ready:
                raise TimeoutError("the engine did not answer in time")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the engine ended:\n" + self.err())
            self._out += chunk

    def execute(self, sql: str):
        """The result text and the seconds the round trip took."""
        asked = time.monotonic()
        self.proc.stdin.write((json.dumps(sql) + "\n").encode())
        self.proc.stdin.flush()
        return self._answer(), time.monotonic() - asked

    def _status(self, field: str) -> int:
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def rss_kb(self) -> int:
        return self._status("VmRSS")

    def fds(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def err(self) -> str:
        return self._err_path.read_text("utf-8", "surrogateescape")

    def exit(self) -> float:
        """Ends the input and waits for the process to end; the seconds that took."""
        asked = time.monotonic()
        self.proc.stdin.close()
        self.returncode = self.proc.wait(timeout=max(self._deadline - asked, 1))
        return time.monotonic() - asked

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._err.close()
        self._lock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
