"""Crash points: a script's process killed at each file-system call it makes, by strace's fault
injection, each followed by the caller's check of what a fresh start finds.

strace counts a call kind per thread, so point (write, 5) kills the first thread that makes its
fifth write; the points run are 1 to the busiest thread's count of each kind.
"""
import collections
import re
import tempfile

from engine_process import run_engine

# Calls that change files or their names; opens are left out (the interpreter's imports make
# hundreds of them).
WATCHED = ("write", "pwrite64", "writev", "pwritev", "ftruncate", "fsync", "fdatasync",
           "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir",
           "fchmod")

_CALL = re.compile(r"^(\d+)\s+(\w+)\(")


def call_counts(script, cwd, syscalls=WATCHED):
    """{call: how many the busiest thread makes} while script runs in cwd; asserts it ran."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        run = run_engine(script, cwd, wrapper=["strace", "-f", "-qq", "-o", log.name,
                                               "-e", "trace=" + ",".join(syscalls)])
        assert run.returncode == 0, run.err
        per_thread = collections.Counter()
        for line in log:
            match = _CALL.match(line)
            if match:
                per_thread[match.groups()] += 1
    counts = {}
    for (_, call), n in per_thread.items():
        counts[call] = max(counts.get(call, 0), n)
    return counts


def run_killed(script, cwd, call, n, timeout=60):
    """Runs script in cwd, killed by SIGKILL at the n-th call (per thread) of the kind call."""
    return run_engine(script, cwd, timeout=timeout, wrapper=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={call}:signal=SIGKILL:when={n}"])


def each_crash_point(tmp_path, prepare, script, check, syscalls=WATCHED):
    """For every crash point of script: prepare(folder) lays out a fresh folder, script runs
    there and is killed, then check(folder, killed_run) looks at what is left (it raises
    AssertionError on a fault). Fails listing every point whose check failed; returns the
    number of points run."""
    counted = tmp_path / "counted"
    prepare(counted)
    counts = call_counts(script, counted, syscalls)
    failures, points = [], 0
    for call, total in sorted(counts.items()):
        for n in range(1, total + 1):
            folder = tmp_path / f"{call}-{n}"
            prepare(folder)
            killed = run_killed(script, folder, call, n)
            points += 1
            try:
                check(folder, killed)
            except AssertionError as e:
                failures.append(f"{call} #{n}: {e}")
    assert not failures, f"{len(failures)} of {points} crash points failed:\n" + "\n".join(failures)
    return points
