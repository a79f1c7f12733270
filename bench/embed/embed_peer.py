"""PyTorch side of bench_embed.py, run in the tools environment (Python 3.11
with PyTorch and transformers; scripts/make-embed-tools-venv.sh).

  embed_peer.py export MODEL_DIR OUT.onnx   writes the model as ONNX (opset 17,
                                            dynamic batch and length) for the
                                            ONNX Runtime side of the benchmark
  embed_peer.py time                        reads a JSON job on stdin (model
                                            folder, texts per length, the
                                            rounds and calls per round, the
                                            throughput plan) and prints the
                                            timings of `transformers` on
                                            PyTorch with 4 intra-op threads:
                                            each round's median latency and
                                            each round's throughput

Token ids come from the `tokenizers` package on the same tokenizer.json, and
the time to tokenise is included, as it is for the embedder."""

import json
import pathlib
import statistics
import sys
import threading
import time

import torch
from safetensors.torch import load_file
from tokenizers import Tokenizer
from transformers import BertConfig, BertModel


def load_model(folder):
    config = BertConfig.from_json_file(str(folder / "config.json"))
    model = BertModel(config, add_pooling_layer=False).eval()
    state = load_file(str(folder / "model.safetensors"))
    state = {key.removeprefix("bert."): value for key, value in state.items()}
    model.load_state_dict(state, strict=False)
    return model


def export(folder, out):
    model = load_model(folder)
    ids = torch.ones((1, 16), dtype=torch.long)
    axes = {name: {0: "batch", 1: "tokens"} for name in ("input_ids", "attention_mask", "token_type_ids")}
    torch.onnx.export(model, (ids, torch.ones_like(ids), torch.zeros_like(ids)), str(out),
                      input_names=["input_ids", "attention_mask", "token_type_ids"],
                      output_names=["last_hidden_state"], dynamic_axes=axes, opset_version=17,
                      dynamo=False)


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


def time_torch(job):
    folder = pathlib.Path(job["model_dir"])
    torch.set_num_threads(4)
    tokenizer = Tokenizer.from_file(str(folder / "tokenizer.json"))
    tokenizer.no_padding()
    tokenizer.enable_truncation(max_length=512)
    model = load_model(folder)

    def encode(text):
        enc = tokenizer.encode(text)
        ids = torch.tensor([enc.ids])
        with torch.inference_mode():
            hidden = model(input_ids=ids, attention_mask=torch.ones_like(ids),
                           token_type_ids=torch.zeros_like(ids)).last_hidden_state
        vec = hidden[0].mean(dim=0)
        return (vec / vec.norm()).tolist()

    result = {"version": torch.__version__, "threads": torch.get_num_threads(), "latency": {},
              "throughput": {}, "vectors": {}}
    for length, text in job["texts"].items():
        for _ in range(job["warmup"]):
            encode(text)
        rounds = []
        for _ in range(job["rounds"]):
            times = []
            for _ in range(job["repeats"][length]):
                start = time.perf_counter()
                encode(text)
                times.append(time.perf_counter() - start)
            rounds.append(statistics.median(times))
        result["latency"][length] = rounds
        result["vectors"][length] = encode(text)
    for callers in job["callers"]:
        result["throughput"][str(callers)] = [throughput(encode, job["throughput_text"], callers,
                                                         job["throughput_calls"])
                                              for _ in range(job["throughput_rounds"])]
    return result


def main():
    if sys.argv[1:2] == ["export"]:
        export(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
    elif sys.argv[1:2] == ["time"]:
        json.dump(time_torch(json.load(sys.stdin)), sys.stdout)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
