"""Saves of the index sidecar and of a vector index killed at random points.

A child process saves a large target over and over and is SIGKILLed at a
random moment; the target must then be the old file or a new one whole, and
after one clean save nothing but the target is left in the folder. A
temporary file of a saver that is gone is removed by the next save; one whose
saver still holds its lock stays, and so does one an older release's saver
(which never locked) may still be writing, until it is an hour old.
QEL_STRESS_SECONDS sets how long the kills go on (at least a few kills per
target whatever it says; default 1.5)."""

import fcntl
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import zlib

import numpy as np
import pytest

import qel_mcp_native.engine as engine
from qel_mcp_native.vec import ExactIndex

from conftest import SUPPORT, _module_dir

ROWS = 40000
VEC_ROWS, VEC_DIM = 60000, 96

# The child: opens the target's owner once, prints "ready", then saves until
# it is killed.
SIDECAR_SAVER = r'''
import sys
import qel_mcp_native.engine as engine
w = engine.Connection.open(sys.argv[1])
print("ready", flush=True)
while True:
    w.persist_col_indexes()
'''

VEC_SAVER = r'''
import sys
import numpy as np
from qel_mcp_native.vec import ExactIndex
rows = np.load(sys.argv[2])
index = ExactIndex(rows.shape[1], rows.shape[0])
index.add_items(rows, list(range(rows.shape[0])))
print("ready", flush=True)
while True:
    index.save_index(sys.argv[1])
'''


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if ".tmp" in name)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([_module_dir(), str(SUPPORT)])
    return env


def build_store(folder):
    path = str(folder / "s.morva")
    w = engine.Connection.open(path)
    w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, k INTEGER, tag TEXT)")
    w.execute("CREATE INDEX u_k ON u (k)")
    w.execute("CREATE INDEX u_tag ON u (tag)")
    w.executemany("INSERT INTO u (vec_label, id, k, tag) VALUES (?, ?, ?, ?)",
                  [(i, "id-%d" % i, i % 97, "tag-%d" % (i % 1013)) for i in range(ROWS)])
    w.commit()
    w.persist_col_indexes()
    w.close()
    return path


def sidecar_whole(folder):
    data = (folder / "records.colindex").read_bytes()
    return data[-12:-4] == b"MORVAcix" and int.from_bytes(data[-4:], "big") == zlib.crc32(data[:-4])


def vec_whole(folder):
    # The old file has no rows; every new one has them all.
    return ExactIndex.load(str(folder / "main.vec"), 0).get_current_count() in (0, VEC_ROWS)


def sidecar_target(folder):
    path = build_store(folder)
    assert sidecar_whole(folder)
    return [SIDECAR_SAVER, path], "records.colindex", sidecar_whole, lambda: clean_sidecar_save(path)


def clean_sidecar_save(path):
    w = engine.Connection.open(path)
    w.persist_col_indexes()
    w.close()


def vec_target(folder):
    rows = np.random.default_rng(7).standard_normal((VEC_ROWS, VEC_DIM)).astype(np.float32)
    np.save(folder.parent / "rows.npy", rows)
    target = str(folder / "main.vec")
    ExactIndex(VEC_DIM, 0).save_index(target)

    def clean():
        index = ExactIndex(VEC_DIM, VEC_ROWS)
        index.add_items(rows, list(range(VEC_ROWS)))
        index.save_index(target)

    return [VEC_SAVER, target, str(folder.parent / "rows.npy")], "main.vec", vec_whole, clean


TARGETS = {"sidecar": sidecar_target, "vec": vec_target}


def start_saver(args):
    proc = subprocess.Popen([sys.executable, "-c", args[0]] + args[1:], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env())
    line = proc.stdout.readline()
    if line.strip() != "ready":
        proc.kill()
        raise AssertionError("saver did not start: " + proc.communicate()[1])
    return proc


@pytest.mark.parametrize("kind", sorted(TARGETS))
def test_killed_saves_leave_nothing_past_the_next_save(tmp_path, kind):
    folder = tmp_path / "data"
    folder.mkdir()
    args, target, whole, clean_save = TARGETS[kind](folder)
    seconds = float(os.environ.get("QEL_STRESS_SECONDS", "1.5"))
    rng = random.Random(41)
    end = time.monotonic() + seconds
    kills = 0
    while kills < 4 or time.monotonic() < end:
        proc = start_saver(args)
        # A random moment of the loop of saves: inside a save, mostly.
        time.sleep(rng.uniform(0.0, 0.4))
        proc.send_signal(signal.SIGKILL)
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == -signal.SIGKILL, err
        kills += 1
        assert whole(folder), "torn after kill %d" % kills
    clean_save()
    assert leftovers(folder) == []
    assert whole(folder)


# Each kind's temporary file names: this release's for the target, the
# earlier releases' (unlocked by the older ones' savers), and this release's for
# another target of the folder.
NAME_FORMS = {
    "sidecar": {"ours": "records.colindex.tmp.qel-", "earlier": "records.colindex.tmp."},
    "vec": {"ours": "main.vec.tmp-vecidx.qel-", "earlier": "main.tmp-vecidx.", "other": "main.idx.tmp-vecidx.qel-"},
}

# (form, 16 hex digits, age in seconds, locked by a saver at work, kept by a
# save meanwhile, kept once that saver is gone)
LEFTOVERS = [
    ("ours", "00000000000000aa", 0, False, False, False),
    ("ours", "00000000000000bb", 0, True, True, False),
    ("earlier", "00000000000000cc", 0, False, True, True),
    ("earlier", "00000000000000dd", 3500, False, True, True),
    ("earlier", "00000000000000ee", 3700, False, False, False),
    ("other", "00000000000000ff", 3700, False, True, True),
]


@pytest.mark.parametrize("kind", sorted(TARGETS))
def test_leftovers_of_gone_savers_go_and_a_working_savers_file_stays(tmp_path, kind):
    folder = tmp_path / "data"
    folder.mkdir()
    _, target, whole, clean_save = TARGETS[kind](folder)
    files = []
    now = time.time()
    for form, digits, age, locked, kept, kept_after in LEFTOVERS:
        if form not in NAME_FORMS[kind]:
            continue
        path = folder / (NAME_FORMS[kind][form] + digits)
        path.write_bytes(b"x" * 100000)
        os.utime(path, (now - age, now - age))
        files.append((path.name, locked, kept, kept_after))
    # A saver at work holds the lock on its file, here in a second process.
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(r'''
        import fcntl, sys
        files = [open(path, "rb") for path in sys.argv[1:]]
        for f in files:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("locked", flush=True)
        sys.stdin.read()
        ''')] + [str(folder / name) for name, locked, _, _ in files if locked],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        clean_save()
        assert leftovers(folder) == sorted(name for name, _, kept, _ in files if kept)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    clean_save()
    assert leftovers(folder) == sorted(name for name, _, _, kept_after in files if kept_after)
    assert whole(folder)
    with open(folder / target, "rb") as f:
        # The saved target carries no lock of its saver.
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


# A saver of an older release: it names its temporary file after its
# prefix, a dot and 16 hex digits, never locks it, writes it slowly and
# renames it over its target, a few times; a rename that finds its file gone
# fails the process.
EARLIER_SAVER = r'''
import os, sys, time
target, prefix, source, saves = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(source, "rb").read()
chunk = max(1, len(data) // 16)
for _ in range(saves):
    name = "%s.%016x" % (prefix, int.from_bytes(os.urandom(8), "little"))
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    for at in range(0, len(data), chunk):
        os.write(fd, data[at:at + chunk])
        time.sleep(0.002)
    os.close(fd)
    os.rename(name, target)
'''


def small_sidecar(folder):
    path = str(folder / "s.morva")
    w = engine.Connection.open(path)
    w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, k INTEGER)")
    w.execute("CREATE INDEX u_k ON u (k)")
    w.executemany("INSERT INTO u (vec_label, k) VALUES (?, ?)", [(i, i % 7) for i in range(200)])
    w.commit()
    w.persist_col_indexes()

    def save():
        w.persist_col_indexes()

    return save, "records.colindex", "records.colindex.tmp", sidecar_whole


def small_vec(folder, earlier_target):
    index = ExactIndex(4, 0)
    index.add_items(np.random.default_rng(3).standard_normal((300, 4)).astype(np.float32), range(300))
    target = str(folder / "main.vec")
    index.save_index(target)

    def whole(folder):
        return all(ExactIndex.load(str(folder / name), 0).get_current_count() == 300
                   for name in {"main.vec", earlier_target})

    return lambda: index.save_index(target), earlier_target, "main.tmp-vecidx", whole


# This release saving beside an earlier release's saver of the same target,
# or of a vector index sharing the stem; each kind's pair of savers once
# deleted the other's temporary files.
BESIDE_EARLIER = {
    "sidecar": small_sidecar,
    "vec same target": lambda folder: small_vec(folder, "main.vec"),
    "vec same stem": lambda folder: small_vec(folder, "main.idx"),
}


@pytest.mark.parametrize("kind", sorted(BESIDE_EARLIER))
def test_saves_beside_an_earlier_releases_saver_all_succeed(tmp_path, kind):
    folder = tmp_path / "data"
    folder.mkdir()
    save, earlier_target, earlier_prefix, whole = BESIDE_EARLIER[kind](folder)
    source = tmp_path / "earlier-source"
    source.write_bytes((folder / ("main.vec" if kind.startswith("vec") else earlier_target)).read_bytes())
    earlier = subprocess.Popen([sys.executable, "-c", EARLIER_SAVER, str(folder / earlier_target),
                                str(folder / earlier_prefix), str(source), "12"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    saves = 0
    while earlier.poll() is None or saves < 10:
        save()
        saves += 1
    _, err = earlier.communicate(timeout=60)
    assert earlier.returncode == 0, err
    save()
    assert leftovers(folder) == []
    assert whole(folder)
