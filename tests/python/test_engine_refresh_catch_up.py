"""A read-only reader's refresh keeps its indexes and brings them up to the
writer's newest commit from the rows that commit changed. Every answer after
a refresh must equal the one of a reader opened fresh at the same commit,
which builds its indexes from a whole scan."""

import random

import pytest

from qel_mcp_native.engine import Connection

KINDS = ["k%d" % i for i in range(5)]

QUERIES = (
    [("SELECT id, n FROM records WHERE kind = ?", (k,)) for k in KINDS]
    + [("SELECT id FROM records WHERE n = ?", (v,)) for v in (0, 1, 2, 1.0, 2.5)]
    + [("SELECT id, kind FROM records WHERE created = ?", ("2026-01-0%d" % d,)) for d in range(1, 4)]
    + [
        ("SELECT id, created FROM records ORDER BY created DESC LIMIT 7", ()),
        ("SELECT MIN(n) FROM records", ()),
        ("SELECT MAX(n) FROM records", ()),
        ("SELECT MAX(created) FROM records", ()),
        ("SELECT COUNT(*) FROM records", ()),
        ("SELECT COUNT(*) FROM records WHERE kind = 'k1'", ()),
        ("SELECT id, body FROM records WHERE kind IN ('k2', 'k4')", ()),
    ]
    # body is indexed and unindexed by the writer as the test goes
    + [("SELECT id FROM records WHERE body = ?", ("x" * n,)) for n in (10, 600, 9000, 20000)]
)


def answers(conn, ids):
    out = []
    for sql, params in QUERIES:
        out.append(sorted(map(repr, map(tuple, conn.execute(sql, params).fetchall()))))
    for i in ids:
        out.append([tuple(r) for r in conn.execute("SELECT id, kind, n FROM records WHERE id = ?", (i,)).fetchall()])
    return out


def body(rng):
    # now and then longer than a page: the row's value lives in an overflow chain
    return "x" * (rng.choice([10, 600, 9000, 20000]))


class World:
    def __init__(self, path, log_mode):
        self.path = path
        self.rng = random.Random(7)
        self.writer = Connection.open(path)
        if log_mode:
            self.writer.execute("PRAGMA journal_mode = WAL")
        self.writer.execute("CREATE TABLE records (id TEXT, kind TEXT, created TEXT, n, body TEXT)")
        for column in ("kind", "created", "n"):
            self.writer.execute("CREATE INDEX records_%s ON records (%s)" % (column, column))
        self.next_id = 0
        self.body_index = 0
        self.writer.executemany("INSERT INTO records (id, kind, created, n, body) VALUES (?, ?, ?, ?, ?)",
                                [self.row() for _ in range(400)])
        self.reader = Connection.open_read_only(path)
        self.raw = self.reader.raw_conn(read_only=True)
        answers(self.reader, [])  # builds the reader's indexes

    def row(self, id_text=None):
        rng = self.rng
        if id_text is None:
            id_text = "r%d" % self.next_id
            self.next_id += 1
        n = rng.choice([0, 1, 2, 1.0, 2.5, None, "t"])
        return (id_text, rng.choice(KINDS), "2026-01-0%d" % rng.randint(1, 4), n, body(rng))

    def some_id(self):
        return "r%d" % self.rng.randrange(max(1, self.next_id))

    def check(self):
        ids = [self.some_id() for _ in range(5)]
        fresh = Connection.open_read_only(self.path)
        try:
            assert answers(self.reader, ids) == answers(fresh, ids)
        finally:
            fresh.close()


INSERT = "INSERT INTO records (id, kind, created, n, body) VALUES (?, ?, ?, ?, ?)"


def step(world, what):
    w, rng = world.writer, world.rng
    if what == "insert":
        w.execute(INSERT, world.row())
    elif what == "update kind":
        w.execute("UPDATE records SET kind = ?, n = ? WHERE id = ?", (rng.choice(KINDS), rng.choice([1, 1.0, 2]),
                                                                       world.some_id()))
    elif what == "update body":
        w.execute("UPDATE records SET body = ? WHERE id = ?", (body(rng), world.some_id()))
    elif what == "delete":
        w.execute("DELETE FROM records WHERE id = ?", (world.some_id(),))
    elif what == "delete many":
        w.execute("DELETE FROM records WHERE kind = ? AND created < '2026-01-03'", (rng.choice(KINDS),))
    elif what == "bulk":
        w.executemany(INSERT, [world.row() for _ in range(rng.randint(50, 300))])
    elif what == "repeated id":
        w.execute(INSERT, world.row(world.some_id()))
    elif what == "rollback":
        w.execute("BEGIN")
        w.execute(INSERT, world.row())
        w.execute("DELETE FROM records WHERE id = ?", (world.some_id(),))
        w.execute("ROLLBACK")
    elif what == "transaction":
        w.execute("BEGIN")
        for _ in range(rng.randint(1, 20)):
            w.execute(INSERT, world.row())
        w.execute("UPDATE records SET created = '2026-01-09' WHERE id = ?", (world.some_id(),))
        w.execute("COMMIT")
    elif what == "publish":
        w.execute(INSERT, world.row())
        w.commit()  # the writer publishes its read models after an explicit commit
    elif what == "checkpoint":
        w.execute("PRAGMA wal_checkpoint")
        w.execute(INSERT, world.row())
    elif what == "ddl":
        w.execute("ALTER TABLE records ADD COLUMN extra TEXT")
        w.execute(INSERT, world.row())
    elif what == "index body":
        # DDL, then writes from the same writer, whose column index was built
        # before the DDL; the reader's next index covers body, and the
        # "update body" steps after this one must reach it.
        w.execute("SELECT id FROM records WHERE kind = 'k1'").fetchall()
        world.body_index += 1
        w.execute("CREATE INDEX records_body_%d ON records (body)" % world.body_index)
        w.execute(INSERT, world.row())


STEPS = ["insert", "update kind", "update body", "delete", "delete many", "bulk", "repeated id", "rollback",
         "transaction", "publish", "checkpoint", "insert", "update kind", "bulk", "index body", "update body",
         "update body", "publish"]


@pytest.mark.parametrize("log_mode", [True, False], ids=["log", "journal"])
def test_refreshed_reader_answers_as_a_fresh_one(tmp_path, log_mode):
    world = World(str(tmp_path / "db"), log_mode)
    try:
        for what in STEPS * 3 + ["ddl"] + STEPS:
            step(world, what)
            moved = world.raw.refresh()
            if what in ("insert", "bulk", "transaction", "publish", "checkpoint", "ddl"):
                assert moved is True, what
            if what == "rollback":
                assert moved is False
            world.check()
    finally:
        world.raw.close()
        world.reader.close()
        world.writer.close()


def test_reader_never_sees_uncommitted_rows(tmp_path):
    world = World(str(tmp_path / "db"), True)
    try:
        w = world.writer
        w.execute("BEGIN")
        w.executemany(INSERT, [world.row() for _ in range(200)])
        assert world.raw.refresh() is False
        world.check()
        w.execute("COMMIT")
        assert world.raw.refresh() is True
        world.check()
    finally:
        world.raw.close()
        world.reader.close()
        world.writer.close()


def test_a_small_commit_is_caught_up_without_a_scan(tmp_path):
    """The reader's column index survives the refresh: the next query reads
    only the matching rows, not the table."""
    world = World(str(tmp_path / "db"), True)
    try:
        world.writer.execute(INSERT, ("late", "k9", "2026-02-01", 3, "b"))
        assert world.raw.refresh() is True
        assert world.reader.col_index_ready("records")
        world.reader.reset_cells_visited_count()
        assert [tuple(r) for r in world.reader.execute("SELECT id FROM records WHERE kind = 'k9'")] == [("late",)]
        assert world.reader.cells_visited_count() < 10
        world.check()
    finally:
        world.raw.close()
        world.reader.close()
        world.writer.close()


@pytest.mark.parametrize("log_mode", [True, False], ids=["log", "journal"])
def test_an_update_of_a_column_indexed_after_the_writer_built_its_index(tmp_path, log_mode):
    """The writer's column index predates CREATE INDEX t_b; its UPDATE of b
    must still move the table's generation, or a refreshed reader keeps the
    postings of b it built before."""
    p = str(tmp_path / "db")
    w = Connection.open(p)
    if log_mode:
        w.execute("PRAGMA journal_mode = WAL")
    w.execute("CREATE TABLE t (id TEXT, a TEXT, b TEXT)")
    w.execute("CREATE INDEX t_a ON t (a)")
    w.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", [("r%d" % i, "x", "k") for i in range(6)])
    w.commit()
    w.execute("SELECT id FROM t WHERE a = 'x'").fetchall()
    w.execute("CREATE INDEX t_b ON t (b)")
    w.commit()
    r = Connection.open_read_only(p)
    raw = r.raw_conn()
    try:
        assert len(r.execute("SELECT id FROM t WHERE b = 'k'").fetchall()) == 6
        w.execute("UPDATE t SET b = 'z' WHERE id IN ('r0', 'r1', 'r2')")
        w.commit()
        raw.refresh()
        for value, expected in (("z", ["r0", "r1", "r2"]), ("k", ["r3", "r4", "r5"])):
            assert sorted(row[0] for row in r.execute("SELECT id FROM t WHERE b = ?", (value,))) == expected
            assert sorted(row[0] for row in w.execute("SELECT id FROM t WHERE b = ?", (value,))) == expected
    finally:
        raw.close()
        r.close()
        w.close()
