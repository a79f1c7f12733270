"""A connection answers only from indexes and counts of its own store.

What is shared between connections (published read models, demand, the
row-count and sidecar caches, index snapshots, the sidecar file of a folder)
is tied to the store's identity: the random id in its file's header and the
(device, inode) of the opened file. A store built again at the same path, a
second store in the folder and a copy of the file share nothing with it. The
sidecar itself is read only when it is a regular file whose checksum holds,
and two writers saving into one folder never meet in a temporary file.

Scenarios that depend on process-wide caches run in a fresh interpreter, so
that no earlier test has filled them. QEL_STRESS_SECONDS sets how long the
two processes of the concurrent persist test save (default 1.5)."""

import contextlib
import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine
import qel_mcp_native.store as store

from conftest import SUPPORT, _module_dir

Connection = engine.Connection

# Shared by every child: build a store and read it back by scan.
PRELUDE = r'''
import json, os, shutil, sys
import qel_mcp_native.engine as engine
C = engine.Connection
args = json.loads(sys.argv[1])

def build(path, rows, wal=False):
    w = C.open(path)
    if wal:
        w.execute("PRAGMA journal_mode = WAL")
    w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, k INTEGER)")
    w.execute("CREATE INDEX u_k ON u (k)")
    w.executemany("INSERT INTO u (vec_label, id, k) VALUES (?, ?, ?)", rows)
    w.commit()
    return w

def ready_then_answers(c):
    # readiness first: a query builds the index
    ready = c.col_index_ready("u")
    return [answers(c), ready]

def answers(c):
    return {
        "count": c.execute("SELECT COUNT(*) FROM u").fetchone()[0],
        "k0": sorted(r[0] for r in c.execute("SELECT id FROM u WHERE k = 0").fetchall()),
        "k1": sorted(r[0] for r in c.execute("SELECT id FROM u WHERE k = ?", (1,)).fetchall()),
    }

def expected(rows):
    return {
        "count": len(rows),
        "k0": sorted(i for _, i, k in rows if k == 0),
        "k1": sorted(i for _, i, k in rows if k == 1),
    }

def emit(value):
    print(json.dumps(value))

SUFFIXES = ["", "-wal", ".journal"]

def backup_of(path):
    return {s: open(path + s, "rb").read() for s in SUFFIXES if os.path.exists(path + s)}

def restore(path, backup):
    """Copies the backup back over the store in place: the same inodes."""
    for s in SUFFIXES:
        if s in backup:
            with open(path + s, "r+b") as f:
                f.truncate(0)
                f.write(backup[s])
        elif os.path.exists(path + s):
            os.remove(path + s)
'''


def run_child(code, timeout=120, **args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([_module_dir(), str(SUPPORT)])
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code), json.dumps(args)],
                         capture_output=True, text=True, env=env, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def rows_of(prefix, count, k_of):
    return [(i, "%s%d" % (prefix, i), k_of(i)) for i in range(count)]


# ---- a store deleted and built again at the same path ----

REBUILT = r'''
folder, mode, remove, wal = args["folder"], args["mode"], args["remove"], args["wal"]
path = os.path.join(folder, "s.morva")
old_rows = [(i, "a%d" % i, i % 5) for i in range(100)]
new_rows = [(i, "b%d" % i, 0 if i % 10 == 0 else 1) for i in range(50)]
os.makedirs(folder)
w = build(path, old_rows, wal)
w.execute("SELECT id FROM u WHERE k = 0").fetchall()
if mode == "publish":
    w.publish_read_models()
else:
    w.persist_col_indexes()
w.close()
r = C.open_read_only(path)
old = answers(r)
r.close()
if remove == "folder":
    shutil.rmtree(folder)
    os.makedirs(folder)
else:  # the store file only: the old sidecar stays beside the new store
    os.remove(path)
    for leftover in (path + "-wal", path + ".journal"):
        if os.path.exists(leftover):
            os.remove(leftover)
w = build(path, new_rows, wal)
w.close()
r = C.open_read_only(path)
adopted = r.col_index_ready("u")  # before a query builds it
emit({"old": old == expected(old_rows), "new": answers(r), "want": expected(new_rows), "adopted": adopted})
'''


@pytest.mark.parametrize("mode", ["publish", "persist"])
@pytest.mark.parametrize("remove", ["folder", "file"])
@pytest.mark.parametrize("wal", [False, True])
def test_store_built_again_at_the_same_path_inherits_nothing(tmp_path, mode, remove, wal):
    got = run_child(REBUILT, folder=str(tmp_path / "store"), mode=mode, remove=remove, wal=wal)
    assert got["old"]
    assert got["new"] == got["want"]
    assert not got["adopted"]


# ---- two stores in one folder; a copy of a store ----

TWO_STORES = r'''
folder = args["folder"]
a_rows = [(i, "a%d" % i, i % 5) for i in range(100)]      # twenty rows with k = 0
b_rows = [(i, "b%d" % i, 1 + i % 5) for i in range(100)]  # none
a = build(os.path.join(folder, "a.morva"), a_rows)
b = build(os.path.join(folder, "b.morva"), b_rows)
for w in (a, b):
    w.execute("SELECT id FROM u WHERE k = 0").fetchall()
a.persist_col_indexes()
b.persist_col_indexes()  # the folder's one sidecar now holds b's entries
snapshot = b.export_built_indexes()
a.close()
b.close()
# Every reader is asked whether it holds an index before any reader queries:
# a reader's own build would reach the next reader of its store.
readers = {"sidecar": C.open_read_only(os.path.join(folder, "a.morva")),
           "snapshot": C.open_read_only(os.path.join(folder, "a.morva")),
           "own": C.open_read_only(os.path.join(folder, "b.morva"))}
readers["snapshot"].adopt_built_indexes(snapshot)
ready = {name: r.col_index_ready("u") for name, r in readers.items()}
out = {name: [answers(r), ready[name]] for name, r in readers.items()}
out["want_a"], out["want_b"] = expected(a_rows), expected(b_rows)
emit(out)
'''


def test_two_stores_of_one_folder_never_adopt_each_others_indexes(tmp_path):
    got = run_child(TWO_STORES, folder=str(tmp_path))
    for case in ("sidecar", "snapshot"):
        assert got[case] == [got["want_a"], False], case
    # the store that wrote the sidecar still adopts it
    assert got["own"] == [got["want_b"], True]


COPY = r'''
folder = args["folder"]
rows = [(i, "r%d" % i, i % 3) for i in range(60)]
original = os.path.join(folder, "o.morva")
copy = os.path.join(folder, "c.morva")
w = build(original, rows)
w.close()
shutil.copyfile(original, copy)
# The same number of rows changed alike in both: same generations, same
# counts, other contents.
w = C.open(original)
w.execute("SELECT id FROM u WHERE k = 0").fetchall()
w.execute("UPDATE u SET k = 0 WHERE id = 'r1'")
w.commit()
w.execute("SELECT id FROM u WHERE k = 0").fetchall()
w.persist_col_indexes()
w.publish_read_models()
c = C.open(copy)
c.execute("SELECT id FROM u WHERE k = 0").fetchall()
c.execute("UPDATE u SET k = 0 WHERE id = 'r2'")
c.commit()
c.close()
r = C.open_read_only(copy)
want = expected([(v, i, 0 if i == "r2" else k) for v, i, k in rows])
mine = C.open_read_only(original)
emit({"copy": ready_then_answers(r), "want": want, "original": mine.col_index_ready("u")})
w.close()
'''


def test_a_copy_of_the_store_file_shares_nothing_with_the_original(tmp_path):
    got = run_child(COPY, folder=str(tmp_path))
    assert got["copy"] == [got["want"], False]
    assert got["original"]


# ---- one file, two histories: a backup copied back in place, a fork ----
#
# The copy goes back over the live file (same path, inode and id), so only
# the commit a model was built on tells the two histories apart: both reach
# the same generation, with the same number of rows under UPDATE.

HISTORIES = r"""
import subprocess
folder, wal, change, fork = args["folder"], args["wal"], args["change"], args["fork"]
path = os.path.join(folder, "s.morva")
os.makedirs(folder)
rows = [(i, "a%d" % i, i % 3) for i in range(60)]
w = build(path, rows, wal)
w.close()
backup = backup_of(path)

def write(row):
    w = C.open(path)
    if change == "insert":
        w.execute("INSERT INTO u (vec_label, id, k) VALUES (?, ?, ?)", row)
    else:
        w.execute("UPDATE u SET k = ? WHERE id = ?", (row[2], row[1]))
    return w

first, second = ((100, "w", 9), (100, "v1", 8)) if change == "insert" else ((0, "a0", 9), (1, "a1", 8))
# With `fork`, this process has drawn tags (the build's writes) and a child
# it forks writes the first history: both would go on from one state.
pid = os.fork() if fork else 0
if pid == 0:
    w = write(first)
    w.execute("SELECT id FROM u WHERE k = 9").fetchall()
    w.persist_col_indexes()
    w.close()
    if fork:
        os._exit(0)
else:
    assert os.waitpid(pid, 0)[1] == 0
restore(path, backup)
write(second).close()
if change == "insert":
    rows.append(second)
else:
    rows = [(v, i, 8 if i == "a1" else k) for v, i, k in rows]
emit({k: sorted(i for _, i, kk in rows if kk == k) for k in (0, 1, 2, 8, 9)})
"""

ANSWER_BY_KIND = r"""
path = args["path"]
out = {}
for name, opener in (("ro", C.open_read_only), ("rw", C.open)):
    c = opener(path)
    adopted = c.col_index_ready("u")
    by_k = {str(k): sorted(r[0] for r in c.execute("SELECT id FROM u WHERE k = ?", (k,)).fetchall())
            for k in (0, 1, 2, 8, 9)}
    out[name] = [by_k, adopted]
    c.close()
emit(out)
"""


@pytest.mark.parametrize("fork", [False, True], ids=["restore", "fork-then-restore"])
@pytest.mark.parametrize("change", ["insert", "update"])
@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_indexes_saved_on_another_history_of_the_file_are_not_adopted(tmp_path, wal, change, fork):
    folder = tmp_path / "store"
    want = run_child(HISTORIES, folder=str(folder), wal=wal, change=change, fork=fork)
    assert (folder / "records.colindex").exists()
    # Each open in a fresh process, whose caches hold nothing of the writers.
    got = run_child(ANSWER_BY_KIND, path=str(folder / "s.morva"))
    want = {str(k): v for k, v in want.items()}
    assert got == {"ro": [want, False], "rw": [want, False]}
    # The same history saved again is adopted.
    w = Connection.open(str(folder / "s.morva"))
    w.persist_col_indexes()
    w.close()
    got = run_child(ANSWER_BY_KIND, path=str(folder / "s.morva"))
    assert got == {"ro": [want, True], "rw": [want, True]}


INDEX_ADDED = r"""
path = args["path"]
os.makedirs(os.path.dirname(path))
w = C.open(path)
w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, k INTEGER, m INTEGER)")
w.execute("CREATE INDEX u_k ON u (k)")
w.executemany("INSERT INTO u (vec_label, id, k, m) VALUES (?, ?, ?, ?)", [(i, "a%d" % i, i % 3, i % 2) for i in range(30)])
w.close()
backup = backup_of(path)
w = C.open(path)
w.execute("CREATE INDEX u_m ON u (m)")
w.persist_col_indexes()
w.close()
restore(path, backup)
# m is no column of the index yet: changing it raises no generation.
w = C.open(path)
w.execute("UPDATE u SET m = 5 WHERE id = 'a0'")
w.execute("CREATE INDEX u_m ON u (m)")
w.close()
"""

BY_M = r"""
out = []
for opener in (C.open_read_only, C.open):
    c = opener(args["path"])
    out.append([c.col_index_ready("u")] +
               [sorted(r[0] for r in c.execute("SELECT id FROM u WHERE m = ?", (m,)).fetchall()) for m in (0, 5)])
emit(out)
"""


def test_an_index_made_on_two_histories_names_each(tmp_path):
    # The same CREATE INDEX on both sides of a restore: the table's rows
    # differ in the new index's column.
    path = str(tmp_path / "store" / "s.morva")
    run_child(INDEX_ADDED + "emit(0)", path=path)
    want = [False, sorted("a%d" % i for i in range(2, 30, 2)), ["a0"]]
    assert run_child(BY_M, path=path) == [want, want]


# ---- the sidecar file itself ----

def make_store_of(path, rows):
    """A store of table u holding `rows`, its indexes persisted."""
    w = Connection.open(str(path))
    w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, k INTEGER)")
    w.execute("CREATE INDEX u_k ON u (k)")
    w.executemany("INSERT INTO u (vec_label, id, k) VALUES (?, ?, ?)", rows)
    w.commit()
    w.persist_col_indexes()
    w.close()


def make_small_store(path, count=30):
    rows = rows_of("i", count, lambda i: i % 4)
    make_store_of(path, rows)
    return rows


FLIPS = r'''
store, sidecar, good = args["store"], args["sidecar"], bytes.fromhex(args["good"])
ids = args["ids"]

def read_all(c):
    by_k = {str(k): sorted(r[0] for r in c.execute("SELECT id FROM u WHERE k = ?", (k,)).fetchall()) for k in range(5)}
    by_id = {i: [list(r) for r in c.execute("SELECT k FROM u WHERE id = ?", (i,)).fetchall()] for i in ids}
    return [by_k, by_id]

wrong, adopted = [], 0
temporary = sidecar + ".flipped"
for at in range(len(good)):
    damaged = bytearray(good)
    damaged[at] ^= 0xFF
    with open(temporary, "wb") as f:  # a new file each time, as a writer's rename makes it
        f.write(bytes(damaged))
    os.replace(temporary, sidecar)
    # a writer's open: it takes indexes from the sidecar only, never from
    # what an earlier connection of the loop published
    c = C.open(store)
    adopted += c.col_index_ready("u")
    if read_all(c) != args["want"]:
        wrong.append(at)
    c.close()
emit({"wrong": wrong, "adopted": adopted, "flips": len(good)})
'''


def test_every_flipped_byte_of_the_sidecar_leaves_the_answers_of_a_scan(tmp_path):
    store = tmp_path / "s.morva"
    rows = make_small_store(store)
    sidecar = tmp_path / "records.colindex"
    good = sidecar.read_bytes()
    ids = [i for _, i, _ in rows[::7]]
    want = [{str(k): sorted(i for _, i, kk in rows if kk == k) for k in range(5)},
            {i: [[k]] for _, i, k in rows[::7]}]
    c = Connection.open_read_only(str(store))
    assert c.col_index_ready("u")
    c.close()
    # In a fresh interpreter, whose sidecar cache never held the good file.
    got = run_child(FLIPS, store=str(store), sidecar=str(sidecar), good=good.hex(), ids=ids, want=want)
    assert got["wrong"] == []
    assert got["adopted"] == 0  # every damaged file is ignored whole
    assert got["flips"] == len(good)


NOT_REGULAR = r'''
path = args["path"]
out = []
for opener in (C.open_read_only, C.open):
    c = opener(path)
    out.append([c.col_index_ready("u"), c.execute("SELECT COUNT(*) FROM u WHERE k = 1").fetchone()[0]])
    c.close()
emit(out)
'''


@pytest.mark.parametrize("kind", ["fifo", "urandom", "folder"])
def test_a_sidecar_that_is_not_a_regular_file_is_passed_over_at_once(tmp_path, kind):
    store = tmp_path / "s.morva"
    rows = make_small_store(store)
    sidecar = tmp_path / "records.colindex"
    sidecar.unlink()
    if kind == "fifo":
        os.mkfifo(sidecar)
    elif kind == "urandom":
        os.symlink("/dev/urandom", sidecar)
    else:
        sidecar.mkdir()
    ones = sum(1 for _, _, k in rows if k == 1)
    # A FIFO opened as a plain file blocks until a writer comes; the device
    # is read until memory runs out: either would hit the time limit.
    assert run_child(NOT_REGULAR, timeout=60, path=str(store)) == [[False, ones], [False, ones]]


OPEN_READS = r'''
store, sidecar, case, read_only = args["store"], args["sidecar"], args["case"], args["read_only"]
opener = C.open_read_only if read_only else C.open

def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])

def open_reads():
    """The bytes the process reads while a connection opens, and the open
    connection."""
    before = rchar()
    c = opener(store)
    return rchar() - before, c

# Without a sidecar, twice (the first open of a process may read more): no
# query, which would build an index for the next open to adopt.
os.remove(sidecar)
for _ in range(2):
    none, c = open_reads()
    assert not c.col_index_ready("u")
    c.close()
shutil.copyfile(case, sidecar + ".new")
os.replace(sidecar + ".new", sidecar)  # a new file, as a writer's rename makes it
read, c = open_reads()
got = ready_then_answers(c)
c.close()
emit({"none": none, "read": read, "answers": got[0], "adopted": got[1],
      "want": expected([(i, "item-%08d" % i, i % 100) for i in range(args["count"])])})
'''


def sealed(item):
    """An item with the sidecar's trailer: "MORVAcix" and the big-endian CRC-32."""
    body = item + b"MORVAcix"
    return body + struct.pack(">I", zlib.crc32(body))


@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "read-write"])
def test_an_open_reads_only_the_head_of_a_sidecar_it_cannot_adopt(tmp_path, read_only):
    # A sidecar of a few MB, as 100,000 rows with an id and an index make
    # (the rows as the child makes them again).
    count = 100000
    rows = [(i, "item-%08d" % i, i % 100) for i in range(count)]
    others = [(i, "other-%08d" % i, i % 7) for i in range(count)]
    store = tmp_path / "s.morva"
    sidecar = tmp_path / "records.colindex"
    cases = tmp_path / "cases"
    cases.mkdir()

    def made(path, rows):
        make_store_of(path, rows)
        return sidecar.read_bytes()

    good = made(store, rows)
    assert len(good) > 2 * 10**6
    (cases / "good").write_bytes(good)
    # The same file as version 4: the version is the item's 17th byte
    # (a2, the 15 bytes of "format_version", then the version).
    assert good[:17] == b"\xa2nformat_version\x05"
    (cases / "version 4").write_bytes(sealed(good[:16] + b"\x04" + good[17:-12]))
    # Another store of the folder, persisted last.
    other = made(tmp_path / "o.morva", others)
    assert len(other) > 2 * 10**6
    (cases / "another store's").write_bytes(other)
    (cases / "bad trailer").write_bytes(good[:-12] + b"morvacix" + good[-4:])

    for name in ("version 4", "another store's", "bad trailer", "good"):
        # Each in a fresh interpreter, whose caches never held a sidecar.
        got = run_child(OPEN_READS, store=str(store), sidecar=str(sidecar), case=str(cases / name),
                        read_only=read_only, count=count)
        assert got["answers"] == got["want"], name
        if name == "good":
            assert got["adopted"]
            assert got["read"] >= got["none"] + len(good)  # the oracle sees a sidecar's reads
            continue
        assert not got["adopted"], name
        # What an open without a sidecar reads, and the sidecar's trailer and
        # first 4 KiB at most (and a few bytes more for the text of
        # /proc/self/io, which grows with its numbers).
        assert got["read"] <= got["none"] + 12 + 4096 + 256, (name, got["read"], got["none"])


SAVER = r'''
import time
path, seconds, tag = args["path"], args["seconds"], args["tag"]
w = C.open(path)
w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, k INTEGER)")
w.execute("CREATE INDEX u_k ON u (k)")
errors, saves, n = [], 0, 0
end = time.monotonic() + seconds
while time.monotonic() < end or saves < 20:
    w.execute("INSERT INTO u (vec_label, id, k) VALUES (?, ?, ?)", (n, "%s%d" % (tag, n), n % 3))
    n += 1
    try:
        w.persist_col_indexes()
        saves += 1
    except Exception as e:
        errors.append(str(e))
w.close()
emit({"errors": errors[:5], "error_count": len(errors), "saves": saves, "rows": n})
'''


def test_two_processes_persisting_two_stores_of_one_folder(tmp_path):
    seconds = float(os.environ.get("QEL_STRESS_SECONDS", "1.5"))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([_module_dir(), str(SUPPORT)])
    procs = []
    for tag in ("a", "b"):
        args = json.dumps({"path": str(tmp_path / ("%s.morva" % tag)), "seconds": seconds, "tag": tag})
        procs.append(subprocess.Popen([sys.executable, "-c", PRELUDE + SAVER, args], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=env))
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=seconds + 120)
        assert proc.returncode == 0, err
        results.append(json.loads(out.strip().splitlines()[-1]))
    for got in results:
        assert got["error_count"] == 0, got["errors"]
        assert got["saves"] >= 20
    assert sorted(p.name for p in tmp_path.iterdir() if "colindex" in p.name) == ["records.colindex"]
    # The last save wins whole: its store adopts it, the other builds.
    for tag, got in zip("ab", results):
        c = Connection.open_read_only(str(tmp_path / ("%s.morva" % tag)))
        assert c.execute("SELECT COUNT(*) FROM u WHERE k = 1").fetchone()[0] == len(range(1, got["rows"], 3))
        c.close()


# ---- a file of the previous release: no store id in its header ----

PAGE = 8192


def strip_store_id(path):
    """Page 1 as a file made before store ids had it: bytes 44-59 zero, the
    page checksum made again."""
    with open(path, "r+b") as f:
        page = bytearray(f.read(PAGE))
        page[44:60] = bytes(16)
        page[PAGE - 4:] = struct.pack(">I", zlib.crc32(bytes(page[:PAGE - 4])))
        f.seek(0)
        f.write(page)


def old_release_file(path, wal):
    """A store of the previous release: page 1 without a store id, in the
    main file; in log mode its log holds no frame of the current generation."""
    w = Connection.open(path)
    if wal:
        w.execute("PRAGMA journal_mode = WAL")
    w.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, k INTEGER)")
    w.execute("CREATE INDEX u_k ON u (k)")
    w.executemany("INSERT INTO u (vec_label, id, k) VALUES (?, ?, ?)", rows_of("o", 40, lambda i: i % 3))
    w.commit()
    if wal:
        # Every page into the main file; the log's frames are spent.
        w.execute("PRAGMA wal_checkpoint")
    w.close()
    strip_store_id(path)


def files_of(path):
    """Every file of the store, by name, with its bytes."""
    folder = os.path.dirname(path)
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def read_everything(c):
    return [c.execute("SELECT COUNT(*) FROM u").fetchone()[0],
            sorted(r[0] for r in c.execute("SELECT id FROM u WHERE k = 1").fetchall()),
            c.execute("SELECT k FROM u WHERE id = 'o7'").fetchall()[0][0]]


WANT = [40, sorted("o%d" % i for i in range(40) if i % 3 == 1), 1]


@contextlib.contextmanager
def unwritable_folder(folder):
    """No file can be created in or removed from `folder`, its files stay
    writable. Root ignores directory permissions, so then the folder is made
    immutable (where the file system allows it); otherwise it loses its
    write permission."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        try:
            yield
        finally:
            os.chmod(folder, 0o755)
        return
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", folder], capture_output=True).returncode:
        pytest.skip("cannot make a folder immutable here")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", folder], check=True)


@pytest.mark.parametrize("folder_writable", [True, False], ids=["folder", "unwritable-folder"])
@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_a_file_of_the_previous_release_is_opened_and_read_without_a_write(tmp_path, wal, folder_writable):
    if wal and not folder_writable:
        pytest.skip("a log-mode store keeps its log beside it: its folder must take the log")
    path = str(tmp_path / "old.morva")
    old_release_file(path, wal)
    before = files_of(path)
    with contextlib.ExitStack() as stack:
        if not folder_writable:
            stack.enter_context(unwritable_folder(str(tmp_path)))
        reader = Connection.open_read_only(path)
        raw = reader.raw_conn()
        assert read_everything(raw) == WANT
        writer = Connection.open(path)
        assert read_everything(writer) == WANT
        # The writer's open committed nothing: the reader has no newer
        # snapshot to move to, and no fence.
        assert raw.refresh() is False
        assert read_everything(raw) == WANT
        writer.commit()  # nothing written, nothing to commit
        writer.close()
        s = store.Store.open(path)
        assert s.db_size() > 3
        del s
        assert read_everything(raw) == WANT
        raw.close()
        reader.close()
        assert files_of(path) == before
        if not folder_writable:
            # Only a write needs a journal, and there is no room for one.
            writer = Connection.open(path)
            with pytest.raises(errors.OperationalError, match="^storage io error: "):
                writer.execute("INSERT INTO u (vec_label, id, k) VALUES (100, 'n', 0)")
            assert read_everything(writer) == WANT
            writer.close()
            assert files_of(path) == before


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_the_first_write_gives_a_file_of_the_previous_release_its_id(tmp_path, wal):
    for writer in ("engine", "store"):
        path = str(tmp_path / ("%s.morva" % writer))
        old_release_file(path, wal)
        if writer == "engine":
            c = Connection.open(path)
            c.execute("INSERT INTO u (vec_label, id, k) VALUES (100, 'n', 0)")
            c.close()
        else:
            s = store.Store.open(path)
            s.insert(s.create_tree(), 1, b"x")
            del s
        if wal:
            s = store.Store.open(path)  # the log's frames into the main file
            del s
        first = open(path, "rb").read(PAGE)[44:60]
        assert first != bytes(16), writer
        c = Connection.open(path)
        c.execute("INSERT INTO u (vec_label, id, k) VALUES (101, 'm', 0)")
        c.close()
        if wal:
            s = store.Store.open(path)
            del s
        assert open(path, "rb").read(PAGE)[44:60] == first, writer  # given once, for good


UPGRADED = r'''
import struct, zlib
path, wal = args["path"], args["wal"]
rows = [(i, "a%d" % i, i % 2) for i in range(50)]
w = build(path, rows, wal)
if wal:
    w.execute("PRAGMA wal_checkpoint")
w.close()
with open(path, "r+b") as f:
    page = bytearray(f.read(8192))
    page[44:60] = bytes(16)
    page[8188:] = struct.pack(">I", zlib.crc32(bytes(page[:8188])))
    f.seek(0)
    f.write(page)

out = {}
r = C.open_read_only(path)
raw = r.raw_conn()
w = C.open(path)
w.execute("SELECT id FROM u WHERE k = 0").fetchall()
w.publish_read_models()
# Neither side knows the store yet: nothing is shared.
out["before"] = C.open_read_only(path).col_index_ready("u")
w.execute("INSERT INTO u (vec_label, id, k) VALUES (?, ?, ?)", (50, "a50", 0))
rows.append((50, "a50", 0))
w.execute("SELECT id FROM u WHERE k = 0").fetchall()
w.publish_read_models()
out["stale_reader"] = r.col_index_ready("u")
# The reader finds the id at its refresh and adopts what the writer published.
out["moved"] = raw.refresh()
out["after"] = r.col_index_ready("u")
out["answers"] = answers(r)
out["new_reader"] = C.open_read_only(path).col_index_ready("u")
out["want"] = expected(rows)
emit(out)
'''


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_readers_of_an_upgraded_file_share_once_their_refresh_finds_its_id(tmp_path, wal):
    got = run_child(UPGRADED, path=str(tmp_path / "u.morva"), wal=wal)
    assert got["before"] is False
    assert got["stale_reader"] is False
    assert got["moved"] is True
    assert got["after"] is True
    assert got["answers"] == got["want"]
    assert got["new_reader"] is True


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_persisting_before_the_first_write_keeps_the_folders_sidecar(tmp_path, wal):
    # Another store of the folder saved its indexes; the file of the
    # previous release has no id until its first write, so no entry it could
    # write would ever be adopted: its save leaves the sidecar as it was.
    other = tmp_path / "other.morva"
    make_small_store(other)
    sidecar = tmp_path / "records.colindex"
    saved = sidecar.read_bytes()
    path = str(tmp_path / "old.morva")
    old_release_file(path, wal)
    assert sidecar.read_bytes() == saved
    w = Connection.open(path)
    assert read_everything(w) == WANT
    w.persist_col_indexes()
    w.close()
    assert sidecar.read_bytes() == saved
    assert run_child(NOT_REGULAR, path=str(other)) == [[True, 8], [True, 8]]


SWITCHED = r'''
def read_everything(c):
    return [c.execute("SELECT COUNT(*) FROM u").fetchone()[0],
            sorted(r[0] for r in c.execute("SELECT id FROM u WHERE k = 1").fetchall()),
            c.execute("SELECT k FROM u WHERE id = 'o7'").fetchall()[0][0]]

path = args["path"]
out = {}
r = C.open_read_only(path)
raw = r.raw_conn()
w = C.open(path)
out["mode"] = w.execute("PRAGMA journal_mode = WAL").fetchone()[0]
with open(path, "rb") as f:
    out["id"] = f.read(8192)[44:60].hex()
w.execute("SELECT id FROM u WHERE k = 1").fetchall()
w.publish_read_models()
out["moved"] = raw.refresh()
out["reader"] = r.col_index_ready("u")
out["new_reader"] = C.open_read_only(path).col_index_ready("u")
out["answers"] = [read_everything(r), read_everything(w)]
w.close()
r.close()
emit(out)
'''


def test_the_switch_to_the_log_gives_a_file_of_the_previous_release_its_id(tmp_path):
    path = str(tmp_path / "old.morva")
    old_release_file(path, wal=False)
    got = run_child(SWITCHED, path=path)
    assert got["mode"] == "wal"
    # The switch commits page 1, with the id, into the main file.
    assert got["id"] != bytes(16).hex()
    # Both sides know the store at once: the reader, moved to the switched
    # header, adopts what the writer published, and so does a new reader.
    assert got["moved"] is True
    assert got["reader"] is True
    assert got["new_reader"] is True
    assert got["answers"] == [WANT, WANT]
    s = store.Store.open(path)
    del s
    assert open(path, "rb").read(PAGE)[44:60].hex() == got["id"]  # given once, for good
