"""An independent reader of the store's B-tree pages.

`btree_file_tool` (built with the C++ tests) builds trees through the C++
insert path and commits them; this module reads the file back with nothing
but `struct` and `zlib`, following the page layout: page checksums, leaf and
interior cells, varint keys (two's complement, so negative keys take nine
bytes), cell packing from the end of the usable area, overflow chains and
the freelist. The content must equal a plain dict of what was inserted, and
every page of the file must be accounted for.
"""

import os
import pathlib
import random
import struct
import subprocess
import sys
import zlib

import pytest

PAGE = 8192
USABLE = 8188
MAX_INLINE = 8157
OVERFLOW_PAYLOAD = 8184
ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL_REL = pathlib.Path("tests/cpp/store/btree/btree_file_tool")


def find_tool():
    explicit = os.environ.get("QEL_BTREE_FILE_TOOL")
    if explicit:
        return explicit
    candidates = [pathlib.Path(entry).parent / TOOL_REL for entry in sys.path if pathlib.Path(entry).name == "python"]
    candidates += [build / TOOL_REL for build in sorted((ROOT / "build").glob("*"))]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


TOOL = find_tool()
pytestmark = pytest.mark.skipif(TOOL is None, reason="btree_file_tool is built with the C++ tests")


def varint(buf, pos):
    value = 0
    for index in range(9):
        byte = buf[pos + index]
        if index == 8:
            return (value << 8) | byte, 9
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, index + 1


def signed(value):
    return value - (1 << 64) if value >= 1 << 63 else value


def value_bytes(length, first):
    return bytes((first + i) % 256 for i in range(length))


class StoreFile:
    def __init__(self, path):
        self.data = pathlib.Path(path).read_bytes()
        self.page_count = struct.unpack_from(">I", self.data, 28)[0]
        assert len(self.data) == self.page_count * PAGE
        for page_no in range(1, self.page_count + 1):
            page = self.page(page_no)
            assert struct.unpack_from(">I", page, USABLE)[0] == zlib.crc32(page[:USABLE]), page_no

    def page(self, page_no):
        assert 1 <= page_no <= self.page_count, page_no
        return self.data[(page_no - 1) * PAGE:page_no * PAGE]

    def overflow(self, first, length, owned):
        out, page_no = b"", first
        while page_no:
            owned.append(page_no)
            page = self.page(page_no)
            next_page = struct.unpack_from(">I", page, 0)[0]
            take = min(OVERFLOW_PAYLOAD, length - len(out))
            assert take > 0
            out += page[4:4 + take]
            if not next_page:
                assert not any(page[4 + take:USABLE]), "overflow page not zero after its payload"
            page_no = next_page
        assert len(out) == length
        return out

    def cells(self, page):
        count, content_start = struct.unpack_from(">HH", page, 3)
        assert page[1:3] == b"\0\0" and page[7] == 0
        pointers = [struct.unpack_from(">H", page, 12 + 2 * slot)[0] for slot in range(count)]
        assert content_start == (pointers[-1] if pointers else USABLE)
        assert not any(page[12 + 2 * count:content_start]), "gap between pointers and cells not zero"
        return pointers

    def tree(self, root):
        """(dict of key -> value, leaves in chain order, pages owned)."""
        content, leaves, owned = {}, [], []
        depths = set()

        def walk(page_no, depth, lo, hi):
            owned.append(page_no)
            page = self.page(page_no)
            pointers = self.cells(page)
            right = struct.unpack_from(">I", page, 8)[0]
            end = USABLE
            keys = []
            if page[0] == 13:
                for pointer in pointers:
                    key, key_len = varint(page, pointer)
                    length, len_len = varint(page, pointer + key_len)
                    payload = pointer + key_len + len_len
                    if length > MAX_INLINE:
                        cell_end = payload + 4
                        first = struct.unpack_from(">I", page, payload)[0]
                        content[signed(key)] = self.overflow(first, length, owned)
                    else:
                        cell_end = payload + length
                        content[signed(key)] = page[payload:cell_end]
                    assert cell_end == end, "cells are packed downward without gaps"
                    end = pointer
                    keys.append(signed(key))
                leaves.append((page_no, right))
                depths.add(depth)
            else:
                assert page[0] == 5, page[0]
                children = []
                for pointer in pointers:
                    children.append(struct.unpack_from(">I", page, pointer)[0])
                    key, key_len = varint(page, pointer + 4)
                    assert pointer + 4 + key_len == end
                    end = pointer
                    keys.append(signed(key))
                children.append(right)
                bounds = [lo] + keys + [hi]
                for index, child in enumerate(children):
                    walk(child, depth + 1, bounds[index], bounds[index + 1])
            assert keys == sorted(set(keys)), "keys strictly ascending within a page"
            assert all((lo is None or key >= lo) and (hi is None or key < hi) for key in keys)

        walk(root, 0, None, None)
        assert len(depths) == 1, "all leaves at one depth"
        for (page_no, right), following in zip(leaves, leaves[1:] + [(0, 0)]):
            assert right == following[0], "leaf chain follows key order and ends in 0"
        return content, [page_no for page_no, _ in leaves], owned

    def freelist(self):
        pages, trunk = [], struct.unpack_from(">I", self.data, 32)[0]
        while trunk:
            page = self.page(trunk)
            next_trunk, count = struct.unpack_from(">II", page, 0)
            pages.append(trunk)
            pages += list(struct.unpack_from(">%dI" % count, page, 8))
            trunk = next_trunk
        assert len(pages) == struct.unpack_from(">I", self.data, 36)[0]
        return pages


def run_tool(path, requests, leaf_limit=None):
    env = dict(os.environ)
    env.pop("MORVA_LEAF_MAX_CELLS", None)
    if leaf_limit is not None:
        env["MORVA_LEAF_MAX_CELLS"] = leaf_limit
    out = subprocess.run([TOOL, str(path)], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         env=env, timeout=300)
    lines = out.stdout.split()
    assert out.returncode == 0 and lines[-1] == "ok", out.stdout[-500:] + out.stderr
    return lines[:-1]


def random_length(rng):
    roll = rng.random()
    if roll < 0.6:
        return rng.randrange(0, 120)
    if roll < 0.8:
        return rng.randrange(500, 4000)
    if roll < 0.9:
        return rng.choice([MAX_INLINE, MAX_INLINE + 1, OVERFLOW_PAYLOAD, OVERFLOW_PAYLOAD + 1])
    return rng.randrange(MAX_INLINE + 1, 3 * OVERFLOW_PAYLOAD)


@pytest.mark.parametrize("leaf_limit,seed", [(None, 1), ("3", 2)])
def test_trees_read_back_independently(tmp_path, leaf_limit, seed):
    rng = random.Random(seed)
    path = tmp_path / "store.db"
    roots = [int(r) for r in run_tool(path, ["T", "T"], leaf_limit)]
    assert roots == [4, 5]
    models = {root: {} for root in roots}
    requests, expected_flags = [], []
    for _ in range(700):
        root = rng.choice(roots)
        model = models[root]
        if model and rng.random() < 0.2:
            key = rng.choice(sorted(model))
        elif rng.random() < 0.5:
            key = rng.randrange(-2**63, 2**63)
        else:
            key = rng.randrange(-300, 300)
        length, first = random_length(rng), rng.randrange(256)
        expected_flags.append("replaced" if key in model else "new")
        model[key] = value_bytes(length, first)
        requests.append("I %d %d %d %d" % (root, key, length, first))
    assert run_tool(path, requests, leaf_limit) == expected_flags

    store = StoreFile(path)
    owned = []
    for root in roots:
        content, leaves, pages = store.tree(root)
        assert content == models[root]
        owned += pages
    owned += store.freelist()
    assert sorted(owned) == list(range(4, store.page_count + 1)), "every page belongs to exactly one owner"


def test_single_cell_layout_and_negative_keys(tmp_path):
    path = tmp_path / "store.db"
    assert run_tool(path, ["T", "I 4 1 3 97"]) == ["4", "new"]
    page = StoreFile(path).page(4)
    assert page[0] == 13 and struct.unpack_from(">HHBI", page, 3) == (1, 8183, 0, 0)
    assert struct.unpack_from(">H", page, 12)[0] == 8183
    assert page[8183:8188] == b"\x01\x03abc"

    assert run_tool(path, ["I 4 -1 0 0"]) == ["new"]
    page = StoreFile(path).page(4)
    # Key -1 sorts first and takes the nine-byte varint of 2^64 - 1; the page
    # is repacked, so its cell now ends at 8187 and key 1's sits below it.
    assert struct.unpack_from(">HH", page, 12) == (8178, 8173)
    assert page[8178:8188] == b"\xff" * 9 + b"\x00"
    assert page[8173:8178] == b"\x01\x03abc"
