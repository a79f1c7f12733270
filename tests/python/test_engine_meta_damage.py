"""The meta-table root (page 3) is formatted only when it was never
written: its first 8188 bytes are zero, as a new file has them and as a
file whose trees were all made through the page store (`store.Store`)
keeps them, however many pages it holds. Such a file opens read-write with
an empty schema and its trees intact; a read-only open cannot format and
fails. Any other page 3 that is no tree page is damage: the open fails with
the meta table's storage error and leaves the file and its log as they
were. It is never formatted over, which would drop the schema and orphan
every table's tree. The damaged pages carry a valid checksum, so the page
store reads them without complaint and the meta table has to tell."""

import os
import random
import struct
import zlib

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine
import qel_mcp_native.store as store

PAGE_SIZE = 8192
META_PAGE = 3
DAMAGED = ("meta-table storage error: integrity violation: meta table page 3 is not a tree page "
           "(unknown page-type byte 0x%02x)")


def with_checksum(body):
    """A page image of `body` (8188 bytes) ending in its CRC-32, big-endian."""
    assert len(body) == PAGE_SIZE - 4
    return bytes(body) + struct.pack(">I", zlib.crc32(bytes(body)))


def zeroed():
    return with_checksum(bytes(PAGE_SIZE - 4))


def random_bytes():
    body = bytearray(random.Random(36).randbytes(PAGE_SIZE - 4))
    body[0] = 0x5A  # neither an interior (5) nor a leaf (13) page
    return with_checksum(body)


def wrong_type(page):
    body = bytearray(page[:PAGE_SIZE - 4])
    assert body[0] == 13, "the meta root of a small store is a leaf"
    body[0] = 10
    return with_checksum(body)


DAMAGES = {
    "random bytes": lambda page: random_bytes(),
    "wrong page type": wrong_type,
}


def populated_store(path, wal):
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode = WAL")
    c.execute("CREATE TABLE t (id TEXT, k INTEGER)")
    c.execute("INSERT INTO t (id, k) VALUES ('a', 1)")
    if wal:
        # Page 3 reaches the main file; the log's frames are spent.
        c.execute("PRAGMA wal_checkpoint")
    c.close()


def damage_meta_page(path, damage):
    data = bytearray(open(path, "rb").read())
    start = (META_PAGE - 1) * PAGE_SIZE
    page = damage(bytes(data[start:start + PAGE_SIZE]))
    data[start:start + PAGE_SIZE] = page
    open(path, "wb").write(data)
    return bytes(data), page[0]


def remove_store_id(path):
    """Page 1 as the previous release wrote it: no store id (bytes 44-59)."""
    with open(path, "r+b") as f:
        page = bytearray(f.read(PAGE_SIZE))
        page[44:60] = bytes(16)
        f.seek(0)
        f.write(with_checksum(page[:PAGE_SIZE - 4]))


@pytest.mark.parametrize("opener", ["open", "open_read_only"])
@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
@pytest.mark.parametrize("damage", list(DAMAGES), ids=list(DAMAGES))
@pytest.mark.parametrize("has_id", [True, False], ids=["file", "file-without-store-id"])
def test_damaged_meta_page_fails_the_open_and_writes_nothing(tmp_path, has_id, damage, wal, opener):
    path = str(tmp_path / "db")
    populated_store(path, wal)
    if not has_id:
        remove_store_id(path)
    before, type_byte = damage_meta_page(path, DAMAGES[damage])
    log_before = open(path + "-wal", "rb").read() if wal else None
    with pytest.raises(errors.OperationalError) as raised:
        getattr(engine.Connection, opener)(path)
    assert str(raised.value) == DAMAGED % type_byte
    assert open(path, "rb").read() == before
    if wal:
        assert open(path + "-wal", "rb").read() == log_before
    else:
        assert not os.path.exists(path + ".journal")
    # A second attempt meets the same damage: nothing was half-repaired.
    with pytest.raises(errors.OperationalError, match="^meta-table storage error: "):
        engine.Connection.open(path)
    assert open(path, "rb").read() == before


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_new_store_still_opens_and_works(tmp_path, wal):
    path = str(tmp_path / "db")
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode = WAL")
    c.execute("CREATE TABLE t (id TEXT, k INTEGER)")
    c.execute("INSERT INTO t (id, k) VALUES ('a', 1)")
    c.close()
    for opener in (engine.Connection.open, engine.Connection.open_read_only):
        c = opener(path)
        assert [tuple(r) for r in c.execute("SELECT id, k FROM t").fetchall()] == [("a", 1)]
        assert [tuple(r) for r in c.execute("SELECT name FROM sqlite_master").fetchall()] == [("t",)]
        c.close()


def page_store_file(path, wal, checkpoint):
    """A store whose trees were all made through the page store: page 3 was
    never written. Returns the trees' contents by root."""
    s = store.Store.open(path)
    if wal:
        s.enable_wal_mode()
    trees = {}
    for seed in range(2):
        root = s.create_tree()
        s.begin_write()
        for key in range(400):
            s.insert(root, key, bytes([seed + 1]) * (20 + key % 90))
        s.commit()
        trees[root] = s.full_scan(root)
    if wal and checkpoint:
        s.checkpoint()
    del s
    return trees


def file_and_log(path):
    log = path + "-wal"
    return open(path, "rb").read(), open(log, "rb").read() if os.path.exists(log) else None


# The log holds the trees (not checkpointed) or the main file does.
PAGE_STORE_FILES = [(False, False), (True, False), (True, True)]


@pytest.mark.parametrize("wal,checkpoint", PAGE_STORE_FILES, ids=["journal", "wal", "wal-checkpointed"])
def test_a_store_made_through_the_page_store_opens_with_an_empty_schema(tmp_path, wal, checkpoint):
    path = str(tmp_path / "db")
    trees = page_store_file(path, wal, checkpoint)
    data = open(path, "rb").read()
    if checkpoint or not wal:
        assert len(data) > 3 * PAGE_SIZE  # the trees are in the main file
    assert data[(META_PAGE - 1) * PAGE_SIZE:META_PAGE * PAGE_SIZE - 4] == bytes(PAGE_SIZE - 4)
    before = file_and_log(path)

    # A reader cannot format page 3: it fails, writing nothing.
    with pytest.raises(errors.OperationalError, match="^meta-table storage error: "):
        engine.Connection.open_read_only(path)
    assert file_and_log(path) == before

    c = engine.Connection.open(path)
    assert c.execute("SELECT name FROM sqlite_master").fetchall() == []
    c.execute("CREATE TABLE t (id TEXT, k INTEGER)")
    c.execute("INSERT INTO t (id, k) VALUES ('a', 1)")
    c.close()
    for opener in (engine.Connection.open, engine.Connection.open_read_only):
        c = opener(path)
        assert [tuple(r) for r in c.execute("SELECT id, k FROM t").fetchall()] == [("a", 1)]
        c.close()
    s = store.Store.open(path)
    assert {root: s.full_scan(root) for root in trees} == trees


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_a_zero_meta_page_in_a_populated_store_was_never_written_and_is_formatted(tmp_path, wal):
    # Nothing tells a page 3 zeroed later from one never written: both are
    # formatted. The tables' trees stay as they were; the schema is gone.
    path = str(tmp_path / "db")
    populated_store(path, wal)
    damage_meta_page(path, lambda page: zeroed())
    c = engine.Connection.open(path)
    assert c.execute("SELECT name FROM sqlite_master").fetchall() == []
    c.close()
