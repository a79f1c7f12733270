"""qel_mcp_native.embed.Embedder on generated BERT models: the forward pass
against a NumPy reference, construction and encode errors, the text prefix,
the private worker threads and the interpreter lock."""

import gc
import pathlib
import threading
import time

from embed_model_fixture import (  # first: it limits BLAS threads before NumPy loads
    as_float64,
    DEFAULT_MODEL_ID,
    DEFAULT_REVISION,
    PINNED_GEOMETRY,
    TINY_GEOMETRY,
    bert_tokenizer_json,
    hf_env,  # noqa: F401 (a fixture)
    cosine,
    random_weights,
    reference_embedding,
    snapshot_dir,
    tiny_vocab,
    write_model,
)

import numpy as np
import pytest
from tokenizers import Tokenizer as ReferenceTokenizer

from qel_mcp_native.embed import Embedder

TINY_ID = "qel-tests/tiny-bert"

TEXTS = [
    "",
    "the quick brown fox jumps over the lazy dog.",
    "Hello, World! Café naïve — 東京?",
    "[CLS] literal specials [SEP] in the text [MASK]",
    "zzzzzzzzzzzz unknownish wordpiece-splitting tokens'd",
]


@pytest.fixture
def tiny_model(hf_env):
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    weights = write_model(folder, TINY_GEOMETRY, seed=11)
    return folder, weights


def reference_ids(folder, text, max_length):
    tok = ReferenceTokenizer.from_file(str(pathlib.Path(folder) / "tokenizer.json"))
    tok.enable_truncation(max_length=max_length)
    enc = tok.encode(text)
    return enc.ids, enc.attention_mask


def assert_unit_list(vector):
    assert type(vector) is list and len(vector) == 384
    assert all(type(value) is float for value in vector)
    assert abs(sum(value * value for value in vector) - 1.0) < 1e-5


@pytest.mark.parametrize("pool", [None, "cls", "mean"])
def test_encode_matches_numpy_reference(tiny_model, pool):
    folder, weights = tiny_model
    embedder = Embedder(TINY_ID, pool=pool)
    long_text = " ".join(["the quick brown fox"] * 40)  # past 64 positions: truncated
    for text in TEXTS + [long_text]:
        got = embedder.encode(text)
        assert_unit_list(got)
        ids, mask = reference_ids(folder, text, TINY_GEOMETRY["max_position_embeddings"])
        assert len(ids) <= 64
        expected = reference_embedding(weights, TINY_GEOMETRY, ids, mask, pool or "cls")
        assert cosine(got, expected) >= 0.99999, (text, pool)


def test_cls_and_mean_differ_and_mean_is_the_plain_average(tiny_model):
    folder, weights = tiny_model
    text = "hello world"
    cls = Embedder(TINY_ID, pool="cls").encode(text)
    mean = Embedder(TINY_ID, pool="  MEAN\n").encode(text)
    assert cosine(cls, mean) < 0.999
    ids, mask = reference_ids(folder, text, 64)
    from embed_model_fixture import reference_hidden
    average = reference_hidden(weights, TINY_GEOMETRY, ids, mask).mean(0)
    assert cosine(mean, average) >= 0.99999


def test_padding_from_tokenizer_json_is_masked(hf_env):
    """A tokenizer.json with fixed padding: pad tokens are masked out of
    attention and of mean pooling."""
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    vocab = tiny_vocab()
    padding = {"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None,
               "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}
    weights = write_model(folder, TINY_GEOMETRY, tokenizer=bert_tokenizer_json(vocab, padding=padding))
    ids, mask = reference_ids(folder, "the lazy dog", 64)
    assert len(ids) == 16 and mask.count(0) > 0
    for pool in ("cls", "mean"):
        got = Embedder(TINY_ID, pool=pool).encode("the lazy dog")
        expected = reference_embedding(weights, TINY_GEOMETRY, ids, mask, pool)
        assert cosine(got, expected) >= 0.99999


def test_extra_tensors_are_ignored_and_unread_tensors_may_have_any_dtype(hf_env):
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    weights = random_weights(TINY_GEOMETRY, seed=3, extra_layers=1)
    weights["pooler.dense.weight"] = np.zeros((384, 384), np.float32)
    weights["embeddings.position_ids"] = np.arange(64, dtype=np.int64)[None, :]
    write_model(folder, TINY_GEOMETRY, weights=weights)
    got = Embedder(TINY_ID).encode("the fox")
    ids, mask = reference_ids(folder, "the fox", 64)
    assert cosine(got, reference_embedding(weights, TINY_GEOMETRY, ids, mask)) >= 0.99999


def _drop(name):
    def change(weights):
        del weights[name]
    return change


def _reshape(name, shape):
    def change(weights):
        weights[name] = np.zeros(shape, np.float32)
    return change


def _as_f16(name):
    def change(weights):
        weights[name] = weights[name].astype(np.float16)
    return change


@pytest.mark.parametrize("change, message", [
    (_drop("encoder.layer.1.output.LayerNorm.bias"),
     "eigen tensor error: cannot find tensor encoder.layer.1.output.LayerNorm.bias"),
    (_reshape("encoder.layer.0.attention.self.value.weight", (384, 383)),
     "eigen tensor error: shape mismatch for encoder.layer.0.attention.self.value.weight, "
     "expected [384, 384], got [384, 383]"),
    (_reshape("embeddings.position_embeddings.weight", (63, 384)),
     "eigen tensor error: shape mismatch for embeddings.position_embeddings.weight, "
     "expected [64, 384], got [63, 384]"),
    (_as_f16("embeddings.LayerNorm.bias"),
     "eigen tensor error: unexpected dtype for embeddings.LayerNorm.bias, expected F32, got F16"),
])
def test_weight_file_problems_fail_construction(hf_env, change, message):
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    weights = random_weights(TINY_GEOMETRY, seed=5)
    change(weights)
    write_model(folder, TINY_GEOMETRY, weights=weights)
    with pytest.raises(RuntimeError) as info:
        Embedder(TINY_ID)
    assert str(info.value) == message


def test_truncated_or_garbage_weight_file_fails_cleanly(tiny_model):
    folder, _ = tiny_model
    path = folder / "model.safetensors"
    data = path.read_bytes()
    for broken in (data[: len(data) // 2], data[:5], b"\xff" * 64):
        path.write_bytes(broken)
        with pytest.raises(RuntimeError) as info:
            Embedder(TINY_ID)
        assert str(info.value).startswith("eigen tensor error: ")


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"pool": "max"}, ValueError, 'hf-hub error: invalid pooling mode "max"; valid: cls, mean'),
    ({"pool": " Avg "}, ValueError, 'hf-hub error: invalid pooling mode "avg"; valid: cls, mean'),
    ({"pool": 1}, TypeError, "argument 'pool': "),
    ({"model_id": 5}, TypeError, "argument 'model_id': "),
    ({"revision": b"main"}, TypeError, "argument 'revision': "),
])
def test_argument_errors_happen_before_any_file_or_network_access(hf_env, kwargs, exc, message):
    # The cache is empty and the endpoint refuses: any lookup would say so.
    with pytest.raises(exc) as info:
        Embedder(**kwargs)
    assert str(info.value).startswith(message)


def test_call_forms(tiny_model):
    with pytest.raises(TypeError):
        Embedder(TINY_ID, "main", "cls", "extra")
    with pytest.raises(TypeError):
        Embedder(colour="blue")
    by_position = Embedder(TINY_ID, "main", "mean").encode("the dog")
    by_keyword = Embedder(pool="mean", revision="main", model_id=TINY_ID).encode("the dog")
    assert by_position == by_keyword
    embedder = Embedder(TINY_ID)
    with pytest.raises(TypeError, match="argument 'text'"):
        embedder.encode(b"the dog")
    with pytest.raises(TypeError):
        embedder.encode()
    assert embedder.encode(text="the dog") == embedder.encode("the dog")
    with pytest.raises(TypeError):
        class Sub(Embedder):  # noqa: F841 - not usable as a base class
            pass


def test_surface_and_docstrings():
    assert Embedder.__module__ == "qel_mcp_native.embed"
    assert Embedder.__text_signature__ == "(model_id=None, revision=None, pool=None)"
    assert Embedder.encode.__text_signature__ == "($self, text)"
    paragraphs = Embedder.__doc__.split("\n\n")
    assert len(paragraphs) == 3
    assert "BAAI/bge-small-en-v1.5" in paragraphs[0] and "384" in paragraphs[0]
    assert paragraphs[1].split("\n") == [
        "Constructed eagerly: weights load from the HF cache in `__new__`. If",
        "`QEL_MCP_EMBED_OFFLINE=1` is set, construction fails loudly when any",
        "required file is missing rather than triggering a silent network download.",
    ]
    assert "qel_mcp_native.embed" in paragraphs[2] and ".pyi" in paragraphs[2]
    doc = Embedder.encode.__doc__.split("\n")
    assert doc[0] == "Encode a single text string to a 384-dim L2-normalized vector."
    assert doc[1] == ""
    assert doc[2:5] == [
        "The GIL is released for the duration of the BERT forward pass so that",
        "concurrent socket clients dispatched via `asyncio.to_thread` can run",
        "their inference in parallel.",
    ]
    assert "`BertEmbedder::encode`" in Embedder.encode.__doc__
    import qel_mcp_native.embed as embed_module
    assert embed_module.__all__ == ["Embedder"]


def test_token_id_beyond_the_weight_table_fails_that_call_only(hf_env):
    geometry = dict(TINY_GEOMETRY, vocab_size=30)  # the tokenizer knows more tokens
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    weights = write_model(folder, geometry, weights=random_weights(geometry, seed=2))
    embedder = Embedder(TINY_ID)
    ids, _ = reference_ids(folder, "zebra", 64)
    bad = next(token for token in ids if token >= 30)  # the first one is reported
    with pytest.raises(RuntimeError) as info:
        embedder.encode("zebra")
    assert str(info.value) == (
        f"eigen tensor error: index-select invalid index {bad} with dim size 30 (word_embeddings)")
    ids, mask = reference_ids(folder, "the fox", 64)
    assert max(ids) < 30
    assert cosine(embedder.encode("the fox"),
                  reference_embedding(weights, geometry, ids, mask)) >= 0.99999


@pytest.mark.parametrize("pool", ["cls", "mean"])
@pytest.mark.parametrize("padding, message", [
    (None, "tokenizer error: tokenizer produced no tokens"),
    # Fixed padding turns no token into padding alone, which attends nowhere.
    ({"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
      "pad_type_id": 0, "pad_token": "[PAD]"},
     "tokenizer error: tokenizer produced only padding, no token to encode"),
])
def test_text_with_no_tokens_is_an_error_not_nans(hf_env, pool, padding, message):
    folder = snapshot_dir(hf_env, TINY_ID, "main")
    write_model(folder, TINY_GEOMETRY,
                tokenizer=bert_tokenizer_json(tiny_vocab(), post_processor=False, padding=padding))
    embedder = Embedder(TINY_ID, pool=pool)
    for text in ("", "   \t\n"):
        with pytest.raises(RuntimeError) as info:
            embedder.encode(text)
        assert str(info.value) == message
    assert_unit_list(embedder.encode("the"))


def test_text_prefix_is_read_once_and_used_verbatim(tiny_model, monkeypatch):
    plain = Embedder(TINY_ID)
    monkeypatch.setenv("QEL_MCP_EMBED_TEXT_PREFIX", "query: ")
    prefixed = Embedder(TINY_ID)
    monkeypatch.setenv("QEL_MCP_EMBED_TEXT_PREFIX", "  ")
    blank = Embedder(TINY_ID)
    monkeypatch.setenv("QEL_MCP_EMBED_TEXT_PREFIX", "something else entirely")
    for text in ("the fox", ""):
        assert prefixed.encode(text) == plain.encode("query: " + text)
    # Blanks are kept: they shift positions, so the vector changes.
    assert blank.encode("x y") == plain.encode("  x y")
    assert Embedder(TINY_ID).encode("the") == plain.encode("something else entirelythe")
    monkeypatch.delenv("QEL_MCP_EMBED_TEXT_PREFIX")
    assert prefixed.encode("the fox") == plain.encode("query: the fox")


def test_offline_miss_names_the_missing_file(tiny_model, monkeypatch):
    folder, _ = tiny_model
    (folder / "tokenizer.json").unlink()
    monkeypatch.setenv("QEL_MCP_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError) as info:
        Embedder(TINY_ID)
    assert str(info.value) == "hf-hub error: tokenizer.json not in HF cache (offline mode)"


def _embed_threads():
    names = []
    for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
        try:
            names.append(comm.read_text().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return sorted(name for name in names if name.startswith("qel-embed-"))


def _settled_embed_threads():
    # Workers of embedders dropped by earlier tests end on their own, shortly.
    gc.collect()
    deadline = time.monotonic() + 10
    while _embed_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    return _embed_threads()


def test_each_embedder_owns_four_named_threads_and_dropping_it_does_not_wait(tiny_model):
    before = _settled_embed_threads()
    assert before == []
    first = Embedder(TINY_ID)
    assert _embed_threads() == sorted(before + [f"qel-embed-{i}" for i in range(4)])
    second = Embedder(TINY_ID)
    assert len(_embed_threads()) == len(before) + 8
    first.encode("the fox")
    started = time.monotonic()
    del first, second
    assert time.monotonic() - started < 0.5
    deadline = time.monotonic() + 10
    while len(_embed_threads()) > len(before) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _embed_threads() == before


def test_many_threads_encoding_at_once_get_the_sequential_results(tiny_model):
    embedder = Embedder(TINY_ID, pool="mean")
    texts = [f"the quick {word} fox number {i}" for i, word in
             enumerate(["brown", "lazy", "hello", "world"] * 6)]
    expected = [embedder.encode(text) for text in texts]
    results = [None] * len(texts)
    barrier = threading.Barrier(8)

    def worker(start):
        barrier.wait()
        for idx in range(start, len(texts), 8):
            results[idx] = embedder.encode(texts[idx])

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


@pytest.fixture(scope="module")
def pinned_cache(tmp_path_factory):
    """A full-geometry random model under the default model's pinned revision."""
    cache = tmp_path_factory.mktemp("pinned") / "hub"
    folder = snapshot_dir(cache, DEFAULT_MODEL_ID, DEFAULT_REVISION)
    weights = random_weights(PINNED_GEOMETRY, seed=21)
    write_model(folder, PINNED_GEOMETRY, weights=weights)
    return cache, folder, as_float64(weights)


@pytest.fixture
def default_model(pinned_cache, hf_env, monkeypatch):
    cache, folder, weights = pinned_cache
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    return folder, weights


def test_default_model_from_the_pinned_revision(default_model, monkeypatch):
    folder, weights = default_model
    # Blank model ids count as unset; all files present means no network and
    # no look at the offline switch.
    monkeypatch.setenv("QEL_MCP_EMBED_MODEL_ID", "  \t")
    embedder = Embedder()
    assert Embedder(revision="refs/pr/1").encode("hello") == embedder.encode("hello")
    long_text = " ".join(["the quick brown fox jumps over the lazy dog"] * 80)
    for text in ("", "hello world", long_text):
        ids, mask = reference_ids(folder, text, 512)
        assert len(ids) == (2 if text == "" else min(512, len(ids)))
        got = embedder.encode(text)
        assert_unit_list(got)
        assert cosine(got, reference_embedding(weights, PINNED_GEOMETRY, ids, mask)) >= 0.99999
    assert len(reference_ids(folder, long_text, 512)[0]) == 512


def test_a_python_thread_keeps_running_during_encode(default_model):
    embedder = Embedder()
    long_text = " ".join(["the quick brown fox jumps over the lazy dog"] * 80)
    embedder.encode(long_text)  # warm up
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.01)
        during = []
        for _ in range(3):
            before = counter[0]
            embedder.encode(long_text)
            during.append(counter[0] - before)
    finally:
        stop.set()
        spinner.join()
    # With the lock held through the pass the spinner could not move at all.
    assert min(during) > 1000, during


def test_construction_releases_the_interpreter_lock(default_model):
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.01)
        before = counter[0]
        Embedder()  # reads and repacks ~130 MB of weights
        moved = counter[0] - before
    finally:
        stop.set()
        spinner.join()
    assert moved > 1000


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_can_still_encode(tiny_model):
    """A daemon that forks workers after loading the model: the child has no
    copy of the pool's threads, so its encode runs on its own thread instead
    of waiting forever."""
    import os

    embedder = Embedder(TINY_ID)
    expected = embedder.encode("the lazy dog")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        try:
            ok = embedder.encode("the lazy dog") == expected
            os.write(write_end, b"ok" if ok else b"mismatch")
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung in encode")
    assert os.read(read_end, 16) == b"ok"
    os.close(read_end)
