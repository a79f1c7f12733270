"""Shared pytest setup: the host's `qel_mcp.errors` stand-in on sys.path, and
a runner for tests that need a fresh interpreter (import state is per process)."""

import os
import pathlib
import random
import subprocess
import sys
import textwrap
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "support"

if str(SUPPORT) not in sys.path:
    sys.path.insert(0, str(SUPPORT))


def find_built_tool(relative_path, env_var):
    """The path of a C++ test tool built beside the extension, or None.

    `env_var` names an explicit path; otherwise the build folder whose
    `python/` holds the imported extension comes first, then every folder
    under build/."""
    explicit = os.environ.get(env_var)
    if explicit:
        return explicit
    relative = pathlib.Path(relative_path)
    candidates = [pathlib.Path(entry).parent / relative for entry in sys.path if pathlib.Path(entry).name == "python"]
    candidates += [build / relative for build in sorted((ROOT / "build").glob("*"))]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def _module_dir():
    """The folder holding the built extension, as found on this process's path."""
    import qel_mcp_native

    return str(pathlib.Path(qel_mcp_native.__file__).parent)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh python3.12 with the extension importable.

    `with_support=False` leaves the `qel_mcp` stand-in off the path.
    Returns the CompletedProcess; the snippet's stdout is in `.stdout`."""

    def run(code, with_support=True, env=None):
        paths = [_module_dir()]
        if with_support:
            paths.append(str(SUPPORT))
        child_env = dict(os.environ)
        child_env["PYTHONPATH"] = os.pathsep.join(paths)
        if env:
            child_env.update(env)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=child_env,
            timeout=120,
        )

    return run


@pytest.fixture
def store_locked():
    """Whether another open of an engine store file in this process is refused
    by its writer lock (the refusal's text checked on the way)."""
    import qel_mcp.errors
    import qel_mcp_native.engine

    def locked(path):
        try:
            qel_mcp_native.engine.Connection.open(path).close()
        except qel_mcp.errors.OperationalError as e:
            assert str(e).startswith("storage io error: io error: store is locked: ")
            return True
        return False

    return locked


@pytest.fixture
def release_in_threads():
    """Races the release of handles: `count` threads, let go together by a
    barrier, each pop their share of `handles` in random order, call
    `touch(handle)` on it, close it with probability `close_share` and drop
    it. The list is emptied, so the caller must keep no other reference.
    Fails on an error in a thread or when a thread does not finish."""

    def run(handles, count, seed, touch=None, close_share=0.5, timeout=60):
        rng = random.Random(seed)
        rng.shuffle(handles)
        parts = [handles[i::count] for i in range(count)]
        handles.clear()
        barrier = threading.Barrier(count)
        failures = []

        def work(mine, thread_seed):
            try:
                local = random.Random(thread_seed)
                barrier.wait()
                while mine:
                    handle = mine.pop(local.randrange(len(mine)))
                    if touch is not None:
                        touch(handle)
                    if local.random() < close_share:
                        handle.close()
                    del handle
            except Exception as e:  # pragma: no cover - reported below
                failures.append(e)

        threads = [threading.Thread(target=work, args=(parts[i], rng.random())) for i in range(count)]
        del parts
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout)
            assert not t.is_alive(), "release deadlocked"
        assert not failures, failures

    return run
