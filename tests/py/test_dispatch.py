"""Command texts through execute: result texts, the current-database file, what reaches stderr."""
from test_insert import error_object

UNSUPPORTED = ("Unsupported SQL statement or missing statement type "
               "(CREATE, INSERT, SELECT, DROP, USE, MEMORY)")
NO_SUCH_COMMAND = error_object("no such command exist")

# Without init: the start-up loader would lay down "./db" and its files itself, and these
# scenarios are about the check that every statement makes.
PRELUDE = """
import sys, quorcore
q = quorcore.Quorvex()
def run(text):
    result = q.execute(text)
    sys.stderr.flush()
    print(repr(result), repr(open('logging.txt', 'rb').read()), sep='\\t', flush=True)
"""


def results(run):
    """Each printed line as (result text, journal bytes)."""
    return [tuple(eval(part) for part in line.split("\t")) for line in run.out.splitlines()]


def test_first_words_and_the_current_database_file(engine):
    texts = ["fetch x", "set x = 1", "fetch x; from t", "hello", "42", "from t; fetch x"]
    run = engine(PRELUDE + "".join(f"run({t!r})\n" for t in texts))
    assert run.returncode == 0, run.err
    assert results(run) == [
        (NO_SUCH_COMMAND, b""),
        (NO_SUCH_COMMAND, b""),
        (NO_SUCH_COMMAND, b""),  # only the first statement runs
        ("Error\n", b"hello"),
        ("Error\n", b"42"),
        ("Error\n", b"from t; fetch x"),
    ]
    assert run.err.splitlines() == ["Error: " + UNSUPPORTED] * 3
    assert (run.cwd / "db" / "current_db.meta").read_bytes() == b'{"current_db":"test"}\n'
    assert sorted(p.name for p in (run.cwd / "db").iterdir()) == ["current_db.meta"]


def test_present_file_is_kept(engine, tmp_path):
    (tmp_path / "db").mkdir()
    (tmp_path / "db" / "current_db.meta").write_bytes(b'{"current_db":"shop"}')
    run = engine(PRELUDE + "run('fetch x')\n")
    assert run.returncode == 0, run.err
    assert results(run) == [(NO_SUCH_COMMAND, b"")]
    assert (tmp_path / "db" / "current_db.meta").read_bytes() == b'{"current_db":"shop"}'


def test_bad_current_database_file_fails_every_statement(engine, tmp_path):
    (tmp_path / "db").mkdir()
    (tmp_path / "db" / "current_db.meta").write_bytes(b"")
    run = engine(PRELUDE + "run('fetch x')\n")
    assert run.returncode == 0, run.err
    assert results(run) == [("Error\n", b"fetch x")]
    assert run.err == ("Error parsing JSON: Unexpected end of JSON\n"
                       "Error: Failed to parse current_db.meta JSON.\n")


def test_db_as_a_regular_file(engine, tmp_path):
    (tmp_path / "db").write_bytes(b"x")
    run = engine(PRELUDE + "run('fetch x')\n")
    assert run.returncode == 0, run.err
    assert results(run) == [("Error\n", b"fetch x")]
    assert run.err == "Error: Error: Could not create file 'db/current_db.meta'\n"
    assert (tmp_path / "db").read_bytes() == b"x"


def test_lexer_errors_come_before_the_file_check(engine):
    run = engine(PRELUDE + "run('fetch !')\n")
    assert results(run) == [("Error\n", b"fetch !")]
    assert run.err == "Error: Parsing error at line 1 at character 7\n"
    assert not (run.cwd / "db").exists()
