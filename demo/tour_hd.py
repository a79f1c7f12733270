def run(hd):
    import random

    import numpy as np

    rng = random.Random(11)
    embedding = np.random.default_rng(11).standard_normal(384).astype(np.float32)
    try:
        code = hd.project(embedding)
        print(f"project: a 384-float embedding -> a {len(code)}-byte code; "
              f"the same code again: {hd.project(embedding) == code}")
    except SystemError:
        print("project: skipped, this build carries no projection table "
              "(build with -DQEL_HD_PROJECTION_TABLE=... or set QEL_MCP_HDC_FIXTURES)")
    a = bytes(rng.getrandbits(8) for _ in range(1250))
    b = bytes(rng.getrandbits(8) for _ in range(1250))
    bound = hd.bsc_bind(a, b)
    print("10000-bit codes: bind is its own inverse:", hd.bsc_bind(bound, b) == a)
    bundle = hd.bsc_bundle([a, b, bound], 10000)
    print(f"  normalised Hamming distance of a to bundle(a, b, a^b): {hd.bsc_hamming(a, bundle):.4f} (unrelated codes: ~0.5)")
    print(f"  cosine of a with itself {hd.bsc_cosine_packed(a, a):.3f}, with b {hd.bsc_cosine_packed(a, b):.3f}")
    x = bytes(rng.getrandbits(8) for _ in range(256))
    y = bytes(rng.getrandbits(8) for _ in range(256))
    print(f"phase vectors: similarity(unbind(bind(x, y), y), x) = {hd.fhrr_similarity(hd.fhrr_unbind(hd.fhrr_bind(x, y), y), x):.3f}")
    s = sorted(rng.sample(range(2048), 20))
    t = sorted(rng.sample(range(2048), 20))
    print(f"sparse sets of 20 of 2048: similarity(s, s) = {hd.sparse_similarity(s, s):.3f}, similarity(s, t) = {hd.sparse_similarity(s, t):.3f}")
