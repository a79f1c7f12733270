def run(store):
    import gc
    import os
    import shutil
    import tempfile

    import qel_mcp.errors

    folder = tempfile.mkdtemp(prefix="tour_store_")
    path = os.path.join(folder, "notes.store")
    s = store.Store.open(path)
    root = s.create_tree()
    print(f"new store: {s.db_size()} pages, tree rooted at page {root}")

    # One transaction for the bulk load; single writes commit on their own.
    s.begin_write()
    for key in range(1, 1001):
        s.insert(root, key, f"note {key}".encode())
    s.commit()
    s.insert(root, 5000, b"x" * 20000)  # long values live in overflow pages
    print(f"get(42) = {s.get(root, 42)!r}, max_key = {s.max_key(root)}")
    print(f"range_scan(10, 12) = {s.range_scan(root, 10, 12)}")

    s.begin_write()
    s.delete(root, 42)
    s.rollback()
    print(f"after a rolled-back delete, get(42) = {s.get(root, 42)!r}")

    for key in range(1, 901):
        s.delete(root, key)
    print(f"after deleting 900 keys: {s.db_size()} pages, {s.free_page_count()} on the freelist")
    print(f"check_integrity: {s.check_integrity(root) or 'clean'}")

    s.reset_read_count()
    s.get(root, 950)
    print(f"one lookup cost {s.read_count()} page reads")

    try:
        s.commit()
    except qel_mcp.errors.DatabaseError as exc:
        print(f"commit without a transaction: {exc}")

    s.enable_wal_mode()
    s.insert(root, 6000, b"written through the log")
    s.checkpoint()
    print(f"write-ahead mode: {s.is_wal_mode()}")
    del s
    gc.collect()
    again = store.Store.open(path)
    print(f"reopened: get(6000) = {again.get(root, 6000)!r}")
    del again
    gc.collect()
    shutil.rmtree(folder, ignore_errors=True)
