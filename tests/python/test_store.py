"""qel_mcp_native.store.Store: the class surface, argument conversions and
errors, the edge cases of each method, and corruption through the class."""

import gc
import os
import struct
import zlib

import pytest

from qel_mcp import errors
from qel_mcp_native import store as store_module
from qel_mcp_native.store import Store

PAGE = 8192

METHODS = {
    "open": ("(path)", "Open or create the store at `path`."),
    "create_tree": ("($self)", "Create a new empty tree and return its fixed root page number."),
    "enable_wal_mode": ("($self)", "Switch the store to write-ahead mode (the production write path)."),
    "is_wal_mode": ("($self)", "True when the store runs in write-ahead mode."),
    "begin_write": ("($self)", "Begin a write transaction."),
    "commit": ("($self)", "Commit the open transaction durably."),
    "rollback": ("($self)", "Abort the open transaction, restoring the pre-transaction state."),
    "checkpoint": ("($self)", "Merge committed write-ahead frames into the main file."),
    "set_cache_pages": ("($self, pages=None)", "Set the page-cache budget in pages (`None` is unbounded)."),
    "insert": (
        "($self, tree_root, key, value)",
        "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n\n"
        "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
        "inspects, normalizes, or transforms it.",
    ),
    "get": ("($self, tree_root, key)", "The value bytes for `key`, or `None` when absent."),
    "delete": ("($self, tree_root, key)", "Remove `key`. Idempotent when the key is absent."),
    "max_key": ("($self, tree_root)", "The largest key in the tree, or `None` when empty. Cost is tree height."),
    "full_scan": ("($self, tree_root)", "Every `(key, value)` pair in ascending key order."),
    "range_scan": ("($self, tree_root, lo, hi)", "Every `(key, value)` pair with `lo <= key <= hi`, ascending."),
    "check_integrity": ("($self, tree_root)", "Structural invariants of the tree rooted at `tree_root`. Empty when clean."),
    "db_size": ("($self)", "The total page count in the store file."),
    "free_page_count": ("($self)", "The number of pages currently on the freelist."),
    "read_count": (
        "($self)",
        "The number of page reads since the last reset. Lets a cost assertion show\n"
        "per-insert reads track tree height, not row count.",
    ),
    "reset_read_count": ("($self)", "Reset the page-read counter to zero."),
    "full_scan_count": (
        "($self)",
        "The number of whole-tree ascending walks since the last reset. Stays at\nzero across the insert path.",
    ),
    "reset_full_scan_count": ("($self)", "Reset the full-scan counter to zero."),
}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.db")


@pytest.fixture
def st(path):
    s = Store.open(path)
    yield s
    del s
    gc.collect()


def test_class_surface():
    assert Store.__name__ == "Store" and Store.__module__ == "qel_mcp_native.store"
    assert Store.__doc__ == (
        "A handle to a paged record store.\n\n"
        "Wraps the native store behind a mutex so a host runtime can hold the handle\n"
        "across threads. Tree access is by root page number, mirroring the native\n"
        "`Store::create_tree` / `Store::tree` seam."
    )
    assert store_module.__all__ == ["Store"]
    own = [name for name in Store.__dict__ if not name.startswith("__")]
    assert own == list(METHODS)
    for name, (signature, doc) in METHODS.items():
        assert getattr(Store, name).__text_signature__ == signature, name
        assert getattr(Store, name).__doc__ == doc, name
    with pytest.raises(TypeError):
        Store()
    with pytest.raises(TypeError):
        type("Sub", (Store,), {})


def test_instances_have_no_dict_or_weakref(st):
    with pytest.raises(AttributeError):
        st.anything = 1
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(st)


def test_open_on_instance_and_class(path, tmp_path):
    s = Store.open(path)
    other = s.open(str(tmp_path / "other.db"))
    assert isinstance(other, Store)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s, r: s.insert(r, 1, bytearray(b"x")), TypeError, "argument 'value'"),
        (lambda s, r: s.insert(r, 1, memoryview(b"x")), TypeError, "argument 'value'"),
        (lambda s, r: s.insert(r, 1, "x"), TypeError, "argument 'value'"),
        (lambda s, r: s.insert(r, "1", b"x"), TypeError, "argument 'key'"),
        (lambda s, r: s.insert(2**32, 1, b"x"), OverflowError, "out of range integral type conversion attempted"),
        (lambda s, r: s.get(-1, 1), OverflowError, None),
        (lambda s, r: s.get(r, 2**63), OverflowError, None),
        (lambda s, r: s.get(r, -(2**63) - 1), OverflowError, None),
        (lambda s, r: s.get(1.5, 1), TypeError, "argument 'tree_root'"),
        (lambda s, r: s.range_scan(r, 0, None), TypeError, "argument 'hi'"),
        (lambda s, r: s.range_scan(r, "a", 1), TypeError, "argument 'lo'"),
        (lambda s, r: s.set_cache_pages(-1), OverflowError, None),
        (lambda s, r: s.set_cache_pages("x"), TypeError, "argument 'pages'"),
        (lambda s, r: s.insert(r, 1), TypeError, "Store.insert"),
        (lambda s, r: s.get(r, 1, 2), TypeError, "Store.get"),
        (lambda s, r: s.get(r, key=1, tree_root=r, x=2), TypeError, "Store.get"),
        (lambda s, r: s.get(r, 1, key=1), TypeError, "Store.get"),
        (lambda s, r: s.max_key(), TypeError, "Store.max_key"),
    ],
)
def test_argument_errors_leave_the_store_untouched(st, call, exc, text):
    root = st.create_tree()
    st.insert(root, 1, b"one")
    size = st.db_size()
    with pytest.raises(exc) as info:
        call(st, root)
    if text is not None:
        assert text in str(info.value)
    if exc is TypeError and text and text.startswith("argument"):
        assert isinstance(info.value.__cause__, TypeError)
    assert st.full_scan(root) == [(1, b"one")] and st.db_size() == size


def test_open_path_must_be_str(tmp_path):
    import pathlib

    for bad in (pathlib.Path(tmp_path / "x.db"), b"x.db"):
        with pytest.raises(TypeError, match="argument 'path'"):
            Store.open(bad)


@pytest.mark.parametrize("suffix", ["\0", "\0b", "\0.journal"])
def test_path_with_nul_is_refused_and_touches_nothing(path, suffix):
    # Cut at the NUL, the path named the store file itself, which then also
    # played its own journal: replay deleted it.
    held = Store.open(path)
    root = held.create_tree()
    held.insert(root, 1, b"kept")
    before = open(path, "rb").read()
    with pytest.raises(ValueError, match="^embedded null character$"):
        Store.open(path + suffix)
    assert os.path.exists(path) and open(path, "rb").read() == before
    with pytest.raises(OSError, match="store is locked"):
        Store.open(path)  # the writer lock is still held
    assert held.get(root, 1) == b"kept"


def test_new_store_and_first_tree(st):
    assert (st.db_size(), st.free_page_count()) == (3, 0)
    assert st.create_tree() == 4 and st.db_size() == 4
    assert st.is_wal_mode() is False
    root = 4
    assert st.get(root, 1) is None and st.max_key(root) is None
    assert st.full_scan(root) == [] and st.range_scan(root, -5, 5) == []
    assert st.check_integrity(root) == []
    assert st.delete(root, 7) is None
    assert st.rollback() is None


def test_values_round_trip_verbatim(st):
    root = st.create_tree()
    values = {-(2**63): b"", 2**63 - 1: bytes(range(256)) * 40, 0: b"\x00" * 9000, True: b"true"}
    for key, value in values.items():
        st.insert(root, key, value)
    assert st.get(root, 1) == b"true"
    st.insert(root, 0, b"")
    assert st.get(root, 0) == b""
    assert st.full_scan(root) == [(-(2**63), b""), (0, b""), (1, b"true"), (2**63 - 1, bytes(range(256)) * 40)]
    assert st.range_scan(root, 0, 1) == [(0, b""), (1, b"true")]
    assert st.max_key(root) == 2**63 - 1
    assert st.check_integrity(root) == []


class _Key(int):
    pass


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_integer_arguments_convert_alike_on_every_path(st):
    # Small exact ints take a shortcut; ints beyond one internal digit (2**30),
    # int subclasses, bool and __index__ objects take the full conversion.
    # Both must name the same keys and trees.
    root = st.create_tree()
    keys = [0, 1, -1, 2**30 - 1, 2**30, -(2**30) + 1, -(2**30), 2**31, -(2**31) - 1, 2**62, 2**63 - 1, -(2**63)]
    for key in keys:
        st.insert(root, key, str(key).encode())
    for key in keys:
        for spelled in (key, _Key(key), _Index(key)):
            assert st.get(root, spelled) == str(key).encode()
            assert st.get(_Key(root), spelled) == str(key).encode()
    assert st.get(root, True) == b"1" and st.get(root, False) == b"0"
    assert [k for k, _ in st.range_scan(_Index(root), _Key(-(2**30)), 2**30)] == sorted(
        k for k in keys if -(2**30) <= k <= 2**30)
    for bad_root in (-1, _Key(-1), _Index(-1), -(2**30)):
        with pytest.raises(OverflowError):
            st.get(bad_root, 1)
    with pytest.raises(TypeError, match="argument 'key'"):
        st.get(root, 1.0)


def test_store_errors_map_to_host_classes(st, path):
    with pytest.raises(errors.DatabaseError) as info:
        st.commit()
    assert str(info.value) == "integrity violation: commit: no transaction is open"
    st.begin_write()
    with pytest.raises(errors.DatabaseError) as info:
        st.begin_write()
    assert str(info.value) == "integrity violation: begin_write: a transaction is already open"
    st.rollback()
    with pytest.raises(errors.DatabaseError) as info:
        st.get(0, 1)
    assert "page 0" in str(info.value) and "3" in str(info.value)
    with pytest.raises(OSError) as info:
        Store.open(path)
    assert str(info.value) == "io error: store is locked: try_lock failed because the operation would block"
    assert info.value.errno is None


def test_file_lock_released_when_freed(path):
    first = Store.open(path)
    root = first.create_tree()
    first.insert(root, 1, b"a")
    del first
    gc.collect()
    second = Store.open(path)
    assert second.get(root, 1) == b"a"


def test_freed_store_abandons_open_transaction(path):
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"kept")
    s.begin_write()
    s.insert(root, 2, b"lost")
    del s
    gc.collect()
    s = Store.open(path)
    assert s.full_scan(root) == [(1, b"kept")]


def test_transactions_commit_and_roll_back(st):
    root = st.create_tree()
    st.begin_write()
    for key in range(500):
        st.insert(root, key, b"v%d" % key)
    st.rollback()
    assert st.full_scan(root) == [] and st.check_integrity(root) == []
    st.begin_write()
    for key in range(500):
        st.insert(root, key, b"v%d" % key)
    st.commit()
    assert len(st.full_scan(root)) == 500


def test_counters(st):
    root = st.create_tree()
    st.begin_write()
    for key in range(3000):
        st.insert(root, key, b"x" * 100)
    st.commit()
    st.reset_read_count()
    assert st.read_count() == 0
    st.get(root, 1234)
    # Height 2 (root and leaf) costs the descent plus the value read.
    assert st.read_count() == 3
    st.reset_read_count()
    assert st.range_scan(root, 5, 1) == [] and st.read_count() == 0
    st.reset_full_scan_count()
    st.insert(root, 5000, b"y")
    st.get(root, 5)
    st.range_scan(root, 1, 10)
    st.max_key(root)
    assert st.full_scan_count() == 0
    st.full_scan(root)
    st.full_scan(root)
    assert st.full_scan_count() == 2
    st.reset_full_scan_count()
    assert st.full_scan_count() == 0
    st.set_cache_pages(2)
    assert st.get(root, 2999) == b"x" * 100
    st.set_cache_pages()
    st.set_cache_pages(None)


def test_check_integrity_reports_the_other_tree_as_orphans(st):
    first = st.create_tree()
    second = st.create_tree()
    st.begin_write()
    for key in range(400):
        st.insert(second, key, b"z" * 200)
    st.commit()
    size = st.db_size()
    orphans = st.check_integrity(first)
    assert orphans == [
        f"page {page}: allocated but not reachable from the tree and not on the freelist (orphaned page)"
        for page in range(second, size + 1)
    ]
    assert st.check_integrity(second) == [
        f"page {first}: allocated but not reachable from the tree and not on the freelist (orphaned page)"
    ]


def test_delete_everything_returns_pages_to_freelist(st):
    root = st.create_tree()
    st.begin_write()
    for key in range(2000):
        st.insert(root, key, os.urandom(50) * (1 + key % 90))
    st.commit()
    keys = list(range(2000))
    import random

    random.Random(7).shuffle(keys)
    st.begin_write()
    for key in keys:
        st.delete(root, key)
    st.commit()
    assert st.max_key(root) is None
    assert st.db_size() - st.free_page_count() == 4
    assert st.check_integrity(root) == []


def _flip(path, page, offset):
    with open(path, "r+b") as f:
        f.seek((page - 1) * PAGE + offset)
        byte = f.read(1)
        f.seek((page - 1) * PAGE + offset)
        f.write(bytes([byte[0] ^ 0x40]))


@pytest.mark.parametrize("kind", ["leaf", "interior", "overflow", "freelist"])
def test_flipped_byte_raises_checksum_error(path, kind):
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for key in range(600):
        s.insert(root, key, b"v" * 150 if key != 300 else b"o" * 20000)
    s.commit()
    s.begin_write()
    for key in range(100, 290):
        s.delete(root, key)
    s.commit()
    assert s.free_page_count() > 0
    # Find a page of each kind by reading the file.
    with open(path, "rb") as f:
        data = f.read()
    pages = {}
    for number in range(4, len(data) // PAGE + 1):
        image = data[(number - 1) * PAGE : number * PAGE]
        if image[0] == 13 and number != root:
            pages.setdefault("leaf", number)
    pages["interior"] = root
    head = struct.unpack(">I", data[32:36])[0]
    pages["freelist"] = head
    # The overflow chain of key 300: its first page is in the leaf cell.
    leaf_pages = [n for n in range(4, len(data) // PAGE + 1) if data[(n - 1) * PAGE] == 13]
    del s
    gc.collect()
    overflow = None
    for number in leaf_pages:
        image = data[(number - 1) * PAGE : number * PAGE]
        count = struct.unpack(">H", image[3:5])[0]
        for slot in range(count):
            ptr = struct.unpack(">H", image[12 + 2 * slot : 14 + 2 * slot])[0]
            # key 300 fits a 2-byte varint (0x82 0x2c); length 20000 a 3-byte one
            if image[ptr : ptr + 2] == b"\x82\x2c":
                overflow = struct.unpack(">I", image[ptr + 5 : ptr + 9])[0]
    pages["overflow"] = overflow
    target = pages[kind]
    assert target
    _flip(path, target, 100)
    with open(path, "rb") as f:
        f.seek((target - 1) * PAGE)
        image = f.read(PAGE)
    expected = struct.unpack(">I", image[8188:])[0]
    actual = zlib.crc32(image[:8188])
    s = Store.open(path)
    with pytest.raises(errors.DatabaseError) as info:
        if kind == "freelist":
            s.begin_write()
            for key in range(100, 160):
                s.insert(root, key, b"w" * 3000)
            s.commit()
        else:
            s.full_scan(root)
    assert str(info.value) == f"checksum mismatch on page {target} (expected 0x{expected:08x}, got 0x{actual:08x})"



def test_write_ahead_mode_persists_across_reopen(path):
    s = Store.open(path)
    root = s.create_tree()
    assert s.is_wal_mode() is False
    s.enable_wal_mode()
    s.enable_wal_mode()  # already on: nothing happens
    assert s.is_wal_mode() is True
    s.insert(root, 1, b"logged")
    s.checkpoint()
    s.insert(root, 2, b"in the log")
    del s
    gc.collect()
    s = Store.open(path)
    assert s.is_wal_mode() is True
    assert s.full_scan(root) == [(1, b"logged"), (2, b"in the log")]
    assert s.check_integrity(root) == []
