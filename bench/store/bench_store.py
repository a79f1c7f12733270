"""Store against Python's sqlite3 and LMDB (the `lmdb` package), in one
process, on the same keys and values of 100 B, 1 KiB and 10 KiB.

Durability is the same on every side: each commit is on disk when it
returns.
- store: rollback journal ("journal") or write-ahead log ("log"), every
  commit synced;
- sqlite3: a rowid table, page size 8192, journal_mode=DELETE or WAL with
  synchronous=FULL;
- LMDB: sync=True and metasync=True (the data and the meta page are synced
  at every commit), no writemap, one read transaction held for all reads.
Durable commits are compared twice: as each side is configured by default
(the store syncs with fsync, sqlite3 and LMDB with fdatasync), and with the
same syncs (MORVA_FSYNC_MODE=fast, so the store uses fdatasync too, against
sqlite3 synchronous=EXTRA in journal mode, which like the store also syncs
the directory after deleting the journal). LMDB's configuration is the same
in both.

LMDB keys are the store's int keys as 8-byte big-endian bytes (offset by
2^63 so they sort as signed numbers), encoded before any timing: bytes are
LMDB's native key type. Its scans return (key bytes, value bytes) tuples,
the store's (int, bytes) tuples, sqlite3's (int, bytes) rows.

Every measurement runs each side's block in turn, several rounds, and keeps
each side's best (commit latencies: the median); results of the three sides
are checked for agreement before anything is timed. Bulk inserts run on
fresh files: on virtual machines the first touch of fresh memory can cost
more than the work measured. Every side runs on one thread, the caller's.

Deletes run in one transaction on a tree (table, database) filled before
the clock starts, fresh in every round: 100,000 keys of 100 B values deleted
in ascending and in random order (sqlite3: `DELETE FROM t WHERE rowid = ?`
through executemany; LMDB: txn.delete), and every key of a 1,000,000-key
tree in ascending order, in one round. Every side must be empty afterwards.

Prints per-operation rates (the best round's, or for commit latencies the
median's, with the range [min - max] of the rounds' rates) and the store's
speed relative to each peer: the peer's time / the store's (above 1 means
the store is faster), of those figures, with the range of the rounds'
ratios (the sides' rounds are taken in turn, so round i of each side met the
same load). QEL_BENCH_SCALE scales the counts.
QEL_BENCH_ONLY picks stages, comma-separated: `sizes` (the rows per value
size: durable single puts, bulk insert, gets and scans) and `delete` (the
deletes above); both by default.

    QEL_BENCH_ONLY=delete python bench/store/bench_store.py"""

import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

import lmdb

from qel_mcp_native.store import Store

SCALE = float(os.environ.get("QEL_BENCH_SCALE", "1"))
ROUNDS = 5
SIDES = ("store", "sqlite3", "lmdb")
STAGES = ("sizes", "delete")


def lmdb_key(key):
    return (key + (1 << 63)).to_bytes(8, "big")


def best_of_rounds(blocks, rounds=ROUNDS):
    """Runs each side's block in turn, `rounds` times; every round's time of
    each side, in order."""
    times = {name: [] for name in blocks}
    for _ in range(rounds):
        for name, block in blocks.items():
            start = time.perf_counter()
            block()
            times[name].append(time.perf_counter() - start)
    return times


def best_rates(count, times):
    """The row of a measurement: the best round's rate per side, and every
    round's rate."""
    return {side: count / min(t) for side, t in times.items()}, {side: [count / x for x in t] for side, t in times.items()}


class Trio:
    """A fresh store file, sqlite3 database and LMDB environment in one folder."""

    def __init__(self, folder, name, wal, sqlite_sync="FULL"):
        self.folder = folder
        self.paths = [os.path.join(folder, name + suffix) for suffix in (".store", ".sqlite", ".lmdb")]
        self.store = Store.open(self.paths[0])
        if wal:
            self.store.enable_wal_mode()
        self.root = self.store.create_tree()
        self.db = sqlite3.connect(self.paths[1], isolation_level=None)
        self.db.execute("PRAGMA page_size=8192")
        self.db.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        self.db.execute("PRAGMA synchronous=" + sqlite_sync)
        self.db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)")
        self.env = lmdb.open(self.paths[2], subdir=False, map_size=1 << 34, sync=True, metasync=True,
                             writemap=False, max_dbs=0)

    def drop(self):
        """Closes all three and deletes their files."""
        self.db.close()
        self.env.close()
        del self.store
        for path in self.paths:
            for suffix in ("", ".journal", "-wal", "-journal", "-shm", "-lock"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)


def report(rows):
    width = max(len(r[0]) for r in rows)
    print("threads: store 1, sqlite3 1, LMDB 1 (the calling Python thread)")
    print(f"ops/s: the best of {ROUNDS} rounds (bulk inserts 5, range scans 3, the 1,000,000-key delete 1; durable"
          " commits: the median of 7) [min - max of the rounds];")
    print("speed = the peer's time / the store's (above 1: the store is faster), of those figures [min - max of the"
          " rounds' ratios]")
    print(f"{'operation':<{width}}  {'store ops/s':>28}  {'sqlite3 ops/s':>28}  {'LMDB ops/s':>28}"
          f"  {'speed vs sqlite3':>20}  {'speed vs LMDB':>20}")

    def cell(rate, rounds):
        return f"{rate:,.0f} [{min(rounds):,.0f} - {max(rounds):,.0f}]"

    def speed(side, peer, rates, rounds):
        # rates, not times: the store's rate / the peer's is the peer's time / the store's
        ratios = [a / b for a, b in zip(rounds["store"], rounds[peer])]
        return f"{rates[side] / rates[peer]:.2f} [{min(ratios):.2f} - {max(ratios):.2f}]"

    for name, rates, rounds in rows:
        cells = "  ".join(f"{cell(rates[side], rounds[side]):>28}" for side in SIDES)
        print(f"{name:<{width}}  {cells}  {speed('store', 'sqlite3', rates, rounds):>20}"
              f"  {speed('store', 'lmdb', rates, rounds):>20}")


def autocommit_rows(folder, size, value, rows):
    """Single-row inserts, each its own durable transaction."""
    per_round = max(10, int(40 * SCALE))
    configs = [
        ("journal", False, "FULL", False),
        ("journal, same syncs", False, "EXTRA", True),
        ("log", True, "FULL", False),
        ("log, same syncs", True, "FULL", True),
    ]
    for label, wal, sqlite_sync, fast in configs:
        trio = Trio(folder, f"ac_{size}", wal, sqlite_sync)
        times = {side: [] for side in SIDES}
        keys = iter(range(1 << 40))
        store, root, db, env = trio.store, trio.root, trio.db, trio.env

        def store_block(batch):
            for k in batch:
                store.insert(root, k, value)

        def sqlite_block(batch):
            for k in batch:
                db.execute("INSERT INTO t VALUES(?, ?)", (k, value))

        def lmdb_block(batch):
            for k in batch:
                with env.begin(write=True) as txn:
                    txn.put(k, value)

        old_mode = os.environ.get("MORVA_FSYNC_MODE")
        try:
            if fast:
                os.environ["MORVA_FSYNC_MODE"] = "fast"
            for _ in range(7):
                batch = [next(keys) for _ in range(per_round)]
                for side, block, batch_keys in (("store", store_block, batch), ("sqlite3", sqlite_block, batch),
                                                ("lmdb", lmdb_block, [lmdb_key(k) for k in batch])):
                    start = time.perf_counter()
                    block(batch_keys)
                    times[side].append((time.perf_counter() - start) / per_round)
        finally:
            if old_mode is None:
                os.environ.pop("MORVA_FSYNC_MODE", None)
            else:
                os.environ["MORVA_FSYNC_MODE"] = old_mode
        trio.drop()
        rows.append((f"[{size} B] durable single-put commit ({label})",
                     {side: 1 / statistics.median(times[side]) for side in SIDES},
                     {side: [1 / t for t in times[side]] for side in SIDES}))


def bench_size(folder, size, rows):
    value = os.urandom(size)
    n_bulk = max(200, int((20000 if size <= 1024 else 4000) * SCALE))
    n_get = max(1000, int(100000 * SCALE))
    rng = random.Random(size)
    tag = f"[{size} B]"

    autocommit_rows(folder, size, value, rows)

    keys = list(range(n_bulk))
    rng.shuffle(keys)
    lkeys = [lmdb_key(k) for k in keys]

    def store_bulk(trio):
        insert, root = trio.store.insert, trio.root
        trio.store.begin_write()
        for k in keys:
            insert(root, k, value)
        trio.store.commit()

    def sqlite_bulk(trio):
        execute = trio.db.execute
        execute("BEGIN")
        for k in keys:
            execute("INSERT OR REPLACE INTO t VALUES(?, ?)", (k, value))
        execute("COMMIT")

    def lmdb_bulk(trio):
        with trio.env.begin(write=True) as txn:
            put = txn.put
            for k in lkeys:
                put(k, value)

    fills = {side: [] for side in SIDES}
    trio = None
    # Five rounds: on this kind of machine a fill's first round, on memory
    # and files not used for a while, is often a fifth slower on every side.
    for _ in range(5):
        for side, fill in (("store", store_bulk), ("sqlite3", sqlite_bulk), ("lmdb", lmdb_bulk)):
            if trio is not None:
                trio.drop()
            trio = Trio(folder, f"bulk_{size}", False)
            start = time.perf_counter()
            fill(trio)
            fills[side].append(time.perf_counter() - start)
    rows.append((f"{tag} bulk insert, one transaction", *best_rates(n_bulk, fills)))
    # The last round's files get all three filled for the reads.
    store_bulk(trio)
    sqlite_bulk(trio)

    store, root, db = trio.store, trio.root, trio.db
    txn = trio.env.begin(buffers=False)  # the read transaction held for every read
    cur = db.cursor()

    # Agreement first: every side holds the same pairs.
    expected = [(k, value) for k in sorted(keys)]
    assert store.full_scan(root) == expected
    assert db.execute("SELECT id, v FROM t ORDER BY id").fetchall() == expected
    assert list(txn.cursor()) == [(lmdb_key(k), v) for k, v in expected]

    lookups = [rng.randrange(n_bulk + n_bulk // 10) for _ in range(n_get)]  # about 9 % absent
    llookups = [lmdb_key(k) for k in lookups]
    get, lget = store.get, txn.get
    sql = "SELECT v FROM t WHERE id=?"
    sample = lookups[:1000]
    got_sql = [cur.execute(sql, (k,)).fetchone() for k in sample]
    assert [get(root, k) for k in sample] == [row[0] if row else None for row in got_sql]
    assert [get(root, k) for k in sample] == [lget(lmdb_key(k)) for k in sample]

    def store_gets():
        for k in lookups:
            get(root, k)

    def sqlite_gets():
        for k in lookups:
            cur.execute(sql, (k,)).fetchone()

    def lmdb_gets():
        for k in llookups:
            lget(k)

    t = best_of_rounds({"store": store_gets, "sqlite3": sqlite_gets, "lmdb": lmdb_gets})
    rows.append((f"{tag} point get (hot)", *best_rates(n_get, t)))

    t = best_of_rounds({"store": lambda: store.full_scan(root),
                        "sqlite3": lambda: db.execute("SELECT id, v FROM t").fetchall(),
                        "lmdb": lambda: list(txn.cursor())})
    rows.append((f"{tag} full scan (rows)", *best_rates(n_bulk, t)))

    span = 100
    starts = [rng.randrange(max(1, n_bulk - span)) for _ in range(max(50, int(2000 * SCALE)))]
    lstarts = [(lmdb_key(lo), lmdb_key(lo + span - 1)) for lo in starts]
    lcur = txn.cursor()
    range_sql = "SELECT id, v FROM t WHERE id BETWEEN ? AND ?"

    def lmdb_range(lo, hi):
        out = []
        if lcur.set_range(lo):
            for pair in lcur:
                if pair[0] > hi:
                    break
                out.append(pair)
        return out

    lo = starts[0]
    want = store.range_scan(root, lo, lo + span - 1)
    assert want == db.execute(range_sql, (lo, lo + span - 1)).fetchall()
    assert [(lmdb_key(k), v) for k, v in want] == lmdb_range(*lstarts[0])
    # Each result is dropped before the next scan, as a caller working
    # through them would: keeping them all would time fresh memory instead.
    def store_ranges():
        for lo in starts:
            store.range_scan(root, lo, lo + span - 1)

    def sqlite_ranges():
        for lo in starts:
            db.execute(range_sql, (lo, lo + span - 1)).fetchall()

    def lmdb_ranges():
        for lo, hi in lstarts:
            lmdb_range(lo, hi)

    t = best_of_rounds({"store": store_ranges, "sqlite3": sqlite_ranges, "lmdb": lmdb_ranges}, rounds=3)
    rows.append((f"{tag} range scan of {span} (rows)", *best_rates(len(starts) * span, t)))
    txn.abort()
    trio.drop()


def delete_rounds(folder, keys, value, rounds):
    """Each side's times of every round to delete `keys` in that order, in
    one transaction, from a tree holding exactly those keys; a fresh trio,
    filled before the clock starts, in every round."""
    n = len(keys)
    fill = sorted(keys)
    lfill = [(lmdb_key(k), value) for k in fill]
    params = [(k,) for k in keys]
    lkeys = [lmdb_key(k) for k in keys]

    def store_delete(trio):
        delete, root = trio.store.delete, trio.root
        trio.store.begin_write()
        for k in keys:
            delete(root, k)
        trio.store.commit()

    def sqlite_delete(trio):
        trio.db.execute("BEGIN")
        trio.db.executemany("DELETE FROM t WHERE rowid = ?", params)
        trio.db.execute("COMMIT")

    def lmdb_delete(trio):
        with trio.env.begin(write=True) as txn:
            delete = txn.delete
            for k in lkeys:
                delete(k)

    times = {side: [] for side in SIDES}
    for _ in range(rounds):
        trio = Trio(folder, "delete", False)
        store, root, db, env = trio.store, trio.root, trio.db, trio.env
        store.begin_write()
        for k in fill:
            store.insert(root, k, value)
        store.commit()
        db.execute("BEGIN")
        db.executemany("INSERT INTO t VALUES(?, ?)", ((k, value) for k in fill))
        db.execute("COMMIT")
        with env.begin(write=True) as txn:
            txn.cursor().putmulti(lfill)
        assert store.max_key(root) == fill[-1] and len(store.full_scan(root)) == n
        assert db.execute("SELECT COUNT(*), MAX(id) FROM t").fetchone() == (n, fill[-1])
        assert env.stat()["entries"] == n
        for side, block in (("store", store_delete), ("sqlite3", sqlite_delete), ("lmdb", lmdb_delete)):
            start = time.perf_counter()
            block(trio)
            times[side].append(time.perf_counter() - start)
        # Agreement: every key is gone on every side, and the store's tree
        # is still well formed.
        assert store.full_scan(root) == [] and store.max_key(root) is None
        assert store.check_integrity(root) == []
        assert db.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)
        assert env.stat()["entries"] == 0
        trio.drop()
    return times


def delete_rows(folder, rows):
    value = os.urandom(100)
    n = max(1000, int(100000 * SCALE))
    n_big = max(10000, int(1000000 * SCALE))
    ascending = list(range(n))
    shuffled = ascending[:]
    random.Random(65).shuffle(shuffled)
    for order, keys in (("ascending", ascending), ("random", shuffled)):
        t = delete_rounds(folder, keys, value, ROUNDS)
        rows.append((f"[100 B] delete {n:,} keys ({order}), one transaction", *best_rates(n, t)))
    t = delete_rounds(folder, list(range(n_big)), value, 1)
    rows.append((f"[100 B] delete all {n_big:,} keys (ascending), one round", *best_rates(n_big, t)))


def selected_stages():
    """The stages QEL_BENCH_ONLY names, or all."""
    only = os.environ.get("QEL_BENCH_ONLY", "")
    names = {name.strip() for name in only.split(",") if name.strip()} or set(STAGES)
    if names - set(STAGES):
        raise SystemExit(f"QEL_BENCH_ONLY: unknown stage(s) {sorted(names - set(STAGES))}; known: {STAGES}")
    return names


def main():
    stages = selected_stages()
    folder = tempfile.mkdtemp(prefix="qel_bench_store_")
    try:
        rows = []
        if "sizes" in stages:
            for size in (100, 1024, 10240):
                bench_size(folder, size, rows)
        if "delete" in stages:
            delete_rows(folder, rows)
        report(rows)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
