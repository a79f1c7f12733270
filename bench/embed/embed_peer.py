"""Peer side of bench_embed.py, run in the tools environment (Python 3.11 with
PyTorch, transformers and ONNX Runtime; scripts/make-embed-tools-venv.sh).

Reads a JSON job on stdin: the model folder, texts per length and the
throughput plan; prints one JSON object with the timings of `transformers` on
PyTorch and of ONNX Runtime, each limited to 4 intra-op threads. Token ids
come from the `tokenizers` package on the same tokenizer.json, and the time
to tokenise is included, as it is for the embedder."""

import json
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import numpy as np
import onnxruntime as ort
import torch
from tokenizers import Tokenizer
from transformers import BertConfig, BertModel
from safetensors.torch import load_file


def main():
    job = json.load(sys.stdin)
    folder = pathlib.Path(job["model_dir"])
    torch.set_num_threads(4)
    tokenizer = Tokenizer.from_file(str(folder / "tokenizer.json"))
    tokenizer.enable_truncation(max_length=512)
    config = BertConfig.from_json_file(str(folder / "config.json"))
    model = BertModel(config, add_pooling_layer=False).eval()
    model.load_state_dict(load_file(str(folder / "model.safetensors")), strict=False)

    def torch_encode(text):
        enc = tokenizer.encode(text)
        ids = torch.tensor([enc.ids])
        with torch.inference_mode():
            hidden = model(input_ids=ids, attention_mask=torch.ones_like(ids),
                           token_type_ids=torch.zeros_like(ids)).last_hidden_state
        vec = hidden[0, 0]
        return (vec / vec.norm()).tolist()

    with tempfile.TemporaryDirectory() as tmp:
        onnx_path = pathlib.Path(tmp) / "model.onnx"
        ids = torch.ones((1, 16), dtype=torch.long)
        torch.onnx.export(model, (ids, torch.ones_like(ids), torch.zeros_like(ids)), str(onnx_path),
                          input_names=["input_ids", "attention_mask", "token_type_ids"],
                          output_names=["last_hidden_state"],
                          dynamic_axes={name: {1: "n"} for name in
                                        ("input_ids", "attention_mask", "token_type_ids")},
                          opset_version=17, dynamo=False)
        options = ort.SessionOptions()
        options.intra_op_num_threads = 4
        options.inter_op_num_threads = 1
        session = ort.InferenceSession(str(onnx_path), options, providers=["CPUExecutionProvider"])

    def ort_encode(text):
        enc = tokenizer.encode(text)
        ids = np.asarray([enc.ids], dtype=np.int64)
        hidden = session.run(None, {"input_ids": ids, "attention_mask": np.ones_like(ids),
                                    "token_type_ids": np.zeros_like(ids)})[0]
        vec = hidden[0, 0]
        return (vec / np.linalg.norm(vec)).tolist()

    peers = {"torch": torch_encode, "onnxruntime": ort_encode}
    result = {"torch_version": torch.__version__, "ort_version": ort.__version__,
              "latency": {}, "throughput": {}}
    for name, encode in peers.items():
        result["latency"][name] = {}
        for length, text in job["texts"].items():
            for _ in range(job["warmup"]):
                encode(text)
            times = []
            for _ in range(job["repeats"][length]):
                start = time.perf_counter()
                encode(text)
                times.append(time.perf_counter() - start)
            result["latency"][name][length] = statistics.median(times)
        result["throughput"][name] = {}
        for callers in job["callers"]:
            result["throughput"][name][str(callers)] = throughput(encode, job["throughput_text"],
                                                                  callers, job["throughput_calls"])
    json.dump(result, sys.stdout)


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


if __name__ == "__main__":
    main()
