"""init scans the plug-in folders "./fastindicator" and "./faststrategy" in a fresh process:
whatever they hold (links that lead nowhere or loop, sub-folders, a file where a folder is
expected), init goes on and leaves them as they are."""
import os

import pytest

SCRIPT = """
import quorcore
q = quorcore.Quorvex()
print(repr(q.init()))
print(repr(q.execute('')))
"""


def odd_folders(root):
    ind = root / "fastindicator"
    (ind / "sub").mkdir(parents=True)
    (ind / "sma.cpp").write_text("int sma;")
    (ind / "sub" / "deep.cpp").write_text("")
    os.symlink(root / "missing.cpp", ind / "dead.cpp")
    os.symlink("loop.cpp", ind / "loop.cpp")
    (root / "faststrategy").write_text("a file, not a folder")


def links_for_folders(root):
    (root / "real").mkdir()
    (root / "real" / "basic.hpp").write_text("")
    os.symlink(root / "nowhere", root / "fastindicator")
    os.symlink(root / "real", root / "faststrategy")


def listing(root):
    return sorted((str(p.relative_to(root)), os.path.islink(p)) for p in root.rglob("*")
                  if "fast" in str(p.relative_to(root)) or "real" in str(p.relative_to(root)))


@pytest.mark.parametrize("lay_out", [lambda root: None, odd_folders, links_for_folders],
                         ids=["missing", "odd-entries", "links"])
def test_init_scans_whatever_the_folders_hold(engine, tmp_path, lay_out):
    lay_out(tmp_path)
    before = listing(tmp_path)
    run = engine(SCRIPT)
    assert run.returncode == 0, run.err
    assert run.out == "None\n'Error\\n'\n"
    assert "Error: Unsupported SQL statement" in run.err and "Traceback" not in run.err
    assert listing(tmp_path) == before
