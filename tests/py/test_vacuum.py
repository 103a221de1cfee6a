"""The vacuum through the module: init() and USE compact the tables before the index build, and
a swap that a crash interrupted is finished at the next start."""
from test_insert import OK, PEOPLE, le, make_database
from test_select import run_texts

# Rows 1 (30, ann), 2 (10, bob), 3 (7, cy); stored order age, name.
DATA = b"30ann10bob7cy"
INDEX = le(1, 0, 2, 2, 5) + le(2, 5, 7, 7, 10) + le(3, 10, 11, 11, 13)
# Row 2 gone: row 3's texts move down by bob's five bytes.
COMPACT_INDEX, COMPACT_DATA = le(1, 0, 2, 2, 5) + le(3, 5, 6, 6, 8), b"30ann7cy"
LIVE = '[{"id":"1","name":"ann","age":"30"},{"id":"3","name":"cy","age":"7"}]'


def write_table(files, index, data, tombstones):
    (files / "t.index").write_bytes(index)
    (files / "t.data").write_bytes(data)
    (files / "t.delete").write_bytes(tombstones)


def table_bytes(files):
    return [(files / ("t" + s)).read_bytes() for s in (".index", ".data", ".delete")]


def test_init_compacts_before_the_index_build(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    files = tmp_path / "db" / "tables" / "shop"
    write_table(files, INDEX, DATA, b"\0\1\0")
    results, _ = run_texts(engine, [
        "select * from t",
        "select name from t where id = 3",  # the key's tree holds the new position
        "insert into t (name, age) values ('dee', 5);",
        "select id from t where name = 'dee'",
    ])
    assert results == [LIVE, '[{"name":"cy"}]', OK, '[{"id":"4"}]']
    # The append writes the byte at row id - 1, past the new record's own byte (which reads live).
    assert table_bytes(files) == [COMPACT_INDEX + le(4, 8, 9, 9, 12), COMPACT_DATA + b"5dee", b"\0\0\0\0"]


def test_use_compacts_the_selected_database(engine, tmp_path):
    make_database(tmp_path, [PEOPLE], name="other")
    make_database(tmp_path, [PEOPLE])  # the current database
    files = tmp_path / "db" / "tables" / "other"
    write_table(files, INDEX, DATA, b"\0\1\0")
    results, _ = run_texts(engine, ["use other;", "select * from t", "select age from t where id = 3"])
    assert results == [OK, LIVE, '[{"age":"7"}]']
    assert table_bytes(files) == [COMPACT_INDEX, COMPACT_DATA, b"\0\0"]


def test_a_swap_stopped_after_its_marker_is_finished_at_start(engine, tmp_path):
    make_database(tmp_path, [PEOPLE])
    files = tmp_path / "db" / "tables" / "shop"
    # The crash came after the new index was renamed into place: old data and delete files,
    # their complete temporaries beside them, the marker.
    write_table(files, COMPACT_INDEX, DATA, b"\0\1\0")
    (files / "t.data.new").write_bytes(COMPACT_DATA)
    (files / "t.delete.new").write_bytes(b"\0\0")
    (files / "t.swap").write_bytes(b"t.index.new\nt.data.new\nt.delete.new\n")
    results, _ = run_texts(engine, ["select * from t"])
    assert results == [LIVE]
    assert table_bytes(files) == [COMPACT_INDEX, COMPACT_DATA, b"\0\0"]
    assert sorted(p.name for p in files.iterdir()) == ["t.data", "t.delete", "t.index"]


