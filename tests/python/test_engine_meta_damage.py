"""A damaged meta-table root (page 3) fails the open as storage corruption
and leaves the file as it was: it is never formatted over, which would drop
the schema and orphan every table's tree. Only a new store gets its page 3
formatted. The damaged pages carry a valid checksum, so the page store reads
them without complaint and the meta table has to tell."""

import random
import struct
import zlib

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine

PAGE_SIZE = 8192
META_PAGE = 3
DAMAGED = ("storage corruption: integrity violation: meta table page 3 is not a tree page "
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
    "zeroed": lambda page: zeroed(),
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


@pytest.mark.parametrize("opener", ["open", "open_read_only"])
@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
@pytest.mark.parametrize("damage", list(DAMAGES), ids=list(DAMAGES))
def test_damaged_meta_page_fails_the_open_and_writes_nothing(tmp_path, damage, wal, opener):
    path = str(tmp_path / "db")
    populated_store(path, wal)
    before, type_byte = damage_meta_page(path, DAMAGES[damage])
    log_before = open(path + "-wal", "rb").read() if wal else None
    with pytest.raises(errors.DatabaseError) as raised:
        getattr(engine.Connection, opener)(path)
    assert str(raised.value) == DAMAGED % type_byte
    assert open(path, "rb").read() == before
    if wal:
        assert open(path + "-wal", "rb").read() == log_before
    # A second attempt meets the same damage: nothing was half-repaired.
    with pytest.raises(errors.DatabaseError, match="^storage corruption: "):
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
