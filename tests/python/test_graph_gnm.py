"""gnm_random_graph against a Python rendering of the generator: the seed
expansion and the bounded draw written out here, the raw PCG-64 (XSL-RR
128/64) outputs taken from NumPy's own PCG64 put into the derived state."""

import numpy as np
import pytest

from qel_mcp_native import graph as g

M64 = (1 << 64) - 1
MULT = 0x2360ED051FC65DA44385DF649FCCF645


def generator(seed):
    s = seed
    words = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        words.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)
    state = words[0] | words[1] << 32 | words[2] << 64 | words[3] << 96
    inc = (words[4] | words[5] << 32 | words[6] << 64 | words[7] << 96) | 1
    state = (state + inc) % (1 << 128)
    state = (state * MULT + inc) % (1 << 128)
    bits = np.random.PCG64()
    bits.state = {
        "bit_generator": "PCG64",
        "state": {"state": state, "inc": inc},
        "has_uint32": 0,
        "uinteger": 0,
    }
    return bits


def reference(n, m, seed):
    if m == 0:
        return [], []
    if m == n * (n - 1) // 2:
        pairs = [(u, v) for u in range(n) for v in range(u + 1, n)]
        return [p[0] for p in pairs], [p[1] for p in pairs]
    bits = generator(seed)
    threshold = ((1 << 32) - n) % n

    def draw():
        while True:
            x = int(bits.random_raw()) & 0xFFFFFFFF
            if n == 1 << 32:
                return x
            p = x * n
            if p & 0xFFFFFFFF >= threshold:
                return p >> 32

    us, vs, seen = [], [], set()
    while len(us) < m:
        u = draw()
        v = draw()
        if u == v:
            continue
        key = (min(u, v), max(u, v))
        if key in seen:
            continue
        seen.add(key)
        us.append(u)
        vs.append(v)
    return us, vs


@pytest.mark.parametrize(
    "n,m,seed",
    [(10, 7, 42), (2, 1, 0), (3, 2, 2**64 - 1), (1000, 5000, 7), (77, 2900, 123456789), (10**9, 50, 3),
     (2**32, 20, 11), (70_000, 20_000, 5)],
)
def test_edges_equal_the_reference(n, m, seed):
    u, v = g.gnm_random_graph(n, m, seed)
    assert (u, v) == reference(n, m, seed)
    assert g.gnm_random_graph(n, m, seed) == (u, v)
    assert len(u) == len(v) == m
    assert all(a != b for a, b in zip(u, v))
    assert len({(min(a, b), max(a, b)) for a, b in zip(u, v)}) == m
    assert all(0 <= x < n for x in u + v)


def test_different_seeds_differ_and_orientation_is_kept():
    a = g.gnm_random_graph(500, 300, 1)
    b = g.gnm_random_graph(500, 300, 2)
    assert a != b
    assert any(x > y for x, y in zip(*a))


def test_edge_cases_and_messages():
    assert g.gnm_random_graph(1, 0, 9) == ([], [])
    for seed in (0, 5, 2**64 - 1):
        assert g.gnm_random_graph(4, 6, seed) == ([0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3])
    cases = [
        ((0, 0, 0), "n must be >= 1 (G(n, m) is undefined for n=0)"),
        ((0, 10, 0), "n must be >= 1 (G(n, m) is undefined for n=0)"),
        ((1, 1, 0), "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"),
        ((4, 7, 0), "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as info:
            g.gnm_random_graph(*args)
        assert str(info.value) == message
    with pytest.raises(ValueError, match=r"^n=4294967297 "):
        g.gnm_random_graph(4294967297, 0, 0)
    assert g.gnm_random_graph(4294967296, 0, 0) == ([], [])
    with pytest.raises(MemoryError):
        g.gnm_random_graph(2**32, 2**32 * (2**32 - 1) // 2, 0)
    for bad in ((-1, 0, 0), (2, -1, 0), (2, 1, -1), (2**64, 0, 0)):
        with pytest.raises(OverflowError):
            g.gnm_random_graph(*bad)
    with pytest.raises(TypeError, match=r"^argument 'seed': "):
        g.gnm_random_graph(3, 1, 1.5)
