"""Automatic vec_labels never repeat a label the table holds: a table whose
vec_label is an INTEGER PRIMARY KEY gets mark + 1 for an INSERT that names no
label, the mark follows a RENAME, and a label an INSERT stores above the mark
becomes the mark in the same transaction. The oracle of every test: no two
rows share a vec_label (a repeated label would map two rows to one vector)."""

import os
import random
import time

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine

CREATE = "CREATE TABLE t (vec_label INTEGER PRIMARY KEY, v TEXT)"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


def labels(conn, table="t"):
    return [r[0] for r in conn.execute("SELECT vec_label FROM %s" % table).fetchall()]


def assert_distinct(conn, table="t"):
    held = labels(conn, table)
    assert len(held) == len(set(held)), "repeated vec_label in %r" % sorted(held)


def auto(conn, value, table="t"):
    return conn.execute("INSERT INTO %s (v) VALUES (?)" % table, (value,)).lastrowid


def listed(conn, label, value, table="t"):
    cursor = conn.execute("INSERT INTO %s (vec_label, v) VALUES (?, ?)" % table, (label, value))
    assert cursor.lastrowid is None
    return cursor


def test_rename_carries_the_mark(path):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    assert [auto(c, "a"), auto(c, "b")] == [1, 2]
    c.execute("ALTER TABLE t RENAME TO t2")
    assert auto(c, "c", "t2") == 3
    assert_distinct(c, "t2")
    c.close()
    c = engine.Connection.open(path)
    assert auto(c, "d", "t2") == 4
    # The larger of the two: a name whose dropped table counted higher keeps
    # its own mark when another table takes it.
    c.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, v TEXT)")
    c.set_vec_label_hwm("u", 50)
    c.execute("DROP TABLE u")
    c.execute("ALTER TABLE t2 RENAME TO u")
    assert auto(c, "e", "u") == 51
    c.close()


def test_rename_inside_a_transaction_carries_the_mark_with_it(path):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    auto(c, "a")
    c.execute("BEGIN")
    c.execute("ALTER TABLE t RENAME TO t2")
    c.execute("ROLLBACK")
    assert auto(c, "b") == 2
    c.execute("BEGIN")
    c.execute("ALTER TABLE t RENAME TO t2")
    assert auto(c, "c", "t2") == 3
    c.execute("COMMIT")
    c.close()
    c = engine.Connection.open(path)
    assert auto(c, "d", "t2") == 4
    assert_distinct(c, "t2")
    c.close()


@pytest.mark.parametrize("reopen", [False, True], ids=["same connection", "after reopen"])
def test_a_listed_label_above_the_mark_becomes_the_mark(path, reopen):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    listed(c, 3, "b")
    if reopen:
        c.close()
        c = engine.Connection.open(path)
    assert [auto(c, "x%d" % i) for i in range(3)] == [4, 5, 6]
    assert_distinct(c)
    c.close()


@pytest.mark.parametrize("reopen", [False, True], ids=["same connection", "after reopen"])
def test_a_label_an_update_sets_above_the_mark_becomes_the_mark(path, reopen):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    assert [auto(c, "a"), auto(c, "b")] == [1, 2]
    c.execute("UPDATE t SET vec_label = 7 WHERE v = 'a'")
    c.execute("UPDATE t SET vec_label = ? WHERE v = 'b'", (3,))  # below the new mark
    if reopen:
        c.close()
        c = engine.Connection.open(path)
    assert [auto(c, "x%d" % i) for i in range(2)] == [8, 9]
    assert sorted(labels(c)) == [3, 7, 8, 9]
    c.close()


def test_a_listed_label_below_the_mark_leaves_it(path):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    c.set_vec_label_hwm("t", 10)
    listed(c, 5, "below")
    listed(c, 10, "at")
    assert auto(c, "a") == 11
    c.set_vec_label_hwm("t", 20)  # still raises the mark
    assert auto(c, "b") == 21
    c.set_vec_label_hwm("t", 15)  # and never lowers it
    assert auto(c, "c") == 22
    assert_distinct(c)
    c.close()


def test_rollback_takes_the_stored_mark_back_with_the_row(path):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    auto(c, "a")
    c.execute("BEGIN")
    listed(c, 50, "gone")
    c.execute("ROLLBACK")
    assert labels(c) == [1]
    # This connection keeps the mark it reached (a rollback never lowers a
    # mark in memory); the store holds the mark of before the transaction.
    assert auto(c, "b") == 51
    c.close()
    c = engine.Connection.open(path)
    assert auto(c, "c") == 52
    assert_distinct(c)
    c.close()

    c = engine.Connection.open(path)
    c.execute("BEGIN")
    listed(c, 70, "kept")
    c.execute("COMMIT")
    c.close()
    c = engine.Connection.open(path)
    assert auto(c, "d") == 71
    c.close()


def test_a_failed_statement_leaves_no_mark_of_its_own(path):
    c = engine.Connection.open(path)
    c.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, v TEXT NOT NULL)")
    with pytest.raises(errors.OperationalError, match="NOT NULL"):
        c.execute("INSERT INTO t (vec_label, v) VALUES (9, NULL)")
    c.close()
    c = engine.Connection.open(path)
    assert auto(c, "a") == 1
    c.close()


def test_executemany_raises_the_mark_once_for_the_batch(path):
    c = engine.Connection.open(path)
    c.execute(CREATE)
    cursor = c.executemany("INSERT INTO t (vec_label, v) VALUES (?, ?)", [(10, "a"), (30, "b"), (20, "c")])
    assert cursor.rowcount == 3 and cursor.lastrowid is None
    cursor.close()
    assert auto(c, "d") == 31
    with pytest.raises(errors.IntegrityError):
        c.executemany("INSERT INTO t (vec_label, v) VALUES (?, ?)", [(40, "e"), (30, "dup")])
    assert sorted(labels(c)) == [10, 20, 30, 31]
    c.close()
    c = engine.Connection.open(path)
    assert auto(c, "f") == 32
    # Inside BEGIN the rows go one by one; the mark follows them.
    c.execute("BEGIN")
    c.executemany("INSERT INTO t (vec_label, v) VALUES (?, ?)", [(60, "g"), (55, "h")])
    c.execute("COMMIT")
    assert auto(c, "i") == 61
    assert_distinct(c)
    c.close()


def test_random_label_traffic_never_repeats_a_label(path):
    """Automatic and listed labels, renames, rollbacks, batches and reopens in
    a seeded random order; QEL_TEST_SECONDS widens the time budget."""
    budget = float(os.environ.get("QEL_TEST_SECONDS", "1.5"))
    rng = random.Random(36)
    c = engine.Connection.open(path)
    c.execute(CREATE)
    table, other = "t", "t_old"
    deadline = time.monotonic() + budget
    steps = 0
    while time.monotonic() < deadline or steps < 60:
        steps += 1
        held = set(labels(c, table))
        action = rng.random()
        if action < 0.45:
            label = auto(c, "a%d" % steps, table)
            assert label not in held
        elif action < 0.65:
            free = [n for n in range(-3, (max(held) if held else 0) + 8) if n not in held]
            listed(c, rng.choice(free), "l%d" % steps, table)
        elif action < 0.72:
            c.execute("ALTER TABLE %s RENAME TO %s" % (table, other))
            table, other = other, table
        elif action < 0.80:
            c.execute("BEGIN")
            auto(c, "r%d" % steps, table)
            held = set(labels(c, table))
            free = [n for n in range(1, max(held) + 8) if n not in held]
            listed(c, rng.choice(free), "r%d" % steps, table)
            c.execute(rng.choice(["ROLLBACK", "COMMIT"]))
        elif action < 0.90:
            top = max(held) if held else 0
            rows = [(top + rng.randint(1, 5) + 10 * i, "m%d_%d" % (steps, i)) for i in range(rng.randint(1, 4))]
            c.executemany("INSERT INTO %s (vec_label, v) VALUES (?, ?)" % table, rows)
        else:
            c.close()
            c = engine.Connection.open(path)
        assert_distinct(c, table)
    c.close()
