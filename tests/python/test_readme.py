"""README.md's Python examples run as a reader would paste them: each
```python block alone, in a fresh interpreter whose working folder is an
empty temporary one. A block that is meant to be read, not run (shell
commands, output), takes another fence.

The embedder's example asks for the default model; here the documented
variables point it at all-MiniLM-L6-v2 from the packaged weights (what
`make test` installs), offline, so no block downloads anything."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import minilm_snapshot

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
TIMEOUT_SECONDS = 300


def python_blocks(text):
    """(heading, code) of every ```python block, the heading being the
    nearest Markdown heading above it."""
    blocks = []
    heading = ""
    lines = iter(text.splitlines())
    for line in lines:
        if line.startswith("#") and not line.startswith("#!"):
            heading = line.lstrip("#").strip()
        fence = re.match(r"^```(\S*)\s*$", line)
        if fence is None:
            continue
        body = []
        for inner in lines:
            if inner.startswith("```"):
                break
            body.append(inner)
        if fence.group(1) == "python":
            blocks.append((heading, "\n".join(body) + "\n"))
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_every_submodule_has_an_example():
    """The extraction finds the examples: one per submodule's section (a
    changed fence or heading would otherwise leave nothing to run)."""
    import qel_mcp_native

    headings = {heading for heading, _ in BLOCKS}
    assert set(qel_mcp_native.__all__) <= headings, headings


@pytest.fixture(scope="module")
def example_env(tmp_path_factory):
    import qel_mcp_native

    env = {key: value for key, value in os.environ.items() if not key.startswith(("QEL_MCP_", "HF_"))}
    module_dir = pathlib.Path(qel_mcp_native.__file__).parent
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(ROOT / "support")])
    env["HF_ENDPOINT"] = "http://127.0.0.1:9"  # any download attempt fails at once
    env["QEL_MCP_EMBED_OFFLINE"] = "1"
    model_dir = minilm_snapshot.packaged_model_dir()
    if model_dir is not None:
        cache = minilm_snapshot.make_hub_cache(tmp_path_factory.mktemp("hub"), model_dir)
        env["HF_HUB_CACHE"] = str(cache)
        env["QEL_MCP_EMBED_MODEL_ID"] = minilm_snapshot.MODEL_ID
    return env


@pytest.mark.parametrize("heading, code", BLOCKS, ids=[f"{i}-{heading}" for i, (heading, _) in enumerate(BLOCKS)])
def test_example_runs_as_pasted(heading, code, example_env, tmp_path):
    if "Embedder(" in code and "QEL_MCP_EMBED_MODEL_ID" not in example_env:
        pytest.skip(f"the weights package {minilm_snapshot.PACKAGE} is not installed")
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=example_env,
                         capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    assert run.returncode == 0, f"the example under '{heading}' failed:\n{code}\n{run.stderr}"
