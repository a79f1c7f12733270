"""The built wheel on its own: installed into a fresh virtual environment that
holds nothing but NumPy, every submodule imports and answers one call.

`make test` builds the wheel (`make wheel`) and passes it in QEL_WHEEL; the
test is skipped when run without one."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from embed_model_fixture import TINY_GEOMETRY, snapshot_dir, write_model

ROOT = pathlib.Path(__file__).resolve().parents[2]
TINY_ID = "qel-tests/tiny-bert"
WHEEL = os.environ.get("QEL_WHEEL")

CHECK = textwrap.dedent("""
    import json, os, pathlib, sys, tempfile
    import numpy as np
    import qel_mcp.errors
    import qel_mcp_native
    from qel_mcp_native import embed, engine, graph, hd, store, vec

    out = {"module": qel_mcp_native.__file__, "submodules": list(qel_mcp_native.__all__)}
    u, v = graph.gnm_random_graph(50, 49, 5)
    out["graph_edges"] = len(u)
    index = vec.ExactIndex(dim=4, max_elements=3)
    index.add_items(np.eye(3, 4, dtype=np.float32), np.arange(3, dtype=np.int64))
    labels, _ = index.knn_query(np.array([0, 1, 0.1, 0], np.float32), k=1)
    out["vec_nearest"] = int(labels.ravel()[0])
    a, b = bytes(range(250)) * 5, bytes(1250)
    out["hd_bind_self_inverse"] = hd.bsc_bind(hd.bsc_bind(a, b), b) == a
    with tempfile.TemporaryDirectory() as folder:
        s = store.Store.open(os.path.join(folder, "x.store"))
        tree = s.create_tree()
        s.insert(tree, 1, b"one")
        out["store_get"] = s.get(tree, 1).decode()
        del s
    out["engine_fence_is_operational"] = issubclass(engine.SnapshotFenceError, qel_mcp.errors.OperationalError)
    out["embed_length"] = len(embed.Embedder(sys.argv[1]).encode("hello world"))
    print(json.dumps(out))
""")


@pytest.mark.skipif(not WHEEL, reason="no wheel given (make test passes QEL_WHEEL)")
def test_wheel_in_a_fresh_environment_with_only_numpy(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "--disable-pip-version-check", "-c", str(ROOT / "requirements" / "constraints.txt"),
                    WHEEL], check=True, capture_output=True, timeout=600)
    listed = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "list",
                             "--format=json", "--disable-pip-version-check"],
                            check=True, capture_output=True, text=True)
    assert sorted(p["name"].lower() for p in json.loads(listed.stdout)) == ["numpy", "qel-mcp-native"]

    cache = tmp_path / "hub"
    write_model(snapshot_dir(cache, TINY_ID, "main"), TINY_GEOMETRY)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PYTHON", "QEL_MCP_", "HF_"))}
    env.update(PYTHONPATH=str(ROOT / "support"), HF_HUB_CACHE=str(cache), QEL_MCP_EMBED_OFFLINE="1")
    run = subprocess.run([str(python), "-c", CHECK, TINY_ID], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert pathlib.Path(out.pop("module")).is_relative_to(venv)
    assert out == {
        "submodules": ["embed", "graph", "vec", "hd", "store", "engine"],
        "graph_edges": 49, "vec_nearest": 1, "hd_bind_self_inverse": True, "store_get": "one",
        "engine_fence_is_operational": True, "embed_length": 384,
    }
