"""Saves of the index sidecar and of a vector index killed at random points.

A child process saves a large target over and over and is SIGKILLed at a
random moment; the target must then be the old file or a new one whole, and
after one clean save nothing but the target is left in the folder. A
temporary file of a saver that is gone is removed by the next save; one whose
saver still holds its lock stays. QEL_STRESS_SECONDS sets how long the kills
go on (at least a few kills per target whatever it says; default 1.5)."""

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


@pytest.mark.parametrize("kind", sorted(TARGETS))
def test_leftovers_of_gone_savers_go_and_a_working_savers_file_stays(tmp_path, kind):
    folder = tmp_path / "data"
    folder.mkdir()
    _, target, whole, clean_save = TARGETS[kind](folder)
    prefix = "records.colindex.tmp." if kind == "sidecar" else "main.tmp-vecidx."
    gone = folder / (prefix + "00000000000000aa")
    working = folder / (prefix + "00000000000000bb")
    gone.write_bytes(b"x" * 100000)
    working.write_bytes(b"y")
    # A saver at work holds the lock on its file, here in a second process.
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(r'''
        import fcntl, sys
        f = open(sys.argv[1], "rb")
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("locked", flush=True)
        sys.stdin.read()
        '''), str(working)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        clean_save()
        assert leftovers(folder) == [working.name]
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    clean_save()
    assert leftovers(folder) == []
    assert whole(folder)
    with open(folder / target, "rb") as f:
        # The saved target carries no lock of its saver.
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
