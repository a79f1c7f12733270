def run(engine):
    import os
    import shutil
    import tempfile

    import qel_mcp.errors

    folder = tempfile.mkdtemp(prefix="tour_engine_")
    path = os.path.join(folder, "records.db")
    conn = engine.Connection.open(path)
    conn.execute("PRAGMA journal_mode = WAL")  # readers keep reading while the writer commits
    conn.execute("CREATE TABLE notes (vec_label INTEGER PRIMARY KEY, id TEXT, kind TEXT, words INTEGER)")
    conn.execute("CREATE INDEX notes_kind ON notes (kind)")

    # One transaction for the bulk load; single statements commit on their own.
    conn.execute("BEGIN")
    for n in range(300):
        conn.execute("INSERT INTO notes (id, kind, words) VALUES (?, ?, ?)", (f"n{n}", ("todo", "idea", "log")[n % 3], n))
    conn.execute("COMMIT")
    cur = conn.execute("INSERT INTO notes (id, kind, words) VALUES (:id, :kind, :words)",
                       {"id": "late", "kind": "idea", "words": 7})
    print(f"inserted 301 notes; the last got vec_label {cur.lastrowid}")

    cur = conn.execute("SELECT id, words FROM notes WHERE kind = ? ORDER BY words DESC LIMIT 3", ("idea",))
    print(f"columns {[d[0] for d in cur.description]}: " + ", ".join(f"{r['id']}={r[1]}" for r in cur))
    print(f"COUNT(*) of ideas: {conn.execute('SELECT COUNT(*) FROM notes WHERE kind = ?', ('idea',)).fetchone()[0]}"
          f", column index built: {conn.col_index_ready('notes')}")
    snapshot = conn.export_built_indexes()  # shares the built maps, copies no postings

    # `with` commits an explicit BEGIN on success and rolls it back on error
    # (a rollback also drops the in-memory indexes; they are rebuilt on use).
    try:
        with conn:
            conn.execute("BEGIN")
            conn.execute("DELETE FROM notes WHERE kind = 'log'")
            raise KeyboardInterrupt
    except KeyboardInterrupt:
        pass
    print(f"after a rolled-back delete: {conn.execute('SELECT COUNT(*) FROM notes').fetchone()[0]} notes")

    # A reader opens without a lock while the writer holds the file, takes
    # over the writer's built indexes, and follows later commits by refresh.
    reader = engine.Connection.open_read_only(path)
    reader.adopt_built_indexes(snapshot)
    adopted = reader.col_index_ready("notes")
    raw = reader.raw_conn(read_only=True)
    conn.execute("INSERT INTO notes (id, kind, words) VALUES ('newest', 'todo', 1)")
    before = raw.execute("SELECT COUNT(*) FROM notes").fetchone()[0]
    moved = raw.refresh()
    after = raw.execute("SELECT COUNT(*) FROM notes").fetchone()[0]
    print(f"reader: writer's index adopted: {adopted}; {before} notes, refresh -> {moved}, {after} notes")
    try:
        raw.execute("  -- tidy up\n  DELETE FROM notes")
    except qel_mcp.errors.OperationalError as exc:
        print(f"the read-only adapter refuses a comment-led write: {exc}")
    raw.close()
    reader.close()

    try:
        engine.Connection.open(path)
    except qel_mcp.errors.OperationalError as exc:
        print(f"a second writer: {str(exc).split(': store is locked')[0]}: store is locked")
    conn.persist_col_indexes()
    conn.close()
    print(f"closed; sidecar written: {os.path.exists(os.path.join(folder, 'records.colindex'))}")
    shutil.rmtree(folder)

    fence = engine.SnapshotFenceError
    print(f"{fence.__name__} is a {fence.__bases__[0].__module__}.{fence.__bases__[0].__name__}:")
    try:
        raise fence("a concurrent checkpoint moved the log; retry the read")
    except qel_mcp.errors.OperationalError as exc:
        print(f"  caught as OperationalError: {exc}")
