"""The module's door: import, init and the road of execute."""
import json
import os
import pathlib
import stat

UNSUPPORTED = ("Unsupported SQL statement or missing statement type "
               "(CREATE, INSERT, SELECT, DROP, USE, MEMORY)")

PRELUDE = """
import quorcore
q = quorcore.Quorvex()
q.init()
"""


def test_lexer_error_answers_error_and_keeps_the_journal(engine):
    run = engine(PRELUDE + "print(repr(q.execute('select ! from t')))")
    assert run.returncode == 0, run.err
    assert run.out == "'Error\\n'\n"
    assert run.err == "Error: Parsing error at line 1 at character 8\n"
    journal = run.cwd / "logging.txt"
    assert journal.read_bytes() == b"select ! from t"
    assert stat.S_IMODE(os.stat(journal).st_mode) == 0o600


def test_error_texts_on_stderr(engine):
    cases = [
        ("", "Error: " + UNSUPPORTED),
        ("from t", "Error: " + UNSUPPORTED),
        ("x = 'open\nmore'", "Error: Unterminated string at line 1"),
        (b"select \xff", "Error: Parsing error at line 1 at character 8 - unexpected character: \udcff"),
    ]
    script = PRELUDE + "import sys\n" + "".join(
        f"r = q.execute({text!r}); sys.stderr.flush(); assert r == 'Error\\n', r\n" for text, _ in cases)
    run = engine(script)
    assert run.returncode == 0, run.err
    assert run.err.splitlines() == [line for _, line in cases]


def test_text_round_trip_keeps_bytes(engine):
    # A str with escaped bytes and the same bytes passed as bytes reach the engine alike.
    run = engine(PRELUDE + """
q.execute(b'x \\xfe')
print(open('logging.txt', 'rb').read())
q.execute('y \\udcfe')
print(open('logging.txt', 'rb').read())
try:
    q.execute(42)
except TypeError as e:
    print('TypeError')
""")
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == ["b'x \\xfe'", "b'y \\xfe'", "TypeError"]


def test_instances_share_one_engine_and_init_twice_is_harmless(engine):
    run = engine("""
import os, quorcore
def threads():
    return len(os.listdir('/proc/self/task'))
a, b = quorcore.Quorvex(), quorcore.Quorvex()
a.init()
started = threads()
b.init()
a.init()
print(started == threads())
print(a.execute('') == b.execute(''))
print(sorted(m for m in dir(quorcore.Quorvex) if not m.startswith('_')))
""")
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == ["True", "True", "['enter_shell', 'execute', 'init']"]


def test_exit_without_init_or_after_init_is_prompt(engine):
    for script in ("import quorcore", PRELUDE + "q.execute('select')"):
        run = engine(script, timeout=20)
        assert run.returncode == 0, run.err


def test_a_link_at_the_journal_is_never_followed(engine):
    # The command runs unjournaled; the link stays, its target is neither cut nor created.
    run = engine("""
import os, quorcore
q = quorcore.Quorvex()
open('target.txt', 'w').write('keep me')
os.symlink('target.txt', 'logging.txt')
print(q.execute('create database shop;'))
os.remove('logging.txt')
os.symlink('missing.txt', 'logging.txt')
print(q.execute('create database shop2;'))
q.enter_shell()
""")
    assert run.returncode == 0, run.err
    lines = run.out.splitlines()
    assert lines[:4] == ["Error opening file!", '{"suceess" : true}', "Error opening file!", '{"suceess" : true}']
    assert (run.cwd / "target.txt").read_text() == "keep me"
    assert (run.cwd / "logging.txt").is_symlink()
    assert not (run.cwd / "missing.txt").exists()


def test_the_api_key_statement_keeps_the_key_secret(engine):
    key = "FAKE" * 16
    run = engine(PRELUDE + f"""
import os, stat
print(q.execute("set binance api_key '{key}';"))
print(oct(stat.S_IMODE(os.stat('keys').st_mode)), oct(stat.S_IMODE(os.stat('keys/binance').st_mode)))
print(open('logging.txt').read() == '')
os.remove('keys/binance'); os.rmdir('keys'); open('keys', 'w').write('in the way')
print(repr(q.execute("set binance api_key '{key}x';")))
print(oct(stat.S_IMODE(os.stat('logging.txt').st_mode)))
""")
    assert run.returncode == 0, run.err
    assert run.out.splitlines() == ['{"suceess" : true}', "0o700 0o600", "True", "'Error\\n'", "0o600"]
    assert run.err == ("Error: some error occurred while opening the file: ./keys/binance "
                       "(Failed to open file for writing: ./keys/binance)\n")
    assert key not in run.out + run.err
    assert (run.cwd / "logging.txt").read_text() == f"set binance api_key '{key}x';", "kept for the shell"


def readme_statements():
    """The README's statement list, each statement up to its ";", its comments cut off."""
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    block = readme.split("```sql\n", 1)[1].split("```", 1)[0]
    statements, text = [], ""
    for line in block.splitlines():
        text = (text + " " + line.split("--", 1)[0].strip()).strip()
        if text.endswith(";"):
            statements.append(text)
            text = ""
    return statements


# From a fresh folder the list runs as the README says: every statement succeeds but the two
# that attach a name, which only a plug-in file present at start-up makes attachable.
def test_the_readme_statements_run_from_a_fresh_folder(engine, tmp_path):
    for name in ("sma.cpp", "basic.hpp"):
        (tmp_path / name).write_text("not compiled\n")
    texts = [text.replace("/path/to/", f"{tmp_path}/") for text in readme_statements()]
    run = engine(PRELUDE + f"""
import json
for text in {texts!r}:
    result = q.execute(text)
    print("@@" + json.dumps([text, result]), flush=True)
""")
    assert run.returncode == 0, run.err
    # A statement's own trace lines come before its answer, not always with a line end.
    results = [json.loads(part.split("\n", 1)[0]) for part in run.out.split("@@")[1:]]
    assert [text for text, _ in results] == texts
    failed = [text for text, result in results if result == "Error\n" or '"success": false' in result]
    assert failed == ["add indicator 'sma' ('20') on symbol 3 column_no 0 ticks 1;",
                      "enable strategy 'basic' ('15') on symbol 3 column_no 0 ticks 1;"], run.err
