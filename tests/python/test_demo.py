"""`make demo` end to end: the tour of every submodule runs to its last line
offline, and the embedder's part tells the story it exists for."""

import os
import pathlib
import subprocess
import sys

import pytest

import minilm_snapshot

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_demo_runs_to_the_end_offline():
    if minilm_snapshot.packaged_model_dir() is None:
        pytest.skip(f"the weights package {minilm_snapshot.PACKAGE} is not installed")
    import qel_mcp_native

    env = {key: value for key, value in os.environ.items() if not key.startswith(("QEL_MCP_", "HF_"))}
    module_dir = pathlib.Path(qel_mcp_native.__file__).parent
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(ROOT / "support")])
    env["HF_ENDPOINT"] = "http://127.0.0.1:9"  # any download attempt fails at once
    run = subprocess.run([sys.executable, str(ROOT / "demo" / "demo.py")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    for name in qel_mcp_native.__all__:
        assert f"\n== {name}: " in out
    assert "each sentence's closest other is its paraphrase: yes" in out
    nearest = out.split("nearest to 'Which instrument is he playing?':\n", 1)[1].splitlines()[:2]
    assert all("guitar" in line for line in nearest), nearest
    assert "reader: writer's index adopted: True; 301 notes, refresh -> True, 302 notes" in out
    assert "the read-only adapter refuses a comment-led write: attempt to write a readonly database" in out
    assert out.rstrip().endswith("caught as OperationalError: a concurrent checkpoint moved the log; retry the read")
