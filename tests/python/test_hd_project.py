"""hd.project and its projection table: where the table comes from, the checks
it must pass, retries after a failed load, and codes when a table is present.

The table is loaded once per process, so every fixture case runs in a fresh
interpreter. This repository does not carry the real table: unless the build
embeds it (QEL_HD_PROJECTION_TABLE) the built-in table is empty, and the
tests that need real codes skip."""

import os

import numpy as np
import pytest

from qel_mcp_native import hd

TABLE_BYTES = 15_360_000
LENGTH_FAULT = "projection matrix length is not 15360000 bytes"
HASH_FAULT = "projection matrix hash drifted from the locked value"

OUTCOME = """
import numpy as np
from qel_mcp_native import hd

def outcome(emb=None):
    try:
        code = hd.project(np.zeros(384, np.float32) if emb is None else emb)
        return "ok " + code.hex()
    except Exception as e:
        return type(e).__name__ + " " + str(e)
"""


def table_available():
    try:
        hd.project(np.zeros(384, np.float32))
        return True
    except SystemError:
        return False


needs_table = pytest.mark.skipif(not table_available(), reason="no projection table in this build")


def lines_of(result):
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_bad_fixture_fails_every_call_until_fixed(run_python, tmp_path):
    fixture = tmp_path / "projection.bin"
    fixture.write_bytes(b"\x00" * 1000)
    result = run_python(
        OUTCOME
        + f"""
import os, pathlib
fixture = pathlib.Path({str(fixture)!r})
print(outcome())
print(outcome())
# Refused input never reaches the table, even while the fixture is broken.
print(outcome(np.zeros(10, np.float32)))
print(outcome(np.full(384, np.inf, np.float32)))
fixture.write_bytes(b"\\x00" * {TABLE_BYTES})
print(outcome())
fixture.write_bytes(b"\\x00" * ({TABLE_BYTES} + 1))
print(outcome())
fixture.unlink()
print(outcome())
""",
        env={"QEL_MCP_HDC_FIXTURES": str(tmp_path)},
    )
    lines = lines_of(result)
    for line in lines[:2]:
        assert line.startswith("SystemError ") and LENGTH_FAULT in line and "got 1000" in line
    assert lines[2] == "ValueError length mismatch: expected 384, got 10"
    assert lines[3] == "ValueError input contains a non-finite value"
    assert lines[4].startswith("SystemError ") and HASH_FAULT in lines[4]
    assert lines[5].startswith("SystemError ") and LENGTH_FAULT in lines[5]
    assert "got 15360001" in lines[5]
    # The file is gone: the built-in table is used, as without the variable.
    without = lines_of(run_python(OUTCOME + "print(outcome())"))
    assert lines[6] == without[0]


def test_missing_or_unreadable_fixture_means_the_built_in_table(run_python, tmp_path):
    without = lines_of(run_python(OUTCOME + "print(outcome())"))[0]
    (tmp_path / "as_dir" / "projection.bin").mkdir(parents=True)
    for directory in [tmp_path, tmp_path / "missing", tmp_path / "as_dir"]:
        got = lines_of(run_python(OUTCOME + "print(outcome())",
                                  env={"QEL_MCP_HDC_FIXTURES": str(directory)}))[0]
        assert got == without, directory
    if not table_available():
        assert without.startswith("SystemError ") and LENGTH_FAULT in without


@needs_table
def test_codes_of_the_real_table():
    zero = hd.project(np.zeros(384, np.float32))
    assert zero == b"\xff" * 1250
    rng = np.random.default_rng(0)
    emb = rng.standard_normal(384).astype(np.float32)
    emb /= np.linalg.norm(emb)
    code = hd.project(emb)
    assert len(code) == 1250
    inverse = hd.project(-emb)
    assert bytes(255 - b for b in code) == inverse
    # Same code from another thread, from a Fortran-ordered or read-only
    # array, and from a subclass of ndarray.
    import threading

    codes = []
    threads = [threading.Thread(target=lambda: codes.append(hd.project(emb))) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert codes == [code] * 8
    frozen = emb.copy()
    frozen.flags.writeable = False
    assert hd.project(frozen) == code
    assert hd.project(np.asfortranarray(emb)) == code
    assert hd.project(emb.view(np.matrix).A1) == code
    # Row 0 starts + - - + (documented values 1.7057085, -0.23213091, ...).
    unit = np.zeros(384, np.float32)
    unit[0] = 1.0
    assert hd.project(unit)[0] >> 4 == 0b1001
