"""The meta table as bytes in the store file, read back with the page store's
independent Python record reader (test_record_codec_format) and a page reader
written from the file format alone: page 3 is the meta tree's root, its rows
are records of ("ddl", seq, text) and ("root", name, page), keyed from 1."""

import pathlib
import struct
import subprocess

import pytest

from conftest import find_built_tool
from test_record_codec_format import decode_record, decode_varint

PAGE_SIZE = 8192
LEAF = 13


def tool_path():
    path = find_built_tool("tests/cpp/engine/catalog/meta_table_tool", "QEL_META_TABLE_TOOL")
    if path is None:
        pytest.skip("meta_table_tool is not built")
    return path


def run_tool(store, *statements):
    done = subprocess.run([tool_path(), str(store), *statements], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return [int(line) for line in done.stdout.split()]


def leaf_cells(data, page_no):
    page = data[(page_no - 1) * PAGE_SIZE:page_no * PAGE_SIZE]
    assert page[0] == LEAF, "page %d is not a leaf (type %d)" % (page_no, page[0])
    (count,) = struct.unpack(">H", page[3:5])
    (content_start,) = struct.unpack(">H", page[5:7])
    cells = []
    for index in range(count):
        (pointer,) = struct.unpack(">H", page[12 + 2 * index:14 + 2 * index])
        key, used = decode_varint(page, pointer)
        length, used2 = decode_varint(page, pointer + used)
        start = pointer + used + used2
        cells.append((key, bytes(page[start:start + length])))
    return content_start, cells


def text(value):
    return ("t", value.encode())


def test_new_store_gets_an_empty_meta_leaf(tmp_path):
    store = tmp_path / "s.db"
    run_tool(store)
    data = store.read_bytes()
    assert len(data) == 3 * PAGE_SIZE
    content_start, cells = leaf_cells(data, 3)
    assert cells == []
    assert content_start == 8188


def test_golden_rows_of_the_first_create_table(tmp_path):
    store = tmp_path / "s.db"
    create = "CREATE TABLE t (a INTEGER)"
    assert run_tool(store, create, "CREATE INDEX i ON t (a)", "CREATE TABLE u (b TEXT)") == [4, 5]
    data = store.read_bytes()
    _, cells = leaf_cells(data, 3)
    assert [key for key, _ in cells] == [1, 2, 3, 4, 5]
    rows = [decode_record(payload)[0] for _, payload in cells]
    assert rows == [
        [text("ddl"), ("i", 0), text(create)],
        [text("root"), text("t"), ("i", 4)],
        [text("ddl"), ("i", 1), text("CREATE INDEX i ON t (a)")],
        [text("ddl"), ("i", 2), text("CREATE TABLE u (b TEXT)")],
        [text("root"), text("u"), ("i", 5)],
    ]
    # The "root" row of t at page 4: 10 bytes, fixed by the file format.
    assert cells[1][1] == bytes.fromhex("04140E01726F6F747404")
    # The new tables' trees are empty leaves at the pages named.
    for page_no in (4, 5):
        assert leaf_cells(data, page_no)[1] == []


def test_reopen_continues_keys_and_seqs(tmp_path):
    store = tmp_path / "s.db"
    run_tool(store, "CREATE TABLE t (a)")
    assert run_tool(store, "ALTER TABLE t ADD COLUMN b", "CREATE TABLE v (c)") == [5]
    _, cells = leaf_cells(store.read_bytes(), 3)
    rows = {key: decode_record(payload)[0] for key, payload in cells}
    assert rows[3] == [text("ddl"), ("i", 1), text("ALTER TABLE t ADD COLUMN b")]
    assert rows[4] == [text("ddl"), ("i", 2), text("CREATE TABLE v (c)")]
    assert rows[5] == [text("root"), text("v"), ("i", 5)]
