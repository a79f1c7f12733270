def run(engine):
    import qel_mcp.errors

    fence = engine.SnapshotFenceError
    print(f"{fence.__name__} is a {fence.__bases__[0].__module__}.{fence.__bases__[0].__name__}:")
    try:
        raise fence("a concurrent checkpoint moved the log; retry the read")
    except qel_mcp.errors.OperationalError as exc:
        print(f"  caught as OperationalError: {exc}")
