"""Crash points: a script's process killed at each file-system call it makes, or that call failed
with an error (EIO, ENOSPC) while the script goes on, by strace's fault injection; each followed
by the caller's check of what a fresh start finds.

strace counts a call kind per thread, so point (write, 5) kills the first thread that makes its
fifth write; the points run are 1 to the busiest thread's count of each kind (from one past the
count of a setup script, when one is given: its calls are another statement's points).

Every point runs when QUORCORE_CRASH_POINTS=all; otherwise a fixed sample of each call kind
(its first and last points and some evenly spaced between), so that CI sees every kind of
every statement in a bounded time.
"""
import collections
import concurrent.futures
import os
import re
import tempfile

from engine_process import run_engine

# Calls that change files or their names; opens are left out (the interpreter's imports make
# hundreds of them).
WATCHED = ("write", "pwrite64", "writev", "pwritev", "ftruncate", "fsync", "fdatasync",
           "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir",
           "fchmod")

# Points of one call kind run without QUORCORE_CRASH_POINTS=all.
SAMPLE = 4

_CALL = re.compile(r"^(\d+)\s+(\w+)\(")


def every_point_runs():
    return os.environ.get("QUORCORE_CRASH_POINTS") == "all"


def _traced_calls(script, cwd, calls, ports, paths=False):
    """(thread, call, strace line) for each call of the kinds in calls that script makes in cwd,
    descriptors shown with their paths when paths is set; asserts it ran."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        run = run_engine(script, cwd, ports=ports, wrapper=["strace", "-f", "-qq"] + (["-y"] if paths else []) +
                         ["-o", log.name, "-e", "trace=" + ",".join(calls)])
        assert run.returncode == 0, run.err
        for line in log:
            match = _CALL.match(line)
            if match:
                yield match.group(1), match.group(2), line


def call_counts(script, cwd, syscalls=WATCHED, ports=True):
    """{call: how many the busiest thread makes} while script runs in cwd; asserts it ran."""
    calls = _traced_calls(script, cwd, syscalls, ports)
    per_thread = collections.Counter((thread, call) for thread, call, _ in calls)
    counts = {}
    for (_, call), n in per_thread.items():
        counts[call] = max(counts.get(call, 0), n)
    return counts


def sample(first, last, size=SAMPLE):
    """first, last and evenly spaced points between them: size points at most, always the same."""
    if last - first + 1 <= size:
        return list(range(first, last + 1))
    return sorted({first + round(i * (last - first) / (size - 1)) for i in range(size)})


def points_of(counts, before=None, every=False):
    """The (call, n) points to run: past before's count of each kind; a sample unless all run
    (or every is set)."""
    before = before or {}
    points = []
    for call, total in sorted(counts.items()):
        first = before.get(call, 0) + 1
        if first > total:
            continue
        ns = range(first, total + 1) if every or every_point_runs() else sample(first, total)
        points += [(call, n) for n in ns]
    return points


def counts_at(script, cwd, calls, pattern, which=1, ports=True):
    """{call: how many of the kind its thread had made}, for each kind in calls, at the which-th
    call whose strace line (descriptors shown with their paths) matches pattern, that one
    included: inject's when= counts calls so, per thread. Asserts the script ran in cwd and made
    such a call."""
    per_thread = collections.Counter()
    for thread, call, line in _traced_calls(script, cwd, calls, ports, paths=True):
        per_thread[thread, call] += 1
        if re.search(pattern, line):
            which -= 1
            if which == 0:
                return {kind: per_thread[thread, kind] for kind in calls}
    raise AssertionError(f"no call matching {pattern!r}")


def run_killed(script, cwd, call, n, timeout=60, ports=True, fault=None):
    """Runs script in cwd, killed by SIGKILL at the n-th call (per thread) of the kind call; with
    fault (an errno name such as "EIO"), that call fails with it instead and the script goes on."""
    action = f"error={fault}" if fault else "signal=SIGKILL"
    return run_engine(script, cwd, timeout=timeout, ports=ports, wrapper=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={call}:{action}:when={n}"])


def each_crash_point(tmp_path, prepare, script, check, syscalls=WATCHED, setup=None, ports=True, jobs=1,
                     fault=None, counted_script=None, every=False):
    """For every crash point of script: prepare(folder) lays out a fresh folder, script runs
    there and is killed, then check(folder, killed_run) looks at what is left (it raises
    AssertionError on a fault). With setup (a script doing what script does before its
    statements), only the calls past setup's are points. A script that never calls init()
    (ports=False) may have its killed runs made jobs at a time; the checks run one by one.
    With fault (an errno name), each point's call fails with it instead of killing the script;
    counted_script, when given, is the script whose calls are the points (script without what
    it runs after the statements under test). With every, every point runs, not a sample.
    Fails listing every point whose check failed; returns the number of points run."""
    counted = tmp_path / "counted"
    prepare(counted)
    before = None
    if setup is not None:
        prepare(counted_setup := tmp_path / "counted-setup")
        before = call_counts(setup, counted_setup, syscalls, ports)
    points = points_of(call_counts(counted_script or script, counted, syscalls, ports), before, every)

    def killed_at(point):
        call, n = point
        folder = tmp_path / f"{call}-{n}"
        prepare(folder)
        return run_killed(script, folder, call, n, ports=ports, fault=fault)

    failures = []
    with concurrent.futures.ThreadPoolExecutor(jobs if not ports else 1) as pool:
        for (call, n), killed in zip(points, pool.map(killed_at, points)):
            try:
                check(killed.cwd, killed)
            except AssertionError as e:
                failures.append(f"{call} #{n}: {e}")
    assert not failures, f"{len(failures)} of {len(points)} crash points failed:\n" + "\n".join(failures)
    # Shown with pytest -s: the points run per call kind.
    print(" ".join(f"{call} {n}" for call, n in sorted(collections.Counter(c for c, _ in points).items())), end=": ")
    return len(points)
