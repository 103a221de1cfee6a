"""The interactive shell: driven through a pseudo-terminal as a user would, and through a pipe
for the end of input."""
import json
import os
import shlex
import signal
import stat
import termios
import textwrap
import time

import pytest

from engine_process import DROP_RT, PYTHON, ROOT
from terminal import terminal  # noqa: F401  (the pseudo-terminal fixture)

UNSUPPORTED = ("Unsupported SQL statement or missing statement type "
               "(CREATE, INSERT, SELECT, DROP, USE, MEMORY)")
SUCCESS = '{"suceess" : true}'
PROMPT = "quorvex> "
MORE = " ...> "
REDRAW = "\x1b[2K\r" + PROMPT
UP, DOWN = b"\x1b[A", b"\x1b[B"

# Obviously fake keys: no captured output may show them but the editor's echo of the typing.
FAKE_KEY = "FAKE" + "0123456789abcdef" * 3 + "FAKEFAKEFAKE"
FAKE_KEY2 = "FAKE-SECOND-KEY"

SHELL = """
import quorcore, termios
q = quorcore.Quorvex()
before = termios.tcgetattr(0)
try:
    q.enter_shell()
    print("left the shell", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("restored:", termios.tcgetattr(0) == before, flush=True)
"""


def echo(*tokens):
    return "".join(f"{kind} : {text}\n" for kind, text in tokens + (("END_OF_FILE", ""),))


def test_prompts_lines_history_and_the_terminal_restored(terminal):
    t = terminal(SHELL, timeout=30)
    t.expect(PROMPT)
    t.send(UP)  # empty history: nothing happens
    t.send(b"create database shop;\n")
    assert t.expect(SUCCESS + "\n" + PROMPT) == "create database shop;\n" + echo(
        ("CREATE", "create"), ("DATABASE", "database"), ("IDENTIFIER", "shop"), ("SEMICOLON", ";"))

    # One statement over three lines runs as one text; the history keeps the three lines.
    t.send(b"create table t (id int primary key,\n")
    t.expect(MORE)
    t.send(b"name varchar(5)\n")
    t.expect(MORE)
    t.send(b");\n")
    assert t.expect(SUCCESS + "\n" + PROMPT).startswith(");\nCREATE : create\n")
    t.send(b"insert into t (name) values ('ann');\n")
    t.expect(SUCCESS + "\n" + PROMPT)

    t.send(UP)
    t.expect(REDRAW + "insert into t (name) values ('ann');")
    t.send(UP)
    t.expect(REDRAW + ");")
    t.send(UP)
    t.expect(REDRAW + "name varchar(5)")
    t.send(DOWN)
    t.expect(REDRAW + ");")
    t.send(DOWN + DOWN)  # past the newest entry: an empty main prompt
    t.expect(REDRAW + "insert into t (name) values ('ann');" + REDRAW)

    # Backspace on an empty line writes nothing; on a typed byte it rubs it out.
    t.send(b"\x7fx\x7f")
    assert t.expect("x\b \b") == ""
    # "quit" at the continuation prompt is part of the text.
    t.send(b"select * from t\n")
    t.expect(MORE)
    t.send(b"quit\n")
    t.expect(MORE)
    t.send(b";\n")
    before = t.expect(PROMPT)
    assert "IDENTIFIER : quit\n" in before and '"name":"ann"' in before

    t.send(b"quit\n")
    status, err = t.finish()
    assert status == 0, err
    assert err == ""
    assert t.out.endswith("quit\nleft the shell\nrestored: True\n")
    assert termios.tcgetattr(t.slave) == t.attributes


BACKSPACE = b"\x7f"

# Backspace takes the last whole character off the line and off the screen: the value typed,
# what the screen is sent for it, and the value stored.
ERASES = [
    ("café".encode() + BACKSPACE + b"e", "café\b \be", "cafe"),
    # A wide character fills two columns, both rubbed out.
    ("a😀".encode() + BACKSPACE, "a😀\b \b\b \b", "a"),
    ("😀".encode() + BACKSPACE + b"ok", "😀\b \b\b \bok", "ok"),
    ("x€é".encode() + BACKSPACE * 2, "x€é\b \b\b \b", "x"),
    # A continuation byte with no lead byte of its own goes alone, as any single byte.
    ("é".encode() + b"\x80" + BACKSPACE, "é\udc80\b \b", "é"),
    # Zero-width marks go with the character they follow, which is the column rubbed out.
    ("ne\u0301".encode() + BACKSPACE + b"o", "ne\u0301\b \bo", "no"),
    ("ae\u0301\u0323".encode() + BACKSPACE, "ae\u0301\u0323\b \b", "a"),
]


def test_backspace_erases_whole_characters(terminal):
    t = terminal(SHELL, timeout=30)
    t.expect(PROMPT)
    for i, (typed, shown, stored) in enumerate(ERASES):
        head = f"memory key = u{i} values = '"
        t.send(head.encode() + typed + b"';\n")
        assert t.expect(SUCCESS + "\n" + PROMPT).startswith(head + shown + "';\n")
        t.send(f"memory get key = u{i};\n".encode())
        assert t.expect(PROMPT).split("END_OF_FILE : \n")[1] == stored + "\n", typed
    t.send(b"quit\n")
    status, err = t.finish()
    assert (status, err) == (0, "")


def test_ctrl_c_as_a_byte_and_as_a_signal(terminal):
    # Without signals from the terminal Ctrl-C arrives as the byte 0x03.
    t = terminal(SHELL, timeout=30, isig=False)
    t.expect(PROMPT)
    t.send(b"sel\x03")
    status, err = t.finish()
    assert (status, err) == (0, "")
    assert t.out.endswith(PROMPT + "sel\nleft the shell\nrestored: True\n")

    # With them it interrupts the read: the shell leaves the same way, and Python sees no
    # interrupt after it.
    t = terminal(SHELL, timeout=30)
    t.expect(PROMPT)
    t.send(b"select * from\n")
    t.expect(MORE)
    t.send(b"t")
    t.expect("t")
    t.send(b"\x03")
    status, err = t.finish()
    assert (status, err) == (0, "")
    assert t.out.endswith(MORE + "t\nleft the shell\nrestored: True\n")
    assert termios.tcgetattr(t.slave) == t.attributes


def test_ctrl_c_while_the_editor_is_not_waiting_for_a_key(terminal):
    # The editor is held up writing its redraws to a terminal nobody reads when Ctrl-C comes,
    # so the signal lands between two reads; it must still end the line.
    t = terminal(SHELL, timeout=30)
    t.expect(PROMPT)
    t.send(b"x" * 3000 + b"\n")
    t.expect(MORE)
    t.send((UP + DOWN) * 60)
    time.sleep(0.5)
    t.send(b"\x03")
    status, err = t.finish()
    assert (status, err) == (0, "")
    assert t.out.endswith("\nleft the shell\nrestored: True\n")


def test_ctrl_c_between_the_wait_for_a_key_and_its_read(terminal):
    # strace holds the editor just after its wait saw a key; Ctrl-C then empties the input and
    # is noted, so the read that follows finds nothing and must not wait for another key.
    held = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=poll", "-e", "inject=poll:delay_exit=600000"]
    t = terminal(argv=DROP_RT + held + [PYTHON, "-c", textwrap.dedent(SHELL)], timeout=30)
    t.expect(PROMPT)
    t.send(b"a")
    time.sleep(0.2)
    t.send(b"\x03")
    status, err = t.finish()
    assert (status, err) == (0, "")
    assert t.out.endswith(PROMPT + "\nleft the shell\nrestored: True\n")


def test_ctrl_c_while_a_statement_runs_lets_it_finish_and_leaves(terminal):
    # strace holds each sync of the statement's files, so Ctrl-C comes while it runs.
    held = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:delay_exit=700000"]
    t = terminal(argv=DROP_RT + held + [PYTHON, "-c", textwrap.dedent(SHELL)], timeout=30)
    t.expect(PROMPT)
    t.send(b"create database shop;\n")
    t.expect("END_OF_FILE : \n")
    t.send(b"\x03", editor=False)
    status, err = t.finish()
    assert (status, err) == (0, "")
    assert t.out.endswith(SUCCESS + "\nleft the shell\nrestored: True\n")
    assert (t.cwd / "db" / "shop.tolmek.db").exists()


# A kill, a closed terminal window, Ctrl-\ (without a core file) at the editor: the process ends
# by the signal, and the terminal is as it was before the shell started.
ENDINGS = [(signal.SIGTERM, None), (signal.SIGHUP, None), (signal.SIGQUIT, b"\x1c")]


@pytest.mark.parametrize("sig, key", ENDINGS, ids=[s.name for s, _ in ENDINGS])
def test_a_signal_that_ends_the_process_at_the_editor_puts_the_terminal_back(terminal, sig, key):
    t = terminal("import resource\nresource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n" + SHELL, timeout=30)
    t.expect(PROMPT)
    t.send(b"select * from\n")
    t.expect(MORE)
    t.send(b"t")
    t.expect("t")
    if key:
        t.send(key)
    else:
        os.kill(t.proc.pid, sig)
    status, err = t.finish()
    assert (status, err) == (-sig, "")
    assert termios.tcgetattr(t.slave) == t.attributes


def test_a_program_keeps_its_own_handling_of_those_signals(terminal):
    t = terminal("""
import signal
signal.signal(signal.SIGHUP, signal.SIG_IGN)
signal.signal(signal.SIGTERM, lambda *_: print("its own handler", flush=True))
""" + SHELL, timeout=30)
    t.expect(PROMPT)
    t.wait_for_editor()
    os.kill(t.proc.pid, signal.SIGHUP)
    os.kill(t.proc.pid, signal.SIGTERM)
    t.send(b"memory key = k values = 'v';\n")
    t.expect(SUCCESS + "\n" + PROMPT)
    t.send(b"quit\n")
    status, err = t.finish()
    assert (status, err) == (0, "")
    # The interpreter runs its handler once the shell has returned.
    assert t.out.endswith("quit\nits own handler\nleft the shell\nrestored: True\n")


# A job-control shell's part: the session runs in a process group of its own that owns the
# terminal, under a parent in the same session, so that Ctrl-Z stops it (the terminal's stop
# signals are dropped for a group without such a parent).
JOB = f"""
import os, signal, sys
child = os.fork()
if child == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.executable, [sys.executable, "-c", {SHELL!r}])
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


def test_ctrl_z_and_fg_in_the_middle_of_a_line(terminal):
    t = terminal(JOB, timeout=30)
    t.expect(PROMPT)
    job = os.tcgetpgrp(t.master)

    def stop_and_continue(prompt, line):
        t.send(line)
        t.expect(line.decode())
        t.send(b"\x1a")
        while open(f"/proc/{job}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
            t._left()
            time.sleep(0.01)
        assert termios.tcgetattr(t.slave) == t.attributes, "the terminal as found while stopped"
        os.killpg(job, signal.SIGCONT)  # what fg does, the terminal left in its mode
        t.expect("\x1b[2K\r" + prompt + line.decode())
        t.wait_for_editor()

    t.send(b"memory key = k\n")
    t.expect(MORE)
    stop_and_continue(MORE, b" values = 'ab")
    t.send(b"c';\n")
    t.expect(SUCCESS + "\n" + PROMPT)
    stop_and_continue(PROMPT, b"memory get key = k")
    t.send(b";\n")
    assert t.expect(PROMPT).split("END_OF_FILE : \n")[1] == "abc\n"
    t.send(b"quit\n")
    status, err = t.finish()
    assert (status, err) == (0, "")
    assert t.out.endswith("quit\nleft the shell\nrestored: True\n")


# bash as the job-control parent, on the terminal with its messages, where the shell runs as
# one of its jobs from a script file in the working directory. It tells of a stopped job at once
# (-b), so that fg is typed once bash knows the job stopped: before that, fg would not continue it.
BASH_PROMPT = "bash> "
BASH = ["bash", "--norc", "--noprofile", "-c", "exec env PS1='bash> ' TERM=dumb INPUTRC=/dev/null "
        "HISTFILE= bash --norc --noprofile -b -i 2>&1"]
STOPPED = "Stopped"


def job_state(pid):
    return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]


def until(t, done):
    while not done():
        t._left()
        t._pump(0.01)


def start_job(t, background):
    """Starts the shell from bash, at the front or with &; returns the job's process group. Its
    "restored" compares with the mode bash gives a job at the front, the terminal's before bash
    started: one started with & would read bash's own mode, which holds while it is behind."""
    (t.cwd / "shell.py").write_text(textwrap.dedent(SHELL).replace(
        "before = termios.tcgetattr(0)", f"before = {t.attributes!r}"))
    t.expect(BASH_PROMPT)
    command = shlex.join(DROP_RT + [PYTHON, "shell.py"]) + (" &" if background else "")
    t.send(command.encode() + b"\r", editor=False)
    if background:
        t.expect("[1] ")
        return int(t.expect("\n"))
    t.expect(PROMPT)
    return os.tcgetpgrp(t.master)


def editor_waits(t, job):
    """The job has the terminal, runs, and its editor's mode is set."""
    return (os.tcgetpgrp(t.master) == job and job_state(job) != "T"
            and not termios.tcgetattr(t.slave)[3] & (termios.ICANON | termios.ECHO))


def enter_runs_a_statement(t, job):
    until(t, lambda: editor_waits(t, job))
    t.send(b"create database x;\r", editor=False)  # Enter, as a terminal sends it
    t.expect(SUCCESS + "\n" + PROMPT)
    assert (t.cwd / "db" / "x.tolmek.db").exists()
    until(t, lambda: editor_waits(t, job))
    t.send(b"quit\r", editor=False)
    t.expect("quit\nleft the shell\n")
    restored = t.expect("\n")
    t.expect(BASH_PROMPT)
    t.send(b"exit\r", editor=False)
    status, err = t.finish()
    assert (status, err) == (0, "")
    return restored


def test_a_shell_started_in_the_background_takes_enter_at_the_front(terminal):
    t = terminal(argv=BASH, timeout=30)
    job = start_job(t, background=True)
    t.expect(PROMPT)
    # Its editor stops as it takes the terminal from the background (bash's own line editing
    # holds it then), until fg.
    until(t, lambda: job_state(job) == "T")
    t.expect(STOPPED)
    t.send(b"fg\r", editor=False)
    # At the front it draws the prompt again, below bash's lines, before anything is typed.
    t.expect(REDRAW)
    assert enter_runs_a_statement(t, job) == "restored: True"


def test_a_shell_stopped_while_a_statement_runs_takes_enter_after_bg_and_fg(terminal):
    t = terminal(argv=BASH, timeout=60)
    job = start_job(t, background=False)
    # A statement whose token echo the terminal holds up while nobody reads it, so that it
    # still runs when Ctrl-Z comes.
    line = b"create database shop" + b";" * 20000
    until(t, lambda: editor_waits(t, job))
    for at in range(0, len(line), 1000):
        t.send(line[at:at + 1000], editor=False)
        t.expect(line[at:at + 1000].decode())
    t.send(b"\r", editor=False)
    while not termios.tcgetattr(t.slave)[3] & termios.ICANON:  # the editor has left
        t._left()
        time.sleep(0.01)
    t.send(b"\x1a", editor=False)
    assert SUCCESS not in t.expect(STOPPED), "stopped while the statement ran"
    t.expect(BASH_PROMPT)
    t.send(b"bg\r", editor=False)
    # It ends the statement in the background and stops as its editor takes the terminal.
    t.expect(SUCCESS + "\n" + PROMPT)
    t.forget()
    until(t, lambda: job_state(job) == "T")
    t.expect(STOPPED)
    t.send(b"fg\r", editor=False)
    t.expect(REDRAW)
    # Leaving, the editor puts back the mode the terminal had at the front, not bash's own.
    assert enter_runs_a_statement(t, job) == "restored: True"
    assert (t.cwd / "db" / "shop.tolmek.db").exists()


def test_end_of_input_at_either_prompt(engine):
    script = "import quorcore; quorcore.Quorvex().enter_shell(); print('done')"
    run = engine(script, stdin=b"")
    assert (run.returncode, run.out, run.err) == (0, PROMPT + "\ndone\n", "")

    run = engine(script, stdin=b"create database shop\n")
    assert (run.returncode, run.err) == (0, "")
    assert run.out == PROMPT + "create database shop\n" + MORE + "\ndone\n"
    assert not (run.cwd / "db").exists(), "the unfinished text is dropped, never run"
    assert not (run.cwd / "logging.txt").exists()


def test_an_empty_line_continues_and_only_the_first_statement_runs(engine):
    run = engine("import quorcore; quorcore.Quorvex().enter_shell()",
                 stdin=b"\ncreate database a; create database b;\nexit\n")
    assert (run.returncode, run.err) == (0, "")
    assert run.out.startswith(PROMPT + "\n" + MORE + "create database a; create database b;\nCREATE : create\n")
    assert run.out.endswith(echo(("CREATE", "create"), ("DATABASE", "database"), ("IDENTIFIER", "b"),
                                 ("SEMICOLON", ";")) + SUCCESS + "\n" + PROMPT + "exit\n")
    assert (run.cwd / "db" / "a.tolmek.db").exists()
    assert not (run.cwd / "db" / "b.tolmek.db").exists()
    assert (run.cwd / "logging.txt").read_bytes() == b"", "emptied after the result"


def test_errors_keep_the_command_for_the_next_shell(engine):
    script = "import quorcore; quorcore.Quorvex().enter_shell()"
    run = engine(script, stdin=b"bogus 'x;y';\nselect ! from t;\n")
    assert run.returncode == 0
    assert run.err.splitlines() == ["Error: " + UNSUPPORTED, "Error: Parsing error at line 1 at character 8"]
    assert run.out.count("END_OF_FILE") == 1, "no token echo for a text the lexer refuses"
    assert (run.cwd / "logging.txt").read_bytes() == b"select ! from t;"
    assert stat.S_IMODE(os.stat(run.cwd / "logging.txt").st_mode) == 0o600


NO_KEY = '{"success": false, "error": "\\u001b[31mkey not found\\u001b[0m"}'
CREATE_SHOP = (("CREATE", "create"), ("DATABASE", "database"), ("IDENTIFIER", "shop"), ("SEMICOLON", ";"))
CREATE_DEPOT = (("CREATE", "create"), ("DATABASE", "database"), ("IDENTIFIER", "depot"), ("SEMICOLON", ";"))
MEMORY_K = (("MEMORY", "memory"), ("KEY", "key"), ("EQUAL", "="), ("IDENTIFIER", "k"), ("VALUES", "values"),
            ("EQUAL", "="))

# The journal a command left, what its replay writes before the first prompt (the token echo of
# the whole text and the result, or the warning), and what it leaves: the databases and the
# memory key k (None: not set). The replay runs what the command ran, its first statement, and
# no other.
REPLAYS = [
    ("create database shop;\n create database depot;\n\n",
     echo(*CREATE_SHOP, *CREATE_DEPOT) + SUCCESS + "\n", "", ["shop"], None),
    (f"set binance api_key '{FAKE_KEY}'; memory key = k values = 'x';",
     echo(("SET", "set"), ("binance", "binance"), ("api_key", "api_key"), ("STRING", "********"), ("SEMICOLON", ";"),
          *MEMORY_K, ("STRING", "x"), ("SEMICOLON", ";")) + SUCCESS + "\n", "", [], None),
    ("memory key = k values = 'a;b'; memory key = k values = 'c';",
     echo(*MEMORY_K, ("STRING", "a;b"), ("SEMICOLON", ";"), *MEMORY_K, ("STRING", "c"), ("SEMICOLON", ";"))
     + SUCCESS + "\n", "", [], "a;b"),
    ("bogus; create database depot;",
     echo(("IDENTIFIER", "bogus"), ("SEMICOLON", ";"), *CREATE_DEPOT), UNSUPPORTED, [], None),
    # Refused by the lexer as the command was, though its first statement alone would lex.
    ("create database depot;\nselect ! from t;", "", "Parsing error at line 2 at character 8", [], None),
    ("create database depot; 'open", "", "Unterminated string at line 1", [], None),
]


@pytest.mark.parametrize("journal, out, warning, databases, k", REPLAYS, ids=[r[0][:24] for r in REPLAYS])
def test_replay_at_start(engine, journal, out, warning, databases, k):
    script = f"""
import pathlib
pathlib.Path('logging.txt').write_text({journal!r})
import quorcore
q = quorcore.Quorvex()
q.enter_shell()
print(q.execute('memory get key = k;'))
"""
    run = engine(script, stdin=b"")
    assert run.returncode == 0, run.err
    assert run.err == ("Warning: Failed to execute recovered SQL -> " + warning + "\n" if warning else "")
    assert run.out == out + PROMPT + "\n" + (NO_KEY if k is None else k) + "\n"
    assert sorted(p.name[:-len(".tolmek.db")] for p in run.cwd.glob("db/*.tolmek.db")) == databases
    assert FAKE_KEY not in run.out + run.err
    key = run.cwd / "keys" / "binance"
    assert (key.read_text() if key.exists() else None) == (FAKE_KEY + "\n" if FAKE_KEY in journal else None)
    assert (run.cwd / "logging.txt").read_bytes() == b"", "emptied before the command ran"


def test_the_key_stays_out_of_echoes_history_and_errors(terminal):
    t = terminal(SHELL, timeout=30)
    (t.cwd / "keys").write_text("in the way")
    t.expect(PROMPT)
    t.send(f"set binance api_key '{FAKE_KEY2}';\n".encode())
    t.expect("END_OF_FILE : \n" + PROMPT)
    journal = t.cwd / "logging.txt"
    assert journal.read_text() == f"set binance api_key '{FAKE_KEY2}';", "a failed command stays journaled"
    assert stat.S_IMODE(os.stat(journal).st_mode) == 0o600
    (t.cwd / "keys").unlink()

    t.send(f"set binance api_key '{FAKE_KEY}';\n".encode())
    assert t.expect(SUCCESS + "\n" + PROMPT).endswith(
        "STRING : ********\nSEMICOLON : ;\nEND_OF_FILE : \n")
    # Over three lines, with the key on a line of its own and the ";" on the next one.
    t.send(b"set binance\n")
    t.expect(MORE)
    t.send(b"api_key\n")
    t.expect(MORE)
    t.send(f"'{FAKE_KEY2}'\n".encode())
    t.expect(MORE)
    t.send(UP + UP + UP + b"\x7f" * 40)  # the arrows find no line of a key command
    t.send(b";\n")
    t.expect(SUCCESS + "\n" + PROMPT)
    t.send(b"select 1;\n")
    t.expect(PROMPT)
    t.send(UP + UP + UP)
    t.expect(REDRAW + "select 1;")
    t.send(DOWN + b"quit\n")
    status, err = t.finish()
    assert status == 0, err
    assert err == ("Error: some error occurred while opening the file: ./keys/binance "
                   "(Failed to open file for writing: ./keys/binance)\n")
    # The editor echoes the typing; nothing else shows either key.
    assert t.out.count(FAKE_KEY) == 1 and t.out.count(FAKE_KEY2) == 2
    assert (t.cwd / "keys" / "binance").read_text() == FAKE_KEY2 + "\n"
    assert journal.read_bytes() == b""
    assert REDRAW + "'" not in t.out and REDRAW + "api_key" not in t.out and REDRAW + "set binance" not in t.out


def test_start_script_opens_the_shell(terminal):
    t = terminal(argv=["bash", str(ROOT / "scripts" / "start.sh")], timeout=600, ports=True)
    t.expect(PROMPT)
    t.send(b"quit\n")
    status, err = t.finish()
    assert status == 0, err


def test_error_objects_show_in_red_at_the_shell_and_stay_json_for_programs(engine):
    # The second message carries an escape byte from outside (a replayed journal's path): only
    # the two colour codes turn into escape bytes, so such text never steers the terminal.
    typed, replayed = "select * from nowhere;", "add hft indicator from file '/nowhere/a\x1b[2Jb.cpp';"
    messages = ["Failed to read primary key  from index file", "the file /nowhere/a\x1b[2Jb.cpp not exist "]
    script = f"""
import json, pathlib, sys
import quorcore
q = quorcore.Quorvex()
for text in {[typed, replayed]!r}:
    sys.stderr.write(json.dumps(json.loads(q.execute(text))["error"]) + "\\n")
pathlib.Path("logging.txt").write_text({replayed!r})
q.enter_shell()
"""
    run = engine(script, stdin=typed.encode() + b"\n")
    assert run.returncode == 0, run.err
    assert [json.loads(line) for line in run.err.splitlines()] == ["\x1b[31m" + m + "\x1b[0m" for m in messages]
    shown = [line for line in run.out.splitlines() if line.startswith('{"success"')]
    assert shown == ['{"success": false, "error": "\x1b[31m' + messages[1].replace("\x1b", "\\u001b") + '\x1b[0m"}',
                     '{"success": false, "error": "\x1b[31m' + messages[0] + '\x1b[0m"}']
    assert run.out.count("\\u001b") == 1
