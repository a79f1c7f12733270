"""Cursor and Row over materialized results, the shared connection holder and
the access flags, through the test-only `qel_engine_probe` extension (its
cursors run on a scripted connection that can hold a real page store)."""

import gc
import inspect
import os
import random
import threading
import time

import numpy as np
import pytest

probe = pytest.importorskip("qel_engine_probe")
import qel_mcp.errors as errors  # noqa: E402

WATCHDOG_SECONDS = 60


def stress_seconds():
    return float(os.environ.get("QEL_STRESS_SECONDS", "1.0"))


@pytest.fixture
def cursor():
    c = probe.open()
    yield c
    c.close()


def values(rows):
    return [list(r) for r in rows]


def test_classes_have_no_constructor_and_their_module():
    for cls, name in ((probe.Cursor, "Cursor"), (probe.Row, "Row")):
        with pytest.raises(TypeError, match="^No constructor defined for " + name + "$"):
            cls()
        assert cls.__module__ == "qel_mcp_native.engine"
        assert cls.__qualname__ == name


def test_signatures_and_docs():
    sig = {name: str(inspect.signature(getattr(probe.Cursor, name)))
           for name in ("execute", "executemany", "fetchone", "fetchall", "fetchmany", "close")}
    assert sig == {
        "execute": "(self, /, sql, params=None)",
        "executemany": "(self, /, sql, seq_of_params)",
        "fetchone": "(self, /)",
        "fetchall": "(self, /)",
        "fetchmany": "(self, /, size)",
        "close": "(self, /)",
    }
    assert str(inspect.signature(probe.Row.keys)) == "(self, /)"
    assert probe.Row.__doc__ == "A sqlite3.Row-compatible result row: dict-like (by name) AND positional."
    assert probe.Cursor.__doc__.startswith("A sqlite3.Cursor-compatible cursor over a materialized result set.\n\n")
    assert probe.Cursor.description.__doc__ == "The DB-API description tuple."
    assert probe.Cursor.rowcount.__doc__ == "The affected-row count (`-1` for a SELECT)."
    assert probe.Cursor.lastrowid.__doc__ == "The injected AUTOINCREMENT label, or `None`."


def test_fresh_cursor_is_empty(cursor):
    assert cursor.fetchone() is None
    assert cursor.fetchall() == []
    assert cursor.fetchmany(3) == []
    assert cursor.description == ()
    assert cursor.rowcount == -1
    assert cursor.lastrowid is None
    with pytest.raises(StopIteration):
        next(cursor)


def test_fetches_share_one_position(cursor):
    assert cursor.execute("rows 3") is cursor
    assert list(cursor.fetchone()) == [0, "r0"]
    assert values(cursor.fetchmany(5)) == [[1, "r1"], [2, "r2"]]
    assert cursor.fetchall() == []
    assert cursor.fetchone() is None
    with pytest.raises(StopIteration):
        next(cursor)
    cursor.execute("rows 4")
    assert [r[0] for r in cursor] == [0, 1, 2, 3]
    assert list(cursor) == []
    cursor.execute("rows 5")
    assert cursor.fetchone()[0] == 0
    assert next(cursor)[0] == 1
    assert values(cursor.fetchmany(1)) == [[2, "r2"]]
    assert [r[0] for r in cursor.fetchall()] == [3, 4]


@pytest.mark.parametrize(
    "size,expected",
    [(0, []), (1, [1]), (2, [1, 2]), (2**64 - 1, [1, 2, 3]), (np.uint64(2**64 - 1), [1, 2, 3])],
)
def test_fetchmany_sizes(cursor, size, expected):
    cursor.execute("rows 4")
    cursor.fetchone()
    assert [r[0] for r in cursor.fetchmany(size)] == expected
    assert [r[0] for r in cursor.fetchall()] == [1, 2, 3][len(expected):]


def test_fetchmany_size_zero_keeps_the_position(cursor):
    cursor.execute("rows 2")
    assert cursor.fetchmany(size=0) == []
    assert cursor.fetchone()[0] == 0


@pytest.mark.parametrize(
    "args,exc_class,message",
    [
        ((), TypeError, "Cursor.fetchmany() missing 1 required positional argument: 'size'"),
        ((-1,), OverflowError, None),
        ((2**64,), OverflowError, None),
        (("3",), TypeError, "argument 'size': 'str' object cannot be interpreted as an integer"),
        ((1.0,), TypeError, "argument 'size': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_fetchmany_argument_errors(cursor, args, exc_class, message):
    cursor.execute("rows 2")
    with pytest.raises(exc_class) as info:
        cursor.fetchmany(*args)
    if message is not None:
        assert str(info.value) == message
    assert cursor.fetchone()[0] == 0  # nothing moved


def test_description_rowcount_lastrowid(cursor):
    cursor.execute("rows 1")
    assert cursor.description == (("a",) + (None,) * 6, ("b",) + (None,) * 6)
    assert cursor.description is not cursor.description  # built at every access
    assert cursor.rowcount == -1 and cursor.lastrowid is None
    cursor.execute("dml 0")
    assert cursor.description == () and cursor.rowcount == 0 and cursor.lastrowid is None
    cursor.execute("dml 1 7")
    assert cursor.rowcount == 1 and cursor.lastrowid == 7
    for name in ("description", "rowcount", "lastrowid"):
        with pytest.raises(AttributeError):
            setattr(cursor, name, 1)


def test_executemany_returns_the_cursor_with_its_result(cursor):
    assert cursor.executemany("echo", [(1, "a"), (2, "b")]) is cursor
    assert cursor.rowcount == 2
    assert values(cursor.fetchall()) == [[1, "a"], [2, "b"]]
    assert cursor.executemany(sql="echo", seq_of_params=iter([])) is cursor
    assert cursor.rowcount == 0 and cursor.description == ()


@pytest.mark.parametrize(
    "sql,params,exc_class",
    [
        ("error Operational no such table: x", None, errors.OperationalError),
        ("echo", (bytearray(),), RuntimeError),
        ("echo", {1: 1}, TypeError),
        (b"echo", None, TypeError),
    ],
)
def test_failed_execute_leaves_state_and_position(cursor, sql, params, exc_class):
    cursor.execute("rows 3")
    cursor.fetchone()
    with pytest.raises(exc_class):
        cursor.execute(sql, params)
    assert cursor.description[0][0] == "a"
    assert [r[0] for r in cursor.fetchall()] == [1, 2]


def test_execute_argument_errors(cursor):
    with pytest.raises(TypeError, match=r"^argument 'sql': expected str, got 'bytes'$"):
        cursor.execute(b"echo")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'sql'"):
        cursor.execute()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'seq_of_params'"):
        cursor.executemany("echo")
    assert list(cursor.execute(sql="echo", params=(1,)).fetchone()) == [1]


def test_closed_cursor():
    c = probe.open()
    c.execute("rows 3")
    c.fetchone()
    assert c.close() is None
    assert c.close() is None
    for call in (lambda: c.execute("rows 1"), lambda: c.executemany("echo", [])):
        with pytest.raises(errors.ProgrammingError) as info:
            call()
        assert str(info.value) == "Cannot operate on a closed cursor."
    # the materialized result stays readable
    assert c.description[1][0] == "b" and c.rowcount == -1
    assert [r[0] for r in c.fetchall()] == [1, 2]


def test_internal_fault_is_a_system_error_and_the_connection_stays_usable(cursor):
    with pytest.raises(SystemError, match="scripted connection: internal fault"):
        cursor.execute("throw")
    other = probe.share(cursor)
    assert other.execute("rows 1").fetchone()[0] == 0  # the mutex is not left locked
    other.close()


# ---- Row ----

ROW_KEYS = [
    (0, 1),
    (-1, None),
    (2, None),
    (3, (IndexError, "row index out of range")),
    (-4, (IndexError, "row index out of range")),
    (2**63 - 1, (IndexError, "row index out of range")),
    (-(2**63), (IndexError, "row index out of range")),
    ("b", "x"),
    ("B", (KeyError, "B")),
    (" b", (KeyError, " b")),
    ("", (KeyError, "")),
    ("a\ud800", (KeyError, "a\ud800")),
    (type("S", (str,), {})("c"), None),
    (True, "x"),
    (np.int64(0), 1),
    (1.0, (TypeError, "row index must be an int or a column name")),
    (slice(0, 1), (TypeError, "row index must be an int or a column name")),
    (2**64, (TypeError, "row index must be an int or a column name")),
    (None, (TypeError, "row index must be an int or a column name")),
    (b"b", (TypeError, "row index must be an int or a column name")),
]


@pytest.mark.parametrize("key,expected", ROW_KEYS, ids=[repr(k)[:30] for k, _ in ROW_KEYS])
def test_row_keys(cursor, key, expected):
    row = cursor.execute("echo", {"a": 1, "b": "x", "c": None}).fetchone()
    if isinstance(expected, tuple):
        exc_class, message = expected
        with pytest.raises(exc_class) as info:
            row[key]
        assert type(info.value) is exc_class
        if exc_class is KeyError:
            assert info.value.args == (message,)
        else:
            assert str(info.value) == message
    else:
        assert row[key] == expected


def test_row_protocols(cursor):
    row = cursor.execute("echo", {"a": 1, "b": "x", "c": None}).fetchone()
    assert len(row) == 3
    assert list(row) == [1, "x", None]
    assert row.keys() == ["a", "b", "c"]
    assert row.keys() is not row.keys()
    assert dict(row) == {"a": 1, "b": "x", "c": None}
    assert "x" in row and "a" not in row  # containment falls back to the values
    assert tuple(row) == (1, "x", None)
    with pytest.raises(TypeError):
        reversed(row)  # no sequence protocol


def test_row_identity_equality_hash_repr(cursor):
    first = cursor.execute("rows 1").fetchone()
    other = probe.share(cursor)
    second = other.execute("rows 1").fetchone()
    assert first == first and first != second
    assert hash(first) == hash(first) and {first: 1}[first] == 1
    assert repr(first).startswith("<qel_mcp_native.engine.Row object at 0x")
    with pytest.raises(TypeError):
        first < second
    other.close()


def test_duplicate_column_names(cursor):
    row = cursor.execute("dup").fetchone()
    assert row["a"] == 1 and row.keys() == ["a", "a"] and list(row) == [1, 2]


def test_rows_outlive_reexecute_close_and_the_cursor():
    c = probe.open()
    kept = c.execute("rows 2").fetchall()
    c.execute("rows 5")
    c.close()
    del c
    gc.collect()
    assert values(kept) == [[0, "r0"], [1, "r1"]] and kept[1].keys() == ["a", "b"]


# ---- holder ----


def store_locked(path):
    try:
        probe.open(path).close()
    except errors.OperationalError as e:
        assert str(e).startswith("storage io error: io error: store is locked: ")
        return True
    return False


@pytest.mark.parametrize("first_closed", [0, 1])
def test_store_is_released_by_the_last_holder_in_either_order(tmp_path, first_closed):
    path = str(tmp_path / "db")
    before = probe.stats()
    handles = [probe.open(path)]
    handles.append(probe.share(handles[0]))
    assert probe.holder_count(handles[0]) == 2
    assert store_locked(path)
    handles[first_closed].close()
    assert store_locked(path)  # the other holder keeps the file
    assert handles[1 - first_closed].execute("rows 1").fetchone()[0] == 0
    assert probe.holder_count(handles[1 - first_closed]) == 1
    handles[1 - first_closed].close()
    assert not store_locked(path)
    after = probe.stats()
    # once for the holder, once for the last probe (the refused probes made no holder)
    assert after["store_closes"] - before["store_closes"] == 2
    assert after["bad_drops"] == before["bad_drops"]


def test_deallocated_last_holder_releases_the_store(tmp_path):
    path = str(tmp_path / "db")
    c = probe.open(path)
    shared = probe.share(c)
    c.close()
    assert store_locked(path)
    del shared  # never closed: released at deallocation
    assert not store_locked(path)


def test_release_exactly_once_under_threads(tmp_path, release_in_threads):
    """Threads close and drop the handles of many holders in random orders;
    every holder's store is closed exactly once and every holder dropped."""
    before = probe.stats()
    holders = 0
    deadline = time.monotonic() + stress_seconds()
    rng = random.Random(1234)
    while time.monotonic() < deadline:
        root = probe.open()
        holders += 1
        handles = [root] + [probe.share(root) for _ in range(7)]
        del root
        release_in_threads(handles, 4, rng.random(), timeout=WATCHDOG_SECONDS)
    gc.collect()
    after = probe.stats()
    assert after["drops"] - before["drops"] == holders
    assert after["store_closes"] - before["store_closes"] == holders
    assert after["bad_drops"] == before["bad_drops"]


def test_cursor_of_a_closed_handle_keeps_working_while_others_run(tmp_path):
    """Statements from several handles of one holder queue on its mutex while
    the interpreter lock is released; the store stays open until the last."""
    path = str(tmp_path / "db")
    root = probe.open(path)
    handles = [probe.share(root) for _ in range(4)]
    root.close()
    results = []

    def run(handle):
        for _ in range(20):
            results.append(handle.execute("sleep 1").fetchone()[0])
        handle.close()

    threads = [threading.Thread(target=run, args=(h,)) for h in handles]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WATCHDOG_SECONDS)
        assert not t.is_alive()
    assert results == [1] * 80
    assert not store_locked(path)


# ---- access flags ----


def test_borrow_refusals_while_a_statement_runs(cursor):
    entered = threading.Event()
    outcome = []

    def long_statement():
        entered.set()
        outcome.append(cursor.execute("sleep 400").fetchone()[0])

    thread = threading.Thread(target=long_statement)
    thread.start()
    entered.wait()
    time.sleep(0.1)  # the statement is now running with the interpreter lock released
    exclusive = [cursor.fetchone, cursor.fetchall, lambda: cursor.fetchmany(1), cursor.close,
                 lambda: next(cursor), lambda: cursor.execute("rows 1"), lambda: cursor.executemany("echo", [])]
    shared = [lambda: cursor.description, lambda: cursor.rowcount, lambda: cursor.lastrowid, lambda: iter(cursor)]
    started = time.monotonic()
    for call in exclusive:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            call()
    for call in shared:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            call()
    assert time.monotonic() - started < 0.2  # refusals never wait
    # another cursor of the same holder is not affected by this cursor's flag
    other = probe.share(cursor)
    assert other.execute("rows 1").fetchone()[0] == 0  # waited for the mutex, then ran
    other.close()
    thread.join(WATCHDOG_SECONDS)
    assert not thread.is_alive() and outcome == [400]
    assert cursor.fetchone() is None and cursor.description[0][0] == "slept"


def test_interpreter_lock_is_released_during_a_statement(cursor):
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    ticks.clear()
    cursor.execute("sleep 300")
    done.set()
    thread.join(WATCHDOG_SECONDS)
    assert len(ticks) >= 10
