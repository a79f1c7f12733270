"""The engine across real processes (spawn start method): writer exclusivity,
readers following a log-mode writer that checkpoints, the index sidecar
adopted by another process, and a writer killed mid-transaction.

QEL_STRESS_SECONDS sets how long the readers follow the writer (default 1)."""

import multiprocessing
import os
import signal
import time

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine

Connection = engine.Connection
LOCKED = "storage io error: io error: store is locked: "
TIMEOUT = 120
CTX = multiprocessing.get_context("spawn")


def stress_seconds():
    return float(os.environ.get("QEL_STRESS_SECONDS", "1.0"))


def try_open(path, queue):
    try:
        Connection.open(path).close()
        queue.put("opened")
    except errors.OperationalError as e:
        queue.put(str(e))


def hold_open(path, ready, release):
    c = Connection.open(path)
    ready.set()
    release.wait(TIMEOUT)
    c.close()


def run_child(target, *args):
    proc = CTX.Process(target=target, args=args)
    proc.start()
    return proc


def finish(proc):
    proc.join(TIMEOUT)
    assert proc.exitcode == 0, proc.exitcode


def test_writer_exclusivity_across_and_within_processes(tmp_path):
    path = str(tmp_path / "db")
    queue = CTX.Queue()
    # this process holds the writer lock: another process is refused
    mine = Connection.open(path)
    finish(run_child(try_open, path, queue))
    got = queue.get(timeout=TIMEOUT)
    assert got.startswith(LOCKED), got
    # and so is a second open in this very process
    with pytest.raises(errors.OperationalError) as info:
        Connection.open(path)
    assert str(info.value).startswith(LOCKED)
    mine.close()
    # the other way round
    ready, release = CTX.Event(), CTX.Event()
    holder = run_child(hold_open, path, ready, release)
    assert ready.wait(TIMEOUT)
    with pytest.raises(errors.OperationalError) as info:
        Connection.open(path)
    assert str(info.value).startswith(LOCKED)
    reader = Connection.open_read_only(path)  # readers take no lock
    reader.close()
    release.set()
    finish(holder)
    finish(run_child(try_open, path, queue))
    assert queue.get(timeout=TIMEOUT) == "opened"


# ---- readers following a checkpointing writer ----


def log_writer(path, seconds, ready, done_count):
    c = Connection.open(path)
    c.execute("PRAGMA journal_mode = WAL")
    c.execute("CREATE TABLE t (id TEXT, kind TEXT)")
    c.execute("CREATE INDEX t_kind ON t (kind)")
    ready.set()
    n = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        c.execute("BEGIN")
        for _ in range(5):
            c.execute("INSERT INTO t (id, kind) VALUES (?, ?)", (f"r{n}", f"k{n % 3}"))
            n += 1
        c.execute("COMMIT")
        if n % 50 == 0:
            c.execute("PRAGMA wal_checkpoint")
    c.close()
    done_count.value = n


def log_reader(path, stop, results):
    """Follows the writer; a fence means retry after a refresh. Reports the
    counts seen in order, the fences met, and any other error. The open
    itself may meet a checkpoint (its replay reads the store): retried."""
    seen, fences, failures = [], 0, []
    deadline = time.monotonic() + TIMEOUT / 2
    while True:
        try:
            c = Connection.open_read_only(path)
            break
        except engine.SnapshotFenceError:
            fences += 1
            if time.monotonic() > deadline:
                results.put((seen, fences, ["the open kept meeting fences"]))
                return
        except Exception as e:  # reported to the parent
            results.put((seen, fences, [f"open: {type(e).__name__}: {e}"]))
            return
    raw = c.raw_conn(True)
    while True:
        final = stop.is_set()
        try:
            raw.refresh()
            total = raw.execute("SELECT COUNT(*) FROM t").fetchone()[0]
            by_kind = raw.execute("SELECT id FROM t WHERE kind = 'k1'").fetchall()
            seen.append(total)
            if len(by_kind) > total:
                failures.append(f"kind rows {len(by_kind)} above count {total}")
        except engine.SnapshotFenceError:
            fences += 1
            continue
        except Exception as e:  # reported to the parent
            failures.append(f"{type(e).__name__}: {e}")
            break
        if final:
            break
    raw.close()
    c.close()
    results.put((seen, fences, failures))


def test_readers_follow_a_checkpointing_log_writer(tmp_path):
    path = str(tmp_path / "db")
    ready, stop = CTX.Event(), CTX.Event()
    done_count = CTX.Value("q", -1)
    results = CTX.Queue()
    writer = run_child(log_writer, path, stress_seconds(), ready, done_count)
    assert ready.wait(TIMEOUT)
    time.sleep(0.05)
    readers = [run_child(log_reader, path, stop, results) for _ in range(2)]
    finish(writer)
    stop.set()
    outcomes = [results.get(timeout=TIMEOUT) for _ in readers]
    for reader in readers:
        finish(reader)
    for seen, fences, failures in outcomes:
        assert not failures, failures
        assert seen == sorted(seen), "a reader's count went backwards"
        assert seen[-1] == done_count.value  # the last refresh after the writer ended sees everything


# ---- the index sidecar across processes ----


def sidecar_reader(path, results):
    c = Connection.open(path)
    ready_at_open = c.col_index_ready("docs")
    count = c.execute("SELECT COUNT(*) FROM docs WHERE kind = 'k1'").fetchone()[0]
    c.close()
    results.put((ready_at_open, count))


def test_sidecar_is_adopted_by_another_process(tmp_path):
    path = str(tmp_path / "db")
    c = Connection.open(path)
    c.execute("CREATE TABLE docs (id TEXT, kind TEXT)")
    c.execute("CREATE INDEX docs_kind ON docs (kind)")
    for i in range(40):
        c.execute("INSERT INTO docs (id, kind) VALUES (?, ?)", (f"d{i}", f"k{i % 4}"))
    results = CTX.Queue()
    c.persist_col_indexes()
    c.close()
    finish(run_child(sidecar_reader, path, results))
    assert results.get(timeout=TIMEOUT) == (True, 10)
    # a write after the sidecar makes it stale: the next process builds lazily
    c = Connection.open(path)
    c.execute("INSERT INTO docs (id, kind) VALUES ('late', 'k1')")
    c.close()
    finish(run_child(sidecar_reader, path, results))
    assert results.get(timeout=TIMEOUT) == (False, 11)


# ---- a writer killed mid-transaction ----


def doomed_writer(path, acknowledged, in_transaction):
    c = Connection.open(path)
    c.execute("PRAGMA journal_mode = WAL")
    c.execute("CREATE TABLE t (id TEXT, kind TEXT)")
    c.execute("CREATE INDEX t_kind ON t (kind)")
    n = 0
    while True:
        if n % 7 == 3:
            c.execute("BEGIN")
            c.execute("INSERT INTO t (id, kind) VALUES (?, 'txn')", (f"x{n}",))
            c.execute("INSERT INTO t (id, kind) VALUES (?, 'txn')", (f"y{n}",))
            c.execute("COMMIT")
        else:
            c.execute("INSERT INTO t (id, kind) VALUES (?, 'auto')", (f"a{n}",))
        acknowledged.value = n + 1
        n += 1
        if n == 60:
            c.execute("BEGIN")
            c.execute("INSERT INTO t (id, kind) VALUES ('uncommitted', 'txn')")
            in_transaction.set()
            time.sleep(TIMEOUT)


def expected_ids(acknowledged):
    ids = []
    for n in range(acknowledged):
        ids += [f"x{n}", f"y{n}"] if n % 7 == 3 else [f"a{n}"]
    return sorted(ids)


def test_writer_killed_mid_transaction_keeps_every_acknowledged_commit(tmp_path):
    path = str(tmp_path / "db")
    acknowledged = CTX.Value("q", 0)
    in_transaction = CTX.Event()
    proc = run_child(doomed_writer, path, acknowledged, in_transaction)
    assert in_transaction.wait(TIMEOUT)
    os.kill(proc.pid, signal.SIGKILL)
    proc.join(TIMEOUT)
    assert proc.exitcode == -signal.SIGKILL
    c = Connection.open(path)  # recovery runs here
    ids = sorted(r[0] for r in c.execute("SELECT id FROM t").fetchall())
    assert ids == expected_ids(acknowledged.value)
    assert c.execute("SELECT COUNT(*) FROM t WHERE kind = 'txn'").fetchone()[0] == 2 * sum(
        1 for n in range(acknowledged.value) if n % 7 == 3)
    c.execute("INSERT INTO t (id, kind) VALUES ('after', 'auto')")
    c.close()
