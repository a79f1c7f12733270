"""Store against Python's sqlite3 on a rowid table, same page size (8192)
and the same durability: a rollback journal with full syncs (sqlite3
journal_mode=DELETE, synchronous=FULL), or a write-ahead log (WAL,
synchronous=FULL). Values of 100 B, 1 KiB and 10 KiB.

Durable commits are compared twice: as each is configured by default (the
store syncs files with fsync, sqlite3 with fdatasync), and with the same
syncs (MORVA_FSYNC_MODE=fast, so the store uses fdatasync too, against
sqlite3 synchronous=EXTRA in journal mode, which like the store also syncs
the directory after deleting the journal). Commit latencies are medians of
interleaved rounds. Bulk inserts run on fresh files and keep the best of
three rounds: on virtual machines the first touch of fresh memory (the
store's page cache and the kernel's) can cost more than the work measured.

Prints per-operation rates and the ratio store/sqlite3 measured in this run
(above 1 means the store is faster). QEL_BENCH_SCALE scales the counts."""

import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from qel_mcp_native.store import Store

SCALE = float(os.environ.get("QEL_BENCH_SCALE", "1"))


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


class Pair:
    """A fresh store file and a fresh sqlite3 database in one folder."""

    def __init__(self, folder, name, wal, sqlite_sync="FULL"):
        self.paths = [os.path.join(folder, name + ".store"), os.path.join(folder, name + ".sqlite")]
        self.store = Store.open(self.paths[0])
        if wal:
            self.store.enable_wal_mode()
        self.root = self.store.create_tree()
        self.db = sqlite3.connect(self.paths[1], isolation_level=None)
        self.db.execute("PRAGMA page_size=8192")
        self.db.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        self.db.execute("PRAGMA synchronous=" + sqlite_sync)
        self.db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)")

    def drop(self):
        """Closes both and deletes their files."""
        self.db.close()
        del self.store
        for path in self.paths:
            for suffix in ("", ".journal", "-wal", "-journal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)


def report(rows):
    width = max(len(r[0]) for r in rows)
    print(f"{'operation':<{width}}  {'store ops/s':>12}  {'sqlite3 ops/s':>13}  {'ratio':>6}")
    for name, store_rate, sqlite_rate in rows:
        print(f"{name:<{width}}  {store_rate:>12,.0f}  {sqlite_rate:>13,.0f}  {store_rate / sqlite_rate:>6.2f}")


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
        pair = Pair(folder, f"ac_{size}", wal, sqlite_sync)
        store_times, sqlite_times = [], []
        key = 0
        old_mode = os.environ.get("MORVA_FSYNC_MODE")
        try:
            if fast:
                os.environ["MORVA_FSYNC_MODE"] = "fast"
            for _ in range(7):
                start = time.perf_counter()
                for k in range(key, key + per_round):
                    pair.store.insert(pair.root, k, value)
                store_times.append((time.perf_counter() - start) / per_round)
                start = time.perf_counter()
                for k in range(key, key + per_round):
                    pair.db.execute("INSERT INTO t VALUES(?, ?)", (k, value))
                sqlite_times.append((time.perf_counter() - start) / per_round)
                key += per_round
        finally:
            if old_mode is None:
                os.environ.pop("MORVA_FSYNC_MODE", None)
            else:
                os.environ["MORVA_FSYNC_MODE"] = old_mode
        pair.drop()
        rows.append((f"[{size} B] autocommit insert ({label})",
                     1 / statistics.median(store_times), 1 / statistics.median(sqlite_times)))


def bench_size(folder, size, rows):
    value = os.urandom(size)
    n_bulk = max(200, int((20000 if size <= 1024 else 4000) * SCALE))
    n_get = max(1000, int(100000 * SCALE))
    rng = random.Random(size)
    tag = f"[{size} B]"

    autocommit_rows(folder, size, value, rows)

    keys = list(range(n_bulk))
    rng.shuffle(keys)

    def store_bulk(pair):
        pair.store.begin_write()
        for k in keys:
            pair.store.insert(pair.root, k, value)
        pair.store.commit()

    def sqlite_bulk(pair):
        pair.db.execute("BEGIN")
        for k in keys:
            pair.db.execute("INSERT OR REPLACE INTO t VALUES(?, ?)", (k, value))
        pair.db.execute("COMMIT")

    def sqlite_many(pair):
        pair.db.execute("BEGIN")
        pair.db.executemany("INSERT OR REPLACE INTO t VALUES(?, ?)", ((k, value) for k in keys))
        pair.db.execute("COMMIT")

    best = {"store": float("inf"), "execute": float("inf"), "executemany": float("inf")}
    pair = None
    for round_idx in range(3):
        for name, fill in (("executemany", sqlite_many), ("store", store_bulk), ("execute", sqlite_bulk)):
            if pair is not None:
                pair.drop()
            pair = Pair(folder, f"bulk_{size}", False)
            start = time.perf_counter()
            fill(pair)
            best[name] = min(best[name], time.perf_counter() - start)
            if round_idx < 2 or name != "execute":
                continue
            # The last round keeps its store filled for the reads below.
            store_bulk(pair)
    rows.append((f"{tag} bulk insert, one transaction", n_bulk / best["store"], n_bulk / best["execute"]))
    rows.append((f"{tag} bulk insert vs executemany", n_bulk / best["store"], n_bulk / best["executemany"]))

    lookups = [rng.randrange(n_bulk) for _ in range(n_get)]
    get = pair.store.get
    root = pair.root
    cur = pair.db.cursor()
    sql = "SELECT v FROM t WHERE id=?"

    def store_gets():
        for k in lookups:
            get(root, k)

    def sqlite_gets():
        for k in lookups:
            cur.execute(sql, (k,)).fetchone()

    store_gets()
    sqlite_gets()
    rows.append((f"{tag} point get (hot)", n_get / timed(store_gets), n_get / timed(sqlite_gets)))

    t_store = timed(lambda: pair.store.full_scan(root))
    t_sql = timed(lambda: pair.db.execute("SELECT id, v FROM t").fetchall())
    rows.append((f"{tag} full scan (rows)", n_bulk / t_store, n_bulk / t_sql))

    span = 100
    starts = [rng.randrange(max(1, n_bulk - span)) for _ in range(max(50, int(2000 * SCALE)))]
    t_store = timed(lambda: [pair.store.range_scan(root, lo, lo + span - 1) for lo in starts])
    t_sql = timed(lambda: [pair.db.execute("SELECT id, v FROM t WHERE id BETWEEN ? AND ?", (lo, lo + span - 1)).fetchall() for lo in starts])
    rows.append((f"{tag} range scan of {span} (rows)", len(starts) * span / t_store, len(starts) * span / t_sql))
    pair.drop()


def main():
    folder = tempfile.mkdtemp(prefix="qel_bench_store_")
    try:
        rows = []
        for size in (100, 1024, 10240):
            bench_size(folder, size, rows)
        report(rows)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
