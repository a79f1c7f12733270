"""Embedder benchmark: single-text encode latency at 8, 32, 128 and 512 tokens,
and throughput with 1, 4 and 8 calling threads, against `transformers` on
PyTorch and ONNX Runtime on the same weights, each given 4 threads.

The model has the default model's full geometry (12 layers, hidden 384,
intermediate 1536, 30522-token vocabulary) with random weights, so nothing
is downloaded. The peers run in the tools environment
(scripts/make-embed-tools-venv.sh; QEL_TOOLS_PYTHON overrides its path);
without it only the embedder's own figures are printed.

Ratios are peer time / our time: above 1.0 means the embedder is faster.
QEL_BENCH_SCALE (default 1.0) scales the number of repetitions."""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from embed_model_fixture import (  # noqa: E402
    DEFAULT_MODEL_ID, DEFAULT_REVISION, PINNED_GEOMETRY, snapshot_dir, write_model)

LENGTHS = (8, 32, 128, 512)
CALLERS = (1, 4, 8)


def text_of(tokens):
    # Each letter is one token of the benchmark tokenizer; two special tokens.
    letters = "abcdefghijklmnopqrstuvwxyz"
    return " ".join(letters[i % 26] for i in range(tokens - 2))


def throughput(encode, text, callers, calls):
    barrier = threading.Barrier(callers + 1)

    def run():
        barrier.wait()
        for _ in range(calls):
            encode(text)

    threads = [threading.Thread(target=run) for _ in range(callers)]
    for thread in threads:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return callers * calls / (time.perf_counter() - start)


def main():
    scale = float(os.environ.get("QEL_BENCH_SCALE", "1.0"))
    repeats = {str(n): max(3, int(scale * (200 if n <= 32 else 60 if n == 128 else 20))) for n in LENGTHS}
    plan = {"texts": {str(n): text_of(n) for n in LENGTHS}, "repeats": repeats, "warmup": 3,
            "callers": list(CALLERS), "throughput_text": text_of(32),
            "throughput_calls": max(5, int(40 * scale))}

    with tempfile.TemporaryDirectory() as tmp:
        cache = pathlib.Path(tmp) / "hub"
        folder = snapshot_dir(cache, DEFAULT_MODEL_ID, DEFAULT_REVISION)
        write_model(folder, PINNED_GEOMETRY, seed=1)
        os.environ["HF_HUB_CACHE"] = str(cache)
        os.environ.pop("QEL_MCP_EMBED_MODEL_ID", None)
        os.environ.pop("QEL_MCP_EMBED_TEXT_PREFIX", None)
        from qel_mcp_native.embed import Embedder

        embedder = Embedder()
        ours = {"latency": {}, "throughput": {}}
        for length, text in plan["texts"].items():
            for _ in range(plan["warmup"]):
                embedder.encode(text)
            times = []
            for _ in range(repeats[length]):
                start = time.perf_counter()
                embedder.encode(text)
                times.append(time.perf_counter() - start)
            ours["latency"][length] = statistics.median(times)
        for callers in CALLERS:
            ours["throughput"][str(callers)] = throughput(
                embedder.encode, plan["throughput_text"], callers, plan["throughput_calls"])

        tools = os.environ.get("QEL_TOOLS_PYTHON", str(ROOT / ".venv-tools" / "bin" / "python"))
        peers = None
        if pathlib.Path(tools).exists():
            job = dict(plan, model_dir=str(folder))
            done = subprocess.run([tools, str(pathlib.Path(__file__).with_name("embed_peer.py"))],
                                  input=json.dumps(job), capture_output=True, text=True, timeout=3600)
            if done.returncode == 0:
                peers = json.loads(done.stdout)
            else:
                print("peer run failed:\n" + done.stderr[-2000:])
        else:
            print(f"peers skipped: no tools environment at {tools}")

    print("encode latency, median ms (ratio = peer / embedder)")
    header = f"{'tokens':>6} {'embedder':>9}"
    if peers:
        header += f" {'torch':>9} {'ratio':>6} {'onnxrt':>9} {'ratio':>6}"
    print(header)
    for length in plan["texts"]:
        ms = ours["latency"][length] * 1e3
        line = f"{length:>6} {ms:>9.2f}"
        if peers:
            for name in ("torch", "onnxruntime"):
                peer_ms = peers["latency"][name][length] * 1e3
                line += f" {peer_ms:>9.2f} {peer_ms / ms:>6.2f}"
        print(line)
    print(f"throughput, texts/s at 32 tokens (ratio = embedder / peer)")
    print(f"{'callers':>7} {'embedder':>9}" + (f" {'torch':>9} {'ratio':>6} {'onnxrt':>9} {'ratio':>6}" if peers else ""))
    for callers in CALLERS:
        rate = ours["throughput"][str(callers)]
        line = f"{callers:>7} {rate:>9.1f}"
        if peers:
            for name in ("torch", "onnxruntime"):
                peer_rate = peers["throughput"][name][str(callers)]
                line += f" {peer_rate:>9.1f} {rate / peer_rate:>6.2f}"
        print(line)
    if peers:
        print(f"peers: torch {peers['torch_version']}, onnxruntime {peers['ort_version']}")


if __name__ == "__main__":
    main()
