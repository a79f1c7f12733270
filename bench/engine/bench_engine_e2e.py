"""The engine end to end from Python, against Python's sqlite3 and apsw.

Every engine runs in processes of its own (spawn start method) on the same
rows and the same statements. The sides take turns: a bulk round or a cold
open is one process of one side after the other's; the steady and write
stages run in one worker process per side, BLOCK runs at a time in turn,
so that a change of the machine's load hits every side alike.

The table:

    records(id TEXT, kind TEXT, created TEXT, score REAL,
            embedding_pending INTEGER, body TEXT of 0.5 to 2 KB)

indexed on kind, created and embedding_pending (the SQLite peers also on
id; our engine keeps its id index in memory). Rows come from one seeded
generator: id 'r<n>', kind one of 100 values, embedding_pending one of 10,
created a random date-time of 2026.

Settings, the same on every side: log mode with equal syncs (ours with
MORVA_FSYNC_MODE=fast, which syncs with fdatasync; SQLite journal_mode=WAL,
synchronous=FULL, wal_autocheckpoint=1000, page_size 8192, mmap_size=0),
`PRAGMA cache_size` of QEL_BENCH_CACHE_PAGES pages (default 2000, 16 MiB)
on every connection. The operating system's file cache is warm for all.
apsw bundles its own, newer SQLite; Python's sqlite3 uses the system's.

Stages (times in ms, median and p95 of the runs; every query fetches its
rows with fetchall):
  bulk + query  N rows by executemany in one transaction (SQLite: BEGIN,
                executemany, COMMIT) on a fresh file in a fresh process
                (the rows made before the clock starts), then the first
                indexed query (kind = ?), which our engine answers after
                building its in-memory indexes
  open          in a fresh process each round: open, the connection's
                PRAGMAs, then the first indexed query (kind = ?); ours
                with and without the index sidecar records.colindex. With
                the sidecar our open takes over every index (it decodes
                the file and counts the table's rows to check it); without,
                the open reads nothing and the first query builds the one
                index it needs: the two are compared by open + first query
  steady        the queries below, QEL_BENCH_RUNS runs each (default 200)
                on one warm connection, parameters varying per run, after
                one untimed run (which builds our in-memory indexes)
  refresh       a writer commits one row; a read-only reader of the same
                process (ours: RawConn.refresh, then the query) runs the
                1% query and sees the row
  autocommit    single-row INSERTs into records, each its own durable
                transaction
  vec_label     single-row INSERTs into a table with vec_label INTEGER
                PRIMARY KEY: our engine commits the new mark on its own
                first, so it pays a second sync per row (reported apart;
                SQLite's INTEGER PRIMARY KEY is its rowid)
  memory        RSS of the steady process after its queries (and growth
                over the interpreter with the module imported), file sizes
                after the bulk insert and checkpoint
  dml           DELETE and UPDATE of many rows, on a table
                s(id TEXT, n INTEGER, v TEXT of 40 characters) of 100,000
                rows, n a seeded permutation of 0..rows-1, once with column
                indexes on id and n and once without: DELETE FROM s, DELETE
                FROM s WHERE n < rows/2, UPDATE s SET n = 7 and UPDATE s
                SET v = ? WHERE n < rows/2. Every round each side's worker
                makes a fresh file, fills it by executemany and checkpoints
                it, runs two indexed queries (which build our in-memory
                indexes), all before the clock starts, then times the one
                statement (its own transaction); the rows left and what
                lookups by n and id answer are compared across the sides
                after every round. 5 rounds (1 at 1M rows)
  scan          reads of a whole table with a WHERE on a column no side
                indexes, on s(id TEXT, kind TEXT, created TEXT,
                n INTEGER, body TEXT) without any index: id 'r<i>', kind
                one of 12 and created a date-time of 2026 at random (so
                created > '2026-12-..' finds about 1/12), n = i % 1000,
                body one of 64 texts of letters and spaces (never 'zzz';
                every 997th row's starts with its mark '#<i>#'). At
                100,000 rows of 40-byte bodies and 30,000 of 1 KB: WHERE
                n = ? (rows/1000 rows; SELECT * and SELECT id), created > ?,
                body LIKE '%zzz%' (no row), body LIKE '%#<i>#%' (one row),
                kind = ? AND n < 10, SUM(n) and COUNT(*) WHERE kind = ?,
                WHERE id = ? without LIMIT (one row), GROUP BY kind. One
                warm connection per side, the file made and checkpointed
                first, one untimed run, then QEL_BENCH_SCAN_RUNS runs
                (default 20) with parameters varying per run; every run's
                rows are compared across the sides. Our engine answers
                WHERE id = ? through its in-memory id index only with a
                LIMIT: here it scans, as the peers do. Then a one-row
                UPDATE u SET v = 'y' WHERE n = ? and a one-row DELETE FROM
                u WHERE id = ? (each its own transaction; our DELETE reads
                the whole table whether or not its id index is built) on
                u(id, n, v) of 100,000 rows, n a permutation, no index,
                every side running the same statements in turn and u
                compared at the end. Last, the growth of the peak RSS
                (VmHWM) over one SELECT * FROM s WHERE n = ? that finds one
                row of 300,000 with 1 KB bodies (about 350 MB, made once in
                the temporary folder), ours and sqlite3, each round in a
                fresh process after reading the file once

Ratios are our speed relative to the peer's: the peer's time / ours (above
1: ours is faster), taken run by run (the sides' runs of one number have the
same parameters and take their turns together) and given as the median of
those ratios with their interquartile range [q1 - q3]; every figure is of
the same run. The targets against sqlite3, in the same direction (at least
this share of its speed), are shown beside them.

    python bench/engine/bench_engine_e2e.py              # 10k, 100k rows
    python bench/engine/bench_engine_e2e.py --full       # also 1M; bulk and
                                                         # open 200 runs at
                                                         # 10k/100k, 7 at 1M;
                                                         # dml also at 1M
    QEL_BENCH_ONLY=dml python bench/engine/bench_engine_e2e.py  # only dml
    QEL_BENCH_ONLY=scan python bench/engine/bench_engine_e2e.py  # only scan

QEL_BENCH_ROWS (e.g. 1000000) picks the sizes, QEL_BENCH_RUNS the runs of
the steady, refresh and insert stages, QEL_BENCH_SLOW_ROUNDS the rounds of
bulk and open (default 7; --full: 200 below 1M rows, 7 at 1M).
QEL_BENCH_DML_ROWS picks the sizes of the dml stage (default 100000),
QEL_BENCH_DML_ROUNDS its rounds. The scan stage: QEL_BENCH_SCAN_TABLES its
tables as rows x body bytes (default 100000x40,30000x1024),
QEL_BENCH_SCAN_RUNS its runs (default 20), QEL_BENCH_SCAN_CHANGE_ROWS the
rows of u (default 100000; 0 leaves the changes out),
QEL_BENCH_SCAN_MEMORY_ROWS the rows of the memory row's table (default
300000; 0 leaves it out) and QEL_BENCH_SCAN_MEMORY_ROUNDS its fresh
processes per side (default 3). QEL_BENCH_ONLY picks stages,
comma-separated: `sizes` (every stage above but dml and scan, for each
size), `dml` and `scan`; all by default.
"""

import argparse
import hashlib
import importlib
import multiprocessing
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

CACHE_PAGES = int(os.environ.get("QEL_BENCH_CACHE_PAGES", "2000"))
SIDES = ("ours", "sqlite3", "apsw")
PEERS = ("sqlite3", "apsw")

CREATE = "CREATE TABLE records (id TEXT, kind TEXT, created TEXT, score REAL, embedding_pending INTEGER, body TEXT)"
INDEXES = ("CREATE INDEX records_kind ON records (kind)",
           "CREATE INDEX records_created ON records (created)",
           "CREATE INDEX records_pending ON records (embedding_pending)")
SQLITE_ID_INDEX = "CREATE INDEX records_id ON records (id)"
INSERT = "INSERT INTO records (id, kind, created, score, embedding_pending, body) VALUES (?, ?, ?, ?, ?, ?)"
VEC_CREATE = "CREATE TABLE vecs (vec_label INTEGER PRIMARY KEY, id TEXT, body TEXT)"
VEC_INSERT = "INSERT INTO vecs (id, body) VALUES (?, ?)"
FIRST_QUERY = "SELECT * FROM records WHERE kind = ?"
ID_IN_COUNT = 10
BLOCK = 20  # runs of one side before the next side takes its turn

# (label, SQL, parameter maker given the row count and the run number)
QUERIES = (
    ("id lookup", "SELECT * FROM records WHERE id = ? LIMIT 1",
     lambda n, i: ("r%d" % ((i * 7919) % n),)),
    ("id IN (10 ids)", "SELECT * FROM records WHERE id IN (%s)" % ", ".join("?" * ID_IN_COUNT),
     lambda n, i: tuple("r%d" % ((i * 104729 + k * 7919) % n) for k in range(ID_IN_COUNT))),
    ("kind = ? (1%)", FIRST_QUERY, lambda n, i: ("kind%d" % (i % 100),)),
    ("pending = ? (10%)", "SELECT * FROM records WHERE embedding_pending = ?", lambda n, i: (i % 10,)),
    ("COUNT(*)", "SELECT COUNT(*) FROM records", lambda n, i: ()),
    ("ORDER BY created DESC LIMIT 20", "SELECT * FROM records ORDER BY created DESC LIMIT 20", lambda n, i: ()),
    ("MIN(created)", "SELECT MIN(created) FROM records", lambda n, i: ()),
    ("MAX(created)", "SELECT MAX(created) FROM records", lambda n, i: ()),
    ("COALESCE LIMIT 50", "SELECT id, COALESCE(score, 0.0) AS score FROM records LIMIT 50", lambda n, i: ()),
)
QUERY_BY_LABEL = {label: (sql, params) for label, sql, params in QUERIES}
LOOKUPS = ("id lookup", "id IN (10 ids)", "kind = ? (1%)", "pending = ? (10%)", "ORDER BY created DESC LIMIT 20",
           "MIN(created)", "MAX(created)", "COALESCE LIMIT 50")

DML_CREATE = "CREATE TABLE s (id TEXT, n INTEGER, v TEXT)"
DML_INDEXES = ("CREATE INDEX s_id ON s (id)", "CREATE INDEX s_n ON s (n)")
DML_INSERT = "INSERT INTO s (id, n, v) VALUES (?, ?, ?)"
# (label, SQL, parameter maker given the row count); half is n < rows / 2
DML_STATEMENTS = (
    ("DELETE FROM s (all)", "DELETE FROM s", lambda n: ()),
    ("DELETE ... WHERE n < ? (half)", "DELETE FROM s WHERE n < ?", lambda n: (n // 2,)),
    ("UPDATE s SET n = ? (all)", "UPDATE s SET n = ?", lambda n: (7,)),
    ("UPDATE SET v WHERE n < ? (half)", "UPDATE s SET v = ? WHERE n < ?", lambda n: ("w" * 40, n // 2)),
)
DML_BY_LABEL = {label: (sql, params) for label, sql, params in DML_STATEMENTS}
# The targets as speed against sqlite3: DELETE at least half of it, UPDATE
# at least 0.8.
DML_TARGETS = {"DELETE FROM s (all)": (0.5, ">= 0.5"), "DELETE ... WHERE n < ? (half)": (0.5, ">= 0.5"),
               "UPDATE s SET n = ? (all)": (0.8, ">= 0.8"),
               "UPDATE SET v WHERE n < ? (half)": (0.8, ">= 0.8")}
SCAN_CREATE = "CREATE TABLE s (id TEXT, kind TEXT, created TEXT, n INTEGER, body TEXT)"
SCAN_INSERT = "INSERT INTO s (id, kind, created, n, body) VALUES (?, ?, ?, ?, ?)"
SCAN_KINDS = 12
SCAN_N_VALUES = 1000  # n = i % 1000: n = ? finds rows / 1000 rows
SCAN_MARK_EVERY = 997  # rows i = 0, 997, 1994, ...: their body holds '#<i>#'


def scan_marked(rows, i):
    """The marked row of run i."""
    return (i * 7 % (1 + (rows - 1) // SCAN_MARK_EVERY)) * SCAN_MARK_EVERY


# (label, SQL, parameter maker given the row count and the run number); none
# of the filtered columns has an index on any side
SCAN_QUERIES = (
    ("* WHERE n = ? (rows/1000)", "SELECT * FROM s WHERE n = ?", lambda n, i: (i * 37 % SCAN_N_VALUES,)),
    ("id WHERE n = ?", "SELECT id FROM s WHERE n = ?", lambda n, i: (i * 37 % SCAN_N_VALUES,)),
    ("* WHERE created > ? (1/12)", "SELECT * FROM s WHERE created > ?", lambda n, i: ("2026-12-%02d" % (1 + i % 3),)),
    ("* WHERE body LIKE '%zzz%' (none)", "SELECT * FROM s WHERE body LIKE '%zzz%'", lambda n, i: ()),
    ("id, kind WHERE body LIKE ? (one)", "SELECT id, kind FROM s WHERE body LIKE ?",
     lambda n, i: ("%%#%d#%%" % scan_marked(n, i),)),
    ("* WHERE kind = ? AND n < 10", "SELECT * FROM s WHERE kind = ? AND n < 10",
     lambda n, i: ("k%d" % (i % SCAN_KINDS),)),
    ("SUM(n) WHERE kind = ?", "SELECT SUM(n) FROM s WHERE kind = ?", lambda n, i: ("k%d" % (i % SCAN_KINDS),)),
    ("* WHERE id = ? (no LIMIT, one)", "SELECT * FROM s WHERE id = ?", lambda n, i: ("r%d" % ((i * 7919) % n),)),
    ("kind, COUNT(*) GROUP BY kind", "SELECT kind, COUNT(*) FROM s GROUP BY kind", lambda n, i: ()),
    ("COUNT(*) WHERE kind = ?", "SELECT COUNT(*) FROM s WHERE kind = ?", lambda n, i: ("k%d" % (i % SCAN_KINDS),)),
)
SCAN_BY_LABEL = {label: (sql, params) for label, sql, params in SCAN_QUERIES}
# One-row changes on u(id, n, v) of 100,000 rows, n a permutation, no index:
# each side scans for the row
CHANGE_CREATE = "CREATE TABLE u (id TEXT, n INTEGER, v TEXT)"
CHANGE_INSERT = "INSERT INTO u (id, n, v) VALUES (?, ?, ?)"
CHANGES = (
    ("UPDATE u SET v = 'y' WHERE n = ?", lambda n, i: ((i * 7919 + 13) % n,)),
    ("DELETE FROM u WHERE id = ?", lambda n, i: ("r%d" % ((i * 104729 + 5) % n),)),
)
SCAN_MEMORY_QUERY = "SELECT * FROM s WHERE n = ?"
STAGES = ("sizes", "dml", "scan")


# ---------------------------------------------------------------- the rows

class RowMaker:
    """The records rows, the same on every side: a seeded generator, bodies
    shared between rows of the same letter and length."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.bodies = {}

    def row(self, i):
        r = self.rng
        created = "2026-%02d-%02d %02d:%02d:%02d" % (1 + r.randrange(12), 1 + r.randrange(28), r.randrange(24),
                                                     r.randrange(60), r.randrange(60))
        key = (i % 26, 512 + r.randrange(1537))
        body = self.bodies.get(key)
        if body is None:
            body = self.bodies[key] = chr(ord("a") + key[0]) * key[1]
        return ("r%d" % i, "kind%d" % r.randrange(100), created, r.randrange(100000) / 100.0, r.randrange(10), body)

    def rows(self, start, count):
        return [self.row(i) for i in range(start, start + count)]


def dml_rows(rows, seed):
    """The rows of s: id 'r<i>', n a seeded permutation of 0..rows-1 (so the
    half n < rows / 2 lies all over the table), v one of 26 texts of 40
    characters."""
    order = list(range(rows))
    random.Random(seed).shuffle(order)
    bodies = [chr(ord("a") + k) * 40 for k in range(26)]
    return [("r%d" % i, order[i], bodies[i % 26]) for i in range(rows)]


def scan_rows(rows, body_bytes, seed, n_values=SCAN_N_VALUES):
    """The rows of s: id 'r<i>', kind 'k0'..'k11' and created (a date-time
    of 2026) at random, n = i % n_values, body one of 64 texts of
    `body_bytes` letters and spaces (never 'zzz'), the rows i % 997 = 0
    with '#<i>#' at its start."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxy "
    bodies = ["".join(rng.choice(letters) for _ in range(body_bytes)) for _ in range(64)]
    out = []
    for i in range(rows):
        created = "2026-%02d-%02d %02d:%02d:%02d" % (1 + rng.randrange(12), 1 + rng.randrange(28),
                                                     rng.randrange(24), rng.randrange(60), rng.randrange(60))
        body = bodies[i % 64]
        if i % SCAN_MARK_EVERY == 0:
            mark = "#%d#" % i
            body = mark + body[len(mark):]
        out.append(("r%d" % i, "k%d" % rng.randrange(SCAN_KINDS), created, i % n_values, body))
    return out


# ---------------------------------------------------------------- the sides

class Side:
    """A connection of one side; `db` runs a statement by execute(sql, params)
    and gives a cursor with fetchall on every side."""

    db = None

    def query(self, sql, params=()):
        return self.db.execute(sql, params).fetchall()

    def run(self, sql, params=()):
        self.db.execute(sql, params).fetchall()


class SqliteSide(Side):
    """Python's sqlite3 in autocommit mode (isolation_level=None)."""

    def __init__(self, path, create=False, read_only=False, schema=None):
        import sqlite3

        if read_only:
            self.db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, isolation_level=None)
        else:
            self.db = sqlite3.connect(path, isolation_level=None)
        self.prepare(create, schema)

    def prepare(self, create, schema=None):
        """The connection's settings; on a new file the schema too (the
        records table's unless `schema` makes another)."""
        if create:
            self.run("PRAGMA page_size=8192")
            self.run("PRAGMA journal_mode=WAL")
        self.run("PRAGMA synchronous=FULL")
        self.run("PRAGMA wal_autocheckpoint=1000")
        self.run("PRAGMA mmap_size=0")
        self.run("PRAGMA cache_size=%d" % CACHE_PAGES)
        if create:
            (schema or create_schema)(self, sqlite=True)

    def bulk(self, sql, rows):
        self.db.execute("BEGIN")
        self.db.executemany(sql, rows)
        self.db.execute("COMMIT")

    def refresh(self):
        pass  # every statement outside a transaction reads the newest commit

    def checkpoint(self):
        self.run("PRAGMA wal_checkpoint(TRUNCATE)")

    def close(self):
        self.db.close()


class ApswSide(SqliteSide):
    """apsw: its own SQLite, autocommit unless BEGIN."""

    def __init__(self, path, create=False, read_only=False, schema=None):
        import apsw

        flags = apsw.SQLITE_OPEN_READONLY if read_only else apsw.SQLITE_OPEN_READWRITE | apsw.SQLITE_OPEN_CREATE
        self.db = apsw.Connection(path, flags=flags)
        self.prepare(create, schema)


class OurSide(Side):
    """qel_mcp_native.engine: a Connection; a reader is a read-only
    Connection with a read-only RawConn for its refresh."""

    def __init__(self, path, create=False, read_only=False, schema=None):
        from qel_mcp_native.engine import Connection

        if read_only:
            self.db = Connection.open_read_only(path)
            self.raw = self.db.raw_conn(read_only=True)
        else:
            self.db = Connection.open(path)
            self.raw = None
        if create:
            self.run("PRAGMA journal_mode=WAL")
        self.run("PRAGMA cache_size=%d" % CACHE_PAGES)
        if create:
            (schema or create_schema)(self, sqlite=False)

    def bulk(self, sql, rows):
        self.db.executemany(sql, rows)  # one transaction of its own

    def refresh(self):
        self.raw.refresh()

    def checkpoint(self):
        self.run("PRAGMA wal_checkpoint")

    def close(self):
        if self.raw is not None:
            self.raw.close()
        self.db.close()


SIDE_CLASSES = {"ours": OurSide, "sqlite3": SqliteSide, "apsw": ApswSide}
SIDE_MODULES = {"ours": "qel_mcp_native.engine", "sqlite3": "sqlite3", "apsw": "apsw"}


def create_schema(side, sqlite):
    side.run(CREATE)
    for ddl in INDEXES:
        side.run(ddl)
    if sqlite:
        side.run(SQLITE_ID_INDEX)


def dml_schema(indexed):
    """The schema maker of s, with its two column indexes or without."""

    def make(side, sqlite):
        side.run(DML_CREATE)
        for ddl in DML_INDEXES if indexed else ():
            side.run(ddl)

    return make


def scan_schema(side, sqlite):
    side.run(SCAN_CREATE)


def change_schema(side, sqlite):
    side.run(CHANGE_CREATE)


# ---------------------------------------------------------------- measuring

def clock():
    return time.perf_counter()


def summary(times):
    """Median and p95 (nearest rank) in ms, the number of runs, and the
    times themselves in run order (for the ratios run by run)."""
    ordered = sorted(times)
    p95 = ordered[max(0, -(-len(ordered) * 95 // 100) - 1)]
    return {"median": statistics.median(ordered) * 1e3, "p95": p95 * 1e3, "runs": len(ordered), "times": list(times)}


def rss_kib():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def folder_files(folder):
    return {name: os.path.getsize(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def db_path(folder):
    return os.path.join(folder, "records.db")


def fingerprint(rows):
    """Row count and the sorted first values: compared across the sides."""
    return len(rows), sorted(repr(row[0]) for row in rows)[:50]


def digest(rows):
    """Row count and a digest of every row, in any order."""
    ordered = sorted(tuple(row) for row in rows)
    return len(ordered), hashlib.sha256(repr(ordered).encode()).hexdigest()


def dml_fingerprint(side, rows):
    """What a DELETE or UPDATE left in s: the row count, a digest of every
    row, and what lookups by n and by id answer (ours from its in-memory
    indexes where s has them)."""
    table = sorted(tuple(row) for row in side.query("SELECT id, n, v FROM s"))
    probes = [side.query("SELECT COUNT(*) FROM s WHERE n < ?", (rows // 4,))[0][0],
              side.query("SELECT COUNT(*) FROM s WHERE n >= ?", (rows // 2,))[0][0]]
    for n in (0, rows // 2 - 1, rows // 2, rows - 1):
        probes.append(sorted(tuple(row) for row in side.query("SELECT id FROM s WHERE n = ?", (n,))))
    for i in (0, 1, rows // 2, rows - 1):
        probes.append(sorted(tuple(row) for row in side.query("SELECT n, v FROM s WHERE id = ?", ("r%d" % i,))))
    return len(table), hashlib.sha256(repr(table).encode()).hexdigest(), probes


# ---------------------------------------------------------------- jobs (each in a child process)

def job_bulk(side_name, folder, rows, keep, seed):
    """One bulk insert on a fresh file and its first indexed query; with
    `keep` the file is checkpointed and stays as the store of the later
    stages."""
    data = RowMaker(seed).rows(0, rows)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    side = SIDE_CLASSES[side_name](db_path(folder), create=True)
    start = clock()
    side.bulk(INSERT, data)
    middle = clock()
    result = side.query(FIRST_QUERY, ("kind7",))
    end = clock()
    if keep:
        side.checkpoint()
    side.close()
    return {"bulk": middle - start, "bulk first query": end - middle, "bulk + first query": end - start,
            "check": fingerprint(result), "files": folder_files(folder)}


def job_open(side_name, folder):
    """One cold open (this process is fresh) and the first indexed query."""
    cls = SIDE_CLASSES[side_name]
    importlib.import_module(SIDE_MODULES[side_name])  # the import is not part of the open
    start = clock()
    side = cls(db_path(folder))
    middle = clock()
    result = side.query(FIRST_QUERY, ("kind7",))
    end = clock()
    side.close()
    return {"open": middle - start, "first query": end - middle, "open + first query": end - start,
            "check": fingerprint(result)}


def job_scan_memory_table(side_name, folder, rows, body_bytes, seed):
    """The table of the memory row: s with n unique, on disk, checkpointed."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    side = SIDE_CLASSES[side_name](db_path(folder), create=True, schema=scan_schema)
    side.bulk(SCAN_INSERT, scan_rows(rows, body_bytes, seed, n_values=rows))
    side.checkpoint()
    side.close()
    return sum(folder_files(folder).values())


def job_scan_memory(side_name, folder, n):
    """In a fresh process: open, the file read once (so the operating
    system's cache holds it), then the growth of the peak RSS over one
    SELECT * WHERE n = ? that finds one row."""
    importlib.import_module(SIDE_MODULES[side_name])
    side = SIDE_CLASSES[side_name](db_path(folder))
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            while f.read(1 << 20):
                pass
    # Linux resets the peak (VmHWM) to the current RSS on "5"; where it
    # cannot, the growth counts from the older peak.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before = rss_kib()
    rows = side.query(SCAN_MEMORY_QUERY, (n,))
    after = rss_kib()
    side.close()
    return {"growth": after["VmHWM"] - max(before["VmHWM"], before["VmRSS"]), "check": digest(rows)}


class Worker:
    """The steady and write stages of one side, run in blocks on the
    parent's command, so that the sides' processes take turns."""

    def __init__(self, side_name, folder, rows, seed):
        import qel_mcp_native  # noqa: F401  (the baseline holds our module on every side)

        importlib.import_module(SIDE_MODULES[side_name])  # and the side's own
        self.side_name, self.folder, self.rows = side_name, folder, rows
        self.cls = SIDE_CLASSES[side_name]
        self.maker = RowMaker(seed + 1)
        self.next_id = rows
        self.baseline = rss_kib()["VmRSS"]
        self.side = self.cls(db_path(folder))
        self.reader = None

    def warm(self, label):
        """The query's first run, untimed: fills caches, builds indexes."""
        sql, params = QUERY_BY_LABEL[label]
        return fingerprint(self.side.query(sql, params(self.rows, 0)))

    def queries(self, label, first, count):
        sql, params = QUERY_BY_LABEL[label]
        times = []
        for i in range(first, first + count):
            p = params(self.rows, i)
            start = clock()
            self.side.query(sql, p)
            times.append(clock() - start)
        return times

    def memory(self):
        """RSS after the queries; ours then writes its index sidecar."""
        fields = rss_kib()
        if self.side_name == "ours":
            self.side.db.persist_col_indexes()
        return {"rss": fields["VmRSS"], "hwm": fields["VmHWM"], "rss growth": fields["VmRSS"] - self.baseline,
                "files": folder_files(self.folder)}

    def new_row(self):
        row = self.maker.row(self.next_id)
        self.next_id += 1
        return row

    def refreshes(self, count):
        """A commit by the writer, then the reader's refresh and query."""
        if self.reader is None:
            self.reader = self.cls(db_path(self.folder), read_only=True)
            self.reader.query(FIRST_QUERY, ("kind7",))
        times = []
        for _ in range(count):
            row = self.new_row()
            self.side.run(INSERT, row)
            start = clock()
            self.reader.refresh()
            result = self.reader.query(FIRST_QUERY, (row[1],))
            times.append(clock() - start)
            if not any(r[0] == row[0] for r in result):
                raise AssertionError("%s: the reader missed the committed row %s" % (self.side_name, row[0]))
        return times

    def inserts(self, count):
        times = []
        for _ in range(count):
            row = self.new_row()
            start = clock()
            self.side.run(INSERT, row)
            times.append(clock() - start)
        return times

    def vec_inserts(self, count):
        if not self.side.query("SELECT name FROM sqlite_master WHERE name = 'vecs'"):
            self.side.run(VEC_CREATE)
        times = []
        for _ in range(count):
            row = self.new_row()
            start = clock()
            self.side.run(VEC_INSERT, (row[0], row[5]))
            times.append(clock() - start)
        return times

    def finish(self):
        """Closes everything; the row count, compared across the sides."""
        count = self.side.query("SELECT COUNT(*) FROM records")[0][0]
        if self.reader is not None:
            self.reader.close()
        self.side.close()
        return count


def child(queue, job, args):
    try:
        queue.put(("ok", job(*args)))
    except BaseException as error:  # reported by the parent
        queue.put(("error", "%s: %s" % (type(error).__name__, error)))


def in_child(job, *args):
    """Runs `job(*args)` in a fresh spawned process; its result or an error."""
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=child, args=(queue, job, args))
    process.start()
    status, value = queue.get()
    process.join()
    if status != "ok":
        raise RuntimeError("%s of %s failed: %s" % (job.__name__, args[0], value))
    return value


def serve(pipe, factory, args):
    """A worker's process: makes `factory(*args)`, then runs the methods the
    parent names until "finish"."""
    try:
        worker = factory(*args)
        pipe.send(("ok", None))
        while True:
            method, method_args = pipe.recv()
            pipe.send(("ok", getattr(worker, method)(*method_args)))
            if method == "finish":
                return
    except BaseException as error:  # reported by the parent
        pipe.send(("error", "%s: %s" % (type(error).__name__, error)))


class Turns:
    """One worker process per side, made by `factory(*args[side])`; every
    call runs on each side in turn."""

    def __init__(self, factory, args):
        context = multiprocessing.get_context("spawn")
        self.pipes, self.processes = {}, []
        for side in SIDES:
            parent_end, child_end = context.Pipe()
            process = context.Process(target=serve, args=(child_end, factory, args[side]))
            process.start()
            self.pipes[side] = parent_end
            self.processes.append(process)
        for side in SIDES:
            self.answer(side)

    def answer(self, side):
        status, value = self.pipes[side].recv()
        if status != "ok":
            self.stop()  # the other workers would wait for commands forever
            raise RuntimeError("the %s worker failed: %s" % (side, value))
        return value

    def call(self, method, *args):
        """`method(*args)` on every side, one after the other."""
        out = {}
        for side in SIDES:
            self.pipes[side].send((method, args))
            out[side] = self.answer(side)
        return out

    def runs(self, total, block, method, *leading, numbered=False):
        """`total` results per side from calls of `method` of up to `block`
        runs each, the sides taking turns; a call gets `leading`, its first
        run number when `numbered`, then its run count."""
        out = {side: [] for side in SIDES}
        for first in range(0, total, block):
            args = leading + ((first,) if numbered else ()) + (min(block, total - first),)
            for side, values in self.call(method, *args).items():
                out[side].extend(values)
        return out

    def close(self):
        out = self.call("finish")
        for process in self.processes:
            process.join()
        return out

    def stop(self):
        for process in self.processes:
            if process.is_alive():
                process.kill()
            process.join()


class Workers(Turns):
    """One Worker process per side."""

    def __init__(self, folders, rows, seed):
        super().__init__(Worker, {side: (side, folders[side], rows, seed) for side in SIDES})

    def timed(self, runs, method, *leading, numbered=False):
        """`runs` timings per side in blocks of BLOCK, summarised."""
        times = self.runs(runs, BLOCK, method, *leading, numbered=numbered)
        return {side: summary(t) for side, t in times.items()}


class DmlWorker:
    """The DELETE and UPDATE stage of one side: each round a fresh file,
    filled before the clock starts, then one timed statement."""

    def __init__(self, side_name, folder, rows, seed):
        import qel_mcp_native  # noqa: F401

        importlib.import_module(SIDE_MODULES[side_name])
        self.folder, self.rows = folder, rows
        self.cls = SIDE_CLASSES[side_name]
        self.data = dml_rows(rows, seed)

    def round(self, label, indexed):
        sql, params = DML_BY_LABEL[label]
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        side = self.cls(db_path(self.folder), create=True, schema=dml_schema(indexed))
        side.bulk(DML_INSERT, self.data)
        side.checkpoint()
        # Untimed: these build our in-memory indexes of s and warm every
        # side's cache, as a connection that has been used would be.
        side.query("SELECT COUNT(*) FROM s WHERE n < ?", (self.rows // 2,))
        side.query("SELECT n FROM s WHERE id = ?", ("r0",))
        start = clock()
        side.run(sql, params(self.rows))
        elapsed = clock() - start
        check = dml_fingerprint(side, self.rows)
        side.close()
        return {"time": elapsed, "check": check}

    def finish(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class ScanWorker:
    """The scan stage of one side: one table s, made when the worker starts
    and checkpointed, on one warm connection."""

    def __init__(self, side_name, folder, rows, body_bytes, seed):
        import qel_mcp_native  # noqa: F401

        importlib.import_module(SIDE_MODULES[side_name])
        self.folder, self.rows = folder, rows
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.side = SIDE_CLASSES[side_name](db_path(folder), create=True, schema=scan_schema)
        self.side.bulk(SCAN_INSERT, scan_rows(rows, body_bytes, seed))
        self.side.checkpoint()

    def warm(self, label):
        """The statement's first run, untimed (fills the caches)."""
        sql, params = SCAN_BY_LABEL[label]
        return digest(self.side.query(sql, params(self.rows, 0)))

    def queries(self, label, first, count):
        """(time, digest of the rows) of runs first .. first + count - 1."""
        sql, params = SCAN_BY_LABEL[label]
        out = []
        for i in range(first, first + count):
            p = params(self.rows, i)
            start = clock()
            rows = self.side.query(sql, p)
            elapsed = clock() - start
            out.append((elapsed, digest(rows)))
        return out

    def finish(self):
        self.side.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class ChangeWorker:
    """The one-row UPDATE and DELETE of one side on u, made when the worker
    starts; every side runs the same statements in the same order, so the
    table stays the same on every side."""

    def __init__(self, side_name, folder, rows, seed):
        import qel_mcp_native  # noqa: F401

        importlib.import_module(SIDE_MODULES[side_name])
        self.folder, self.rows = folder, rows
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.side = SIDE_CLASSES[side_name](db_path(folder), create=True, schema=change_schema)
        self.side.bulk(CHANGE_INSERT, dml_rows(rows, seed))
        self.side.checkpoint()
        self.side.query("SELECT COUNT(*) FROM u WHERE v = ?", ("none",))  # untimed: warms the caches

    def changes(self, first, count):
        """(UPDATE time, DELETE time) of runs first .. first + count - 1,
        each statement its own transaction."""
        (update, update_params), (delete, delete_params) = CHANGES
        out = []
        for i in range(first, first + count):
            start = clock()
            self.side.run(update, update_params(self.rows, i))
            middle = clock()
            self.side.run(delete, delete_params(self.rows, i))
            out.append((middle - start, clock() - middle))
        return out

    def finish(self):
        """Closes; what is left of u, compared across the sides."""
        check = digest(self.side.query("SELECT id, n, v FROM u"))
        self.side.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return check


# ---------------------------------------------------------------- the parent

def fmt_ms(stat):
    return "%9.3f %9.3f" % (stat["median"], stat["p95"])


def speed(ours, peer):
    """Our speed relative to the peer's, run by run (the peer's time / ours):
    the median and the interquartile range of those ratios."""
    ratios = sorted(p / o if o > 0 else float("nan") for o, p in zip(ours["times"], peer["times"]))
    if len(ratios) < 2:
        return ratios[0], ratios[0], ratios[0]
    q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    return statistics.median(ratios), q1, q3


def fmt_speed(ours, peer):
    return "%6.2f [%5.2f - %5.2f]" % speed(ours, peer)


def print_table(title, lines, targets):
    """lines: (label, {side: stat}); targets: label -> (least speed, text)."""
    print(title)
    runs = sorted({stats[s]["runs"] for _, stats in lines for s in SIDES})
    print("  %s run(s) per side; times: median / p95; speed = the peer's time / ours, run by run (above 1: ours"
          " is faster): median [q1 - q3]" % "/".join(map(str, runs)))
    header = "  %-34s" % "stage" + "".join("  %-19s" % ("%s med / p95" % s) for s in SIDES)
    print(header + "  %-22s  %-22s  target vs sqlite3" % ("speed vs sqlite3", "speed vs apsw"))
    for label, stats in lines:
        cells = "".join("  %19s" % fmt_ms(stats[s]) for s in SIDES)
        to_sqlite = speed(stats["ours"], stats["sqlite3"])[0]
        verdict = ""
        if label in targets:
            limit, text = targets[label]
            verdict = "  %s %s" % (text, "met" if to_sqlite >= limit else "BEHIND")
        print("  %-34s%s  %s  %s%s" % (label, cells, fmt_speed(stats["ours"], stats["sqlite3"]),
                                       fmt_speed(stats["ours"], stats["apsw"]), verdict))
    print()


def check_agreement(what, checks):
    """Every side's answer equals sqlite3's."""
    expected = checks["sqlite3"]
    for side, value in checks.items():
        if value != expected:
            raise AssertionError("%s: %s answers differently from sqlite3: %r against %r"
                                 % (what, side, value, expected))


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def run_size(rows, runs, slow_rounds, base):
    seed = 42
    folders = {side: os.path.join(base, "%s_%d" % (side, rows)) for side in SIDES}
    print("== %d rows: steady, refresh and insert stages %d runs; bulk and open %d rounds; %s"
          % (rows, runs, slow_rounds, load()))

    bulk_rounds = {side: [] for side in SIDES}
    for round_no in range(slow_rounds):  # the sides take turns, so a change of load hits them alike
        for side in SIDES:
            bulk_rounds[side].append(in_child(job_bulk, side, folders[side], rows, round_no == slow_rounds - 1, seed))
    check_agreement("first query after the bulk insert", {s: bulk_rounds[s][-1]["check"] for s in SIDES})
    bulk_labels = ("bulk", "bulk first query", "bulk + first query")
    print_table("bulk insert of %d rows in one transaction, then the first indexed query (ms)" % rows,
                [(label, {s: summary([r[label] for r in bulk_rounds[s]]) for s in SIDES}) for label in bulk_labels],
                {"bulk + first query": (1 / 1.5, ">= 0.67")} if rows <= 100000 else {})

    workers = Workers(folders, rows, seed)
    steady = {}
    for label, _, _ in QUERIES:
        check_agreement(label, workers.call("warm", label))
        steady[label] = workers.timed(runs, "queries", label, numbered=True)
    targets = {label: (1 / 1.5, ">= 0.67") for label in LOOKUPS}
    targets["COUNT(*)"] = (1.0, ">= 1")
    print_table("steady state, one warm connection per side (ms)", list(steady.items()), targets)
    memory = workers.call("memory")
    check_agreement("row count after the queries", workers.close())

    opens = {case: [] for case in ("ours, no sidecar", "ours, sidecar") + PEERS}
    sidecar = os.path.join(folders["ours"], "records.colindex")
    parked = sidecar + ".parked"
    if not os.path.exists(sidecar):
        raise AssertionError("persist_col_indexes wrote no %s" % sidecar)
    for _ in range(slow_rounds):
        os.rename(sidecar, parked)
        try:
            opens["ours, no sidecar"].append(in_child(job_open, "ours", folders["ours"]))
        finally:
            os.rename(parked, sidecar)
        opens["ours, sidecar"].append(in_child(job_open, "ours", folders["ours"]))
        for side in PEERS:
            opens[side].append(in_child(job_open, side, folders[side]))
    check_agreement("first query after open", {case: results[0]["check"] for case, results in opens.items()})
    print("open in a fresh process, then the first indexed query (ms, median / p95 of %d rounds; speed of open +"
          " first query = the peer's time / ours, round by round (above 1: ours is faster): median [q1 - q3])"
          % slow_rounds)
    print("  %-20s  %19s  %19s  %19s  %-22s  %-22s" % ("case", "open", "first query", "open + first query",
                                                       "speed vs sqlite3", "speed vs apsw"))
    open_stats = {}
    for case, results in opens.items():
        open_stats[case] = {k: summary([r[k] for r in results]) for k in ("open", "first query", "open + first query")}
    for case, stats in open_stats.items():
        extra = ""
        if case.startswith("ours"):
            total = stats["open + first query"]
            extra = "  %s  %s" % (fmt_speed(total, open_stats["sqlite3"]["open + first query"]),
                                  fmt_speed(total, open_stats["apsw"]["open + first query"]))
        print("  %-20s  %19s  %19s  %19s%s" % (case, fmt_ms(stats["open"]), fmt_ms(stats["first query"]),
                                                fmt_ms(stats["open + first query"]), extra))
    totals = {case: open_stats[case]["open + first query"] for case in ("ours, sidecar", "ours, no sidecar")}
    print("  open + first query, speed of ours with the sidecar relative to without (time without / with):"
          " %s" % fmt_speed(totals["ours, sidecar"], totals["ours, no sidecar"]))
    print()

    workers = Workers(folders, rows, seed)
    writes = {"refresh + query": workers.timed(runs, "refreshes"),
              "autocommit insert": workers.timed(runs, "inserts"),
              "vec_label insert": workers.timed(runs, "vec_inserts")}
    check_agreement("row count after the writes", workers.close())
    print_table("writes (ms per statement)", list(writes.items()), {"autocommit insert": (1 / 1.2, ">= 0.83")})

    print("memory and files")
    for side in SIDES:
        s = memory[side]
        files = bulk_rounds[side][-1]["files"]
        print("  %-8s RSS after the steady queries %7.1f MiB (peak %7.1f, growth over the bare interpreter %7.1f);"
              " files after bulk + checkpoint %s" % (side, s["rss"] / 1024, s["hwm"] / 1024, s["rss growth"] / 1024,
                                                     ", ".join("%s %.1f MiB" % (n, b / 2**20)
                                                               for n, b in files.items())))
        if side == "ours":
            print("  %-8s sidecar %s" % ("", ", ".join("%s %.1f MiB" % (n, b / 2**20)
                                                        for n, b in s["files"].items() if "colindex" in n)))
    print("  (%s)\n" % load())
    for folder in folders.values():
        shutil.rmtree(folder, ignore_errors=True)


def run_dml(rows, rounds, base):
    seed = 65
    folders = {side: os.path.join(base, "%s_dml_%d" % (side, rows)) for side in SIDES}
    print("== DELETE and UPDATE of %d rows: %d rounds, each statement its own transaction on a freshly filled file; %s"
          % (rows, rounds, load()))
    times = {(indexed, label): {side: [] for side in SIDES} for indexed in (True, False) for label in DML_BY_LABEL}
    workers = Turns(DmlWorker, {side: (side, folders[side], rows, seed) for side in SIDES})
    try:
        for _ in range(rounds):
            for indexed in (True, False):
                for label in DML_BY_LABEL:
                    results = workers.call("round", label, indexed)
                    check_agreement("s after %s (%s)" % (label, "indexed" if indexed else "no index"),
                                    {side: result["check"] for side, result in results.items()})
                    for side, result in results.items():
                        times[(indexed, label)][side].append(result["time"])
    except BaseException:
        workers.stop()
        raise
    workers.close()
    for indexed in (True, False):
        print_table("table s of %d rows %s, half n < %d (ms per statement)"
                    % (rows, "with column indexes on id and n" if indexed else "without indexes", rows // 2),
                    [(label, {side: summary(t) for side, t in times[(indexed, label)].items()})
                     for label in DML_BY_LABEL], DML_TARGETS)
    print("  (%s)\n" % load())


def run_scan(tables, runs, change_rows, memory_rows, memory_rounds, base):
    """Reads of whole tables with a WHERE on no index, one-row changes found
    by a scan, and the memory of a scan that finds one row."""
    seed = 97
    block = max(1, min(BLOCK, runs // 4))
    for rows, body_bytes in tables:
        folders = {side: os.path.join(base, "%s_scan_%d" % (side, rows)) for side in SIDES}
        print("== scans of s: %d rows, %d-byte bodies, no index; %d runs per statement; %s"
              % (rows, body_bytes, runs, load()))
        workers = Turns(ScanWorker, {side: (side, folders[side], rows, body_bytes, seed) for side in SIDES})
        lines = []
        try:
            for label, _, _ in SCAN_QUERIES:
                check_agreement(label, workers.call("warm", label))
                results = workers.runs(runs, block, "queries", label, numbered=True)
                check_agreement("%s, every run" % label, {side: [r[1] for r in out] for side, out in results.items()})
                lines.append((label, {side: summary([r[0] for r in out]) for side, out in results.items()}))
        except BaseException:
            workers.stop()
            raise
        workers.close()
        print_table("s of %d rows with %d-byte bodies, every row fetched (ms)" % (rows, body_bytes), lines, {})

    if change_rows:
        folders = {side: os.path.join(base, "%s_change" % side) for side in SIDES}
        workers = Turns(ChangeWorker, {side: (side, folders[side], change_rows, seed) for side in SIDES})
        try:
            results = workers.runs(runs, block, "changes", numbered=True)
        except BaseException:
            workers.stop()
            raise
        check_agreement("u after the one-row changes", workers.close())
        print_table("one-row changes on u(id, n, v) of %d rows, n a permutation, no index; each its own transaction,"
                    " %d runs (ms per statement)" % (change_rows, runs),
                    [(sql, {side: summary([r[k] for r in out]) for side, out in results.items()})
                     for k, (sql, _) in enumerate(CHANGES)], {})

    if memory_rows:
        body_bytes = 1024
        folders = {side: os.path.join(base, "%s_scan_memory" % side) for side in ("ours", "sqlite3")}
        sizes = {side: in_child(job_scan_memory_table, side, folder, memory_rows, body_bytes, seed)
                 for side, folder in folders.items()}
        growth = {side: [] for side in folders}
        checks = {}
        for round_no in range(memory_rounds):
            for side, folder in folders.items():
                result = in_child(job_scan_memory, side, folder, memory_rows // 2 + round_no)
                growth[side].append(result["growth"])
                checks[side] = result["check"]
            check_agreement("the memory row's query", checks)
        print("peak RSS growth of %s finding one row of %d (%d-byte bodies, no index), in a fresh process on a warm"
              " file cache (MiB; median, min - max of %d)" % (SCAN_MEMORY_QUERY, memory_rows, body_bytes,
                                                             memory_rounds))
        for side, values in growth.items():
            print("  %-8s %8.1f  %8.1f - %8.1f   file %.1f MiB" % (side, statistics.median(values) / 1024,
                                                                  min(values) / 1024, max(values) / 1024,
                                                                  sizes[side] / 2**20))
        for folder in folders.values():
            shutil.rmtree(folder, ignore_errors=True)
    print("  (%s)\n" % load())


def selected_stages():
    """The stages QEL_BENCH_ONLY names, or all."""
    names = {name.strip() for name in os.environ.get("QEL_BENCH_ONLY", "").split(",") if name.strip()}
    if names - set(STAGES):
        raise SystemExit("QEL_BENCH_ONLY: unknown stage(s) %s; known: %s" % (sorted(names - set(STAGES)), STAGES))
    return names or set(STAGES)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also 1M rows; bulk and open 200 runs below 1M")
    args = parser.parse_args()
    stages = selected_stages()
    from qel_mcp_native.engine import Connection  # noqa: F401  (an engine without it fails here, not in a child)

    os.environ["MORVA_FSYNC_MODE"] = "fast"  # the children inherit it
    sizes = [10_000, 100_000, 1_000_000] if args.full else [10_000, 100_000]
    if os.environ.get("QEL_BENCH_ROWS"):
        sizes = [int(n) for n in os.environ["QEL_BENCH_ROWS"].split(",")]
    runs = int(os.environ.get("QEL_BENCH_RUNS", "200"))
    rounds_env = os.environ.get("QEL_BENCH_SLOW_ROUNDS")
    print("engine end to end against sqlite3 and apsw; cache %d pages on every side; %s"
          % (CACHE_PAGES, load()))
    dml_sizes = [100_000, 1_000_000] if args.full else [100_000]
    if os.environ.get("QEL_BENCH_DML_ROWS"):
        dml_sizes = [int(n) for n in os.environ["QEL_BENCH_DML_ROWS"].split(",")]
    dml_rounds_env = os.environ.get("QEL_BENCH_DML_ROUNDS")
    scan_tables = [(100_000, 40), (30_000, 1024)]
    if os.environ.get("QEL_BENCH_SCAN_TABLES") is not None:
        scan_tables = [tuple(int(x) for x in spec.split("x")) for spec in
                       os.environ["QEL_BENCH_SCAN_TABLES"].split(",") if spec.strip()]
    scan_runs = int(os.environ.get("QEL_BENCH_SCAN_RUNS", "20"))
    change_rows = int(os.environ.get("QEL_BENCH_SCAN_CHANGE_ROWS", "100000"))
    memory_rows = int(os.environ.get("QEL_BENCH_SCAN_MEMORY_ROWS", "300000"))
    memory_rounds = int(os.environ.get("QEL_BENCH_SCAN_MEMORY_ROUNDS", "3"))
    base = tempfile.mkdtemp(prefix="qel_bench_e2e_")
    try:
        for rows in sizes if "sizes" in stages else ():
            if rounds_env:
                slow_rounds = int(rounds_env)
            else:
                slow_rounds = 200 if args.full and rows < 1_000_000 else 7
            run_size(rows, runs, slow_rounds, base)
        for rows in dml_sizes if "dml" in stages else ():
            run_dml(rows, int(dml_rounds_env) if dml_rounds_env else 5 if rows < 1_000_000 else 1, base)
        if "scan" in stages:
            run_scan(scan_tables, scan_runs, change_rows, memory_rows, memory_rounds, base)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
