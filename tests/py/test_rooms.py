"""The rooms of src/ include downward only (doc/rooms.md): an include upward or across a floor
would tie two rooms into one again."""

import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# Floor of each room, ground floor first, as doc/rooms.md draws them.
FLOORS = {
    "base": 0,
    "statements": 1,
    "storage": 2,
    "book": 3,
    "tick": 4,
    "language": 5,
    "exchange": 5,
    "frontdoor": 6,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.MULTILINE)


def test_every_room_is_on_a_floor():
    rooms = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert rooms == set(FLOORS)


def test_includes_between_rooms_point_down():
    wrong = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        room = path.relative_to(SRC).parts[0]
        for target, name in INCLUDE.findall(path.read_text(errors="replace")):
            if target == room:
                continue
            assert (SRC / target / name).is_file(), f"{path.relative_to(SRC)} includes a missing {target}/{name}"
            if FLOORS[target] >= FLOORS[room]:
                wrong.append(f"{path.relative_to(SRC)} -> {target}/{name}")
    assert wrong == []
