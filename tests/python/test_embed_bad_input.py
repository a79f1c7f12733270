"""Embedder against hostile input: NUL bytes in names that become cache
paths, model files that are FIFOs, tokenizer files whose padding outgrows
the model or whose normalizer multiplies the text, and the dropping of
trailing padding before the pass (which must not change a single bit)."""

import json
import os
import subprocess
import sys
import time

from embed_model_fixture import (  # first: it limits BLAS threads before NumPy loads
    TINY_GEOMETRY,
    bert_tokenizer_json,
    hf_env,  # noqa: F401 (a fixture)
    snapshot_dir,
    tiny_vocab,
    write_model,
)

import pytest

from qel_mcp_native.embed import Embedder

TINY_ID = "qel-tests/tiny-bert"


def padding(fixed=None, multiple=None):
    strategy = "BatchLongest" if fixed is None else {"Fixed": fixed}
    return {"strategy": strategy, "direction": "Right", "pad_to_multiple_of": multiple,
            "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}


@pytest.mark.parametrize("kwargs", [
    {"model_id": TINY_ID + "\0"},
    {"model_id": "a\0b"},
    {"model_id": TINY_ID, "revision": "main\0"},
    {"model_id": TINY_ID, "revision": "\0"},
])
def test_nul_in_a_name_that_becomes_a_path_is_refused_before_the_cache(hf_env, kwargs):
    # A complete model under the name cut at the NUL: a lookup that let the
    # operating system cut the path would load it.
    write_model(snapshot_dir(hf_env, TINY_ID, "main"), TINY_GEOMETRY)
    before = sorted(str(path) for path in hf_env.rglob("*"))
    with pytest.raises(ValueError) as info:
        Embedder(**kwargs)
    assert str(info.value) == "embedded null character"
    assert sorted(str(path) for path in hf_env.rglob("*")) == before


@pytest.mark.parametrize("name, message", [
    ("model.safetensors", "eigen tensor error: {path} is not a regular file"),
    ("tokenizer.json", "tokenizer error: not a regular file"),
    ("config.json", "hf-hub error: config.json read failed: not a regular file"),
])
def test_a_fifo_in_the_snapshot_is_refused_instead_of_blocking(hf_env, name, message):
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    write_model(folder, TINY_GEOMETRY)
    (folder / name).unlink()
    fifo = hf_env / "blobs-fifo"
    os.mkfifo(fifo)
    (folder / name).symlink_to(fifo)  # as the cache links snapshots to blobs
    # A child process: should the open block, the test fails by its timeout
    # instead of hanging the whole run.
    code = ("from qel_mcp_native.embed import Embedder\n"
            "try:\n"
            f"    Embedder({TINY_ID!r})\n"
            "except RuntimeError as error:\n"
            "    print(error)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == message.format(path=folder / name)


@pytest.mark.parametrize("pad, longest", [
    (padding(fixed=2**40), 2**40),      # once an abort in encode (std::bad_alloc on a worker)
    (padding(fixed=65), 65),            # one past the 64 positions
    (padding(multiple=48), 96),         # 64 tokens round up to 96
    (padding(fixed=50, multiple=40), 80),
])
def test_padding_beyond_the_position_table_fails_at_construction(hf_env, pad, longest):
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    write_model(folder, TINY_GEOMETRY, tokenizer=bert_tokenizer_json(tiny_vocab(), padding=pad))
    with pytest.raises(RuntimeError) as info:
        Embedder(TINY_ID)
    assert str(info.value) == (
        f"tokenizer error: tokenizer.json pads texts to {longest} tokens, more than the model's "
        "64 positions")


@pytest.mark.parametrize("pool", ["cls", "mean"])
def test_trailing_padding_is_dropped_without_changing_a_bit(hf_env, tmp_path, monkeypatch, pool):
    plain = snapshot_dir(hf_env, TINY_ID, "main")
    weights = write_model(plain, TINY_GEOMETRY, seed=5)
    padded_cache = tmp_path / "padded-hub"
    padded = snapshot_dir(padded_cache, TINY_ID, "main")
    write_model(padded, TINY_GEOMETRY, weights=weights,
                tokenizer=bert_tokenizer_json(tiny_vocab(), padding=padding(fixed=64)))
    texts = ["the", "the quick brown fox jumps over the lazy dog", " ".join(["dog"] * 61)]
    expected = [Embedder(TINY_ID, pool=pool).encode(text) for text in texts]
    monkeypatch.setenv("HF_HUB_CACHE", str(padded_cache))
    embedder = Embedder(TINY_ID, pool=pool)
    for text, want in zip(texts, expected):
        assert embedder.encode(text) == want  # exact: every float the same


def test_a_normalizer_that_multiplies_the_text_is_stopped_with_an_error(hf_env):
    # Six Replace steps, each turning "." into ten characters: a 4,000
    # character text would grow to billions of characters.
    tokenizer = bert_tokenizer_json(tiny_vocab())
    step = {"type": "Replace", "pattern": {"String": "."}, "content": ".........."}
    tokenizer["normalizer"] = {"type": "Sequence", "normalizers": [step] * 6 + [tokenizer["normalizer"]]}
    write_model(snapshot_dir(hf_env, TINY_ID, "main"), TINY_GEOMETRY, tokenizer=tokenizer)
    embedder = Embedder(TINY_ID)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        embedder.encode("." * 4000)
    assert time.monotonic() - start < 10
    assert str(info.value) == ("tokenizer error: normalized text longer than 256000 characters: "
                               "the normalizer grows the text more than 64 times")
    assert len(embedder.encode("the fox")) == 384  # the embedder still works


def test_a_normalizer_that_multiplies_an_added_token_fails_at_construction(hf_env):
    tokenizer = bert_tokenizer_json(tiny_vocab())
    step = {"type": "Replace", "pattern": {"String": "x"}, "content": "xxxxxxxxxx"}
    tokenizer["normalizer"] = {"type": "Sequence", "normalizers": [step] * 3}
    tokenizer["added_tokens"].append({"id": 5, "content": "xx", "single_word": False, "lstrip": False,
                                      "rstrip": False, "normalized": True, "special": False})
    write_model(snapshot_dir(hf_env, TINY_ID, "main"), TINY_GEOMETRY, tokenizer=tokenizer)
    with pytest.raises(RuntimeError) as info:
        Embedder(TINY_ID)
    assert str(info.value) == "tokenizer error: the normalizer grows an added token more than 64 times"
