"""The engine's schema cost and scans from Python, against sqlite3 and apsw.

The Python counterpart of bench_engine_catalog and bench_engine_scan (the
C++ harnesses against SQLite's C library): the same stores and statements,
run through qel_mcp_native.engine's Connection, Python's sqlite3 and apsw.
Every engine runs in processes of its own (spawn start method); the sides
take turns, a fresh process or a block of runs each, so that a change of
the machine's load hits every side alike.

Settings, the same on every side: page size 8192, `PRAGMA cache_size` of
QEL_BENCH_CACHE_PAGES pages (default 2000, 16 MiB) on every connection,
SQLite with mmap_size=0, equal syncs (ours with MORVA_FSYNC_MODE=fast,
which syncs with fdatasync; SQLite synchronous=EXTRA in rollback-journal
mode, FULL in log mode). The operating system's file cache is warm for all.
apsw bundles its own, newer SQLite; Python's sqlite3 uses the system's.

Schema (in journal and in log mode):
  store         200 tables made by 1,000 DDL statements, on every side the
                same (bench_engine_catalog's mix: 250 CREATE TABLE of five
                columns, 350 CREATE INDEX, 300 ADD COLUMN, 50 RENAME,
                50 DROP TABLE), built untimed in one transaction
  open + first  in a fresh process each round: open, the connection's
  statement     PRAGMAs, then "SELECT * FROM sqlite_master" with fetchall
                (ours replays its DDL log at the open); the same again in
                that process after closing, as the C++ harness times it
  CREATE TABLE  "CREATE TABLE benchN (a INTEGER, b TEXT)" on that store, each
                its own durable commit, on a warm connection
  CREATE INDEX  "CREATE INDEX ... ON e (b)" on an empty table e (made
                untimed), each its own durable commit
Scans (rollback-journal mode):
  t(id TEXT, x INTEGER, price REAL, d TEXT, note TEXT), no index, rows from
  one seeded generator (id 'id' + row number, x uniform in 0..999999, price
  uniform in 0..1000, d a valid 'YYYY-MM-DD HH:MM:SS' date in 1990-2030,
  note 16 to 40 letters), and s, the first 100,000 rows of t; queries on a
  warm connection after one untimed run, every row fetched with fetchall:
    SELECT COUNT(*) FROM t WHERE x > ?                 (? = 500000)
    SELECT id, x, price FROM t WHERE x < ?             (? = 100000, 10 %)
    SELECT id, x, price FROM s ORDER BY price DESC LIMIT 20
    SELECT * FROM s ORDER BY price DESC LIMIT 20
    SELECT COUNT(*) FROM t WHERE datetime(d) >= ?       (? = '2010-01-01 00:00:00')
  (the C++ harness's "SELECT datetime(d) FROM t": the engine's SELECT list
  takes no function calls, so datetime() runs per row in the WHERE clause)

Times in ms, median and p95 of the runs; for the scans also the median of
the process's CPU time per run (user and system, steadier on a loaded
machine). Ratios are our speed relative to the peer's: the peer's time /
ours (above 1: ours is faster), taken run by run and given as the median of
those ratios with their interquartile range [q1 - q3], all of the same run;
the targets against sqlite3, in the same direction, are shown beside them.

    python bench/engine/bench_engine_py_catalog_scan.py          # scans 100k
    python bench/engine/bench_engine_py_catalog_scan.py --full   # and 1M
    python bench/engine/bench_engine_py_catalog_scan.py --only scan

QEL_BENCH_ROWS (e.g. 10000,100000) picks the scan sizes, QEL_BENCH_RUNS the
runs of each scan query (default 200 at 10k, 30 at 100k, 7 at 1M),
QEL_BENCH_ROUNDS the fresh-process opens per side and mode (default 11),
QEL_BENCH_DDL the timed CREATE TABLE and CREATE INDEX statements per side
and mode (default 60), QEL_BENCH_DIR the folder of the temporary stores.
"""

import argparse
import importlib
import os
import random
import shutil
import string
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_engine_e2e import (CACHE_PAGES, SIDES, Turns, clock, fmt_speed, in_child, load, speed,  # noqa: E402
                              summary)  # (shared)

SIDE_MODULES = {"ours": "qel_mcp_native.engine", "sqlite3": "sqlite3", "apsw": "apsw"}
MODES = ("journal", "log")
SORT_ROWS = 100_000
LISTING = "SELECT * FROM sqlite_master"

SCAN_CREATE = "CREATE TABLE %s (id TEXT, x INTEGER, price REAL, d TEXT, note TEXT)"
SCAN_INSERT = "INSERT INTO %s (id, x, price, d, note) VALUES (?, ?, ?, ?, ?)"
# (label, SQL, parameters)
SCANS = (
    ("COUNT(*) WHERE x > ?", "SELECT COUNT(*) FROM t WHERE x > ?", (500000,)),
    ("SELECT id, x, price WHERE x < ? (10%)", "SELECT id, x, price FROM t WHERE x < ?", (100000,)),
    ("ORDER BY price DESC LIMIT 20", "SELECT id, x, price FROM s ORDER BY price DESC LIMIT 20", ()),
    ("SELECT * ... ORDER BY price DESC LIMIT 20", "SELECT * FROM s ORDER BY price DESC LIMIT 20", ()),
    # The engine's SELECT list takes no function calls: datetime() runs per
    # row in the WHERE clause instead, on every side.
    ("datetime(d) >= ? over every row (COUNT)", "SELECT COUNT(*) FROM t WHERE datetime(d) >= ?",
     ("2010-01-01 00:00:00",)),
)
SCAN_TARGET = (1 / 1.5, ">= 0.67")


# ---------------------------------------------------------------- connections

def run(db, sql, params=()):
    return db.execute(sql, params).fetchall()


def connect(side, path, mode, create=False):
    """A connection of `side` with the shared settings; on a new file also
    the page size and the journal mode (both stay with the file)."""
    log = mode == "log"
    if side == "ours":
        from qel_mcp_native.engine import Connection

        db = Connection.open(path)  # 8192-byte pages; syncs set by MORVA_FSYNC_MODE
        if create and log:
            run(db, "PRAGMA journal_mode=WAL")
    else:
        if side == "sqlite3":
            import sqlite3

            db = sqlite3.connect(path, isolation_level=None)  # autocommit unless BEGIN
        else:
            import apsw

            db = apsw.Connection(path)
        if create:
            run(db, "PRAGMA page_size=8192")
            run(db, "PRAGMA journal_mode=%s" % ("WAL" if log else "DELETE"))
        run(db, "PRAGMA synchronous=%s" % ("FULL" if log else "EXTRA"))
        run(db, "PRAGMA mmap_size=0")
    run(db, "PRAGMA cache_size=%d" % CACHE_PAGES)
    return db


def fresh_file(path):
    for suffix in ("", "-wal", "-journal", "-shm", ".journal", ".colindex"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def in_one_transaction(db, statements):
    """Untimed building: one transaction where the side allows it (ours runs
    an executemany as a transaction of its own)."""
    run(db, "BEGIN")
    for sql, params in statements:
        if isinstance(params, list):
            db.executemany(sql, params)
        else:
            run(db, sql, params)
    run(db, "COMMIT")


# ---------------------------------------------------------------- the schema

def schema_statements():
    """bench_engine_catalog's 1,000 statements, in its order: per round of
    50 tables CREATE TABLE, CREATE INDEX, ADD COLUMN, RENAME, DROP TABLE."""
    out = []
    created = 0
    for round_no in range(4):
        first = created
        for _ in range(62 + round_no % 2):
            out.append("CREATE TABLE t%d (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL DEFAULT 0, "
                       "data BLOB, tag TEXT UNIQUE)" % created)
            created += 1
        span = created - first
        for n in range(87 + round_no % 2):
            out.append("CREATE INDEX i%d_%d ON t%d %s" % (round_no, n, first + n % span,
                                                          "(name)" if n % 2 else "(score)"))
        for n in range(75):
            out.append("ALTER TABLE t%d ADD COLUMN extra%d INTEGER" % (first + n % span, n // span))
        for n in range(12 + round_no % 2):
            table = first + 1 + 5 * n
            out.append("ALTER TABLE t%d RENAME TO r%d" % (table, table))
        for n in range(12 + round_no % 2):
            out.append("DROP TABLE t%d" % (first + 5 * n))
    return out


def listing_check(rows):
    """The tables of the listing, compared across the sides (SQLite lists
    its automatic UNIQUE indexes too, so indexes are not compared)."""
    return sorted(row[1] for row in rows if row[0] == "table")


def job_build_schema(side, path, mode):
    fresh_file(path)
    db = connect(side, path, mode, create=True)
    statements = schema_statements()
    if len(statements) != 1000:
        raise AssertionError("the schema mix has %d statements" % len(statements))
    in_one_transaction(db, [(sql, ()) for sql in statements])
    tables = listing_check(run(db, LISTING))
    db.close()
    return tables


def job_open(side, path, mode):
    """Open + first statement in this fresh process, then once more after
    closing (the C++ harness's repeated open in one process)."""
    importlib.import_module(SIDE_MODULES[side])  # the import is not part of the open
    out = {}
    for label in ("fresh process", "same process again"):
        start = clock()
        db = connect(side, path, mode)
        rows = run(db, LISTING)
        out[label] = clock() - start
        db.close()
        out["check"] = listing_check(rows)
    return out


class DdlWorker:
    """CREATE TABLE and CREATE INDEX on a warm connection to the schema
    store, in blocks on the parent's command."""

    def __init__(self, side, path, mode):
        self.db = connect(side, path, mode)
        run(self.db, "SELECT count(*) FROM sqlite_master")  # schema loaded before any clock starts

    def create_tables(self, first, count):
        times = []
        for n in range(first, first + count):
            start = clock()
            run(self.db, "CREATE TABLE bench%d (a INTEGER, b TEXT)" % n)
            times.append(clock() - start)
        return times

    def create_indexes(self, first, count):
        run(self.db, "CREATE TABLE e%d (a INTEGER, b TEXT)" % first)  # the empty table, untimed
        times = []
        for n in range(first, first + count):
            start = clock()
            run(self.db, "CREATE INDEX ix_%d_%d ON e%d (b)" % (first, n, first))
            times.append(clock() - start)
        return times

    def finish(self):
        tables = listing_check(run(self.db, LISTING))
        self.db.close()
        return tables


# ---------------------------------------------------------------- the scan table

def scan_rows(count):
    """Table t's rows, the same on every side (bench_engine_scan's shapes)."""
    rng = random.Random(20261212)
    letters = string.ascii_lowercase
    rows = []
    for i in range(1, count + 1):
        d = "%04d-%02d-%02d %02d:%02d:%02d" % (1990 + rng.randrange(41), 1 + rng.randrange(12), 1 + rng.randrange(28),
                                               rng.randrange(24), rng.randrange(60), rng.randrange(60))
        note = "".join(rng.choices(letters, k=16 + rng.randrange(25)))
        rows.append(("id%d" % i, rng.randrange(1000000), rng.randrange(100000000) / 100000.0, d, note))
    return rows


def job_build_scan(side, path, count):
    fresh_file(path)
    rows = scan_rows(count)
    db = connect(side, path, "journal", create=True)
    run(db, SCAN_CREATE % "t")
    run(db, SCAN_CREATE % "s")
    if side == "ours":
        db.executemany(SCAN_INSERT % "t", rows)
        db.executemany(SCAN_INSERT % "s", rows[:SORT_ROWS])
    else:
        in_one_transaction(db, [(SCAN_INSERT % "t", rows), (SCAN_INSERT % "s", rows[:SORT_ROWS])])
    counts = [run(db, "SELECT COUNT(*) FROM %s" % table)[0][0] for table in ("t", "s")]
    db.close()
    return {"counts": counts, "bytes": os.path.getsize(path)}


def scan_check(rows):
    """Row count and the first rows in a side-independent order."""
    return len(rows), sorted(tuple(row) for row in rows)[:20]


class ScanWorker:
    """The scan queries on one warm connection, in blocks on the parent's
    command."""

    def __init__(self, side, path):
        self.db = connect(side, path, "journal")

    def warm(self, index):
        _, sql, params = SCANS[index]
        return scan_check(run(self.db, sql, params))

    def queries(self, index, count):
        _, sql, params = SCANS[index]
        times = []
        for _ in range(count):
            cpu = time.process_time()
            start = clock()
            self.db.execute(sql, params).fetchall()
            times.append((clock() - start, time.process_time() - cpu))
        return times

    def finish(self):
        self.db.close()


# ---------------------------------------------------------------- the parent

def check_agreement(what, answers):
    expected = answers["sqlite3"]
    for side, value in answers.items():
        if value != expected:
            raise AssertionError("%s: %s answers differently from sqlite3: %r against %r"
                                 % (what, side, value, expected))


def verdict(value, target):
    limit, text = target
    return "%s %s" % (text, "met" if value >= limit else "BEHIND")


def print_lines(lines, cpu=False):
    """lines: (label, {side: wall summary}, {side: cpu summary} or None, target)."""
    runs = sorted({wall[side]["runs"] for _, wall, _, _ in lines for side in SIDES})
    print("  %s run(s) per side; times: median / p95; speed = the peer's time / ours, run by run (above 1: ours"
          " is faster): median [q1 - q3]" % "/".join(map(str, runs)))
    head = "  %-44s" % "stage" + "".join("  %-19s" % ("%s med / p95" % side) for side in SIDES)
    head += "  %-22s  %-22s" % ("speed vs sqlite3", "speed vs apsw")
    if cpu:
        head += "  %-22s  %-22s" % ("cpu speed vs sqlite3", "cpu speed vs apsw")
    print(head + "  target vs sqlite3")
    for label, wall, cpus, target in lines:
        cells = "".join("  %9.3f %9.3f" % (wall[side]["median"], wall[side]["p95"]) for side in SIDES)
        to_sqlite = speed(wall["ours"], wall["sqlite3"])[0]
        text = "  %-44s%s  %s  %s" % (label, cells, fmt_speed(wall["ours"], wall["sqlite3"]),
                                      fmt_speed(wall["ours"], wall["apsw"]))
        if cpu:
            text += "  %s  %s" % (fmt_speed(cpus["ours"], cpus["sqlite3"]), fmt_speed(cpus["ours"], cpus["apsw"]))
        print(text + ("  " + verdict(to_sqlite, target) if target else ""))


def run_schema(base, rounds, ddl_count):
    print("== schema: 200 tables from 1,000 logged DDL statements; opens %d rounds, each in a fresh process; "
          "%d CREATE TABLE and %d CREATE INDEX per side; %s" % (rounds, ddl_count, ddl_count, load()))
    for mode in MODES:
        paths = {side: os.path.join(base, "schema_%s_%s.db" % (mode, side)) for side in SIDES}
        check_agreement("tables after building (%s)" % mode,
                        {side: in_child(job_build_schema, side, paths[side], mode) for side in SIDES})
        opens = {side: [] for side in SIDES}
        for _ in range(rounds):  # the sides take turns, a fresh process each
            for side in SIDES:
                opens[side].append(in_child(job_open, side, paths[side], mode))
        check_agreement("listing after open (%s)" % mode, {side: opens[side][-1]["check"] for side in SIDES})
        workers = Turns(DdlWorker, {side: (side, paths[side], mode) for side in SIDES})
        block = max(1, min(20, ddl_count // 3))
        try:
            tables = workers.runs(ddl_count, block, "create_tables", numbered=True)
            indexes = workers.runs(ddl_count, block, "create_indexes", numbered=True)
        except BaseException:
            workers.stop()
            raise
        check_agreement("tables after the DDL (%s)" % mode, workers.close())
        print("%s mode (ms)" % mode)
        lines = []
        for label in ("fresh process", "same process again"):
            lines.append(("open + first statement, " + label,
                          {side: summary([r[label] for r in opens[side]]) for side in SIDES}, None, (0.5, ">= 0.5")))
        lines.append(("CREATE TABLE (durable commit)", {side: summary(tables[side]) for side in SIDES}, None,
                      (1 / 1.2, ">= 0.83")))
        lines.append(("CREATE INDEX on an empty table", {side: summary(indexes[side]) for side in SIDES}, None,
                      (1 / 1.2, ">= 0.83")))
        print_lines(lines)
        print("  (%s)\n" % load())
        for path in paths.values():
            fresh_file(path)


def default_runs(rows):
    return max(7, min(200, 3_000_000 // rows))


def run_scans(base, rows, runs):
    print("== scans: t of %d rows, s of %d; %d runs per query; %s" % (rows, min(rows, SORT_ROWS), runs, load()))
    paths = {side: os.path.join(base, "scan_%d_%s.db" % (rows, side)) for side in SIDES}
    built = {}
    for side in SIDES:
        built[side] = in_child(job_build_scan, side, paths[side], rows)
    check_agreement("row counts", {side: built[side]["counts"] for side in SIDES})
    workers = Turns(ScanWorker, {side: (side, paths[side]) for side in SIDES})
    block = max(1, min(20, runs // 4))
    lines = []
    try:
        for index, (label, _, _) in enumerate(SCANS):
            check_agreement(label, workers.call("warm", index))
            results = workers.runs(runs, block, "queries", index)
            wall = {side: summary([w for w, _ in results[side]]) for side in SIDES}
            cpu = {side: summary([c for _, c in results[side]]) for side in SIDES}
            lines.append((label, wall, cpu, SCAN_TARGET))
    except BaseException:
        workers.stop()
        raise
    workers.close()
    print("queries on a warm connection, every row fetched (ms)")
    print_lines(lines, cpu=True)
    print("  files: %s" % ", ".join("%s %.1f MiB" % (side, built[side]["bytes"] / 2**20) for side in SIDES))
    print("  (%s)\n" % load())
    for path in paths.values():
        fresh_file(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the scans also at 1M rows")
    parser.add_argument("--only", choices=("schema", "scan"), help="run one half")
    args = parser.parse_args()
    from qel_mcp_native.engine import Connection  # noqa: F401  (an engine without it fails here, not in a child)

    os.environ["MORVA_FSYNC_MODE"] = "fast"  # the children inherit it
    sizes = [100_000, 1_000_000] if args.full else [100_000]
    if os.environ.get("QEL_BENCH_ROWS"):
        sizes = [int(n) for n in os.environ["QEL_BENCH_ROWS"].split(",")]
    rounds = int(os.environ.get("QEL_BENCH_ROUNDS", "11"))
    ddl_count = int(os.environ.get("QEL_BENCH_DDL", "60"))
    print("engine schema and scans against sqlite3 and apsw; cache %d pages on every side; %s"
          % (CACHE_PAGES, load()))
    base = tempfile.mkdtemp(prefix="qel_bench_pycs_", dir=os.environ.get("QEL_BENCH_DIR"))
    try:
        if args.only != "scan":
            run_schema(base, rounds, ddl_count)
        if args.only != "schema":
            for rows in sizes:
                runs = int(os.environ["QEL_BENCH_RUNS"]) if os.environ.get("QEL_BENCH_RUNS") else default_runs(rows)
                run_scans(base, rows, runs)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
