"""An independent reader of the page store's on-disk formats.

The C++ pager writes store files and rollback journals; this module reads
them back with nothing but `struct` and `zlib` (page CRC-32, header fields,
freelist trunks, journal records and trailer) and forges journals of its own
to drive crash recovery. The pager is driven through `store_pager_tool`, a
small program built with the C++ tests.
"""

import pathlib
import struct
import subprocess
import zlib

import pytest

from conftest import find_built_tool

PAGE = 8192
USABLE = 8188
TOOL = find_built_tool("tests/cpp/store/pager/store_pager_tool", "QEL_STORE_PAGER_TOOL")
pytestmark = pytest.mark.skipif(TOOL is None, reason="store_pager_tool is built with the C++ tests")


def tool(*args):
    out = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=60)
    assert out.returncode in (0, 1), out.stderr
    return out.stdout.strip()


# ---------------------------------------------------------------- readers

def page_of(data, page_no):
    return data[(page_no - 1) * PAGE: page_no * PAGE]


def crc_ok(page):
    return struct.unpack(">I", page[USABLE:PAGE])[0] == zlib.crc32(page[:USABLE])


def stamp(usable):
    assert len(usable) == USABLE
    return usable + struct.pack(">I", zlib.crc32(usable))


def header(data):
    magic, page_size, wv, rv, zero, count, fl_head, fl_count = struct.unpack(">16sHBB8sIII", data[:40])
    return dict(magic=magic, page_size=page_size, write_version=wv, read_version=rv, zero=zero,
                page_count=count, freelist_head=fl_head, freelist_count=fl_count)


def trunk(page):
    nxt, n = struct.unpack(">II", page[:8])
    return nxt, list(struct.unpack(">%dI" % n, page[8:8 + 4 * n]))


def journal_checksum(n, records):
    """The trailer: words A and B seeded with the record count, one extra
    (page number, 0) pair ahead of each image, big-endian words."""
    a = b = n & 0xFFFFFFFF
    m = 0xFFFFFFFF
    for rec in range(n):
        base = rec * (4 + PAGE)
        page_no = struct.unpack(">I", records[base:base + 4])[0]
        a = (a + page_no + b) & m
        b = (b + 0 + a) & m
        words = struct.unpack(">%dI" % (PAGE // 4), records[base + 4:base + 4 + PAGE])
        for i in range(0, len(words), 2):
            a = (a + words[i] + b) & m
            b = (b + words[i + 1] + a) & m
    return struct.pack(">II", a, b)


def forge_journal(records, variant=b"N2", trailer=True, count=None):
    body = b"".join(struct.pack(">I", p) + img for p, img in records)
    n = len(records) if count is None else count
    out = b"MORVA-JR" + variant + b"\0\0" + struct.pack(">I", n) + body
    if trailer:
        out += journal_checksum(len(records), body)
    return out


def parse_journal(data):
    assert data[:8] == b"MORVA-JR"
    variant = data[8:10]
    assert data[10:12] == b"\0\0"
    n = struct.unpack(">I", data[12:16])[0]
    recs = []
    for i in range(n):
        base = 16 + i * (4 + PAGE)
        recs.append((struct.unpack(">I", data[base:base + 4])[0], data[base + 4:base + 4 + PAGE]))
    body = data[16:16 + n * (4 + PAGE)]
    trailer = data[16 + n * (4 + PAGE):16 + n * (4 + PAGE) + 8]
    return variant, n, recs, body, trailer


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "store.qel"
    assert tool("create", path) == "ok"
    return path


# ---------------------------------------------------------------- tests

def test_known_journal_trailers():
    zero = bytes(PAGE)
    one = struct.pack(">I", 1) + zero
    two = one + struct.pack(">I", 2) + zero
    assert journal_checksum(1, one).hex() == "38b5b26b5cfcb4d7"
    assert journal_checksum(2, two).hex() == "3e3ebabdaaa30139"


def test_new_store_layout(store):
    data = store.read_bytes()
    assert len(data) == 3 * PAGE
    h = header(data)
    assert h == dict(magic=b"MORVA storage 1\0", page_size=8192, write_version=1, read_version=1,
                     zero=bytes(8), page_count=3, freelist_head=0, freelist_count=0)
    # commit counter 0, then the store id: 16 random bytes, never all zero
    assert data[40:44] == bytes(4)
    assert data[44:60] != bytes(16)
    assert data[60:USABLE] == bytes(USABLE - 60)
    for p in (1, 2, 3):
        assert crc_ok(page_of(data, p))
    assert page_of(data, 2)[:USABLE] == bytes(USABLE)
    assert struct.unpack(">I", page_of(data, 2)[USABLE:])[0] == zlib.crc32(bytes(USABLE))
    assert not pathlib.Path(str(store) + ".journal").exists()


def test_every_new_store_gets_its_own_id(tmp_path):
    ids = set()
    for n in range(4):
        path = tmp_path / ("s%d.qel" % n)
        assert tool("create", path) == "ok"
        ids.add(path.read_bytes()[44:60])
    assert len(ids) == 4


def test_pages_and_freelist_as_written(store):
    assert tool("fill", store, 6, 10) == "ok"
    assert tool("free", store, 5, 7, 9) == "ok"
    data = store.read_bytes()
    h = header(data)
    assert (h["page_count"], h["freelist_head"], h["freelist_count"]) == (9, 5, 3)
    assert len(data) == 9 * PAGE
    for p in range(1, 10):
        assert crc_ok(page_of(data, p)), p
    assert trunk(page_of(data, 5)) == (0, [7, 9])
    assert page_of(data, 5)[16:USABLE] == bytes(USABLE - 16)
    # Leaves keep their old bytes; untouched pages hold what fill wrote.
    assert page_of(data, 7)[:USABLE] == bytes([(10 + 7) & 0xFF]) * USABLE
    assert page_of(data, 4)[:USABLE] == bytes([(10 + 4) & 0xFF]) * USABLE
    assert tool("alloc", store, 4) == "ok 9 7 5 10"
    h = header(store.read_bytes())
    assert (h["page_count"], h["freelist_head"], h["freelist_count"]) == (10, 0, 0)


def test_journal_left_by_a_dying_commit_is_read_and_replayed(store):
    assert tool("fill", store, 3, 0) == "ok"
    before = store.read_bytes()
    assert tool("die-before-journal-end", store, 5, 0xEE) == "died"
    journal_path = pathlib.Path(str(store) + ".journal")
    jdata = journal_path.read_bytes()
    variant, n, recs, body, trailer = parse_journal(jdata)
    assert variant == b"N2"
    # Page 5 and the header (page count raised by the append); never page 7.
    assert sorted(p for p, _ in recs) == [1, 5]
    for p, image in recs:
        assert image == page_of(before, p), p
    assert trailer == journal_checksum(n, body)
    assert len(jdata) == 16 + n * (4 + PAGE) + 8
    # The main file already holds the new pages...
    after = store.read_bytes()
    assert page_of(after, 5)[:USABLE] == bytes([0xEE]) * USABLE
    assert header(after)["page_count"] == 7
    # ...and the next open puts the committed ones back.
    assert tool("open", store) == "ok db_size=6"
    assert not journal_path.exists()
    restored = store.read_bytes()
    assert restored[:6 * PAGE] == before


@pytest.mark.parametrize("variant,trailer", [(b"N2", True), (b"NL", False)])
def test_forged_hot_journal_is_replayed(store, variant, trailer):
    assert tool("fill", store, 3, 0) == "ok"
    data = store.read_bytes()
    forged4 = stamp(bytes([0x44]) * USABLE)
    forged5 = stamp(bytes(range(256)) * (USABLE // 256) + bytes(USABLE % 256))
    journal_path = pathlib.Path(str(store) + ".journal")
    journal_path.write_bytes(forge_journal([(4, forged4), (6, forged5)], variant, trailer))
    assert tool("open", store) == "ok db_size=6"
    assert not journal_path.exists()
    out = store.read_bytes()
    assert page_of(out, 4) == forged4
    assert page_of(out, 6) == forged5
    assert page_of(out, 5) == page_of(data, 5)
    assert tool("read", store, 6) == "ok"


@pytest.mark.parametrize("name,make,message", [
    ("missing trailer", lambda img: forge_journal([(4, img)], trailer=False),
     "integrity violation: journal truncated: have 8212 bytes, need 8220 for 1 pages"),
    ("cut record", lambda img: forge_journal([(4, img), (5, img)])[:-100],
     "integrity violation: journal truncated: have 16316 bytes, need 16416 for 2 pages"),
    ("page beyond file", lambda img: forge_journal([(4, img), (7, img)]),
     "integrity violation: journal page 7 out of bounds (db_pages=6)"),
    ("bad trailer", lambda img: (lambda j: j[:-1] + bytes([j[-1] ^ 1]))(forge_journal([(4, img)])),
     "integrity violation: journal integrity trailer mismatch"),
])
def test_damaged_hot_journal_fails_open_and_changes_nothing(store, name, make, message):
    assert tool("fill", store, 3, 0) == "ok"
    before = store.read_bytes()
    journal = make(stamp(bytes([0x55]) * USABLE))
    journal_path = pathlib.Path(str(store) + ".journal")
    journal_path.write_bytes(journal)
    assert tool("open", store) == "error: " + message
    assert store.read_bytes() == before
    assert journal_path.read_bytes() == journal


def test_count_zero_journal_is_discarded(store):
    assert tool("fill", store, 1, 0) == "ok"
    before = store.read_bytes()
    journal_path = pathlib.Path(str(store) + ".journal")
    journal_path.write_bytes(forge_journal([(4, stamp(bytes(USABLE)))], count=0))
    assert tool("open", store) == "ok db_size=4"
    assert not journal_path.exists()
    assert store.read_bytes() == before


def test_flipped_byte_names_both_checksums(store):
    assert tool("fill", store, 2, 0) == "ok"
    data = bytearray(store.read_bytes())
    data[(5 - 1) * PAGE + 1234] ^= 0x01
    store.write_bytes(bytes(data))
    page = page_of(bytes(data), 5)
    expected = struct.unpack(">I", page[USABLE:])[0]
    actual = zlib.crc32(page[:USABLE])
    assert tool("read", store, 5) == "error: checksum mismatch on page 5 (expected 0x%08x, got 0x%08x)" % (expected, actual)
    assert tool("read", store, 4) == "ok"
    assert tool("read", store, 6) == "error: page 6 out of bounds (db_size=5)"


def test_truncated_store_fails_cleanly(store):
    store.write_bytes(store.read_bytes()[:100])
    assert tool("open", store) == "error: io error: failed to fill whole buffer"
    assert store.stat().st_size == 100


def test_foreign_file_is_never_recovered(tmp_path):
    foreign = bytearray(3 * PAGE)
    foreign[:16] = b"SQLite format 3\0"
    path = tmp_path / "other.db"
    path.write_bytes(bytes(foreign))
    journal_path = pathlib.Path(str(path) + ".journal")
    journal = forge_journal([(2, stamp(bytes([1]) * USABLE))])
    journal_path.write_bytes(journal)
    out = tool("open", path)
    assert out.startswith("error: checksum mismatch on page 1")
    assert path.read_bytes() == bytes(foreign)
    assert journal_path.read_bytes() == journal
