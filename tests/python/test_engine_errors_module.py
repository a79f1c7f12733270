"""The host's `qel_mcp.errors` as the real engine classes meet it, each case in
a fresh interpreter: missing at import, removed after the import, and a
stand-in that re-exports sqlite3's exception classes."""

import textwrap


def test_missing_at_import_fails_the_engine_import(run_python):
    result = run_python(
        """
        try:
            import qel_mcp_native.engine
        except SystemError as exc:
            print(exc)
        """,
        with_support=False,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("failed to import exception qel_mcp.errors.OperationalError: ")


def test_removed_after_import(run_python, tmp_path):
    """Engine errors degrade to RuntimeError with their text; the classes
    found before (the closed-handle ProgrammingError, SnapshotFenceError's
    base) stay in use."""
    result = run_python(textwrap.dedent(f"""
        import sys
        import qel_mcp_native.engine as engine
        import qel_mcp.errors
        c = engine.Connection.open({str(tmp_path / "db")!r})
        closed = c.share()
        closed.close()
        try:
            closed.execute("SELECT 1")
        except qel_mcp.errors.ProgrammingError:
            pass  # the class is now cached
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("qel_mcp"):
                    raise ImportError("blocked: " + name)
        sys.meta_path.insert(0, Block())
        for name in ("qel_mcp.errors", "qel_mcp"):
            del sys.modules[name]
        try:
            c.execute("SELECT * FROM nosuch")
        except Exception as exc:
            print(type(exc).__name__, exc)
        try:
            closed.execute("SELECT 1")
        except Exception as exc:
            print(type(exc).__module__, type(exc).__name__, exc)
        print(engine.SnapshotFenceError.__mro__[1].__module__)
        c.close()
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RuntimeError catalog: unknown table nosuch",
        "qel_mcp.errors ProgrammingError Cannot operate on a closed database.",
        "qel_mcp.errors",
    ]


def test_stand_in_re_exporting_sqlite3_classes(run_python, tmp_path):
    host = tmp_path / "host" / "qel_mcp"
    host.mkdir(parents=True)
    (host / "__init__.py").write_text("")
    (host / "errors.py").write_text(
        "from sqlite3 import DatabaseError, IntegrityError, OperationalError, ProgrammingError\n")
    result = run_python(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path / "host")!r})
        import sqlite3
        import qel_mcp_native.engine as engine
        assert issubclass(engine.SnapshotFenceError, sqlite3.OperationalError)
        c = engine.Connection.open({str(tmp_path / "db")!r})
        c.execute("CREATE TABLE u (k TEXT UNIQUE)")
        c.execute("INSERT INTO u (k) VALUES ('a')")
        for sql in ("SELECT * FROM nosuch", "INSERT INTO u (k) VALUES ('a')", "SELECT k FROM u WHERE k = ?"):
            try:
                c.execute(sql)
            except sqlite3.Error as exc:
                print(type(exc).__module__, type(exc).__name__, exc)
        c.close()
        try:
            c.cursor()
        except sqlite3.ProgrammingError as exc:
            print(type(exc).__name__, exc)
    """), with_support=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "sqlite3 OperationalError catalog: unknown table nosuch"
    assert lines[1] == "sqlite3 IntegrityError UNIQUE constraint failed: u.k"
    assert lines[2].startswith("sqlite3 ProgrammingError Incorrect number of bindings supplied")
    assert lines[3] == "ProgrammingError Cannot operate on a closed database."
