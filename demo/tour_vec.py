def run(vec):
    import os
    import tempfile

    import numpy as np

    rng = np.random.default_rng(7)
    index = vec.ExactIndex(dim=64, max_elements=1000)
    vectors = rng.standard_normal((1000, 64)).astype(np.float32)
    index.add_items(vectors, np.arange(1000, dtype=np.int64))
    query = vectors[42] + 0.05 * rng.standard_normal(64).astype(np.float32)
    labels, distances = index.knn_query(query, k=3)
    print(f"ExactIndex of {index.get_current_count()} vectors; 3 nearest to a noisy copy of #42:")
    print(f"  labels {labels.ravel().tolist()}, cosine distances {[f'{d:.4f}' for d in distances.ravel()]}")
    index.mark_deleted(42)
    labels, _ = index.knn_query(query, k=1)
    print(f"  after mark_deleted(42) the nearest is {labels.ravel().tolist()}")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "demo.vecidx")
        index.save_index(path)
        loaded = vec.ExactIndex.load(path, 2000)
        print(f"  saved ({os.path.getsize(path)} bytes) and loaded back: {loaded.get_current_count()} slots")
