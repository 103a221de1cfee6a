"""Runs the Python tests as several pytest shards side by side.

    pytest_shards.py SHARDS LOGDIR [pytest arguments...]

Every engine binds the fixed ports 9090 and 6969, so two engines can only run at once in
different network namespaces: each shard runs under `unshare -n` with its loopback up, its
peers in its own pytest process, and takes the port lock of its own namespace
(tests/py/engine_process.py). Where a namespace cannot be made (not root, no unshare or ip),
one shard runs as before, in the host's namespace behind the host's port lock.

Each shard's output goes to LOGDIR/pytest-shard-K.log and is printed once the shard ends;
the last line adds the shards' counts up. The exit status is 0 when every shard passed (or
had nothing to run)."""
import os
import re
import shutil
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
# Inside the namespace: loopback up, the namespace named for the port lock, then pytest.
IN_NAMESPACE = ('ip link set lo up && QUORCORE_PRIVATE_NETNS="$(readlink /proc/self/ns/net)" '
                'exec "$0" "$@"')


def namespaces_work() -> bool:
    if not (shutil.which("unshare") and shutil.which("ip")):
        return False
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"], capture_output=True)
    return probe.returncode == 0


def counts(text: str) -> dict:
    """The counts of pytest's closing line."""
    lines = [line for line in text.splitlines() if re.search(r"\b(passed|failed|error|no tests ran)\b", line)]
    found = {}
    if lines:
        for number, word in re.findall(r"(\d+) (passed|failed|errors?|skipped)", lines[-1]):
            found[word.rstrip("s") if word.startswith("error") else word] = int(number)
    return found


def main() -> int:
    shards, logdir, pytest_args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    os.makedirs(logdir, exist_ok=True)
    isolated = shards > 1 and namespaces_work()
    if not isolated:
        if shards > 1:
            print("pytest shards: no network namespace to be had; one shard in the host's namespace", flush=True)
        shards = 1
    command = [PYTHON, "-m", "pytest", *pytest_args]
    started = time.monotonic()
    runs = []
    for k in range(shards):
        env = dict(os.environ, QUORCORE_SHARD=f"{k}/{shards}")
        env.pop("QUORCORE_PRIVATE_NETNS", None)
        log = open(os.path.join(logdir, f"pytest-shard-{k}.log"), "w+")
        argv = ["unshare", "-n", "sh", "-c", IN_NAMESPACE, *command] if isolated else command
        runs.append((k, log, subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)))
    total = {"passed": 0, "failed": 0, "error": 0, "skipped": 0}
    status = 0
    for k, log, proc in runs:
        code = proc.wait()
        log.seek(0)
        text = log.read()
        log.close()
        print(f"== shard {k + 1} of {shards} (exit {code}, {time.monotonic() - started:.0f} s since the start)")
        print(text, end="" if text.endswith("\n") else "\n", flush=True)
        for word, number in counts(text).items():
            total[word] = total.get(word, 0) + number
        if code not in (0, 5):  # 5: the shard had no test to run
            status = 1
    print(f"== {shards} shard(s) in {time.monotonic() - started:.0f} s")
    failed = total["failed"] + total["error"]
    if status and not failed:
        failed = 1  # a shard that ended without its closing line
    line = f"{total['passed']} passed, {failed} failed"
    if total["skipped"]:
        line += f", {total['skipped']} skipped"
    print("shards: " + line, flush=True)
    if status == 0 and total["passed"] == 0:
        return 5
    return status


if __name__ == "__main__":
    sys.exit(main())
