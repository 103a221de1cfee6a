"""MEMORY and MEMORY GET through the module, and the expiry pass that init starts."""
import time

from test_insert import OK, error_object

# Ends what init() prints (the index build's lines) on stdout.
INIT_DONE = "-- init done --\n"

SCRIPT = """
import sys, time, quorcore
q = quorcore.Quorvex()
q.init()
sys.stdout.write({init_done!r})
{body}
"""


def results(engine, body, timeout=60):
    run = engine(SCRIPT.format(init_done=INIT_DONE, body=body), timeout=timeout)
    assert run.returncode == 0, run.err
    return [eval(line) for line in run.out.split(INIT_DONE, 1)[1].splitlines()]


def test_set_then_get_in_a_fresh_process_and_nothing_outlives_it(engine):
    texts = [
        "memory key = k values = 'Hello World';",
        "memory get key = k;",
        "memory ttl = 0 key = gone values = v;",
        "memory get key = gone;",
        "memory key = k value = v;",
        "memory get key = nobody;",
    ]
    body = f"for t in {texts!r}: print(repr(q.execute(t)))"
    assert results(engine, body) == [
        OK, "Hello World",
        OK, error_object("key not found"),
        error_object("Unexpected token in MEMORY statement: IDENTIFIER"),
        error_object("key not found"),
    ]
    # The store is the process's, never written to disk.
    assert results(engine, "print(repr(q.execute('memory get key = k;')))") == [error_object("key not found")]


def test_entry_with_a_time_to_live_expires(engine):
    body = """
print(repr(q.execute("memory key = k values = v ttl = 1;")))
print(repr(q.execute("memory get key = k;")))
deadline = time.monotonic() + 50
while q.execute("memory get key = k;") == "v" and time.monotonic() < deadline:
    time.sleep(0.05)
print(repr(q.execute("memory get key = k;")))
"""
    assert results(engine, body) == [OK, "v", error_object("key not found")]


def test_exit_is_prompt_while_the_pass_waits(engine):
    # The pass sleeps until the hour-long expiry; the exit step must wake and join it.
    body = 'print(repr(q.execute("memory key = k values = v ttl = 3600;")))'
    started = time.monotonic()
    assert results(engine, body) == [OK]
    assert time.monotonic() - started < 30
