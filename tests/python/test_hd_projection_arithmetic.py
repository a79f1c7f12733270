"""The projection arithmetic against NumPy, bit for bit, on generated tables.

The real projection table is fixed data this repository does not carry, so
these tests run the core's arithmetic (through the test-only executable
hd_project_tool, built with the C++ tests) over tables generated here and
compare every code with the sequential float32 definition computed by NumPy:
products rounded to float32, summed over the 384 dimensions in ascending
order (np.add.accumulate is sequential), bit j set when the sum is >= 0.
"""

import os
import pathlib
import subprocess

import numpy as np
import pytest

ROWS = 384
COLUMNS = 10000


def _find_tool():
    explicit = os.environ.get("QEL_HD_PROJECT_TOOL")
    if explicit:
        return pathlib.Path(explicit)
    candidates = []
    try:
        import qel_mcp_native

        build_dir = pathlib.Path(qel_mcp_native.__file__).resolve().parent.parent
        candidates.append(build_dir / "tests/cpp/hd/hd_project_tool")
    except ImportError:
        pass
    root = pathlib.Path(__file__).resolve().parents[2]
    candidates.extend(sorted(root.glob("build/*/tests/cpp/hd/hd_project_tool")))
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    return None


TOOL = _find_tool()
pytestmark = pytest.mark.skipif(TOOL is None, reason="hd_project_tool not built")


def numpy_codes(table, embeddings):
    codes = []
    for emb in embeddings:
        with np.errstate(over="ignore", invalid="ignore"):
            sums = np.add.accumulate(table * emb[:, None], axis=0, dtype=np.float32)[-1]
        codes.append(np.packbits(sums >= 0))
    return np.stack(codes)


def tool_codes(tmp_path, table, embeddings):
    rows, columns = table.shape
    table_path = tmp_path / "table.bin"
    emb_path = tmp_path / "emb.bin"
    out_path = tmp_path / "codes.bin"
    table.astype("<f4").tofile(table_path)
    np.ascontiguousarray(embeddings, dtype="<f4").tofile(emb_path)
    subprocess.run(
        [str(TOOL), str(table_path), str(rows), str(columns), str(emb_path), str(out_path)],
        check=True,
        timeout=120,
    )
    return np.fromfile(out_path, dtype=np.uint8).reshape(len(embeddings), columns // 8)


def test_full_size_table_matches_numpy_bit_for_bit(tmp_path):
    rng = np.random.default_rng(20240611)
    table = rng.standard_normal((ROWS, COLUMNS), dtype=np.float32)
    normal = rng.standard_normal((3, ROWS), dtype=np.float32)
    unit = normal[0] / np.linalg.norm(normal[0])
    embeddings = np.stack(
        [
            unit,
            -unit,
            normal[1] * np.float32(1e-20),  # products near the subnormal range
            normal[2] * np.float32(3e37),  # overflow: +-inf and NaN sums
            np.zeros(ROWS, dtype=np.float32),
            np.full(ROWS, -0.0, dtype=np.float32),
        ]
    ).astype(np.float32)
    got = tool_codes(tmp_path, table, embeddings)
    want = numpy_codes(table, embeddings)
    np.testing.assert_array_equal(got, want)
    assert got[4].tolist() == [0xFF] * 1250
    assert got[5].tolist() == [0xFF] * 1250


def test_sums_that_cancel_or_round_near_zero(tmp_path):
    # Small integers cancel exactly to zero in many columns (bit 1), and
    # large-magnitude terms make low bits decide the sign: any change of the
    # summation order or a fused multiply-add would show up here.
    rng = np.random.default_rng(7)
    table = rng.integers(-3, 4, size=(ROWS, 1000)).astype(np.float32)
    table[::7] *= np.float32(1e7)
    embeddings = np.stack(
        [
            rng.integers(-2, 3, size=ROWS).astype(np.float32),
            (rng.standard_normal(ROWS) * np.float32(1.0 + 2.0**-12)).astype(np.float32),
            np.ones(ROWS, dtype=np.float32) + np.float32(2.0**-12),
        ]
    )
    got = tool_codes(tmp_path, table, embeddings)
    want = numpy_codes(table, embeddings)
    np.testing.assert_array_equal(got, want)
    # The definition differs from a float64 or reordered sum somewhere here,
    # or the case proves nothing.
    exact = np.stack([(table.astype(np.float64) * e.astype(np.float64)[:, None]).sum(axis=0) >= 0 for e in embeddings])
    assert (np.packbits(exact, axis=1) != want).any()
