"""Store against Python's sqlite3 on a rowid table, same page size (8192)
and the same durability: a rollback journal with full syncs (sqlite3
journal_mode=DELETE, synchronous=FULL), or a write-ahead log (WAL,
synchronous=FULL). Values of 100 B, 1 KiB and 10 KiB.

Prints per-operation rates and the ratio store/sqlite3 measured in this run
(above 1 means the store is faster). QEL_BENCH_SCALE scales the counts."""

import os
import random
import shutil
import sqlite3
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

    def __init__(self, folder, name, wal):
        self.store_path = os.path.join(folder, name + ".store")
        self.sqlite_path = os.path.join(folder, name + ".sqlite")
        self.store = Store.open(self.store_path)
        self.wal = wal
        if wal:
            self.store.enable_wal_mode()
        self.root = self.store.create_tree()
        self.db = sqlite3.connect(self.sqlite_path, isolation_level=None)
        self.db.execute("PRAGMA page_size=8192")
        self.db.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)")


def report(rows):
    width = max(len(r[0]) for r in rows)
    print(f"{'operation':<{width}}  {'store ops/s':>12}  {'sqlite3 ops/s':>13}  {'ratio':>6}")
    for name, store_rate, sqlite_rate in rows:
        if store_rate is None:
            print(f"{name:<{width}}  {'n/a':>12}  {sqlite_rate:>13,.0f}  {'n/a':>6}")
        else:
            print(f"{name:<{width}}  {store_rate:>12,.0f}  {sqlite_rate:>13,.0f}  {store_rate / sqlite_rate:>6.2f}")


def bench_size(folder, size, rows):
    value = os.urandom(size)
    n_bulk = max(200, int((20000 if size <= 1024 else 4000) * SCALE))
    n_get = max(1000, int(100000 * SCALE))
    rng = random.Random(size)
    tag = f"[{size} B]"

    # Durable single-row autocommit inserts.
    for wal in (False, True):
        mode = "log" if wal else "journal"
        try:
            pair = Pair(folder, f"ac_{mode}_{size}", wal)
        except Exception as exc:  # write-ahead mode not available in this build
            print(f"{tag} autocommit insert ({mode}): store skipped: {exc}", file=sys.stderr)
            pair = None
        n_ac = max(20, int(200 * SCALE))
        if pair is not None:
            t_store = timed(lambda: [pair.store.insert(pair.root, k, value) for k in range(n_ac)], 1)
            t_sql = timed(lambda: [pair.db.execute("INSERT INTO t VALUES(?, ?)", (k, value)) for k in range(n_ac)], 1)
            rows.append((f"{tag} autocommit insert ({mode})", n_ac / t_store, n_ac / t_sql))

    pair = Pair(folder, f"bulk_{size}", False)
    keys = list(range(n_bulk))
    rng.shuffle(keys)

    def store_bulk():
        pair.store.begin_write()
        for k in keys:
            pair.store.insert(pair.root, k, value)
        pair.store.commit()

    def sqlite_bulk():
        pair.db.execute("BEGIN")
        for k in keys:
            pair.db.execute("INSERT OR REPLACE INTO t VALUES(?, ?)", (k, value))
        pair.db.execute("COMMIT")

    def sqlite_many():
        pair.db.execute("BEGIN")
        pair.db.executemany("INSERT OR REPLACE INTO t VALUES(?, ?)", ((k, value) for k in keys))
        pair.db.execute("COMMIT")

    t_store = timed(store_bulk, 1)
    t_sql = timed(sqlite_bulk, 1)
    t_many = timed(sqlite_many, 1)
    rows.append((f"{tag} bulk insert, one transaction", n_bulk / t_store, n_bulk / t_sql))
    rows.append((f"{tag} bulk insert vs executemany", n_bulk / t_store, n_bulk / t_many))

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
