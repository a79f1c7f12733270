"""qel_mcp_native.hd against the NumPy code a user would write instead.

Prints, per case, the median time of each side over its runs (at least 5,
as many as QEL_BENCH_SECONDS allows, up to 10,000) with their interquartile
range [q1 - q3], and hd's speed relative to NumPy's: NumPy's time / hd's
(above 1: hd is faster), of the medians, with the range the quartiles allow
[NumPy q1 / hd q3 - NumPy q3 / hd q1], all measured in this run. NumPy gets its inputs
already as arrays (no conversion from bytes is timed on its side); hd gets
them as the bytes and lists its API takes.

The projection table is fixed data this repository does not carry, so the
projection is timed through hd_project_bench (the same arithmetic as
hd.project, over a generated table), next to NumPy's `emb @ T >= 0` with
packbits on a table of the same shape; when the module has a table,
hd.project itself is timed too.
"""

import collections
import math
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

import qel_mcp_native
from qel_mcp_native import hd

BUDGET = float(os.environ.get("QEL_BENCH_SECONDS", "0.3"))  # per side and case
TWO_PI = 6.283185307179586


Timed = collections.namedtuple("Timed", "median q1 q3")


def median_time(fn):
    fn()  # warm up
    samples = []
    deadline = time.perf_counter() + BUDGET
    while len(samples) < 5 or (time.perf_counter() < deadline and len(samples) < 10000):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    samples.sort()
    return Timed(samples[len(samples) // 2], samples[len(samples) // 4], samples[(3 * len(samples)) // 4])


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.0f} ns"


def report(name, ours, numpy_time):
    def cell(t):
        return f"{fmt(t.median)} [{fmt(t.q1).strip()} - {fmt(t.q3).strip()}]"

    print(f"{name:<34} hd {cell(ours)}   numpy {cell(numpy_time)}   speed {numpy_time.median / ours.median:8.1f}"
          f" [{numpy_time.q1 / ours.q3:.1f} - {numpy_time.q3 / ours.q1:.1f}]")


def numpy_hamming(a, b):
    return np.unpackbits(a ^ b).sum() / (8 * a.size)


def numpy_bundle(packed):
    counts = np.unpackbits(packed, axis=1).sum(axis=0, dtype=np.int64)
    return np.packbits(2 * counts >= packed.shape[0])


def numpy_fhrr_bundle(phases):
    theta = phases * (TWO_PI / 256.0)
    x = np.cos(theta).sum(axis=0)
    y = np.sin(theta).sum(axis=0)
    phi = np.mod(np.arctan2(y, x), TWO_PI)
    return (np.floor(phi / TWO_PI * 256.0).astype(np.int64) % 256).astype(np.uint8)


def find_project_bench():
    build = pathlib.Path(qel_mcp_native.__file__).resolve().parent.parent
    exe = build / "bench" / "hd" / "hd_project_bench"
    return exe if exe.is_file() else None


def main():
    rng = np.random.default_rng(0)
    print(f"hd vs NumPy {np.__version__}: median [q1 - q3] of each side's runs; speed = NumPy's time / hd's (above 1:"
          " hd is faster) [NumPy q1 / hd q3 - NumPy q3 / hd q1]")

    a = rng.integers(0, 256, 1250, dtype=np.uint8)
    b = rng.integers(0, 256, 1250, dtype=np.uint8)
    ab, bb = a.tobytes(), b.tobytes()
    assert hd.bsc_hamming(ab, bb) == numpy_hamming(a, b)
    report("bsc_hamming 10000 bits", median_time(lambda: hd.bsc_hamming(ab, bb)),
           median_time(lambda: numpy_hamming(a, b)))

    for count in (10, 100, 1000, 10000):
        packed = rng.integers(0, 256, (count, 1250), dtype=np.uint8)
        items = [row.tobytes() for row in packed]
        assert hd.bsc_bundle(items, 10000) == numpy_bundle(packed).tobytes()
        report(f"bsc_bundle {count} x 10000 bits", median_time(lambda: hd.bsc_bundle(items, 10000)),
               median_time(lambda: numpy_bundle(packed)))

    for count in (2, 10, 100, 1000):
        phases = rng.integers(0, 256, (count, 10000), dtype=np.uint8)
        items = [row.tobytes() for row in phases]
        ours = hd.fhrr_bundle(items)
        agree = np.mean(np.frombuffer(ours, np.uint8) == numpy_fhrr_bundle(phases))
        report(f"fhrr_bundle {count} x 10000 ({agree:.1%} same)",
               median_time(lambda: hd.fhrr_bundle(items)),
               median_time(lambda: numpy_fhrr_bundle(phases)))

    table = rng.standard_normal((384, 10000), dtype=np.float32)
    emb = rng.standard_normal(384, dtype=np.float32)
    numpy_project = median_time(lambda: np.packbits(emb @ table >= 0))
    try:
        hd.project(emb)
        report("project (hd.project)", median_time(lambda: hd.project(emb)), numpy_project)
    except SystemError:
        pass
    exe = find_project_bench()
    if exe is None:
        print("projection arithmetic: build with -DQEL_BUILD_BENCH=ON for hd_project_bench")
        return
    out = subprocess.run([str(exe), "200"], capture_output=True, text=True, check=True).stdout
    ours = float(out.split()[1]) * 1e-9  # hd_project_bench's median of its calls; no quartiles
    report("projection arithmetic 384x10000", Timed(ours, ours, ours), numpy_project)


if __name__ == "__main__":
    sys.exit(main())
