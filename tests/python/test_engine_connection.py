"""The engine's Python surface: Connection, RawConn and IndexSnapshot as the
module registers them, their signatures, closed handles, the shared holder's
release rules, transactions and the raw adapter's own read-only flag."""

import gc
import inspect
import os

import pytest

import qel_mcp.errors as errors
import qel_mcp_native.engine as engine

Connection = engine.Connection
CLOSED_DB = "Cannot operate on a closed database."
CLOSED_CURSOR = "Cannot operate on a closed cursor."
READONLY = "attempt to write a readonly database"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def conn(path):
    c = Connection.open(path)
    yield c
    c.close()


def rows(cursor):
    return [tuple(r) for r in cursor.fetchall()]


# ---- the module ----


def test_module_classes_and_names():
    assert engine.__all__ == ["Connection", "Cursor", "Row", "RawConn", "IndexSnapshot", "SnapshotFenceError"]
    for name in ("Connection", "Cursor", "Row", "RawConn"):
        cls = getattr(engine, name)
        assert cls.__module__ == "qel_mcp_native.engine" and cls.__qualname__ == name
    snapshot = engine.IndexSnapshot
    assert snapshot.__module__ == "builtins" and snapshot.__name__ == "IndexSnapshot"
    assert repr(snapshot) == "<class 'builtins.IndexSnapshot'>"
    assert snapshot.__doc__ == ("Opaque transferable snapshot of built index pairs (see\n"
                                "`Connection.export_built_indexes` / `Connection.adopt_built_indexes`).")
    for name in ("Connection", "Cursor", "Row", "RawConn", "IndexSnapshot"):
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            getattr(engine, name)()


def test_import_warns_about_nothing(run_python):
    done = run_python("""
        import warnings
        warnings.simplefilter("error")
        import qel_mcp_native.engine
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok" and done.stderr == ""


CONNECTION_SIGNATURES = {
    "open": "(path, embed_dim=0)",
    "open_read_only": "(path, embed_dim=0)",
    "execute": "(self, /, sql, params=None)",
    "executemany": "(self, /, sql, seq_of_params)",
    "cursor": "(self, /)",
    "export_built_indexes": "(self, /)",
    "try_export_built_indexes": "(self, /)",
    "adopt_built_indexes": "(self, /, snapshot)",
    "share": "(self, /)",
    "raw_conn": "(self, /, read_only=False)",
    "commit": "(self, /)",
    "rollback": "(self, /)",
    "close": "(self, /)",
    "set_vec_label_hwm": "(self, /, table, value)",
    "persist_col_indexes": "(self, /)",
    "publish_read_models": "(self, /)",
    "col_index_ready": "(self, /, table)",
    "id_index_ready": "(self, /, table)",
    "__enter__": "(self, /)",
    "__exit__": "(self, /, exc_type, _exc_val, _exc_tb)",
    "full_scan_count": "(self, /)",
    "reset_full_scan_count": "(self, /)",
    "cells_visited_count": "(self, /)",
    "reset_cells_visited_count": "(self, /)",
}

RAW_SIGNATURES = {
    "execute": "(self, /, sql, params=None)",
    "commit": "(self, /)",
    "refresh": "(self, /)",
    "col_index_ready": "(self, /, table)",
    "id_index_ready": "(self, /, table)",
    "cells_visited_count": "(self, /)",
    "publish_read_models": "(self, /)",
    "close": "(self, /)",
}


@pytest.mark.parametrize("cls,expected", [(Connection, CONNECTION_SIGNATURES), (engine.RawConn, RAW_SIGNATURES)])
def test_signatures(cls, expected):
    found = {name: str(inspect.signature(getattr(cls, name))) for name in expected}
    assert found == expected
    public = {name for name in dir(cls) if not name.startswith("_") or name in ("__enter__", "__exit__")}
    assert public - set(expected) == ({"is_closed", "in_transaction", "row_factory"} if cls is Connection
                                      else {"row_factory"})


def test_docstrings():
    assert Connection.__doc__.startswith("The sqlite3-shaped connection.\n")
    assert Connection.execute.__doc__ == "Execute one statement and return a Cursor."
    assert Connection.cursor.__doc__ == "A new connection-bound cursor (starts empty)."
    assert Connection.commit.__doc__ == "Commit the open write transaction, if any."
    assert Connection.rollback.__doc__ == "Roll back the open write transaction, if any."
    assert Connection.in_transaction.__doc__ == (
        "True when an outer BEGIN is open and not yet committed/rolled back.")
    assert Connection.col_index_ready.__doc__ == "Whether this connection holds a built column index for `table`."
    assert Connection.row_factory.__doc__ is None
    raw = engine.RawConn
    assert raw.__doc__.startswith("The auto-commit raw-access adapter (the daemon-down direct path).\n\n")
    assert raw.commit.__doc__ == "No-op: each execute already committed."
    assert raw.refresh.__doc__.splitlines()[:2] == [
        "Re-arm the backing read-only connection to the newest committed",
        "snapshot in place \u2014 the freshness path that replaces a close + reopen.",
    ]
    assert raw.cells_visited_count.__doc__ == "Leaf cells visited by this connection's store since the last reset."


# ---- open and arguments ----


@pytest.mark.parametrize(
    "kwargs,exc_class,message",
    [
        ({"embed_dim": "384"}, TypeError, "argument 'embed_dim'"),
        ({"embed_dim": 2**63}, OverflowError, None),
        ({"embed_dim": 1.5}, TypeError, "argument 'embed_dim'"),
    ],
)
def test_open_argument_errors(path, kwargs, exc_class, message):
    with pytest.raises(exc_class) as info:
        Connection.open(path, **kwargs)
    if message:
        assert str(info.value).startswith(message)
    assert not os.path.exists(path)  # refused before the file was touched


def test_open_with_and_without_embed_dim(path):
    with pytest.raises(TypeError, match="^argument 'path': "):
        Connection.open(b"x")
    first = Connection.open(path, embed_dim=384)
    first.execute("CREATE TABLE t (a INTEGER)")
    first.close()
    second = Connection.open(path)
    assert rows(second.execute("PRAGMA table_info(t)"))[0][1] == "a"
    second.close()


def test_read_only_open(path):
    with pytest.raises(errors.OperationalError):
        Connection.open_read_only(path)  # nothing to read yet
    writer = Connection.open(path)
    writer.execute("CREATE TABLE t (a INTEGER)")
    reader = Connection.open_read_only(path)  # takes no lock, while the writer holds it
    with pytest.raises(errors.OperationalError, match=f"^{READONLY}$"):
        reader.execute("CREATE TABLE u (a INTEGER)")
    with pytest.raises(errors.OperationalError, match="^publish_read_models: connection is not read-write$"):
        reader.publish_read_models()
    reader.persist_col_indexes()  # does nothing on a reader
    assert reader.close() is None and reader.is_closed
    writer.close()


# ---- closed handles and the holder ----

CLOSED_CALLS = [
    ("execute", ("SELECT 1",)),
    ("executemany", ("SELECT 1", [])),
    ("cursor", ()),
    ("export_built_indexes", ()),
    ("try_export_built_indexes", ()),
    ("share", ()),
    ("raw_conn", ()),
    ("commit", ()),
    ("rollback", ()),
    ("set_vec_label_hwm", ("t", 1)),
    ("persist_col_indexes", ()),
    ("publish_read_models", ()),
    ("col_index_ready", ("t",)),
    ("id_index_ready", ("t",)),
    ("__exit__", (None, None, None)),
    ("full_scan_count", ()),
    ("reset_full_scan_count", ()),
    ("cells_visited_count", ()),
    ("reset_cells_visited_count", ()),
]


def test_closed_connection(path, store_locked):
    c = Connection.open(path)
    snapshot = c.export_built_indexes()
    assert c.close() is None and c.close() is None
    assert c.is_closed and c.in_transaction is False
    for name, args in CLOSED_CALLS:
        with pytest.raises(errors.ProgrammingError) as info:
            getattr(c, name)(*args)
        assert str(info.value) == CLOSED_DB, name
    with pytest.raises(errors.ProgrammingError, match=CLOSED_DB):
        c.adopt_built_indexes(snapshot)
    # argument errors come before the closed check
    with pytest.raises(TypeError, match="^argument 'sql'"):
        c.execute(b"SELECT 1")
    with pytest.raises(TypeError, match="^argument 'snapshot'"):
        c.adopt_built_indexes(object())
    with pytest.raises(TypeError, match="^argument 'read_only'"):
        c.raw_conn(1)
    # a with block enters, its exit raises the closed error
    with pytest.raises(errors.ProgrammingError, match=CLOSED_DB):
        with c as entered:
            assert entered is c
    assert not store_locked(path)


def test_handles_keep_the_store_until_the_last_closes(path, store_locked):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER)")
    cur = c.cursor()
    raw = c.raw_conn()
    shared = c.share()
    c.close()
    assert c.is_closed and not shared.is_closed
    assert store_locked(path)
    for handle in (cur, raw, shared):
        assert store_locked(path)
        assert rows(handle.execute("PRAGMA table_info(t)"))[0][1] == "a"
        handle.close()
    assert not store_locked(path)


def test_deallocated_handles_release_the_store(path, store_locked):
    c = Connection.open(path)
    cur = c.cursor()
    del c  # dropped without close: cur still holds the store
    assert store_locked(path)
    del cur
    assert not store_locked(path)


def test_row_factory_is_stored_never_applied_and_collectable(path, store_locked):
    c = Connection.open(path)
    assert c.row_factory is None
    c.row_factory = 42
    assert c.row_factory == 42
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.row_factory
    c.row_factory = None
    assert c.row_factory is None
    shared = c.share()
    c.row_factory = dict
    assert shared.row_factory is None  # not copied by share
    assert type(shared.execute("PRAGMA query_only").fetchone()) is engine.Row
    shared.close()
    raw = c.raw_conn()
    raw.row_factory = raw  # a cycle through the adapter
    c.row_factory = c  # and one through the connection
    del c, raw
    assert store_locked(path)
    gc.collect()
    assert not store_locked(path)


def test_closed_raw_conn_and_its_row_factory(conn):
    raw = conn.raw_conn()
    raw.row_factory = 7
    assert raw.close() is None and raw.close() is None
    for call in (lambda: raw.execute("SELECT 1"), raw.refresh, raw.cells_visited_count,
                 lambda: raw.col_index_ready("t"), lambda: raw.id_index_ready("t"), raw.publish_read_models):
        with pytest.raises(errors.ProgrammingError) as info:
            call()
        assert str(info.value) == CLOSED_CURSOR
    assert raw.commit() is None and raw.row_factory == 7
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del raw.row_factory


def test_raw_conn_read_only_argument(conn):
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="^argument 'read_only'"):
            conn.raw_conn(bad)
    conn.raw_conn(read_only=True).close()


# ---- transactions ----


def test_in_transaction_is_shared_by_every_handle(conn):
    shared = conn.share()
    conn.execute("BEGIN")
    assert conn.in_transaction and shared.in_transaction
    shared.commit()
    assert not conn.in_transaction
    conn.execute("BEGIN")
    conn.rollback()
    assert not shared.in_transaction
    assert conn.commit() is None and conn.rollback() is None  # none open: no error
    shared.close()


def test_exit_decides_by_exc_type_only(conn):
    assert conn.__enter__() is conn
    conn.execute("BEGIN")
    assert conn.__exit__(None, ValueError("ignored"), None) is False
    assert not conn.in_transaction
    conn.execute("BEGIN")
    assert conn.__exit__(ValueError, None, None) is False
    assert not conn.in_transaction
    with pytest.raises(TypeError):
        conn.__exit__(None, None)


# ---- counters and probes ----


def test_counters_and_index_probes(conn):
    conn.execute("CREATE TABLE t (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX t_kind ON t (kind)")
    assert conn.reset_full_scan_count() is None and conn.full_scan_count() == 0
    assert conn.reset_cells_visited_count() is None and conn.cells_visited_count() == 0
    for name in ("t", "T", "nosuch"):
        assert conn.col_index_ready(name) is False or name == "t"
        assert conn.id_index_ready(table=name) in (False, True)
    assert conn.col_index_ready("T") is False and conn.id_index_ready("nosuch") is False
    with pytest.raises(OverflowError):
        conn.set_vec_label_hwm("t", 2**63)
    with pytest.raises(TypeError, match="^argument 'table'"):
        conn.set_vec_label_hwm(1, 1)


# ---- DB-API behaviour over real statements ----


@pytest.fixture
def table(conn):
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE, n INTEGER)")
    return conn


def test_results_fetches_and_cursor_reuse(table):
    c = table
    cur = c.executemany("INSERT INTO t (k, n) VALUES (?, ?)", [("a", 1), ("b", 2), ("c", 3)])
    assert cur.rowcount == 3 and cur.description == ()
    cur = c.execute("SELECT k, n FROM t ORDER BY n")
    assert cur.description == (("k",) + (None,) * 6, ("n",) + (None,) * 6) and cur.rowcount == -1
    first = cur.fetchone()
    assert type(first) is engine.Row and first["k"] == "a" and first[1] == 1 and first.keys() == ["k", "n"]
    assert [tuple(r) for r in cur.fetchmany(1)] == [("b", 2)]
    assert [tuple(r) for r in cur] == [("c", 3)]
    assert cur.fetchone() is None and cur.fetchall() == []
    # a connection cursor runs further statements on the same database
    fresh = c.cursor()
    assert fresh.execute("SELECT COUNT(*) FROM t") is fresh and fresh.fetchone()[0] == 3
    inserted = fresh.execute("INSERT INTO t (k, n) VALUES ('d', 4)")
    assert inserted.rowcount == 1 and inserted.lastrowid == 4
    assert fresh.execute("UPDATE t SET n = 0 WHERE n > 2").rowcount == 2
    assert fresh.execute("DELETE FROM t WHERE k = 'zz'").rowcount == 0


@pytest.mark.parametrize(
    "sql,params,expected",
    [
        ("SELECT k FROM t WHERE n = ?", (2,), [("b",)]),
        ("SELECT k FROM t WHERE n = ?", [2], [("b",)]),
        ("SELECT k FROM t WHERE n = ?", (n for n in [2]), [("b",)]),
        ("SELECT k FROM t WHERE n = :n", {"n": 2}, [("b",)]),
        ("SELECT k FROM t WHERE k = ? AND n = ?", "b" and ("b", 2), [("b",)]),
        ("SELECT k FROM t WHERE k = ?", "a", [("a",)]),  # a str binds its characters
        ("SELECT COUNT(*) FROM t", None, [(2,)]),
        ("SELECT COUNT(*) FROM t", {}, [(2,)]),
    ],
)
def test_parameter_styles(table, sql, params, expected):
    for row in [("a", 1), ("b", 2)]:
        table.execute("INSERT INTO t (k, n) VALUES (?, ?)", row)
    assert rows(table.execute(sql, params)) == expected


@pytest.mark.parametrize(
    "sql,params,exc_class",
    [
        ("SELECT * FROM nosuch", None, errors.OperationalError),
        ("SELEC k FROM t", None, errors.OperationalError),
        ("SELECT k FROM t WHERE n = ?", None, errors.ProgrammingError),
        ("SELECT k FROM t WHERE n = ?", (1, 2), errors.ProgrammingError),
        ("SELECT k FROM t WHERE n = :n", {"m": 1}, errors.ProgrammingError),
        ("INSERT INTO t (k) VALUES ('a')", None, errors.IntegrityError),
        ("SELECT k FROM t WHERE n = ?", (bytearray(b"x"),), RuntimeError),
        ("SELECT k FROM t WHERE n = :n", {1: 1}, TypeError),
    ],
)
def test_exception_classes(table, sql, params, exc_class):
    table.execute("INSERT INTO t (k, n) VALUES ('a', 1)")
    cur = table.execute("SELECT k FROM t")
    with pytest.raises(exc_class) as info:
        cur.execute(sql, params)
    assert type(info.value) is exc_class
    assert issubclass(exc_class, (errors.DatabaseError, RuntimeError, TypeError))
    assert rows(cur) == [("a",)]  # the failed execute left the previous result


def test_executemany_refuses_dict_rows_before_running(table):
    with pytest.raises(errors.ProgrammingError, match="^executemany: parameter rows must be sequences, not dict$"):
        table.executemany("INSERT INTO t (k, n) VALUES (?, ?)", [("a", 1), {"k": "b", "n": 2}])
    with pytest.raises(TypeError):
        table.executemany("INSERT INTO t (k, n) VALUES (?, ?)", [("a", 1), None])
    assert rows(table.execute("SELECT COUNT(*) FROM t")) == [(0,)]


def test_transactions_commit_and_rollback(path, table):
    c = table
    c.execute("BEGIN")
    c.execute("INSERT INTO t (k, n) VALUES ('a', 1)")
    c.rollback()
    assert rows(c.execute("SELECT COUNT(*) FROM t")) == [(0,)]
    c.execute("BEGIN")
    c.execute("INSERT INTO t (k, n) VALUES ('b', 2)")
    c.commit()
    c.close()
    reopened = Connection.open(path)
    assert rows(reopened.execute("SELECT k FROM t")) == [("b",)]
    reopened.close()


def test_with_block_rolls_back_only_an_explicit_begin(table):
    c = table
    with pytest.raises(ValueError):
        with c:
            c.execute("INSERT INTO t (k, n) VALUES ('auto', 1)")  # autocommitted as it ran
            raise ValueError
    with pytest.raises(ValueError):
        with c:
            c.execute("BEGIN")
            c.execute("INSERT INTO t (k, n) VALUES ('txn', 2)")
            raise ValueError
    assert not c.in_transaction
    with c:
        c.execute("BEGIN")
        c.execute("INSERT INTO t (k, n) VALUES ('done', 3)")
    assert not c.in_transaction
    assert rows(c.execute("SELECT k FROM t ORDER BY n")) == [("auto",), ("done",)]


@pytest.mark.parametrize("finish", ["commit", "exit", "COMMIT"])
def test_a_torn_transaction_must_be_rolled_back(table, finish):
    c = table
    c.execute("INSERT INTO t (k, n) VALUES ('a', 1)")
    c.execute("BEGIN")
    with pytest.raises(errors.IntegrityError, match="^UNIQUE constraint failed: t.k$"):
        c.execute("INSERT INTO t (k, n) VALUES ('a', 2)")  # its label mark was already written
    with pytest.raises(errors.OperationalError, match="^a failed statement must be rolled back first$"):
        if finish == "commit":
            c.commit()
        elif finish == "exit":
            with c:
                pass
        else:
            c.execute("COMMIT")
    assert c.in_transaction
    c.rollback()
    assert not c.in_transaction
    assert rows(c.execute("SELECT k, n FROM t")) == [("a", 1)]


def test_close_rolls_back_the_shared_transaction_fully(path, conn):
    """Closing one handle inside a transaction rolls back the transaction all
    handles share, indexes and counts included: the other holder never sees
    the rolled-back rows through an index or a cached count."""
    conn.execute("CREATE TABLE t (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX t_kind ON t (kind)")
    conn.execute("INSERT INTO t (id, kind) VALUES ('keep', 'x')")
    other = conn.share()
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t (id, kind) VALUES ('gone', 'x')")
    # the transaction's rows are in the indexes and counts now
    assert rows(other.execute("SELECT COUNT(*) FROM t")) == [(2,)]
    assert rows(other.execute("SELECT id FROM t WHERE kind = 'x' ORDER BY id")) == [("gone",), ("keep",)]
    conn.close()  # raises nothing for the rollback
    assert not other.in_transaction
    assert rows(other.execute("SELECT COUNT(*) FROM t")) == [(1,)]
    assert rows(other.execute("SELECT id FROM t WHERE kind = 'x'")) == [("keep",)]
    assert rows(other.execute("SELECT id FROM t WHERE id = 'gone'")) == []
    other.close()
    reopened = Connection.open(path)
    assert rows(reopened.execute("SELECT id FROM t")) == [("keep",)]
    reopened.close()


def test_close_ends_a_torn_transaction_for_the_other_handles(path, table):
    """A handle closed while the shared transaction is torn clears the failed
    mark with the rollback: the other handle commits its next transaction."""
    table.execute("INSERT INTO t (k, n) VALUES ('a', 1)")
    other = table.share()
    table.execute("BEGIN")
    table.execute("INSERT INTO t (k, n) VALUES ('b', 2)")
    with pytest.raises(errors.IntegrityError):
        table.execute("INSERT INTO t (k, n) VALUES ('a', 3)")
    table.close()
    assert not other.in_transaction
    other.execute("BEGIN")
    other.execute("INSERT INTO t (k, n) VALUES ('c', 4)")
    other.commit()
    assert rows(other.execute("SELECT k, n FROM t ORDER BY k")) == [("a", 1), ("c", 4)]
    other.close()


# ---- index snapshots, publication, persistence ----


@pytest.fixture
def indexed(conn):
    conn.execute("CREATE TABLE docs (id TEXT, kind TEXT)")
    conn.execute("CREATE INDEX docs_kind ON docs (kind)")
    for i in range(30):
        conn.execute("INSERT INTO docs (id, kind) VALUES (?, ?)", (f"d{i}", f"k{i % 3}"))
    assert len(rows(conn.execute("SELECT id FROM docs WHERE kind = 'k1'"))) == 10  # builds the column index
    return conn


def test_export_and_adopt_between_connections(path, indexed):
    assert indexed.col_index_ready("docs") and not indexed.col_index_ready("DOCS")
    snapshot = indexed.export_built_indexes()
    assert type(snapshot) is engine.IndexSnapshot
    reader = Connection.open_read_only(path)
    assert not reader.col_index_ready("docs")
    assert reader.adopt_built_indexes(snapshot) is None
    assert reader.col_index_ready("docs")
    again = Connection.open_read_only(path)
    again.adopt_built_indexes(snapshot=snapshot)
    again.adopt_built_indexes(snapshot)  # adoptable any number of times
    assert again.col_index_ready("docs")
    assert rows(again.execute("SELECT COUNT(*) FROM docs WHERE kind = 'k2'")) == [(10,)]
    reader.close()
    again.close()
    # a snapshot outlives its exporter; a stale one is skipped
    indexed.execute("INSERT INTO docs (id, kind) VALUES ('new', 'k1')")
    stale = Connection.open_read_only(path)
    stale.adopt_built_indexes(snapshot)
    assert not stale.col_index_ready("docs")
    assert rows(stale.execute("SELECT COUNT(*) FROM docs WHERE kind = 'k1'")) == [(11,)]
    stale.close()


def test_export_inside_a_transaction_is_empty(path, indexed):
    indexed.execute("BEGIN")
    empty = indexed.export_built_indexes()
    assert type(indexed.try_export_built_indexes()) is engine.IndexSnapshot
    indexed.rollback()
    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(empty)
    assert not reader.col_index_ready("docs")
    reader.close()


def test_persist_and_publish(path, indexed):
    indexed.execute("BEGIN")
    with pytest.raises(errors.OperationalError,
                       match="^persist_col_indexes: cannot persist while a transaction is open$"):
        indexed.persist_col_indexes()
    with pytest.raises(errors.OperationalError,
                       match="^publish_read_models: cannot run inside an open transaction$"):
        indexed.publish_read_models()
    indexed.rollback()
    assert indexed.persist_col_indexes() is None
    assert os.path.exists(os.path.join(os.path.dirname(path), "records.colindex"))
    assert indexed.publish_read_models() is None
    raw = indexed.raw_conn()
    assert raw.publish_read_models() is None
    with pytest.raises(errors.OperationalError, match="^refresh_read_view: connection is not read-only$"):
        raw.refresh()
    raw.close()


@pytest.mark.parametrize("log_mode", [True, False], ids=["log", "journal"])
def test_reader_refresh_through_a_raw_adapter(path, indexed, log_mode):
    """A refresh reports a move once per commit, in either journal mode."""
    if log_mode:
        assert rows(indexed.execute("PRAGMA journal_mode = WAL")) == [("wal",)]
    reader = Connection.open_read_only(path)
    raw = reader.raw_conn()
    assert rows(raw.execute("SELECT COUNT(*) FROM docs")) == [(30,)]
    assert raw.refresh() is False
    assert raw.refresh() is False
    indexed.execute("INSERT INTO docs (id, kind) VALUES ('late', 'k0')")
    if log_mode:
        assert rows(raw.execute("SELECT COUNT(*) FROM docs")) == [(30,)]  # its snapshot
    assert raw.refresh() is True
    assert rows(raw.execute("SELECT COUNT(*) FROM docs")) == [(31,)]
    assert raw.refresh() is False
    assert raw.cells_visited_count() >= 0
    raw.close()
    reader.close()


def test_vec_label_high_water_mark(table):
    table.set_vec_label_hwm("t", 41)
    assert table.execute("INSERT INTO t (k, n) VALUES ('a', 1)").lastrowid == 42
    table.set_vec_label_hwm(table="t", value=10)  # not above the mark: nothing
    assert table.execute("INSERT INTO t (k, n) VALUES ('b', 1)").lastrowid == 43


def test_full_scan_counter(indexed):
    indexed.reset_full_scan_count()
    assert indexed.full_scan_count() == 0
    indexed.reset_cells_visited_count()
    indexed.execute("SELECT id FROM docs WHERE id LIKE 'd1%'")
    assert indexed.full_scan_count() + indexed.cells_visited_count() > 0


# ---- RawConn's own flag ----


def test_raw_read_only_flag(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    raw = conn.raw_conn(read_only=True)
    with pytest.raises(errors.OperationalError, match=f"^{READONLY}$"):
        raw.execute("INSERT INTO t (a) VALUES (1)")
    assert rows(raw.execute("PRAGMA QUERY_ONLY")) == [(1,)]
    cur = raw.execute("  pragma query_only = 0 ")
    assert cur.description == () and cur.rowcount == -1
    assert raw.execute("INSERT INTO t (a) VALUES (1)").rowcount == 1  # committed as it ran
    assert rows(conn.execute("SELECT a FROM t")) == [(1,)]
    raw.close()


@pytest.mark.parametrize(
    "assignment,on",
    [("ON", True), ("on", True), ("true", True), ("1", True), ("off", False), ("2", False), ("yes", False)],
)
def test_raw_query_only_values(conn, assignment, on):
    raw = conn.raw_conn()
    cur = raw.execute("PRAGMA query_only")
    assert cur.description == (("query_only",) + (None,) * 6,) and rows(cur) == [(0,)]
    raw.execute(f"PRAGMA query_only = {assignment}")
    assert rows(raw.execute("PRAGMA query_only")) == [(int(on),)]
    # the connection's own flag is untouched
    assert rows(conn.execute("PRAGMA query_only")) == [(0,)]
    raw.close()


@pytest.mark.parametrize(
    "sql",
    [
        "INSERT INTO t (a) VALUES (1)",
        "\tINSERT INTO t (a) VALUES (1)",
        "\n  insert into t (a) values (1)",
        "-- note\nINSERT INTO t (a) VALUES (1)",
        "-- note\n  -- more\n\tDELETE FROM t",
        "DELETE FROM t",
        "UPDATE t SET a = 2",
        "CREATE TABLE u (b INTEGER)",
        "DROP TABLE t",
    ],
)
def test_raw_read_only_refuses_every_write(conn, sql):
    conn.execute("CREATE TABLE t (a INTEGER)")
    conn.execute("INSERT INTO t (a) VALUES (7)")
    raw = conn.raw_conn(True)
    with pytest.raises(errors.OperationalError, match=f"^{READONLY}$"):
        raw.execute(sql)
    assert rows(conn.execute("SELECT a FROM t")) == [(7,)]
    assert rows(conn.execute("PRAGMA table_info(u)")) == []
    raw.close()


def test_raw_read_only_unparsable_text_fails_in_the_engine(conn):
    """A text the dialect cannot parse (a block comment) passes the adapter
    and fails in the engine, having written nothing."""
    conn.execute("CREATE TABLE t (a INTEGER)")
    raw = conn.raw_conn(True)
    with pytest.raises(errors.OperationalError, match="^unexpected token"):
        raw.execute("/* note */ INSERT INTO t (a) VALUES (1)")
    assert rows(conn.execute("SELECT COUNT(*) FROM t")) == [(0,)]
    raw.close()


def test_raw_flag_is_not_copied_into_its_cursors(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    raw = conn.raw_conn(True)
    cur = raw.execute("SELECT a FROM t")  # reads pass through
    # the cursor runs under the connection's own guards only
    assert cur.execute("INSERT INTO t (a) VALUES (1)").rowcount == 1
    for passing in ("BEGIN", "PRAGMA journal_mode"):
        raw.execute(passing)
    assert conn.in_transaction
    raw.execute("ROLLBACK")
    raw.close()


def test_raw_commit_is_a_no_op(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    raw = conn.raw_conn()
    raw.execute("BEGIN")
    raw.execute("INSERT INTO t (a) VALUES (1)")
    assert raw.commit() is None
    assert conn.in_transaction
    raw.execute("COMMIT")
    assert not conn.in_transaction and rows(conn.execute("SELECT a FROM t")) == [(1,)]
    raw.close()


def test_raw_index_probes(indexed):
    raw = indexed.raw_conn()
    assert raw.col_index_ready("docs") and not raw.col_index_ready("Docs") and not raw.col_index_ready("nosuch")
    assert raw.id_index_ready(table="nosuch") is False
    raw.close()


# ---- values through the real engine ----


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


ROUND_TRIPS = [
    (None, None),
    (True, 1),
    (False, 0),
    (-(2**63), -(2**63)),
    (2**63 - 1, 2**63 - 1),
    (2**63, 9223372036854775808.0),
    (IntSub(5), 5),
    (FloatSub(1.25), 1.25),
    (-0.0, -0.0),
    (float("inf"), float("inf")),
    ("", ""),
    ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
    (StrSub("sub"), "sub"),
    (b"", b""),
    (b"\x00\xff", b"\x00\xff"),
    (__import__("decimal").Decimal("2.5"), 2.5),
    (__import__("datetime").datetime(2024, 5, 6, 7, 8, 9), "2024-05-06 07:08:09"),
    (__import__("datetime").date(2024, 5, 6), "2024-05-06"),
]


@pytest.mark.parametrize("value,expected", ROUND_TRIPS, ids=[repr(v)[:24] for v, _ in ROUND_TRIPS])
def test_values_round_trip_through_the_engine(conn, value, expected):
    conn.execute("CREATE TABLE v (id TEXT, x BLOB)")  # BLOB affinity stores values unchanged
    conn.execute("INSERT INTO v (id, x) VALUES ('k', ?)", (value,))
    got = conn.execute("SELECT x FROM v WHERE id = 'k'").fetchone()[0]
    assert type(got) is type(expected) and got == expected
    if isinstance(expected, float) and expected == 0:
        assert str(got) == str(expected)  # the sign of zero kept


def test_numpy_scalars_bind(conn):
    np = pytest.importorskip("numpy")
    conn.execute("CREATE TABLE v (a BLOB, b BLOB)")
    conn.execute("INSERT INTO v (a, b) VALUES (?, ?)", (np.int64(7), np.float64(0.5)))
    assert rows(conn.execute("SELECT a, b FROM v")) == [(7, 0.5)]


@pytest.mark.parametrize(
    "value,message",
    [
        (10**400, "unsupported bind parameter type: int"),
        ("a\ud800", "unsupported bind parameter type: str"),
        (bytearray(b"x"), "unsupported bind parameter type: bytearray"),
        (memoryview(b"x"), "unsupported bind parameter type: memoryview"),
        ([1], "unsupported bind parameter type: list"),
    ],
)
def test_unbindable_values_run_nothing(conn, value, message):
    conn.execute("CREATE TABLE v (x)")
    with pytest.raises(RuntimeError) as info:
        conn.execute("INSERT INTO v (x) VALUES (?)", (value,))
    assert str(info.value) == message
    assert rows(conn.execute("SELECT COUNT(*) FROM v")) == [(0,)]


def test_three_independent_read_only_flags(path, conn):
    """The connection's read_only (a reader), its query_only (a PRAGMA through
    the connection) and each adapter's own flag never set one another."""
    conn.execute("CREATE TABLE t (a INTEGER)")
    raw = conn.raw_conn(read_only=False)
    conn.execute("PRAGMA query_only = 1")
    assert rows(raw.execute("PRAGMA query_only")) == [(0,)]  # the adapter's flag
    with pytest.raises(errors.OperationalError, match=f"^{READONLY}$"):
        raw.execute("INSERT INTO t (a) VALUES (1)")  # passed the adapter, refused by the connection
    conn.execute("PRAGMA query_only = 0")
    raw.execute("PRAGMA query_only = 1")
    assert rows(conn.execute("PRAGMA query_only")) == [(0,)]
    conn.execute("INSERT INTO t (a) VALUES (1)")
    raw.close()
    reader = Connection.open_read_only(path)
    assert rows(reader.execute("PRAGMA query_only")) == [(1,)]
    reader_raw = reader.raw_conn(read_only=False)
    assert rows(reader_raw.execute("PRAGMA query_only")) == [(0,)]
    with pytest.raises(errors.OperationalError, match=f"^{READONLY}$"):
        reader_raw.execute("INSERT INTO t (a) VALUES (2)")
    reader_raw.close()
    reader.close()
