"""The hd operations against straightforward Python references: integer bit
arithmetic for the packed vectors, the math module (the C library's cos, sin,
atan2 and fmod) for the phase vectors, hashlib and a Python SplitMix64 for
the sparse padding."""

import hashlib
import math
import random

import numpy as np
import pytest

from qel_mcp_native import hd

TWO_PI = 6.283185307179586


def rand_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


# --- packed bit vectors ----------------------------------------------------


def ref_bits(data):
    return [(byte >> (7 - k)) & 1 for byte in data for k in range(8)]


def ref_pack(bits):
    out = bytearray(len(bits) // 8)
    for j, bit in enumerate(bits):
        if bit:
            out[j // 8] |= 0x80 >> (j % 8)
    return bytes(out)


def ref_bsc_bundle(vectors):
    n = len(vectors)
    columns = zip(*(ref_bits(v) for v in vectors))
    return ref_pack([1 if 2 * sum(col) >= n else 0 for col in columns])


def ref_bsc_permute(hv, shift):
    bits = ref_bits(hv)
    n = len(bits)
    if n == 0:
        return b""
    remainder = (abs(shift) % n) * (1 if shift >= 0 else -1)  # truncating, as in C
    s = (remainder + n) % n
    return ref_pack([bits[(i - s) % n] for i in range(n)])


def test_bsc_against_bit_references():
    rng = random.Random(1)
    for size in [0, 1, 7, 8, 9, 64, 1250]:
        a, b = rand_bytes(rng, size), rand_bytes(rng, size)
        assert hd.bsc_bind(a, b) == bytes(x ^ y for x, y in zip(a, b))
        distance = sum(ref_bits(bytes(x ^ y for x, y in zip(a, b))))
        if size:
            assert hd.bsc_hamming(a, b) == distance / (8 * size)
            assert hd.bsc_cosine_packed(a, b) == (8 * size - 2 * distance) / (8 * size)
        for shift in [0, 1, -1, 7, 8, 9, -8 * size - 3, 2**63 - 1, -(2**63), 123456789]:
            assert hd.bsc_permute(a, shift) == ref_bsc_permute(a, shift), (size, shift)


@pytest.mark.parametrize("count", [1, 2, 3, 4, 5, 31, 32, 33, 100])
@pytest.mark.parametrize("size", [1, 13, 1250])
def test_bsc_bundle_is_the_majority_with_ties_set(count, size):
    rng = random.Random(count * 10007 + size)
    vectors = [rand_bytes(rng, size) for _ in range(count)]
    assert hd.bsc_bundle(vectors, size * 8) == ref_bsc_bundle(vectors)


def test_bsc_bundle_of_many_long_vectors_matches_numpy_counts():
    rng = np.random.default_rng(3)
    for count in [1000, 4001]:
        # Biased bits so that counts land near the threshold.
        data = (rng.random((count, 10000)) < 0.5).astype(np.uint8)
        packed = np.packbits(data, axis=1)
        want = np.packbits(2 * data.sum(axis=0, dtype=np.int64) >= count).tobytes()
        assert hd.bsc_bundle([bytes(row) for row in packed], 10000) == want


def test_bsc_documented_cases():
    x, y = b"\xa5\x0f\x00", b"\x5a\x0f\x81"
    assert hd.bsc_bundle([], 16) == b"\x00\x00"
    assert hd.bsc_bundle([b"", b""], 0) == b""
    assert hd.bsc_bundle([x, y], 24) == bytes(p | q for p, q in zip(x, y))
    assert hd.bsc_bundle([x, x, y], 24) == x
    assert hd.bsc_permute(b"\x80\x00", 1) == b"\x40\x00"
    assert hd.bsc_permute(b"\x80\x00", 16) == b"\x80\x00"
    assert hd.bsc_permute(b"\x80\x00", -16) == b"\x80\x00"
    assert hd.bsc_permute(b"\x80\x00", -1) == b"\x00\x01"
    assert hd.bsc_permute(b"\x80\x00", 17) == hd.bsc_permute(b"\x80\x00", 1)
    assert hd.bsc_permute(b"", 5) == b""
    assert hd.bsc_hamming(b"\x0f", b"\x00") == 0.5
    assert hd.bsc_hamming(b"", b"") == 0.0
    assert hd.bsc_hamming(b"\x01", b"") == 1.0
    assert hd.bsc_cosine_packed(x, x) == 1.0
    assert hd.bsc_cosine_packed(x, bytes(255 - v for v in x)) == -1.0
    assert hd.bsc_cosine_packed(x, b"\x00") == 0.0
    assert hd.bsc_cosine_packed(b"", b"") == 0.0
    assert hd.bsc_bind(b"", b"") == b""


# --- phase vectors ------------------------------------------------------------


def phase(b):
    return (b * 0.00390625) * TWO_PI


def ref_fhrr_bundle(vectors):
    if not vectors:
        return bytes(10000)
    if len(vectors) == 1:
        return bytes(vectors[0])
    out = bytearray(10000)
    for p in range(10000):
        x = y = 0.0
        for v in vectors:
            x += math.cos(phase(v[p]))
            y += math.sin(phase(v[p]))
        phi = math.fmod(math.atan2(y, x), TWO_PI)
        if phi < 0:
            phi += TWO_PI
        out[p] = int((phi / TWO_PI) * 256.0) % 256
    return bytes(out)


def ref_fhrr_similarity(a, b):
    if not a or len(a) != len(b):
        return 0.0
    total = 0.0
    for p, q in zip(a, b):
        total += math.cos(phase(p) - phase(q))
    return total / len(a)


@pytest.mark.parametrize("count", [2, 3, 8, 17])
def test_fhrr_bundle_against_math(count):
    rng = random.Random(count)
    vectors = [rand_bytes(rng, 10000) for _ in range(count)]
    assert hd.fhrr_bundle(vectors) == ref_fhrr_bundle(vectors)


def test_fhrr_documented_cases():
    rng = random.Random(5)
    x = rand_bytes(rng, 10000)
    assert hd.fhrr_bundle([]) == bytes(10000)
    assert hd.fhrr_bundle([x]) == x
    assert hd.fhrr_bundle([bytes(10000), bytes([128]) * 10000]) == bytes([64]) * 10000
    assert hd.fhrr_bundle([bytes([64]) * 10000, bytes([192]) * 10000]) == bytes([128]) * 10000
    # Two copies: the truncated mean phase can fall one step below the input.
    every = bytes(p % 256 for p in range(10000))
    doubled = hd.fhrr_bundle([every, every])
    assert doubled == ref_fhrr_bundle([every, every])
    steps = {(a - b) % 256 for a, b in zip(every, doubled)}
    assert steps == {0, 1}
    assert hd.fhrr_bind(x, bytes(10000)) == x
    assert hd.fhrr_unbind(hd.fhrr_bind(x, x[::-1]), x[::-1]) == x
    assert hd.fhrr_bind(b"\xc8\x01", b"\x64\x02") == b"\x2c\x03"
    assert hd.fhrr_unbind(b"\x00", b"\x01") == b"\xff"
    assert hd.fhrr_permute(b"\x01\x02\x03", 1) == b"\x03\x01\x02"
    assert hd.fhrr_permute(b"\x01\x02\x03", -1) == b"\x02\x03\x01"
    assert hd.fhrr_permute(b"\x01\x02\x03", 3) == b"\x01\x02\x03"
    assert hd.fhrr_permute(b"\x01\x02\x03", 2**63 - 1) == b"\x03\x01\x02"
    assert hd.fhrr_permute(b"", -4) == b""
    assert hd.fhrr_similarity(x, x) == 1.0
    assert hd.fhrr_similarity(x, bytes((v + 128) % 256 for v in x)) == -1.0
    assert hd.fhrr_similarity(x, x[:10]) == 0.0
    assert hd.fhrr_similarity(b"", b"") == 0.0


def test_fhrr_similarity_against_math():
    rng = random.Random(6)
    for size in [1, 3, 10000]:
        a, b = rand_bytes(rng, size), rand_bytes(rng, size)
        assert hd.fhrr_similarity(a, b) == ref_fhrr_similarity(a, b)


# --- sparse index sets ----------------------------------------------------------


def ref_pad(current, first, second):
    text = "sparse-pad:[%s]|[%s]" % (
        ", ".join(map(str, sorted(first))),
        ", ".join(map(str, sorted(second))),
    )
    state = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "big")
    chosen = set(current)
    mask = (1 << 64) - 1
    while len(chosen) < 20:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        chosen.add(z & 0x7FF)
    return sorted(chosen)


def ref_sparse_bind(a, b):
    union = sorted(set(a) | set(b))
    return union[:20] if len(union) >= 20 else ref_pad(union, a, b)


def ref_sparse_unbind(bound, key):
    rest = sorted(set(bound) - set(key))
    return rest[:20] if len(rest) >= 20 else ref_pad(rest, bound, key)


def test_sparse_documented_vectors():
    assert hd.sparse_bind([], []) == [
        149, 348, 424, 450, 497, 518, 539, 553, 560, 623, 653, 665, 957, 1349, 1364, 1493, 1559,
        1669, 1984, 2006,
    ]
    assert hd.sparse_bind([3, 1, 2], [5, 4]) == [
        1, 2, 3, 4, 5, 142, 593, 629, 772, 1086, 1172, 1200, 1281, 1426, 1450, 1605, 1608, 1683,
        1958, 2035,
    ]
    assert hd.sparse_bundle([[1, 2], [2, 3], [2]]) == [1, 2, 3]
    assert hd.sparse_bundle([[i] for i in range(100, 75, -1)]) == list(range(76, 96))
    assert hd.sparse_bundle([[5, 5]]) == [5]
    assert hd.sparse_bundle([]) == []
    assert hd.sparse_bundle([[], []]) == []
    assert hd.sparse_permute([2047, 0], 1) == [0, 1]
    assert hd.sparse_permute([5], -1) == [4]
    assert hd.sparse_permute([1, 2049], 0) == [1, 1]
    assert hd.sparse_permute([3000], 0) == [952]
    assert hd.sparse_similarity([1, 2, 3], [2, 3, 4]) == 0.5
    assert hd.sparse_similarity([], []) == 0.0
    assert hd.sparse_similarity([1, 1], [1]) == 1.0
    bound = hd.sparse_bind([4000], [])
    assert len(bound) == 20 and bound[-1] == 4000
    assert hd.sparse_bind(list(range(30, 0, -1)), []) == list(range(1, 21))


def test_sparse_against_python_references():
    rng = random.Random(11)
    for _ in range(200):
        a = [rng.randrange(0, rng.choice([30, 2048, 65536])) for _ in range(rng.randrange(0, 25))]
        b = [rng.randrange(0, 2048) for _ in range(rng.randrange(0, 25))]
        if rng.random() < 0.3:
            b = b + a[: len(a) // 2]  # overlap and duplicates
        assert hd.sparse_bind(a, b) == ref_sparse_bind(a, b)
        assert hd.sparse_unbind(a, b) == ref_sparse_unbind(a, b)
        assert hd.sparse_unbind(a, a) == ref_pad([], a, a)
        union = set(a) | set(b)
        want = len(set(a) & set(b)) / len(union) if union else 0.0
        assert hd.sparse_similarity(a, b) == want
        shift = rng.randrange(-(2**63), 2**63)
        assert hd.sparse_permute(a, shift) == sorted((i + (shift & 0x7FF)) % 2048 for i in a)
        lists = [a, b, a[:3], b[:7]]
        counts = {}
        for lst in lists:
            for i in lst:
                counts[i] = counts.get(i, 0) + 1
        top = sorted(counts, key=lambda i: (-counts[i], i))[:20]
        assert hd.sparse_bundle(lists) == sorted(top)
    # Operand order and duplicates change the seed, not the union.
    assert hd.sparse_bind([5, 4], [3, 1, 2]) != hd.sparse_bind([3, 1, 2], [5, 4])
    assert hd.sparse_bind([3, 1, 2, 2], [5, 4]) == ref_sparse_bind([3, 1, 2, 2], [5, 4])
    assert hd.sparse_bind([3, 1, 2, 2], [5, 4]) != hd.sparse_bind([3, 1, 2], [5, 4])
