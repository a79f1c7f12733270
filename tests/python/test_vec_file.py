"""ExactIndex.save_index and ExactIndex.load: the file's bytes, its read
checks as Python sees them, and saves racing from threads and processes."""

import hashlib
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest

from qel_mcp_native.vec import ExactIndex


def file_bytes(dim, labels, flags, rows):
    payload = struct.pack("<QQ", dim, len(labels))
    payload += struct.pack(f"<{len(labels)}q", *labels) + bytes(flags)
    payload += np.asarray(rows, dtype="<f4").tobytes()
    return b"MVECIDX1" + struct.pack("<I", zlib.crc32(payload)) + payload


def test_golden_bytes_and_round_trip(tmp_path):
    index = ExactIndex(2, 3)
    index.add_items(np.array([[3, 4], [0, -2], [1, 0]], np.float32), [5, -1, 2**40])
    index.mark_deleted(-1)
    target = tmp_path / "main.vec"
    assert index.save_index(str(target)) is None
    assert target.read_bytes() == file_bytes(2, [5, -1, 2**40], [0, 1, 0], [[0.6, 0.8], [0, -1], [1, 0]])
    assert os.listdir(tmp_path) == ["main.vec"]  # no temporary file left

    loaded = ExactIndex.load(str(target), 1)
    assert loaded.get_ids_list() == [5, -1, 2**40]
    assert loaded.get_max_elements() == 3
    assert loaded.get_items([5, -1]) == index.get_items([5, -1])
    assert loaded.knn_query(np.array([1, 0], np.float32), 5)[0].tolist() == [[2**40, 5]]
    with pytest.raises(RuntimeError, match="^label -1 is already deleted$"):
        loaded.mark_deleted(-1)
    assert ExactIndex.load(str(target), 50).get_max_elements() == 50


def test_empty_index_file(tmp_path):
    target = tmp_path / "empty"
    ExactIndex(9, 100).save_index(str(target))
    assert target.stat().st_size == 28
    loaded = ExactIndex.load(str(target), 5)
    assert (loaded.get_current_count(), loaded.get_max_elements()) == (0, 5)
    with pytest.raises(ValueError, match="^vector length 2 != index dim 9$"):
        loaded.add_items(np.ones((1, 2), np.float32), [1])


@pytest.mark.parametrize(
    "content,message",
    [
        (b"MVECIDX1\x00\x00\x00", "not an exact-vec index file"),
        (b"XVECIDX1" + file_bytes(1, [1], [0], [[1]])[8:], "not an exact-vec index file"),
        (file_bytes(1, [1], [0], [[1]])[:-1] + b"\x01", "exact-vec index CRC mismatch"),
        (b"MVECIDX1" + struct.pack("<I", zlib.crc32(b"\x00" * 15)) + b"\x00" * 15, "exact-vec index truncated header"),
    ],
)
def test_load_errors(tmp_path, content, message):
    target = tmp_path / "bad.vec"
    target.write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(target), 0)
    assert str(info.value) == message


def test_load_length_mismatch_and_missing_file(tmp_path):
    payload = struct.pack("<QQ", 1, 1) + struct.pack("<q", 1) + b"\x00" + np.ones(1, "<f4").tobytes() + b"!"
    target = tmp_path / "long.vec"
    target.write_bytes(b"MVECIDX1" + struct.pack("<I", zlib.crc32(payload)) + payload)
    with pytest.raises(RuntimeError, match=r"^exact-vec index length 30 != expected 29$"):
        ExactIndex.load(str(target), 0)
    missing = str(tmp_path / "missing.vec")
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(missing, 0)
    assert str(info.value) == f"read {missing}: No such file or directory (os error 2)"


def test_crafted_header_with_valid_checksum_loads_safely(tmp_path):
    # 28 bytes claiming an absurd dimension: nothing to allocate, no crash.
    target = tmp_path / "crafted.vec"
    payload = struct.pack("<QQ", 2**63, 0)
    target.write_bytes(b"MVECIDX1" + struct.pack("<I", zlib.crc32(payload)) + payload)
    loaded = ExactIndex.load(str(target), 2**64 - 1)
    assert loaded.get_current_count() == 0
    assert loaded.get_max_elements() == 2**64 - 1


def test_duplicate_labels_and_flag_bytes_from_a_file(tmp_path):
    target = tmp_path / "dup.vec"
    target.write_bytes(file_bytes(1, [4, 6, 4], [2, 0, 0], [[1.0], [-1.0], [0.5]]))
    index = ExactIndex.load(str(target), 0)
    assert index.get_ids_list() == [4, 6, 4]
    labels, dist = index.knn_query(np.ones(1, np.float32), 10)
    assert labels.tolist() == [[4, 6]] and dist.tolist() == [[0.5, 2.0]]
    assert index.get_items([4]) == [[0.5]]
    index.save_index(str(target))
    assert target.read_bytes() == file_bytes(1, [4, 6, 4], [1, 0, 0], [[1.0], [-1.0], [0.5]])


def test_save_errors_carry_the_system_message(tmp_path):
    index = ExactIndex(2, 0)
    with pytest.raises(RuntimeError) as info:
        index.save_index(str(tmp_path / "no" / "dir" / "x.vec"))
    assert str(info.value) == "No such file or directory (os error 2)"
    with pytest.raises(TypeError, match="^argument 'path': "):
        index.save_index(tmp_path / "x.vec")
    with pytest.raises(RuntimeError, match=r"\(os error 22\)$"):
        index.save_index(str(tmp_path / "a\0b"))
    assert not (tmp_path / "a").exists()
    # One byte past the folder's limit (255): the system's own refusal, and
    # no temporary file left behind.
    with pytest.raises(RuntimeError) as info:
        index.save_index(str(tmp_path / ("a" * 252 + ".vec")))
    assert str(info.value) == "File name too long (os error 36)"
    assert os.listdir(tmp_path) == []


# Names about the longest that keep their whole name in their temporary
# files' names (223 bytes), and longer ones up to the folder's limit (255).
LONG_NAMES = {
    "223 bytes": "a" * 219 + ".vec",
    "224 bytes": "a" * 220 + ".vec",
    "231 bytes": "a" * 227 + ".vec",
    "232 bytes": "a" * 228 + ".vec",
    "255 bytes": "a" * 251 + ".vec",
    "255 bytes of 2-byte characters": "a" + "\u00e9" * 127,
    "255 bytes of 3-byte characters": "\u20ac" * 85,
}


@pytest.mark.parametrize("name", LONG_NAMES.values(), ids=LONG_NAMES.keys())
def test_every_name_the_folder_takes_saves_and_loads(tmp_path, name):
    index = ExactIndex(3, 0)
    index.add_items(np.random.default_rng(4).standard_normal((40, 3)).astype(np.float32), range(40))
    index.mark_deleted(7)
    target = str(tmp_path / name)
    index.save_index(target)
    index.save_index(target)  # over the file the first save left
    loaded = ExactIndex.load(target, 0)
    assert loaded.get_ids_list() == index.get_ids_list()
    live = [label for label in range(40) if label != 7]
    assert loaded.get_items(live) == index.get_items(live)
    assert os.listdir(tmp_path) == [name]


def long_prefix(name):
    """The prefix of the temporary files of a name too long for its whole
    name to fit in theirs: its first 190 bytes, cut back to the start of a
    character, ".tmp-vecidx~" and 32 hex digits of the SHA-256 of the name."""
    raw = name.encode()
    return raw[:190].decode(errors="ignore") + ".tmp-vecidx~" + hashlib.sha256(raw).hexdigest()[:32]


# Two long names with the same first 190 bytes each, and the name of a
# leftover of an earlier release's save of the first (named after its stem),
# where that release could save it.
LONG_PAIRS = {
    "231 and 232 bytes": ("a" * 227 + ".vec", "a" * 228 + ".vec", "a" * 227 + ".tmp-vecidx.00000000000000bb"),
    "2-byte characters cut at 189": ("a" + "\u00e9" * 120, "a" + "\u00e9" * 121, None),
}


@pytest.mark.parametrize("first,second,earlier", LONG_PAIRS.values(), ids=LONG_PAIRS.keys())
def test_a_long_names_leftovers_go_with_its_own_next_save_only(tmp_path, first, second, earlier):
    """Leftovers as a killed save leaves them (named, unlocked): each long
    name's next save removes its own, never that of the other long name.
    The earlier release's leftover goes too, being an hour old."""
    index = ExactIndex(2, 0)
    index.add_items(np.eye(2, dtype=np.float32), [1, 2])
    leftovers = {name: long_prefix(name) + ".qel-00000000000000aa" for name in (first, second)}
    for name in [*leftovers.values()] + ([earlier] if earlier else []):
        (tmp_path / name).write_bytes(b"x" * 1000)
    if earlier:
        hour_ago = time.time() - 3700
        os.utime(tmp_path / earlier, (hour_ago, hour_ago))

    index.save_index(str(tmp_path / second))
    assert sorted(os.listdir(tmp_path)) == sorted([second, leftovers[first]] + ([earlier] if earlier else []))
    index.save_index(str(tmp_path / first))
    assert sorted(os.listdir(tmp_path)) == sorted([first, second])
    assert ExactIndex.load(str(tmp_path / first), 0).get_ids_list() == [1, 2]


def test_saves_sharing_a_stem_never_cross(tmp_path):
    # "x" and "x.vec" name their temporary files after the same stem.
    # Different dimensions make any crossed file show at once.
    first = ExactIndex(3, 0)
    first.add_items(np.random.default_rng(1).standard_normal((3000, 3)).astype(np.float32), range(3000))
    second = ExactIndex(5, 0)
    second.add_items(np.random.default_rng(2).standard_normal((3000, 5)).astype(np.float32), range(3000))
    targets = [(first, str(tmp_path / "x"), 3), (second, str(tmp_path / "x.vec"), 5)]
    stop = threading.Event()
    errors = []

    def saver(index, path):
        try:
            while not stop.is_set():
                index.save_index(path)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=saver, args=(index, path)) for index, path, _ in targets]
    for t in threads:
        t.start()
    try:
        budget_ms = int(os.environ.get("QEL_VEC_STRESS_MS", "300"))
        deadline = __import__("time").monotonic() + budget_ms / 1000
        checks = 0
        while __import__("time").monotonic() < deadline or checks < 20:
            for _, path, dim in targets:
                if os.path.exists(path):
                    loaded = ExactIndex.load(path, 0)
                    assert loaded.get_items([7]) and len(loaded.get_items([7])[0]) == dim
                    checks += 1
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not errors


def stress_seconds():
    return int(os.environ.get("QEL_VEC_STRESS_MS", "300")) / 1000


# A child process that saves its own index (dimension `dim`, rows from
# `seed`) to `target` again and again until `stop` exists.
SAVER = """
import os, sys, numpy as np
from qel_mcp_native.vec import ExactIndex
dim, seed, target, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
index = ExactIndex(dim, 0)
index.add_items(np.random.default_rng(seed).standard_normal((2000, dim)).astype(np.float32), range(2000))
saves = 0
while not os.path.exists(stop) or saves == 0:
    index.save_index(target)
    saves += 1
print(saves)
"""


def expected_index(dim, seed):
    index = ExactIndex(dim, 0)
    index.add_items(np.random.default_rng(seed).standard_normal((2000, dim)).astype(np.float32), range(2000))
    return index.get_items(list(range(2000)))


@pytest.mark.parametrize("first", ["a", "b"])
@pytest.mark.parametrize("layout", ["same path", "same stem"])
def test_two_processes_saving_leave_only_complete_indexes(tmp_path, first, layout):
    """Two processes save different indexes, to one path or to two paths
    sharing a stem, each order of start. Every load meanwhile must give one
    whole index its writer saved there, and no temporary file stays."""
    import qel_mcp_native

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(qel_mcp_native.__file__).parent), str(pathlib.Path(__file__).parents[2] / "support")])
    writers = {"a": (3, 1, str(tmp_path / "main.vec")),
               "b": (5, 2, str(tmp_path / ("main.vec" if layout == "same path" else "main.bak")))}
    expected = {dim: expected_index(dim, seed) for dim, seed, _ in writers.values()}
    stop = str(tmp_path / "stop")
    children = []
    try:
        for name in (first, "b" if first == "a" else "a"):
            dim, seed, target = writers[name]
            children.append(subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(SAVER), str(dim), str(seed), target, stop],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            while not os.path.exists(target):  # the first writer saved once
                assert children[-1].poll() is None, children[-1].communicate()
                time.sleep(0.001)
        deadline = time.monotonic() + stress_seconds()
        loads = 0
        while time.monotonic() < deadline or loads < 20:
            for dim, _, target in writers.values():
                loaded = ExactIndex.load(target, 0)
                allowed = {3, 5} if layout == "same path" else {dim}
                got = loaded.get_items(list(range(2000)))
                assert len(got[0]) in allowed, target
                assert got == expected[len(got[0])], target
                loads += 1
    finally:
        pathlib.Path(stop).touch()
        outcomes = [child.communicate(timeout=60) for child in children]
    for child, (out, err) in zip(children, outcomes):
        assert child.returncode == 0, err
        assert int(out) > 0
    leftover = sorted(set(os.listdir(tmp_path)) - {"stop", "main.vec", "main.bak"})
    assert leftover == []
