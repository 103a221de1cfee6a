"""A symbol slot handed from table to table while frames of both tables flow: every record in a
table's .data file is one whole frame of that table, and a table that lost its slot gets no
appender."""
import struct
import time

import pytest

from engine_process import LiveEngine
from test_insert import error_object
from tick_frames import Feed, frame, send

OK = '{"suceess" : true}'


def tagged(tag, k, place):
    """Word place of frame k of the table tagged tag: a record shows whose frame each word is."""
    return tag << 40 | k << 8 | place


def flow(symbol, layouts, witness=None):
    """Frames of each (tag, columns, top) layout to symbol, in turn and without pause; each round
    ends with a one-column frame to the witness slot, when given, whose table's records show
    that the rounds arrive."""
    def rounds(k):
        k %= 1 << 32
        frames = [frame(symbol, *[tagged(tag, k, c) for c in range(columns)],
                        *[tagged(tag, k, 0x10 + t) for t in range(4 if top else 0)])
                  for tag, columns, top in layouts]
        return frames + ([frame(witness, k)] if witness is not None else [])
    return Feed(rounds, pause=0)


def foreign_records(path, tag, columns, top):
    """How many records of the file are not one whole frame of the table tagged tag; a size that
    is no multiple of the record size fails at once."""
    data = path.read_bytes()
    size = 8 * (columns + (4 if top else 0))
    assert len(data) % size == 0, f"{path.name}: {len(data)} bytes, not whole {size}-byte records"
    assert data, f"{path.name} got no record"
    foreign = 0
    for at in range(0, len(data), size):
        words = struct.unpack_from(f"<{size // 8}Q", data, at)
        k = (words[0] >> 8) & 0xFFFFFFFF
        places = list(range(columns)) + [0x10 + t for t in range(4 if top else 0)]
        foreign += list(words) != [tagged(tag, k, p) for p in places]
    return foreign


def columns(count):
    """The column list of an HFT table of count double columns named a, b, c ..."""
    return "(" + ", ".join(f"{chr(ord('a') + c)} double precision 0" for c in range(count)) + ")"


def tables_on_slot_11(live, *tables):
    """Each (database, name, (tag, columns, top)) table created on slot 11, in turn, its database
    first when it is new, with batch writing at ticks 1."""
    made = set()
    for database, name, (_, count, top) in tables:
        texts = [] if database in made else [f"create database {database};"]
        made.add(database)
        texts += [f"create hft table {name} {columns(count)} symbol 11{' top' if top else ''};",
                  f"enable batch writing on table '{name}' ticks 1;"]
        for text in texts:
            assert live.execute(text)[0] == OK, text


X = (5, 5, False)  # tag, columns, top
Z = (2, 2, True)


def test_use_hands_the_slot_over_between_databases_while_frames_flow(tmp_path):
    with LiveEngine(tmp_path, timeout=240) as live:
        tables_on_slot_11(live, ("beta", "z", Z), ("alpha", "x", X))
        with flow(11, [X, Z]):
            for _ in range(400):
                assert live.execute("use beta;")[0] == OK
                assert live.execute("use alpha;")[0] == OK
        tables = tmp_path / "db" / "tables"
        assert foreign_records(tables / "alpha" / "x.data", *X) == 0
        assert foreign_records(tables / "beta" / "z.data", *Z) == 0
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]


def test_create_on_a_used_slot_hands_it_over_while_frames_flow(tmp_path):
    with LiveEngine(tmp_path, timeout=240) as live:
        assert live.execute("create database d;")[0] == OK
        with flow(11, [X, Z]):
            for n in range(150):
                for text in [f"create hft table x{n} (a double precision 0, b double precision 0, c double precision 0,"
                             f" d double precision 0, e double precision 0) symbol 11;",
                             f"enable batch writing on table 'x{n}' ticks 1;",
                             f"create hft table z{n} (a double precision 0, b double precision 0) symbol 11 top;",
                             f"enable batch writing on table 'z{n}' ticks 1;"]:
                    assert live.execute(text)[0] == OK, text
                    time.sleep(0.002)
        folder = tmp_path / "db" / "tables" / "d"
        foreign = {}
        for n in range(150):
            for tag, columns, top in [X, Z]:
                path = folder / f"{'x' if tag == X[0] else 'z'}{n}.data"
                # A table may lose its slot before a frame of its own reached it.
                if path.stat().st_size:
                    foreign[path.name] = foreign_records(path, tag, columns, top)
        assert len(foreign) > 150, "most tables got records"
        assert {name: n for name, n in foreign.items() if n} == {}
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]


def grows(path, by=8 * 20):
    """Returns once the file is by bytes larger than at the call (frames arrive and record)."""
    start = path.stat().st_size
    deadline = time.monotonic() + 20
    while path.stat().st_size < start + by:
        assert time.monotonic() < deadline, f"{path.name} did not grow by {by} bytes"
        time.sleep(0.01)


def wait_for_size(path, size):
    deadline = time.monotonic() + 10
    while path.stat().st_size < size and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # nothing more arrives
    return path.stat().st_size


def wait_for_tail(path, tail):
    """The file's bytes once they end with tail (or after 30 s)."""
    deadline = time.monotonic() + 30
    while not (data := path.read_bytes()).endswith(tail) and time.monotonic() < deadline:
        time.sleep(0.01)
    return data


def send_slowly(*frames):
    for f in frames:
        send(f)
        time.sleep(0.005)


def test_enable_of_a_table_that_lost_its_slot_is_refused(tmp_path):
    folder = tmp_path / "db" / "tables" / "d"
    with LiveEngine(tmp_path, timeout=60) as live:
        for text in ["create database d;",
                     "create hft table x (a double precision 0) symbol 5;",
                     "enable batch writing on table 'x' ticks 1;"]:
            assert live.execute(text)[0] == OK, text
        send_slowly(*(frame(5, v) for v in range(10)))
        assert wait_for_size(folder / "x.data", 80) == 80
        assert live.execute("create hft table y (a double precision 0, b double precision 0) symbol 5;")[0] == OK
        send_slowly(*(frame(5, v, -v) for v in range(10)))

        refused = error_object("table 'x' does not hold symbol 5: another table took its slot")
        assert live.execute("enable batch writing on table 'x' ticks 1;")[0] == refused
        assert live.execute("enable batch writing on table 'y' ticks 1;")[0] == OK
        send_slowly(*(frame(5, v, -v) for v in range(100, 110)))
        expected = b"".join(struct.pack("<qq", v, -v) for v in range(100, 110))
        data = wait_for_tail(folder / "y.data", expected[-16:])
        # On a starved machine the frames sent before the ENABLE may reach the parser after it:
        # each then records itself, in order, ahead of the ten.
        early = [data[i:i + 16] for i in range(0, len(data) - len(expected), 16)]
        assert data.endswith(expected)
        assert early == [struct.pack("<qq", v, -v) for v in range(10 - len(early), 10)]
        assert (folder / "x.data").stat().st_size == 80
        live.exit()


X1 = (1, 1, False)
Y2 = (4, 2, False)


def test_enable_after_the_slots_taker_is_dropped_waits_for_the_slot(tmp_path):
    folder = tmp_path / "db" / "tables" / "d"
    with LiveEngine(tmp_path, timeout=120) as live:
        with flow(5, [X1, Y2], witness=6):
            for text in ["create database d;",
                         "create hft table w (a double precision 0) symbol 6;",
                         "enable batch writing on table 'w' ticks 1;",
                         "create hft table x (a double precision 0) symbol 5;",
                         "create hft table y (a double precision 0, b double precision 0) symbol 5;",
                         "drop table y;"]:
                assert live.execute(text)[0] == OK, text
            (folder / "x.data").unlink()
            # No table holds the slot, whose layout is still y's: x's appender is made, and
            # waits.
            assert live.execute("enable batch writing on table 'x' ticks 1;")[0] == OK
            assert (folder / "x.data").exists()
            grows(folder / "w.data")  # rounds of frames came after the ENABLE
            assert (folder / "x.data").stat().st_size == 0, "no record of y's layout goes to x.data"
            # The next hand-over gives the slot back to x, with that appender.
            for _ in range(5):
                assert live.execute("use d;")[0] == OK
            assert wait_for_size(folder / "x.data", 8 * 200) >= 8 * 200
        assert foreign_records(folder / "x.data", *X1) == 0
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]


A = (5, 5, False)
B = (3, 3, False)


def test_use_hands_each_slot_to_the_last_table_on_it_only(tmp_path):
    folder = tmp_path / "db" / "tables" / "g"
    refused = error_object("table 'a' does not hold symbol 11: another table took its slot")
    with LiveEngine(tmp_path, timeout=240) as live:
        tables_on_slot_11(live, ("g", "a", A), ("g", "b", B))
        with flow(11, [A, B]):
            assert wait_for_size(folder / "b.data", 8 * 3 * 50) >= 8 * 3 * 50
            assert live.execute("enable batch writing on table 'a' ticks 1;")[0] == refused
            before = (folder / "a.data").read_bytes()
            grown = (folder / "b.data").stat().st_size
            for _ in range(100):
                assert live.execute("use g;")[0] == OK
            time.sleep(0.2)
            assert (folder / "a.data").read_bytes() == before, "a lost its slot: no record at a USE"
            assert (folder / "b.data").stat().st_size > grown
            assert live.execute("enable batch writing on table 'a' ticks 1;")[0] == refused
        assert foreign_records(folder / "b.data", *B) == 0
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]


# A table records at its own period only: after a load (a USE, or a start of the engine) the
# slot's period is its holder's catalog "ticks" when above 0, and batch writing is off for it
# otherwise, whatever a table it displaced or another database left. Frames of a 3-column
# layout flow to slots 61 and 62 all along; the witness w on slot 63 records every round.
THREE = columns(3)
PERIODS = {
    "switched off": (["create database d;",
                      f"create hft table p2 {columns(5)} symbol 61;",
                      "enable batch writing on table 'p2' ticks 1;",
                      f"create hft table r2 {THREE} symbol 61;",
                      "enable batch writing on table 'r2' ticks 0;"], "d", "r2", False),
    "never enabled": (["create database d;",
                       f"create hft table p2 {columns(5)} symbol 61;",
                       "enable batch writing on table 'p2' ticks 1;",
                       f"create hft table r2 {THREE} symbol 61;"], "d", "r2", False),
    "across databases": (["create database a;",
                          f"create hft table q {THREE} symbol 62;",
                          "enable batch writing on table 'q' ticks 1;",
                          "create database b;",
                          f"create hft table s {THREE} symbol 62;"], "b", "s", False),
    "enabled at ticks 1": (["create database d;",
                            f"create hft table p2 {columns(5)} symbol 61;",
                            "enable batch writing on table 'p2' ticks 1;",
                            f"create hft table r2 {THREE} symbol 61;",
                            "enable batch writing on table 'r2' ticks 1;"], "d", "r2", True),
}


@pytest.mark.parametrize("case", PERIODS)
def test_a_slot_records_at_its_holders_own_period_after_a_use_and_a_start(tmp_path, case):
    texts, database, holder, records = PERIODS[case]
    folder = tmp_path / "db" / "tables" / database
    held = folder / f"{holder}.data"

    def feed():
        return Feed(lambda k: [frame(61, k, -k, 7), frame(62, k, -k, 7), frame(63, k)])

    sizes = {}  # stage: the holder's file size before and after 1.5 s of frames

    def watch(stage):
        grows(folder / "w.data")
        before = held.stat().st_size
        time.sleep(1.5)
        grows(folder / "w.data")  # the frames kept coming
        sizes[stage] = (before, held.stat().st_size)

    with LiveEngine(tmp_path, timeout=120) as live, feed():
        for text in texts + [f"create hft table w {columns(1)} symbol 63;",
                             "enable batch writing on table 'w' ticks 1;"]:
            assert live.execute(text)[0] == OK, text
        watch("created")
        assert live.execute(f"use {database};")[0] == OK
        watch("after use")
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]
    with LiveEngine(tmp_path, timeout=120) as live, feed():
        watch("after a start")
        assert live.execute(f"use {database};")[0] == OK
        watch("after a start and a use")
        live.exit()
        assert live.returncode == 0, live.err()[-2000:]
    if records:
        assert all(after > before for before, after in sizes.values()), sizes
    else:
        assert sizes == dict.fromkeys(sizes, (0, 0)), sizes
