"""A shell session on a pseudo-terminal, under the same rules as the engine fixture: a fresh
process in its own working directory, with a time limit, without the real-time capability, and
holding the port lock when it calls init()."""
import contextlib
import fcntl
import os
import select
import signal
import subprocess
import termios
import textwrap
import time

import pytest

from engine_process import DROP_RT, MODULE_DIR, PORT_LOCK, PYTHON


class Terminal:
    """A fresh engine process whose standard input and output are a pseudo-terminal (standard
    error a pipe). The terminal is its controlling terminal, so Ctrl-C there is a signal."""

    def __init__(self, argv, cwd, env, deadline, isig=True):
        self.cwd = cwd
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        if not isig:
            attrs[3] &= ~termios.ISIG
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.attributes = termios.tcgetattr(self.slave)
        self.deadline = time.monotonic() + deadline
        self.raw = b""
        self.pos = 0

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            # A runner started in the background of a shell hands down Ctrl-C ignored, and the
            # interpreter then keeps it ignored: the session gets the default, as at a terminal.
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=self.slave, stdout=self.slave, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=controlling_terminal)

    @property
    def out(self) -> str:
        """Everything written to the terminal so far, with its line ends as the program wrote them."""
        return self.raw.replace(b"\r\n", b"\n").decode("utf-8", "surrogateescape")

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            self.proc.kill()
            raise TimeoutError(f"terminal timed out; output so far: {self.out!r}")
        return left

    def _pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            self.raw += chunk
            return bool(chunk)
        return False

    def expect(self, text: str) -> str:
        """Waits until text appears after the previous match; returns what came before it."""
        while True:
            at = self.out.find(text, self.pos)
            if at >= 0:
                before = self.out[self.pos:at]
                self.pos = at + len(text)
                return before
            self._pump(min(self._left(), 0.2))

    def forget(self):
        """Drops the output matched so far, so that a later failure shows only what came after."""
        self.raw = self.out[self.pos:].encode("utf-8", "surrogateescape")
        self.pos = 0

    def wait_for_editor(self):
        """Waits until the line editor has the terminal (non-canonical, no echo), so that what is
        sent next is read by the editor and never echoed by the terminal itself."""
        while termios.tcgetattr(self.slave)[3] & (termios.ICANON | termios.ECHO):
            self._left()
            self._pump(0.01)

    def send(self, data: bytes, editor=True):
        if editor:
            self.wait_for_editor()
        os.write(self.master, data)

    def finish(self):
        """Waits for the process to end; returns (status, standard error)."""
        while self.proc.poll() is None:
            self._pump(min(self._left(), 0.05))
        while self._pump(0):
            pass
        err = self.proc.stderr.read().decode("utf-8", "surrogateescape")
        return self.proc.returncode, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(tmp_path):
    """terminal(script, timeout=60, isig=True, argv=None, ports=False) starts script (or argv) in a
    fresh engine process on a pseudo-terminal in tmp_path. ports=True holds the port lock for the
    whole session, for scenarios that call init()."""
    stack = contextlib.ExitStack()

    def start(script: str = "", timeout: float = 60, isig: bool = True, argv=None, ports: bool = False):
        env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONDONTWRITEBYTECODE="1")
        if ports:
            lock = stack.enter_context(open(PORT_LOCK, "w"))
            fcntl.flock(lock, fcntl.LOCK_EX)
        argv = argv or DROP_RT + [PYTHON, "-c", textwrap.dedent(script)]
        session = Terminal(argv, tmp_path, env, timeout, isig)
        stack.callback(session.close)
        return session

    with stack:
        yield start
