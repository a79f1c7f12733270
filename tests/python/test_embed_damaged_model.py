"""A damaged copy of the packaged all-MiniLM-L6-v2 model must fail with a
clear error, never give a vector that is not finite: a NaN stored in a vector
index poisons every later search.

Each case damages one file of the model (the others link to the package) and
places the folder in a private Hub cache, as the Hub client leaves a download
(refs/main and a snapshot), which the embedder reads in offline mode."""

import json
import pathlib
import struct

from embed_minilm import MODEL_ID, PACKAGE, complete, find_minilm_dir

import minilm_snapshot
import pytest

from qel_mcp_native.embed import Embedder

FLOAT_MAX = 3.4028234663852886e38


@pytest.fixture(scope="module")
def minilm_dir():
    folder = find_minilm_dir()
    if not complete(folder):
        pytest.skip(f"all-MiniLM-L6-v2 weights unavailable (PyPI package {PACKAGE})")
    return folder


def read_safetensors(path):
    data = pathlib.Path(path).read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    return bytearray(data), length, json.loads(data[8:8 + length])


def set_floats(data, length, header, name, values_at):
    """Overwrites float32 elements of tensor `name` in place: {element: value}."""
    begin = 8 + length + header[name]["data_offsets"][0]
    for element, value in values_at.items():
        struct.pack_into("<f", data, begin + 4 * element, value)


def poison(name, element, value):
    """A damage: one element of tensor `name` set to `value`."""
    def damage(folder, original):
        data, length, header = read_safetensors(original / "model.safetensors")
        set_floats(data, length, header, name, {element: value})
        (folder / "model.safetensors").write_bytes(data)
    return damage


def fill(names, value):
    """A damage: every element of the tensors `names` set to `value`."""
    def damage(folder, original):
        data, length, header = read_safetensors(original / "model.safetensors")
        for name in names:
            begin, end = header[name]["data_offsets"]
            set_floats(data, length, header, name, {element: value for element in range((end - begin) // 4)})
        (folder / "model.safetensors").write_bytes(data)
    return damage


def header_length_short(folder, original):
    data, length, _ = read_safetensors(original / "model.safetensors")
    assert data[8 + length - 1:8 + length] == b" "  # the padded header still parses one byte short
    struct.pack_into("<Q", data, 0, length - 1)
    (folder / "model.safetensors").write_bytes(data)


def config_eps(text):
    def damage(folder, original):
        config = json.loads((original / "config.json").read_text())
        config["layer_norm_eps"] = "EPS"
        (folder / "config.json").write_text(json.dumps(config).replace('"EPS"', text))
    return damage


def no_post_processor(folder, original):
    tokenizer = json.loads((original / "tokenizer.json").read_text())
    assert tokenizer["padding"]["strategy"] == {"Fixed": 128}  # "" becomes 128 [PAD]s and nothing else
    tokenizer["post_processor"] = None
    (folder / "tokenizer.json").write_text(json.dumps(tokenizer))


def last_tensor(original):
    _, _, header = read_safetensors(original / "model.safetensors")
    tensors = {name: entry for name, entry in header.items() if name != "__metadata__"}
    name = max(tensors, key=lambda name: tensors[name]["data_offsets"][1])
    return name, tensors[name]["data_offsets"][1]


TENSOR = "eigen tensor error: "
HUB = "hf-hub error: "
EPS = (HUB + MODEL_ID + ": layer_norm_eps {} is not positive and finite as a 32-bit float \u2014 "
       "LayerNorm divides by sqrt(variance + layer_norm_eps)")
NO_LENGTH = (TENSOR + "the encoder's output has no finite, non-zero length to normalise: the model's "
             "weights or configuration are damaged")

# (what, damage, failing step, message; {tail} is the data buffer's last
# tensor and its end).
CASES = [
    ("word embeddings hold NaN",
     poison("embeddings.word_embeddings.weight", 2023 * 384 + 5, float("nan")),
     "construct", TENSOR + "tensor embeddings.word_embeddings.weight holds a non-finite value (NaN) "
                           f"at element {2023 * 384 + 5}"),
    ("a LayerNorm weight of +inf",
     poison("encoder.layer.3.output.LayerNorm.weight", 17, float("inf")),
     "construct", TENSOR + "tensor encoder.layer.3.output.LayerNorm.weight holds a non-finite value (inf) "
                           "at element 17"),
    ("layer_norm_eps -1.0", config_eps("-1.0"), "construct", EPS.format("-1.0")),
    ("layer_norm_eps -1e308", config_eps("-1e308"), "construct", EPS.format("-1e308")),
    ("safetensors header length one byte short", header_length_short,
     "construct", TENSOR + "safetensors data buffer bytes [{end}, {end_plus_one}) belong to no tensor "
                           "(after {tail})"),
    ("no post-processor: the empty text has no token", no_post_processor,
     "encode", "tokenizer error: tokenizer produced only padding, no token to encode"),
    # Finite weights whose pass still goes wrong: only the output tells.
    ("last LayerNorm scaled to the largest float: sums overflow",
     fill(["encoder.layer.5.output.LayerNorm.weight"], FLOAT_MAX), "encode", NO_LENGTH),
    ("last LayerNorm all zero: the zero vector",
     fill(["encoder.layer.5.output.LayerNorm.weight", "encoder.layer.5.output.LayerNorm.bias"], 0.0),
     "encode", NO_LENGTH),
]


@pytest.fixture
def offline_cache(tmp_path, monkeypatch):
    for var in ("QEL_MCP_EMBED_MODEL_ID", "QEL_MCP_EMBED_REVISION", "QEL_MCP_EMBED_TEXT_PREFIX", "HF_TOKEN"):
        monkeypatch.delenv(var, raising=False)
    cache = tmp_path / "hub"
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf-home"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")  # discard port: nothing may download
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setenv("QEL_MCP_EMBED_OFFLINE", "1")
    return cache


def damaged_model(minilm_dir, tmp_path, cache, damage):
    """The packaged model with `damage` applied, linked into `cache`."""
    folder = tmp_path / "damaged"
    folder.mkdir()
    damage(folder, minilm_dir)
    for name in minilm_snapshot.FILES:
        if not (folder / name).exists():
            (folder / name).symlink_to(minilm_dir / name)
    minilm_snapshot.make_hub_cache(cache, folder)


# Construction does not depend on the pooling mode; encoding runs in both.
PARAMS = [pytest.param(*case, pool, id=f"{case[0]}, {pool}")
          for case in CASES for pool in (["mean", "cls"] if case[2] == "encode" else ["mean"])]


@pytest.mark.parametrize("what, damage, step, message, pool", PARAMS)
def test_a_damaged_model_fails_with_a_clear_error_never_a_nan(minilm_dir, tmp_path, offline_cache, what, damage,
                                                              step, message, pool):
    damaged_model(minilm_dir, tmp_path, offline_cache, damage)
    tail, end = last_tensor(minilm_dir)
    message = message.format(tail=tail, end=end, end_plus_one=end + 1)
    if step == "construct":
        with pytest.raises(RuntimeError) as info:
            Embedder(MODEL_ID, pool=pool)
    else:
        embedder = Embedder(MODEL_ID, pool=pool)
        with pytest.raises(RuntimeError) as info:
            embedder.encode("")
    assert str(info.value) == message


def test_the_undamaged_copy_loads_from_the_same_offline_cache(minilm_dir, tmp_path, offline_cache):
    # The cases above fail for their damage, not for the way the cache is built.
    damaged_model(minilm_dir, tmp_path, offline_cache, lambda folder, original: None)
    vector = Embedder(MODEL_ID, pool="mean").encode("")  # [CLS] [SEP]: two tokens
    assert len(vector) == 384
    assert abs(sum(value * value for value in vector) - 1.0) < 1e-5
