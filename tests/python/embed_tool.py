"""Locates and drives `embed_tool`, the test door into the embedder's native
pieces (built next to the extension module: <build>/tests/cpp/embed/)."""

import json
import os
import pathlib
import subprocess


def tool_path():
    override = os.environ.get("QEL_EMBED_TOOL")
    if override:
        return pathlib.Path(override)
    import qel_mcp_native

    build = pathlib.Path(qel_mcp_native.__file__).resolve().parent.parent
    return build / "tests" / "cpp" / "embed" / "embed_tool"


def run(args, stdin=None, env=None, timeout=120):
    """Runs embed_tool with `args`; returns its parsed JSON output."""
    child_env = dict(os.environ)
    if env is not None:
        child_env = env
    done = subprocess.run(
        [str(tool_path()), *args],
        input=stdin,
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def tokenize(tokenizer_path, texts, max_length=None, add_special=True):
    args = ["tokenize", str(tokenizer_path)]
    if max_length is not None:
        args += ["--max-length", str(max_length)]
    if not add_special:
        args.append("--no-special")
    return run(args, stdin=json.dumps(texts))
