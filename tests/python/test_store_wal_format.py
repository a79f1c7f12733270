"""An independent reader and writer of the page store's write-ahead log.

Written from the published write-ahead-log layout (32-byte header, 24-byte
frame headers, the cumulative checksum over big-endian 32-bit words chained
from the header, salts copied into every frame, commit frames carrying the
page count) with nothing but `struct` and `zlib`. It parses the logs the C++
pager writes, forges logs for the pager's recovery to read, and runs the
multi-process stress test: one writer and several read-only readers as real
separate processes, driven through `store_wal_tool`, a small program built
with the C++ tests.
"""

import os
import struct
import subprocess
import time
import zlib

import pytest

from conftest import find_built_tool

PAGE = 8192
USABLE = 8188
HEADER = 32
FRAME_HEADER = 24
FRAME = FRAME_HEADER + PAGE
MAGIC = 0x377F0683
VERSION = 3007000
TOOL = find_built_tool("tests/cpp/store/wal/store_wal_tool", "QEL_STORE_WAL_TOOL")
pytestmark = pytest.mark.skipif(TOOL is None, reason="store_wal_tool is built with the C++ tests")


def tool(*args, timeout=120):
    out = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


# ------------------------------------------------------------- the format

def checksum(data, s0=0, s1=0):
    """The log checksum: for each 8-byte group (x0, x1) of big-endian words,
    s0 += x0 + s1, then s1 += x1 + s0, modulo 2**32."""
    assert len(data) % 8 == 0
    words = struct.unpack(">%dI" % (len(data) // 4), data)
    for i in range(0, len(words), 2):
        s0 = (s0 + words[i] + s1) & 0xFFFFFFFF
        s1 = (s1 + words[i + 1] + s0) & 0xFFFFFFFF
    return s0, s1


def parse_header(log):
    magic, version, page_size, seq, salt1, salt2, c0, c1 = struct.unpack(">8I", log[:HEADER])
    return dict(magic=magic, version=version, page_size=page_size, seq=seq, salt1=salt1, salt2=salt2,
                checksum=(c0, c1), valid=magic == MAGIC and page_size == PAGE and checksum(log[:24]) == (c0, c1))


def parse_frames(log):
    """Every frame up to the first invalid one: (page, commit size, image,
    committed?) in log order, plus the end of the valid frames."""
    h = parse_header(log)
    assert h["valid"]
    chain = h["checksum"]
    frames, pending = [], []
    off = HEADER
    while off + FRAME <= len(log):
        page_no, commit, salt1, salt2, c0, c1 = struct.unpack(">6I", log[off:off + FRAME_HEADER])
        image = log[off + FRAME_HEADER:off + FRAME]
        if page_no == 0 or (salt1, salt2) != (h["salt1"], h["salt2"]):
            break
        s = checksum(log[off:off + 8], *chain)
        s = checksum(image, *s)
        if s != (c0, c1):
            break
        chain = s
        pending.append((page_no, commit, image))
        if commit:
            frames.extend((p, c, img, True) for p, c, img in pending)
            pending = []
        off += FRAME
    frames.extend((p, c, img, False) for p, c, img in pending)
    return frames, off


def header_bytes(seq, salt1, salt2, page_size=PAGE):
    head = struct.pack(">6I", MAGIC, VERSION, page_size, seq, salt1, salt2)
    return head + struct.pack(">2I", *checksum(head))


def stamp(usable):
    return usable + struct.pack(">I", zlib.crc32(usable))


class Forger:
    def __init__(self, seq, salt1, salt2):
        self.salts = (salt1, salt2)
        self.data = bytearray(header_bytes(seq, salt1, salt2))
        self.chain = struct.unpack(">2I", self.data[24:32])

    def frame(self, page_no, commit, image):
        head = struct.pack(">4I", page_no, commit, *self.salts)
        s = checksum(head[:8], *self.chain)
        s = checksum(image, *s)
        self.chain = s
        self.data += head + struct.pack(">2I", *s) + image
        return self


def page_of(data, page_no):
    return data[(page_no - 1) * PAGE:page_no * PAGE]


# ------------------------------------------------------------------ tests

def test_logs_written_by_the_pager_parse_and_recover_to_the_parsed_state(tmp_path):
    db = tmp_path / "s.qel"
    out = tool("commits", db, 6, 40)
    log = (tmp_path / "s.qel-wal").read_bytes()
    h = parse_header(log)
    assert h["valid"] and h["version"] == VERSION and h["seq"] == 0
    assert f"salt1={h['salt1']} salt2={h['salt2']}" in out
    frames, end = parse_frames(log)
    assert end == len(log) == HEADER + 18 * FRAME
    assert all(committed for *_, committed in frames)
    assert [c for _, c, _, _ in frames] == [0, 0, 20] * 6  # the page count on each commit frame
    for page_no, _, image, _ in frames:
        assert struct.unpack(">I", image[USABLE:])[0] == zlib.crc32(image[:USABLE])

    # The store as the log says it is: the main file with the latest frames.
    main = (tmp_path / "s.qel").read_bytes()
    assert main[18] == 2 and main[19] == 2
    expected = {n: page_of(main, n) for n in range(1, 21)}
    for page_no, _, image, _ in frames:
        expected[page_no] = image
    tool("open", db)  # recovery copies the committed frames
    after = (tmp_path / "s.qel").read_bytes()
    for n in range(1, 21):
        assert page_of(after, n) == expected[n], n
    # The log keeps its file under a new generation: same salt-1, a new
    # salt-2, the next sequence, and none of the old frames valid under it.
    kept = (tmp_path / "s.qel-wal").read_bytes()
    k = parse_header(kept)
    assert k["valid"] and len(kept) == len(log)
    assert k["salt1"] == h["salt1"] and k["salt2"] != h["salt2"] and k["seq"] == h["seq"] + 1
    assert parse_frames(kept) == ([], HEADER)


def test_checkpoint_starts_a_new_generation(tmp_path):
    db = tmp_path / "s.qel"
    out = tool("checkpoint", db, 4, 9)
    ids = {}
    for line in out.splitlines():
        if line.startswith(("before", "after")):
            label, *fields = line.split()
            ids[label] = dict(f.split("=") for f in fields)
    log = (tmp_path / "s.qel-wal").read_bytes()
    h = parse_header(log)
    assert h["valid"]
    # The log is reused in place: frames left behind the new header carry the
    # previous salt-2, so no reader takes them.
    assert len(log) > HEADER
    assert struct.unpack(">II", log[HEADER + 8:HEADER + 16]) == (h["salt1"], int(ids["before"]["salt2"]))
    assert h["seq"] == int(ids["before"]["seq"]) + 1 == int(ids["after"]["seq"])
    assert h["salt1"] == int(ids["before"]["salt1"])
    assert h["salt2"] != int(ids["before"]["salt2"])
    main = (tmp_path / "s.qel").read_bytes()
    for n in range(4, 20):
        page = page_of(main, n)
        assert struct.unpack(">I", page[USABLE:])[0] == zlib.crc32(page[:USABLE])


def test_pager_recovers_a_log_written_here(tmp_path):
    db = tmp_path / "s.qel"
    tool("commits", db, 0, 0)  # a log-mode store with an empty log
    def img(b):
        return stamp(bytes([b]) * USABLE)
    log = (Forger(5, 0xDEADBEEF, 0x12345678)
           .frame(4, 0, img(0x41)).frame(5, 20, img(0x42))     # commit 1
           .frame(4, 20, img(0x43))                             # commit 2: page 4 again
           .frame(6, 0, img(0x44)).frame(7, 0, img(0x45)))      # torn: no commit frame
    (tmp_path / "s.qel-wal").write_bytes(bytes(log.data))
    tool("open", db)
    main = (tmp_path / "s.qel").read_bytes()
    assert page_of(main, 4) == img(0x43)
    assert page_of(main, 5) == img(0x42)
    assert page_of(main, 6) != img(0x44) and page_of(main, 7) != img(0x45)


def test_pager_ignores_a_log_whose_checksums_use_the_other_byte_order(tmp_path):
    # A little-endian checksum over the same frame must not be taken as valid.
    db = tmp_path / "s.qel"
    tool("commits", db, 0, 0)
    before = (tmp_path / "s.qel").read_bytes()
    f = Forger(0, 1, 2)
    head = struct.pack(">4I", 4, 20, 1, 2)
    image = stamp(b"\x55" * USABLE)
    words = struct.unpack("<%dI" % ((8 + PAGE) // 4), head[:8] + image)
    s0, s1 = f.chain
    for i in range(0, len(words), 2):
        s0 = (s0 + words[i] + s1) & 0xFFFFFFFF
        s1 = (s1 + words[i + 1] + s0) & 0xFFFFFFFF
    f.data += head + struct.pack(">2I", s0, s1) + image
    (tmp_path / "s.qel-wal").write_bytes(bytes(f.data))
    tool("open", db)
    assert (tmp_path / "s.qel").read_bytes() == before


def test_writer_and_readers_in_separate_processes_keep_the_invariant(tmp_path):
    seconds = float(os.environ.get("QEL_WAL_STRESS_SECONDS", "3"))
    db = tmp_path / "stress.qel"
    writer = subprocess.Popen([TOOL, "stress-writer", str(db), str(seconds), "7"], stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline().strip() == "ready"
    readers = [subprocess.Popen([TOOL, "stress-reader", str(db), str(seconds)], stdout=subprocess.PIPE, text=True)
               for _ in range(3)]
    outs = [r.communicate(timeout=seconds + 120)[0] for r in readers]
    wout = writer.communicate(timeout=seconds + 120)[0]
    assert writer.returncode == 0, wout
    for r, out in zip(readers, outs):
        assert r.returncode == 0, out
        stats = dict(f.split("=") for f in out.split()[1:])
        assert int(stats["sums"]) > 0, out
    stats = dict(f.split("=") for f in wout.split()[1:])
    assert int(stats["commits"]) > 0
    # The writer's last state is a consistent store that reopens.
    out = tool("open", db)
    assert out.startswith("ok")
