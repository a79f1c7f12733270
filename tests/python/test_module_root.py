"""Import of the package: submodules, sys.modules, re-import, failure and retry.

Each case runs in a fresh interpreter: the package is built once per process."""

import pytest

from conftest import SUPPORT

SUBMODULES = ["embed", "graph", "vec", "hd", "store", "engine"]


def test_submodules_are_attributes_and_sys_modules_entries(run_python):
    result = run_python(
        """
        import sys
        import qel_mcp_native as pkg
        print(pkg.__all__)
        print(repr(pkg.__doc__))
        for name in pkg.__all__:
            sub = getattr(pkg, name)
            assert sys.modules["qel_mcp_native." + name] is sub, name
            assert sub.__name__ == "qel_mcp_native." + name
        print([k for k in sys.modules if k.startswith("qel_mcp_native.")])
        import qel_mcp_native.engine as engine_by_dotted_name
        assert engine_by_dotted_name is pkg.engine
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == str(SUBMODULES)
    assert lines[1] == "''"
    assert lines[2] == str(["qel_mcp_native." + n for n in SUBMODULES])


def test_reimport_returns_the_same_package_without_registering_again(run_python):
    result = run_python(
        """
        import sys
        import qel_mcp_native as first
        engine = first.engine
        fence = engine.SnapshotFenceError
        names = {n: list(getattr(first, n).__all__) if hasattr(getattr(first, n), "__all__") else []
                 for n in first.__all__}
        del sys.modules["qel_mcp_native"]
        import qel_mcp_native as second
        assert second is first
        assert second.engine is engine and engine.SnapshotFenceError is fence
        # a second registration would have appended every name again
        for n in second.__all__:
            sub = getattr(second, n)
            assert list(getattr(sub, "__all__", [])) == names[n], n
        assert second.__all__ == ["embed", "graph", "vec", "hd", "store", "engine"]
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_missing_host_errors_module_fails_cleanly_and_import_can_be_retried(run_python):
    result = run_python(
        f"""
        import sys
        try:
            import qel_mcp_native
        except SystemError as exc:
            print("SystemError:", exc)
        else:
            raise AssertionError("import should fail without qel_mcp.errors")
        print([k for k in sys.modules if k.startswith("qel_mcp_native")])
        sys.path.append({SUPPORT.as_posix()!r})
        import qel_mcp_native
        print(qel_mcp_native.__all__)
        print(qel_mcp_native.engine.SnapshotFenceError.__bases__[0].__module__)
        """,
        with_support=False,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(
        "SystemError: failed to import exception qel_mcp.errors.OperationalError: "
    )
    assert lines[1] == "[]"
    assert lines[2] == str(SUBMODULES)
    assert lines[3] == "qel_mcp.errors"


def test_snapshot_fence_error_class(run_python):
    result = run_python(
        """
        import qel_mcp.errors as errors
        from qel_mcp_native import engine
        cls = engine.SnapshotFenceError
        assert cls.__module__ == "qel_mcp_native.engine" and cls.__name__ == "SnapshotFenceError"
        assert cls.__bases__ == (errors.OperationalError,)
        assert cls.__doc__.startswith("A read-only snapshot fence tripped under a concurrent checkpoint")
        try:
            raise cls("fence tripped")
        except errors.OperationalError as exc:
            assert exc.args == ("fence tripped",)
        assert "SnapshotFenceError" in engine.__all__
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr


def test_sub_interpreter_import_is_refused(run_python):
    result = run_python(
        """
        import os, tempfile
        import qel_mcp_native
        try:
            import _testcapi
        except ImportError:
            print("skip")
            raise SystemExit(0)
        fd, out = tempfile.mkstemp()
        os.close(fd)
        code = (
            "try:\\n"
            "    import qel_mcp_native\\n"
            "    result = 'imported'\\n"
            "except ImportError as exc:\\n"
            "    result = 'ImportError: ' + str(exc)\\n"
            f"open({out!r}, 'w').write(result)\\n"
        )
        _testcapi.run_in_subinterp(code)
        print(open(out).read())
        os.unlink(out)
        """
    )
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "skip":
        pytest.skip("this interpreter offers no way to start a sub-interpreter")
    assert result.stdout.startswith("ImportError: "), result.stdout
    assert "sub-interpreter" in result.stdout
