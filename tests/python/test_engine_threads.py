"""The engine's handles under threads, each test under a watchdog that dumps
every stack and ends the process on a deadlock: the interpreter lock really
released during statements, try_export_built_indexes giving up on a busy
mutex, borrow refusals, the two lock disciplines mixed, and lifecycle races
that must end with the store file released.

QEL_STRESS_SECONDS sets the time budget of each stress loop (default 1)."""

import faulthandler
import os
import random
import threading
import time

import pytest

import qel_mcp_native.engine as engine

Connection = engine.Connection
WATCHDOG_SECONDS = 120
BIG_ROWS = 100_000
SCAN = "SELECT id FROM big WHERE s LIKE '%never%'"


def stress_seconds():
    return float(os.environ.get("QEL_STRESS_SECONDS", "1.0"))


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def big_path(tmp_path_factory):
    """A store with one table large enough that a full scan takes a while."""
    path = str(tmp_path_factory.mktemp("big") / "db")
    c = Connection.open(path)
    c.execute("CREATE TABLE big (id TEXT, s TEXT)")
    c.execute("CREATE TABLE docs (id TEXT, kind TEXT)")
    c.execute("CREATE INDEX docs_kind ON docs (kind)")
    c.execute("BEGIN")
    for i in range(BIG_ROWS):
        c.execute("INSERT INTO big (id, s) VALUES (?, ?)", (f"id{i}", "x" * 64 + str(i)))
    for i in range(100):
        c.execute("INSERT INTO docs (id, kind) VALUES (?, ?)", (f"d{i}", f"k{i % 4}"))
    c.execute("COMMIT")
    c.close()
    return path


@pytest.fixture
def big(big_path):
    c = Connection.open(big_path)
    yield c
    c.close()


class Repeater:
    """Runs `call` in a thread again and again until stopped; records errors."""

    def __init__(self, call):
        self.call = call
        self.stop = threading.Event()
        self.runs = 0
        self.failures = []
        self.thread = threading.Thread(target=self.loop)

    def loop(self):
        try:
            while not self.stop.is_set():
                self.call()
                self.runs += 1
        except Exception as e:  # pragma: no cover - reported by finish
            self.failures.append(e)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(WATCHDOG_SECONDS)
        assert not self.thread.is_alive()
        assert not self.failures, self.failures


def test_statements_release_the_interpreter_lock(big):
    """While one thread scans, another keeps running Python code. A scan that
    kept the interpreter lock would let the ticker run only between scans;
    released, it ticks all through them."""
    scans = 5
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    started = time.perf_counter()
    for _ in range(scans):
        big.execute(SCAN)
    elapsed = time.perf_counter() - started
    stop.set()
    thread.join(WATCHDOG_SECONDS)
    during = [t for t in ticks if started <= t <= started + elapsed]
    # about one tick a millisecond when released; a held lock leaves a few per scan
    assert len(during) >= elapsed / 0.004, (len(during), elapsed)


def test_try_export_gives_up_while_a_statement_runs(big):
    reader = big.share()
    assert type(big.try_export_built_indexes()) is engine.IndexSnapshot
    refused = 0
    with Repeater(lambda: reader.execute(SCAN)):
        deadline = time.monotonic() + 10
        while refused < 3 and time.monotonic() < deadline:
            started = time.perf_counter()
            got = big.try_export_built_indexes()
            assert time.perf_counter() - started < 0.05  # never waits for the statement
            if got is None:
                refused += 1
            else:
                assert type(got) is engine.IndexSnapshot
            time.sleep(0.002)
    assert refused >= 3
    assert type(big.try_export_built_indexes()) is engine.IndexSnapshot
    reader.close()


def wait_until_refused(attempt, message, seconds=10):
    """Calls `attempt` until it raises RuntimeError `message` (the other
    thread is inside its call); fails when that never happens."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            attempt()
        except RuntimeError as e:
            assert str(e) == message
            return
        time.sleep(0.001)
    pytest.fail("the other thread was never seen inside its call")


def set_row_factory(handle):
    handle.row_factory = None


def test_borrow_refusals_while_a_statement_runs(big):
    conn = big.share()
    with Repeater(lambda: conn.execute(SCAN)):
        wait_until_refused(lambda: set_row_factory(conn), "Already borrowed")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            conn.close()  # refused, never frees the connection under the statement
    assert not conn.is_closed
    conn.close()

    cur = big.cursor()
    with Repeater(lambda: cur.execute(SCAN)):
        wait_until_refused(cur.fetchone, "Already borrowed")
        for call in (cur.fetchall, cur.close, lambda: cur.fetchmany(1)):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                call()
        for call in (lambda: cur.description, lambda: cur.rowcount, lambda: iter(cur)):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                call()
    cur.close()

    raw = big.raw_conn()
    with Repeater(lambda: raw.execute(SCAN)):
        wait_until_refused(raw.commit, "Already mutably borrowed")
        for call in (raw.close, lambda: set_row_factory(raw)):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                call()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            raw.col_index_ready("big")
    raw.close()
    # other handles of the database are never refused: they queue on the mutex
    assert big.execute("SELECT COUNT(*) FROM docs").fetchone()[0] == 100


def test_disciplines_mixed_never_deadlock(big):
    """Released-then-locked statements, locked-with-lock-held short calls,
    tried exports and adoption on one database from several threads."""
    handles = [big.share() for _ in range(4)]
    snapshot = big.export_built_indexes()
    calls = [
        lambda h: h.execute("SELECT id FROM docs WHERE kind = 'k1'").fetchall(),
        lambda h: h.execute("SELECT COUNT(*) FROM big").fetchone(),
        lambda h: h.in_transaction,
        lambda h: h.col_index_ready("docs"),
        lambda h: h.full_scan_count(),
        lambda h: h.commit(),
        lambda h: h.try_export_built_indexes(),
        lambda h: h.export_built_indexes(),
        lambda h: h.adopt_built_indexes(snapshot),
        lambda h: h.is_closed,
    ]
    deadline = time.monotonic() + stress_seconds()

    def work(handle, seed):
        rng = random.Random(seed)
        while time.monotonic() < deadline:
            rng.choice(calls)(handle)

    repeaters = []
    for i, handle in enumerate(handles):
        repeaters.append(Repeater(lambda h=handle, s=i: work(h, s)))
    for r in repeaters:
        r.__enter__()
    time.sleep(stress_seconds())
    for r in repeaters:
        r.__exit__()
        assert r.runs >= 1
    for handle in handles:
        handle.close()


def test_shared_connection_stress_keeps_every_acknowledged_insert(tmp_path, store_locked):
    path = str(tmp_path / "db")
    root = Connection.open(path)
    root.execute("CREATE TABLE t (id TEXT, kind TEXT, worker INTEGER)")
    root.execute("CREATE INDEX t_kind ON t (kind)")
    acknowledged = [0] * 4
    deadline = time.monotonic() + stress_seconds()

    def work(worker, handle):
        rng = random.Random(worker)
        n = 0
        while time.monotonic() < deadline:
            if rng.random() < 0.6:
                handle.execute("INSERT INTO t (id, kind, worker) VALUES (?, ?, ?)",
                               (f"w{worker}-{n}", f"k{n % 3}", worker))
                n += 1
                acknowledged[worker] = n
            else:
                got = handle.execute("SELECT COUNT(*) FROM t WHERE worker = ?", (worker,)).fetchone()[0]
                assert got == n  # this worker's own writes are all visible
        handle.close()

    threads = [threading.Thread(target=work, args=(w, root.share())) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WATCHDOG_SECONDS)
        assert not t.is_alive()
    assert root.execute("SELECT COUNT(*) FROM t").fetchone()[0] == sum(acknowledged)
    by_kind = sum(root.execute("SELECT COUNT(*) FROM t WHERE kind = ?", (f"k{k}",)).fetchone()[0] for k in range(3))
    assert by_kind == sum(acknowledged)
    root.close()
    assert not store_locked(path)


def test_lifecycle_races_end_with_the_store_released(tmp_path, store_locked, release_in_threads):
    """Handles of one database (shares, cursors, raw adapters) are closed or
    dropped by several threads in random orders while others still run
    statements on theirs; in the end the file is always released."""
    path = str(tmp_path / "db")
    setup = Connection.open(path)
    setup.execute("CREATE TABLE t (a INTEGER)")
    setup.close()
    rounds = 0
    deadline = time.monotonic() + stress_seconds()
    rng = random.Random(7)
    while time.monotonic() < deadline or rounds < 3:
        root = Connection.open(path)
        handles = [root, root.share(), root.cursor(), root.raw_conn(), root.share().cursor(),
                   root.raw_conn(True), root.execute("SELECT a FROM t")]
        del root
        # every handle still runs statements, whoever closed before
        release_in_threads(handles, 3, rng.random(), touch=lambda h: h.execute("SELECT COUNT(*) FROM t"),
                           close_share=0.6, timeout=WATCHDOG_SECONDS)
        assert not store_locked(path)
        rounds += 1


COMMIT_ROWS = int(os.environ.get("QEL_COMMIT_STALL_ROWS", "300000"))


def test_commit_lets_other_threads_run_while_it_publishes(tmp_path):
    """A commit that builds the read model a reader asked for (a scan of
    every row, then the store sync) works with the interpreter lock released:
    a ticker thread keeps ticking all through it. A commit holding the lock
    stalls the ticker for as long as it runs."""
    path = str(tmp_path / "db")
    w = Connection.open(path)
    w.execute("CREATE TABLE t (id TEXT, kind TEXT, body TEXT)")
    w.execute("CREATE INDEX t_kind ON t (kind)")
    w.executemany("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                  [(f"r{i}", f"k{i % 50}", "x" * 40) for i in range(COMMIT_ROWS)])
    r = Connection.open_read_only(path)  # asks for t's read model
    w.execute("INSERT INTO t (id, kind, body) VALUES ('late', 'k1', 'y')")
    assert not w.col_index_ready("t")
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    started = time.perf_counter()
    w.commit()
    ended = time.perf_counter()
    time.sleep(0.02)
    stop.set()
    thread.join(WATCHDOG_SECONDS)
    assert w.col_index_ready("t")  # the commit built and published the read model
    stall = max(b - a for a, b in zip(ticks, ticks[1:]) if b >= started and a <= ended)
    elapsed = ended - started
    print("commit %.1f ms, longest stall of another thread %.1f ms" % (elapsed * 1e3, stall * 1e3))
    # held, the stall is the whole commit; released, a few switch intervals
    assert stall < max(elapsed / 2, 0.05), (stall, elapsed)
    r.close()
    w.close()
