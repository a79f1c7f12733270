"""Differential tests against Python's sqlite3 (autocommit): seeded random
statements on the SQL both handle, compared by values and their types,
column names, rowcount and exception family; then each deliberate
difference of the engine as a short test of its own."""

import os
import random
import sqlite3

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine

SCHEMA = [
    "CREATE TABLE t (id TEXT, n INTEGER, x REAL, s TEXT)",
    "CREATE INDEX t_s ON t (s)",
    "CREATE INDEX t_n ON t (n)",
]


def statements_per_seed():
    return int(os.environ.get("QEL_DIFF_STATEMENTS", "300"))


@pytest.fixture
def pair(tmp_path):
    ours = engine.Connection.open(str(tmp_path / "db"))
    theirs = sqlite3.connect(":memory:", isolation_level=None)
    for sql in SCHEMA:
        ours.execute(sql)
        theirs.execute(sql)
    yield ours, theirs
    ours.close()
    theirs.close()


def typed(value):
    return (type(value).__name__, value)


def outcome(db, sql, params):
    """What a statement gives: ("ok", column names, rows as typed tuples in
    a canonical order unless the statement orders them, rowcount) or
    ("error", DB-API family name)."""
    try:
        cur = db.execute(sql, params)
        names = [d[0] for d in cur.description or ()]
        got = [tuple(typed(v) for v in row) for row in cur.fetchall()]
        if " ORDER BY " not in sql:
            got.sort(key=repr)
        return ("ok", names, got, cur.rowcount)
    except (errors.Error, sqlite3.Error) as e:
        return ("error", family(e))


def family(exc):
    for name in ("IntegrityError", "ProgrammingError", "OperationalError"):
        if type(exc).__name__ == name:
            return name
    return type(exc).__name__


def random_statement(rng, ids):
    """One statement of the shared subset and its parameters. Values keep to
    their column's type (INTEGER n, REAL x, TEXT s), so type affinity never
    converts one and the comparison stays on what both define alike."""
    def some_id():
        return rng.choice(ids) if ids and rng.random() < 0.8 else f"missing{rng.randrange(5)}"

    def n():
        return rng.choice([None, rng.randrange(-5, 20), rng.choice([0, 2**40, -(2**62)])])

    def x():
        return rng.choice([None, rng.uniform(-10, 10), 0.5, -0.0 + 1e-300])

    def s():
        return rng.choice([None, "", "red", "green", "blue", "caf\u00e9", "x" * rng.randrange(1, 40)])

    kind = rng.randrange(14)
    if kind <= 3:
        new_id = f"id{len(ids)}"
        ids.append(new_id)
        return "INSERT INTO t (id, n, x, s) VALUES (?, ?, ?, ?)", (new_id, n(), x(), s())
    if kind == 4:
        return "UPDATE t SET n = ? WHERE id = ?", (n(), some_id())
    if kind == 5:
        return "UPDATE t SET s = :s WHERE n > :n", {"s": s(), "n": rng.randrange(-5, 20)}
    if kind == 6:
        return "DELETE FROM t WHERE id = ?", (some_id(),)
    if kind == 7:
        return "DELETE FROM t WHERE n < ?", (rng.randrange(-8, 0),)
    if kind == 8:
        return "SELECT id, n, x, s FROM t WHERE id = ?", (some_id(),)
    if kind == 9:
        return "SELECT id AS k, n FROM t WHERE n >= ?", (rng.randrange(-5, 20),)
    if kind == 10:
        return rng.choice([("SELECT COUNT(*) FROM t", ()), ("SELECT COUNT(*) AS c FROM t WHERE s = ?", (s() or "red",)),
                           ("SELECT COUNT(*) FROM t WHERE n > ?", (rng.randrange(-5, 20),))])
    if kind == 11:
        return rng.choice([("SELECT id, s FROM t WHERE s = ?", (s() or "red",)),
                           ("SELECT id FROM t WHERE s IS NULL", ()),
                           ("SELECT * FROM t WHERE n = ? AND s = ?", (rng.randrange(-5, 20), s() or "red"))])
    if kind == 12:
        return "SELECT id, n FROM t ORDER BY id LIMIT ?", (rng.randrange(0, 6),)
    return rng.choice([
        ("SELECT * FROM nosuch", ()),
        ("SELECT id FROM t WHERE id = ?", ()),
        ("SELECT id FROM t WHERE id = ?", (1, 2)),
        ("SELEC id FROM t", ()),
    ])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_statements_agree_with_sqlite(pair, seed):
    ours, theirs = pair
    rng = random.Random(seed)
    ids = []
    for step in range(statements_per_seed()):
        sql, params = random_statement(rng, ids)
        mine, reference = outcome(ours, sql, params), outcome(theirs, sql, params)
        assert mine == reference, f"step {step}: {sql} {params!r}"
    final = "SELECT id, n, x, s FROM t ORDER BY id"
    assert outcome(ours, final, ()) == outcome(theirs, final, ())


def test_transactions_agree_with_sqlite(pair):
    ours, theirs = pair
    script = [
        ("BEGIN", ()), ("INSERT INTO t (id, n) VALUES (?, ?)", ("a", 1)), ("ROLLBACK", ()),
        ("BEGIN", ()), ("INSERT INTO t (id, n) VALUES (?, ?)", ("b", 2)),
        ("UPDATE t SET n = 3 WHERE id = 'b'", ()), ("COMMIT", ()),
        ("SELECT id, n FROM t", ()), ("COMMIT", ()), ("BEGIN", ()), ("BEGIN", ()),
    ]
    for sql, params in script:
        assert outcome(ours, sql, params) == outcome(theirs, sql, params), sql
    assert ours.in_transaction == theirs.in_transaction


def test_shared_messages(pair):
    ours, theirs = pair
    ours.execute("CREATE TABLE u (k TEXT UNIQUE)")
    theirs.execute("CREATE TABLE u (k TEXT UNIQUE)")
    cases = [
        ("INSERT INTO u (k) VALUES ('a')", "UNIQUE constraint failed: u.k"),
        ("CREATE TABLE t (a INTEGER)", "table t already exists"),
        ("BEGIN", "cannot start a transaction within a transaction"),
    ]
    ours.execute("INSERT INTO u (k) VALUES ('a')")
    theirs.execute("INSERT INTO u (k) VALUES ('a')")
    ours.execute("BEGIN")
    theirs.execute("BEGIN")
    for sql, message in cases:
        texts = []
        for db in (ours, theirs):
            with pytest.raises((errors.DatabaseError, sqlite3.DatabaseError)) as info:
                db.execute(sql)
            texts.append((family(info.value), str(info.value)))
        assert texts[0] == texts[1] and texts[0][1] == message


@pytest.mark.parametrize("steps", [
    # the largest rowid deleted, then taken again by the next row
    ["DELETE FROM t WHERE id = 'c'", "INSERT INTO t (id, n, s) VALUES ('d', 1, 'red')"],
    # the same with the new row under another key, or in a transaction
    ["DELETE FROM t WHERE id = 'c'", "INSERT INTO t (id, n, s) VALUES ('d', 2, 'blue')"],
    ["BEGIN", "DELETE FROM t WHERE id = 'c'", "INSERT INTO t (id, n, s) VALUES ('d', 1, 'red')", "COMMIT"],
    ["DELETE FROM t WHERE n = 1", "INSERT INTO t (id, n, s) VALUES ('d', 1, 'red')",
     "INSERT INTO t (id, n, s) VALUES ('e', 1, 'red')"],
    # a row moved to another key, then a new row
    ["UPDATE t SET n = 2, s = 'blue' WHERE id = 'a'", "INSERT INTO t (id, n, s) VALUES ('d', 1, 'red')"],
])
def test_built_indexes_follow_new_rows(pair, steps):
    """A new row's rowid joins the lists of its keys, also when a deleted
    row held it before; the indexes are built before the steps, and a batch
    insert follows them."""
    ours, theirs = pair
    queries = [("SELECT id FROM t WHERE n = ?", (1,)), ("SELECT id FROM t WHERE n = ?", (2,)),
               ("SELECT id, n FROM t WHERE s = ?", ("red",)), ("SELECT id FROM t WHERE s = ?", ("blue",))]
    for sql in ["INSERT INTO t (id, n, s) VALUES ('a', 1, 'red')", "INSERT INTO t (id, n, s) VALUES ('b', 1, 'red')",
                "INSERT INTO t (id, n, s) VALUES ('c', 1, 'red')"]:
        ours.execute(sql)
        theirs.execute(sql)
    for sql, params in queries:
        assert outcome(ours, sql, params) == outcome(theirs, sql, params)
    for sql in steps:
        ours.execute(sql)
        theirs.execute(sql)
    for sql, params in queries:
        assert outcome(ours, sql, params) == outcome(theirs, sql, params), (steps, sql, params)
    if steps[-1].startswith("INSERT"):
        batch = [("f", 1, "red"), ("g", 2, "red")]
        ours.executemany("INSERT INTO t (id, n, s) VALUES (?, ?, ?)", batch)
        theirs.executemany("INSERT INTO t (id, n, s) VALUES (?, ?, ?)", batch)
        for sql, params in queries:
            assert outcome(ours, sql, params) == outcome(theirs, sql, params), (steps, "batch", sql)
@pytest.mark.parametrize("steps", [
    ["DELETE FROM t WHERE n < 3", "UPDATE t SET s = 'blue' WHERE s = 'red'", "DELETE FROM t WHERE s = 'green'"],
    ["UPDATE t SET n = 7", "DELETE FROM t WHERE n = 7 AND s = 'red'", "UPDATE t SET s = 'red'"],
    ["DELETE FROM t", "INSERT INTO t (id, n, s) VALUES ('z', 1, 'red')"],
    ["UPDATE t SET s = 'red', n = 9 WHERE id IN ('r1', 'r2')", "DELETE FROM t WHERE id <> 'r1'"],
])
@pytest.mark.parametrize("ending", ["COMMIT", "ROLLBACK", None])
def test_indexes_and_counts_after_statements_of_many_rows(pair, steps, ending):
    """DELETEs and UPDATEs of hundreds of rows on a table of few keys per
    index, inside a transaction then committed or rolled back, or each on
    its own: the indexed lookups and the counts (cached ones included) give
    what SQLite gives after every step and after the end."""
    ours, theirs = pair
    rows = [("r%d" % i, i % 10, ("red", "green", "blue")[i % 3]) for i in range(600)]
    ours.executemany("INSERT INTO t (id, n, s) VALUES (?, ?, ?)", rows)
    theirs.executemany("INSERT INTO t (id, n, s) VALUES (?, ?, ?)", rows)
    queries = [("SELECT id FROM t WHERE n = ?", (7,)), ("SELECT id FROM t WHERE n = ?", (1,)),
               ("SELECT id, n FROM t WHERE s = ?", ("red",)), ("SELECT id FROM t WHERE s = ?", ("blue",)),
               ("SELECT n, s FROM t WHERE id = ?", ("r1",)), ("SELECT COUNT(*) FROM t", ()),
               ("SELECT COUNT(*) FROM t WHERE s = 'red'", ())]

    def agree(when):
        for sql, params in queries:
            assert outcome(ours, sql, params) == outcome(theirs, sql, params), (when, sql, params)

    agree("before")  # builds the indexes and fills the count caches
    if ending:
        ours.execute("BEGIN")
        theirs.execute("BEGIN")
    for sql in steps:
        assert outcome(ours, sql, ()) == outcome(theirs, sql, ()), sql
        agree(sql)
    if ending:
        ours.execute(ending)
        theirs.execute(ending)
        agree(ending)


# ---- deliberate differences ----


@pytest.fixture
def ours(tmp_path):
    c = engine.Connection.open(str(tmp_path / "db"))
    c.execute("CREATE TABLE t (id TEXT, n INTEGER, x REAL)")
    yield c
    c.close()


def test_rows_are_row_objects_whatever_row_factory_says(ours):
    ours.row_factory = sqlite3.Row
    ours.execute("INSERT INTO t (id, n) VALUES ('a', 1)")
    row = ours.execute("SELECT id, n FROM t").fetchone()
    assert type(row) is engine.Row and row["n"] == 1 and row != ("a", 1)  # sqlite3.Row would compare by value


def test_description_is_an_empty_tuple_not_none(ours):
    assert ours.execute("INSERT INTO t (id) VALUES ('a')").description == ()
    assert sqlite3.connect(":memory:").execute("CREATE TABLE t (a)").description is None


def test_lastrowid_is_the_vec_label_or_none(ours):
    assert ours.execute("INSERT INTO t (id) VALUES ('a')").lastrowid is None  # no vec_label column
    ours.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, id TEXT)")
    assert ours.execute("INSERT INTO v (id) VALUES ('a')").lastrowid == 1


def test_executemany_refuses_dict_rows(ours):
    # sqlite3 binds a dict row by name; binding its keys as values would store
    # the keys, so the engine refuses the row before anything runs
    with pytest.raises(errors.ProgrammingError, match="^executemany: parameter rows must be sequences, not dict$"):
        ours.executemany("INSERT INTO t (id, n) VALUES (?, ?)", [{"id": "a", "n": 1}])


def test_commit_after_a_torn_statement_is_refused(ours):
    ours.execute("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE)")
    ours.execute("INSERT INTO u (k) VALUES ('a')")
    ours.execute("BEGIN")
    with pytest.raises(errors.IntegrityError):
        ours.execute("INSERT INTO u (k) VALUES ('a')")
    # sqlite3 would commit the statements before the failed one
    with pytest.raises(errors.OperationalError, match="^a failed statement must be rolled back first$"):
        ours.commit()
    ours.rollback()


@pytest.mark.parametrize(
    "sql,message",
    [
        ("SELECT * FROM nosuch", "catalog: unknown table nosuch"),
        ("SELECT 1", "expected 'FROM', got '' at position 2"),
        ("INSERT INTO t (id) VALUES ('a');", "unexpected trailing tokens after statement: ';' at position 10"),
        ("INSERT INTO t (id) VALUES ('a'), ('b')", "unexpected trailing tokens after statement: ',' at position 10"),
        ("SELECT DISTINCT n FROM t", "DISTINCT is not supported in this SQL subset"),
    ],
)
def test_sql_outside_the_dialect_is_an_operational_error(ours, sql, message):
    """Texts sqlite3 accepts (or words differently) that the dialect refuses."""
    with pytest.raises(errors.OperationalError) as info:
        ours.execute(sql)
    assert str(info.value) == message


def test_binding_count_message(ours):
    with pytest.raises(errors.ProgrammingError) as info:
        ours.execute("SELECT id FROM t WHERE id = ?")
    assert str(info.value).startswith("Incorrect number of bindings supplied")


def test_unknown_result_column_reads_as_null(ours):
    ours.execute("INSERT INTO t (id) VALUES ('a')")
    assert [tuple(r) for r in ours.execute("SELECT nosuch FROM t")] == [(None,)]


def test_a_column_without_a_type_has_text_affinity(ours):
    ours.execute("CREATE TABLE u (a)")
    ours.execute("INSERT INTO u (a) VALUES (?)", (5,))
    assert ours.execute("SELECT a FROM u").fetchone()[0] == "5"
    theirs = sqlite3.connect(":memory:")
    theirs.execute("CREATE TABLE u (a)")
    theirs.execute("INSERT INTO u (a) VALUES (?)", (5,))
    assert theirs.execute("SELECT a FROM u").fetchone()[0] == 5  # no affinity in sqlite3


def test_unique_index_is_listed_but_not_enforced(ours):
    """Uniqueness comes from UNIQUE and PRIMARY KEY columns; a CREATE UNIQUE
    INDEX is recorded (INDEX_LIST shows it unique) and not consulted."""
    ours.execute("CREATE UNIQUE INDEX t_id ON t (id)")
    assert [tuple(r) for r in ours.execute("PRAGMA index_list(t)")] == [(0, "t_id", 1, "c", 0)]
    ours.execute("INSERT INTO t (id) VALUES ('a')")
    ours.execute("INSERT INTO t (id) VALUES ('a')")  # sqlite3: IntegrityError
    assert ours.execute("SELECT COUNT(*) FROM t WHERE id = 'a'").fetchone()[0] == 2


@pytest.mark.parametrize(
    "statement,ours_result,sqlite3_result",
    [
        # a column the table lacks is skipped in INSERT and UPDATE lists
        ("INSERT INTO u (id, n, m, nosuch) VALUES ('c', 3, 0, 9)", 1, "OperationalError"),
        ("UPDATE u SET nosuch = 9, m = 5 WHERE id = 'a'", 1, "OperationalError"),
        # a conflict clause resolves its own target only: another unique
        # column's key still fails the row
        ("INSERT OR IGNORE INTO u (id, n, m) VALUES ('c', 1, 0)", "IntegrityError", 0),
        # UPDATE does not check NOT NULL
        ("UPDATE u SET m = NULL WHERE id = 'a'", 1, "IntegrityError"),
        # rowid is not a column UPDATE and DELETE can select by
        ("UPDATE u SET m = 5 WHERE rowid = 1", 0, 1),
        ("DELETE FROM u WHERE rowid = 1", 0, 1),
    ],
)
def test_dml_differences(tmp_path, statement, ours_result, sqlite3_result):
    """Each row of the table is one documented difference in what a write
    does: the engine's result, then sqlite3's, as a row count or the class
    of the exception raised."""
    conn = engine.Connection.open(str(tmp_path / "db"))
    theirs = sqlite3.connect(":memory:", isolation_level=None)
    results = []
    for side in (conn, theirs):
        side.execute("CREATE TABLE u (id TEXT PRIMARY KEY, n INTEGER UNIQUE, m INTEGER NOT NULL)")
        side.execute("INSERT INTO u (id, n, m) VALUES ('a', 1, 0)")
        side.execute("INSERT INTO u (id, n, m) VALUES ('b', 2, 0)")
        try:
            results.append(side.execute(statement).rowcount)
        except Exception as error:  # noqa: BLE001 - the class is what is compared
            results.append(type(error).__name__)
    conn.close()
    assert results == [ours_result, sqlite3_result]
