"""Generated BERT models for the embedder's tests: random weights written as
safetensors, a hand-written BERT tokenizer.json and config.json, placed in a
Hugging Face cache layout; plus a straightforward NumPy forward pass to
compare the native encoder against."""

import json
import os
import pathlib

# The reference's small matrix products run far faster on one BLAS thread,
# especially on a loaded machine; this only takes effect if NumPy is not
# imported yet.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from safetensors.numpy import save_file  # noqa: E402
from scipy.special import erf  # noqa: E402

DEFAULT_MODEL_ID = "BAAI/bge-small-en-v1.5"
DEFAULT_REVISION = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["the", "quick", "brown", "fox", "jump", "over", "lazy", "dog", "hello", "world",
         "cafe", "naive", "token", ".", ",", "!", "?", "-", "'", "東", "京"]
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)]


def tiny_vocab():
    vocab = SPECIALS + WORDS + LETTERS + ["##" + piece for piece in LETTERS + ["s", "ed", "ing"]]
    seen, ordered = set(), []
    for token in vocab:
        if token not in seen:
            seen.add(token)
            ordered.append(token)
    return {token: idx for idx, token in enumerate(ordered)}


def bert_tokenizer_json(vocab, post_processor=True, padding=None):
    ids = {name: vocab[name] for name in SPECIALS}
    added = [{"id": ids[name], "content": name, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False, "special": True} for name in SPECIALS]
    post = None
    if post_processor:
        post = {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [ids["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [ids["[SEP]"]], "tokens": ["[SEP]"]},
            },
        }
    return {
        "version": "1.0",
        "truncation": None,
        "padding": padding,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": post,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def random_weights(geometry, seed=0, extra_layers=0):
    rng = np.random.default_rng(seed)
    h, inter = geometry["hidden_size"], geometry["intermediate_size"]

    def normal(shape, scale, offset=0.0):
        return (offset + scale * rng.standard_normal(shape, dtype=np.float32)).astype(np.float32)

    weights = {
        "embeddings.word_embeddings.weight": normal((geometry["vocab_size"], h), 0.5),
        "embeddings.position_embeddings.weight": normal((geometry["max_position_embeddings"], h), 0.1),
        "embeddings.token_type_embeddings.weight": normal((geometry["type_vocab_size"], h), 0.1),
        "embeddings.LayerNorm.weight": normal((h,), 0.1, 1.0),
        "embeddings.LayerNorm.bias": normal((h,), 0.1),
    }
    for layer in range(geometry["num_hidden_layers"] + extra_layers):
        p = f"encoder.layer.{layer}."
        for name in ("attention.self.query", "attention.self.key", "attention.self.value",
                     "attention.output.dense"):
            weights[p + name + ".weight"] = normal((h, h), 2.0 / np.sqrt(h))
            weights[p + name + ".bias"] = normal((h,), 0.1)
        weights[p + "attention.output.LayerNorm.weight"] = normal((h,), 0.1, 1.0)
        weights[p + "attention.output.LayerNorm.bias"] = normal((h,), 0.1)
        weights[p + "intermediate.dense.weight"] = normal((inter, h), 1.0 / np.sqrt(h))
        weights[p + "intermediate.dense.bias"] = normal((inter,), 0.1)
        weights[p + "output.dense.weight"] = normal((h, inter), 1.0 / np.sqrt(inter))
        weights[p + "output.dense.bias"] = normal((h,), 0.1)
        weights[p + "output.LayerNorm.weight"] = normal((h,), 0.1, 1.0)
        weights[p + "output.LayerNorm.bias"] = normal((h,), 0.1)
    return weights


TINY_GEOMETRY = {
    "model_type": "bert", "vocab_size": len(tiny_vocab()), "hidden_size": 384,
    "num_hidden_layers": 2, "num_attention_heads": 12, "intermediate_size": 512,
    "max_position_embeddings": 64, "type_vocab_size": 2, "layer_norm_eps": 1e-12,
}

PINNED_GEOMETRY = {
    "model_type": "bert", "vocab_size": 30522, "hidden_size": 384, "num_hidden_layers": 12,
    "num_attention_heads": 12, "intermediate_size": 1536, "max_position_embeddings": 512,
    "type_vocab_size": 2, "layer_norm_eps": 1e-12,
}


def snapshot_dir(cache_root, model_id, revision):
    return pathlib.Path(cache_root) / ("models--" + model_id.replace("/", "--")) / "snapshots" / revision


def write_model(folder, geometry, weights=None, tokenizer=None, seed=0):
    """Writes the three files into `folder`; returns the weights written."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if weights is None:
        weights = random_weights(geometry, seed)
    save_file(weights, str(folder / "model.safetensors"), metadata={"format": "pt"})
    vocab = tiny_vocab()
    if tokenizer is None:
        tokenizer = bert_tokenizer_json(vocab)
    (folder / "tokenizer.json").write_text(json.dumps(tokenizer, ensure_ascii=False))
    (folder / "config.json").write_text(json.dumps(geometry))
    return weights


def as_float64(weights):
    """Float64 copies of the float32 tensors (others dropped); a dict already
    converted is returned as it is, so callers can convert big models once."""
    if all(value.dtype == np.float64 for value in weights.values()):
        return weights
    return {name: value.astype(np.float64) for name, value in weights.items()
            if value.dtype == np.float32}


def reference_hidden(weights, geometry, ids, mask):
    """The textbook BERT encoder in float64."""
    w = as_float64(weights)
    n, h = len(ids), geometry["hidden_size"]
    heads = geometry["num_attention_heads"]
    hd = h // heads
    eps = geometry.get("layer_norm_eps", 1e-12)

    def layer_norm(x, prefix):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps) * w[prefix + ".weight"] + w[prefix + ".bias"]

    def linear(x, prefix):
        return x @ w[prefix + ".weight"].T + w[prefix + ".bias"]

    x = (w["embeddings.word_embeddings.weight"][ids]
         + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    x = layer_norm(x, "embeddings.LayerNorm")
    additive = np.where(np.asarray(mask) == 1, 0.0, -3.4028234663852886e38)
    for layer in range(geometry["num_hidden_layers"]):
        p = f"encoder.layer.{layer}."
        q = linear(x, p + "attention.self.query").reshape(n, heads, hd).transpose(1, 0, 2)
        k = linear(x, p + "attention.self.key").reshape(n, heads, hd).transpose(1, 0, 2)
        v = linear(x, p + "attention.self.value").reshape(n, heads, hd).transpose(1, 0, 2)
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(hd) + additive
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        probs = scores / scores.sum(-1, keepdims=True)
        context = (probs @ v).transpose(1, 0, 2).reshape(n, h)
        a = layer_norm(linear(context, p + "attention.output.dense") + x,
                       p + "attention.output.LayerNorm")
        f = linear(a, p + "intermediate.dense")
        f = 0.5 * f * (1.0 + erf(f / np.sqrt(2.0)))
        x = layer_norm(linear(f, p + "output.dense") + a, p + "output.LayerNorm")
    return x


def reference_embedding(weights, geometry, ids, mask, pool="cls"):
    hidden = reference_hidden(weights, geometry, ids, mask)
    if pool == "mean":
        wts = (np.asarray(mask) == 1).astype(np.float64)
        vec = (hidden * wts[:, None]).sum(0) / max(wts.sum(), 1.0)
    else:
        vec = hidden[0]
    return vec / np.linalg.norm(vec)


def cosine(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


@pytest.fixture
def hf_env(tmp_path, monkeypatch):
    """An empty Hub cache and no reachable endpoint: nothing here may download."""
    for var in ("QEL_MCP_EMBED_MODEL_ID", "QEL_MCP_EMBED_REVISION", "QEL_MCP_EMBED_OFFLINE",
                "QEL_MCP_EMBED_TEXT_PREFIX", "HF_TOKEN", "HF_HUB_OFFLINE"):
        monkeypatch.delenv(var, raising=False)
    cache = tmp_path / "hub"
    cache.mkdir()
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf-home"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")  # discard port: refused
    return cache
