"""The embedder's tokenizer against Hugging Face `tokenizers` (the reference
implementation of the tokenizer.json format): identical ids, type ids and
attention masks on generated corpora of hard text, for a BERT tokenizer
trained here, for a real BERT tokenizer.json shipped on PyPI, and for the
other components a tokenizer.json may hold."""

import json
import random
import unicodedata

import pytest
from tokenizers import (
    AddedToken,
    Regex,
    Tokenizer,
    models,
    normalizers,
    pre_tokenizers,
    processors,
    trainers,
)

import embed_tool
import minilm_snapshot

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]

TRAINING_TEXT = [
    "The quick brown fox jumps over the lazy dog.",
    "Sentence embeddings map text to vectors; cosine similarity compares them.",
    "Café, naïve, résumé, Ångström, Straße, İstanbul — accents everywhere!",
    "東京は日本の首都です。北京是中国的首都。서울은 한국의 수도입니다.",
    "Numbers: 3.14159, 2,718, 1e-12, 0x1F, #42, $100, 50% off (really?).",
    "unaffable unbelievable tokenization tokenizer tokens wordpiece pieces",
    "Ελληνικά κείμενα, русский текст, עברית, العربية, हिन्दी, ไทย",
    "emoji 😀🚀👍 and symbols ©®™ § ¶ † ‡ • … ‰ ′ ″ ‹ › « »",
] * 20


def _bert_tokenizer(vocab_size=1200):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=100))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    trainer = trainers.WordPieceTrainer(vocab_size=vocab_size, special_tokens=SPECIALS)
    tok.train_from_iterator(TRAINING_TEXT, trainer)
    cls_id, sep_id = tok.token_to_id("[CLS]"), tok.token_to_id("[SEP]")
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]",
        pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", cls_id), ("[SEP]", sep_id)],
    )
    return tok


@pytest.fixture(scope="module")
def bert_json():
    return _bert_tokenizer().to_str()


def _random_text(rng, assigned_only=False, random_code_points=True):
    pieces = []
    for _ in range(rng.randint(0, 40)):
        kind = rng.randrange(12 if random_code_points else 11) + (0 if random_code_points else 1)
        if kind == 0:  # any code point at all, surrogates excluded
            c = rng.randrange(0x110000)
            while 0xD800 <= c <= 0xDFFF or (assigned_only and unicodedata.category(chr(c)) == "Cn"):
                c = rng.randrange(0x110000)
            pieces.append(chr(c))
        elif kind == 1:  # letters with stacked combining marks
            pieces.append(rng.choice("aeiouAEIOUnNcCsz") + "".join(
                chr(rng.randrange(0x300, 0x370)) for _ in range(rng.randint(1, 3))))
        elif kind == 2:  # CJK, kana, hangul
            pieces.append("".join(chr(rng.choice([
                rng.randrange(0x4E00, 0xA000), rng.randrange(0x3040, 0x3100),
                rng.randrange(0xAC00, 0xD7A4), rng.randrange(0x20000, 0x2A6E0),
                rng.randrange(0xF900, 0xFB00)])) for _ in range(rng.randint(1, 6))))
        elif kind == 3:  # punctuation, ASCII and not
            pieces.append("".join(rng.choice("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~¡¿«»‘’“”—–…‰※、。「」【】")
                                  for _ in range(rng.randint(1, 4))))
        elif kind == 4:  # white space of every sort
            pieces.append(rng.choice([" ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2028",
                                      "\u200b", "\u2009", "\x0b", "\x0c", "\x85"]))
        elif kind == 5:  # controls, NUL, replacement char, format chars
            pieces.append(rng.choice(["\x00", "\x01", "\x7f", "\ufffd", "\u00ad", "\u200d",
                                      "\ufeff", "\u202e", "\ue000", "\U000f0000"]))
        elif kind == 6:  # literal special tokens and near misses
            pieces.append(rng.choice(SPECIALS + ["[sep]", "[SE", "SEP]", "[[CLS]]", "[CLS][SEP]",
                                                 "x[MASK]y", "[ SEP ]"]))
        elif kind == 7:  # words of the boundary lengths of WordPiece
            pieces.append(" " + rng.choice("abcxyz") * rng.choice([99, 100, 101, 1000]) + " ")
        elif kind == 8:  # mixed-case words and casing traps
            pieces.append(rng.choice(["İstanbul", "ΣΑΣ", "Straße", "ǅemal", "ﬁne", "Ⅻ", "Å", "K",
                                      "ΐ", "ẞ", "HELLO", "McDonald's"]))
        elif kind == 9:
            pieces.append(rng.choice(TRAINING_TEXT[:8]))
        elif kind == 10:  # digits of several scripts
            pieces.append("".join(rng.choice("0123456789٠١٢٣४५६๗８９") for _ in range(rng.randint(1, 8))))
        else:
            pieces.append(" ")
    return "".join(pieces)


def _corpus(seed, count, assigned_only=False, random_code_points=True):
    rng = random.Random(seed)
    texts = [_random_text(rng, assigned_only, random_code_points) for _ in range(count)]
    # Texts far beyond the 512-token window, and the empty text.
    texts.append(" ".join(TRAINING_TEXT[:8]) * 12)
    texts.append("word " * 700)
    texts.append("[SEP] " * 600)
    texts.append("")
    return texts


def _assert_parity(tokenizer_json, texts, tmp_path, max_length=512, add_special=True,
                   truncate=True):
    path = tmp_path / "tokenizer.json"
    path.write_text(tokenizer_json, encoding="utf-8")
    reference = Tokenizer.from_str(tokenizer_json)
    if truncate:
        reference.enable_truncation(max_length=max_length, stride=0,
                                    strategy="longest_first", direction="right")
    ours = embed_tool.tokenize(path, texts, max_length=max_length if truncate else None,
                               add_special=add_special)
    assert not isinstance(ours, dict), ours
    mismatches = []
    for text, got in zip(texts, ours):
        want = reference.encode(text, add_special_tokens=add_special)
        if (got.get("ids") != want.ids or got.get("attention_mask") != want.attention_mask
                or got.get("type_ids") != want.type_ids):
            mismatches.append((text, want.tokens, got.get("tokens", got)))
    assert not mismatches, "first mismatches:\n" + "\n".join(
        f"{t[:120]!r}\n  want {w[:30]}\n  got  {g[:30]}" for t, w, g in mismatches[:5])


def test_bert_tokenizer_matches_reference_on_random_unicode(bert_json, tmp_path):
    _assert_parity(bert_json, _corpus(seed=11, count=1500), tmp_path)


def _sweep_variant(base_json):
    # Compatibility forms, the StripAccents and Lowercase normalizers and the
    # regex word classes of the Whitespace pre-tokenizer.
    return _variant(base_json, normalizer=normalizers.Sequence([
        normalizers.NFKD(), normalizers.StripAccents(), normalizers.Lowercase()]),
        pre_tokenizer=pre_tokenizers.Whitespace()).to_str()


@pytest.mark.parametrize("variant", ["bert", "nfkd_strip_lower_whitespace"])
def test_every_code_point_is_classified_like_the_reference(variant, bert_json, tmp_path):
    # One code point between two letters shows how the normalizer and the
    # pre-tokenizer treat it: removed, kept, split off, accent-stripped or
    # lower-cased. Unassigned and newly assigned code points included.
    tokenizer_json = bert_json if variant == "bert" else _sweep_variant(bert_json)
    code_points = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    if variant != "bert":
        # The word class of the Whitespace pre-tokenizer follows the newest
        # Unicode edition, which ICU here may not know yet: compare only code
        # points assigned in the edition this Python knows.
        code_points = [c for c in code_points if unicodedata.category(chr(c)) != "Cn"]
    path = tmp_path / "tokenizer.json"
    path.write_text(tokenizer_json, encoding="utf-8")
    reference = Tokenizer.from_str(tokenizer_json)
    differing = []
    for start in range(0, len(code_points), 120000):
        chunk = code_points[start:start + 120000]
        texts = [f"a{chr(c)}b" for c in chunk]
        ours = embed_tool.tokenize(path, texts)
        for c, want, got in zip(chunk, reference.encode_batch(texts), ours):
            if want.ids != got["ids"]:
                differing.append(hex(c))
    assert differing == []


def test_real_bert_tokenizer_file_matches_reference(tmp_path):
    model_dir = minilm_snapshot.packaged_model_dir()
    if model_dir is None:
        pytest.skip(f"the weights package {minilm_snapshot.PACKAGE} is not installed")
    tokenizer_json = (model_dir / "tokenizer.json").read_text(encoding="utf-8")
    # The file pads to a fixed 128 tokens; truncation at 512 is the embedder's.
    texts = _corpus(seed=5, count=800)
    _assert_parity(tokenizer_json, texts, tmp_path)
    _assert_parity(tokenizer_json, texts[:200], tmp_path, max_length=16)


def test_without_special_tokens_and_without_truncation(bert_json, tmp_path):
    texts = _corpus(seed=3, count=200)
    _assert_parity(bert_json, texts, tmp_path, add_special=False)
    _assert_parity(bert_json, texts, tmp_path, truncate=False)


def _variant(base_json, **components):
    tok = Tokenizer.from_str(base_json)
    for name, value in components.items():
        setattr(tok, name, value)
    return tok


VARIANTS = {
    "bert_processing": lambda t: _variant(t, post_processor=processors.BertProcessing(
        ("[SEP]", 3), ("[CLS]", 2))),
    "no_post_processor": lambda t: _no_post_processor(t),
    "accents_kept_cased": lambda t: _variant(t, normalizer=normalizers.BertNormalizer(
        clean_text=False, handle_chinese_chars=False, strip_accents=False, lowercase=False)),
    "strip_accents_only": lambda t: _variant(t, normalizer=normalizers.BertNormalizer(
        lowercase=False, strip_accents=True)),
    "normalizer_sequence": lambda t: _variant(t, normalizer=normalizers.Sequence([
        normalizers.NFKC(), normalizers.Replace(Regex(" +"), " "), normalizers.Replace("ß", "ss"),
        normalizers.Replace(Regex(r"\d(?=\d)"), "#"),
        normalizers.Strip(), normalizers.Lowercase(), normalizers.NFD(), normalizers.StripAccents(),
        normalizers.Prepend("▁"), normalizers.NFC()])),
    # Empty matches; the reference cannot lower-case after them (it panics).
    "replace_empty_matches": lambda t: _variant(t, normalizer=normalizers.Sequence([
        normalizers.Replace(Regex("q*"), "_"), normalizers.Replace(Regex("(?=e)|z"), "=")])),
    "nfkd_strip_right": lambda t: _variant(t, normalizer=normalizers.Sequence([
        normalizers.NFKD(), normalizers.Strip(left=False, right=True)])),
    "whitespace": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Whitespace()),
    "whitespace_split_digits": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Sequence([
        pre_tokenizers.WhitespaceSplit(), pre_tokenizers.Digits(individual_digits=True),
        pre_tokenizers.Punctuation(behavior="contiguous")])),
    "digits_contiguous": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Sequence([
        pre_tokenizers.BertPreTokenizer(), pre_tokenizers.Digits(individual_digits=False)])),
    "split_behaviors": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(r"\s+"), behavior="removed"),
        pre_tokenizers.Split(Regex(r"[aeiou]"), behavior="merged_with_previous"),
        pre_tokenizers.Split(Regex(r"\p{P}"), behavior="merged_with_next"),
        pre_tokenizers.Split("x", behavior="isolated"),
        pre_tokenizers.Split(Regex(r"\d"), behavior="contiguous", invert=True)])),
    "split_empty_matches": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(r"b*"), behavior="isolated"),
        pre_tokenizers.Split(Regex(r"(?=e)|,"), behavior="removed")])),
    "split_literal_string": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Split(
        ".*", behavior="removed")),
    "split_gpt_style_regex": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Split(Regex(
        r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"),
        behavior="isolated")),
    "punctuation_merged": lambda t: _variant(t, pre_tokenizer=pre_tokenizers.Sequence([
        pre_tokenizers.WhitespaceSplit(), pre_tokenizers.Punctuation(behavior="merged_with_next")])),
}


def _no_post_processor(base_json):
    spec = json.loads(base_json)
    spec["post_processor"] = None
    return Tokenizer.from_str(json.dumps(spec))


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_component_variants_match_reference(name, bert_json, tmp_path):
    tok = VARIANTS[name](bert_json)
    # The Whitespace pre-tokenizer's word class follows the newest Unicode
    # edition, which this machine's ICU may not know yet; regex classes such
    # as \p{L} follow the Oniguruma build's edition. Both are compared on
    # code points the older editions know.
    corpus = _corpus(seed=len(name), count=300, assigned_only=name == "whitespace",
                     random_code_points=name != "split_gpt_style_regex")
    _assert_parity(tok.to_str(), corpus, tmp_path)


def test_added_tokens_flags_match_reference(bert_json, tmp_path):
    tok = Tokenizer.from_str(bert_json)
    tok.add_tokens([
        AddedToken("hello world", single_word=False, normalized=True),
        AddedToken("cat", single_word=True, normalized=True),
        AddedToken("<l>", lstrip=True, normalized=False),
        AddedToken("<r>", rstrip=True, normalized=False),
        AddedToken("<lr>", lstrip=True, rstrip=True, normalized=False),
        AddedToken("ÉTÉ", normalized=True),
        AddedToken("[SEP]x", normalized=False),
        AddedToken("东京", normalized=True),
    ])
    tok.add_special_tokens([AddedToken("<|end|>", normalized=False), "[MASK]"])
    rng = random.Random(7)
    parts = ["hello world", "Hello World", "cat", "cats", "concat", " cat ", "<l>", "  <l>",
             "<r>  ", "<lr>", "  <lr>  ", "été", "ÉTÉ", "[SEP]x", "[SEP]", "东京", "東京",
             "<|end|>", "[MASK]", " ", "a", "\t", "é", "."]
    texts = ["".join(rng.choice(parts) for _ in range(rng.randint(0, 12))) for _ in range(600)]
    _assert_parity(tok.to_str(), texts, tmp_path)


@pytest.mark.parametrize("padding", [
    dict(length=40), dict(length=None), dict(length=None, pad_to_multiple_of=8),
    dict(length=40, direction="left", pad_id=4, pad_type_id=1, pad_token="[MASK]"),
])
def test_padding_from_the_file_matches_reference(padding, bert_json, tmp_path):
    tok = Tokenizer.from_str(bert_json)
    tok.enable_padding(**padding)
    _assert_parity(tok.to_str(), _corpus(seed=9, count=150), tmp_path)


def test_truncation_from_the_file_is_used_until_replaced(bert_json, tmp_path):
    tok = Tokenizer.from_str(bert_json)
    tok.enable_truncation(max_length=9, direction="left")
    path = tmp_path / "tokenizer.json"
    path.write_text(tok.to_str(), encoding="utf-8")
    texts = _corpus(seed=4, count=100)
    ours = embed_tool.tokenize(path, texts)
    for text, got in zip(texts, ours):
        assert got["ids"] == tok.encode(text).ids
    # Replacing it sets max length 512, right side, as the embedder does.
    _assert_parity(tok.to_str(), texts, tmp_path)


def test_truncation_without_room_for_text_is_refused(bert_json, tmp_path):
    path = tmp_path / "tokenizer.json"
    path.write_text(bert_json, encoding="utf-8")
    for max_length in (0, 1, 2):
        result = embed_tool.tokenize(path, ["hello"], max_length=max_length)
        assert isinstance(result, dict) and "effective max length" in result["error"], result
    (ok,) = embed_tool.tokenize(path, ["hello world"], max_length=3)
    assert len(ok["ids"]) == 3


@pytest.mark.parametrize("component,spec,word", [
    ("model", {"type": "BPE", "vocab": {}, "merges": []}, "BPE"),
    ("normalizer", {"type": "Precompiled", "precompiled_charsmap": ""}, "Precompiled"),
    ("normalizer", {"type": "Sequence", "normalizers": [{"type": "ByteLevel"}]}, "ByteLevel"),
    ("pre_tokenizer", {"type": "Metaspace", "replacement": "▁"}, "Metaspace"),
    ("pre_tokenizer", {"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"}]}, "ByteLevel"),
    ("post_processor", {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]},
     "RobertaProcessing"),
    ("pre_tokenizer", {"type": "Split", "pattern": {"Regex": "(unclosed"}, "behavior": "Removed",
                       "invert": False}, "unclosed"),
    ("padding", {"strategy": "Sometimes"}, "Sometimes"),
])
def test_unsupported_components_fail_at_load(component, spec, word, bert_json, tmp_path):
    tokenizer = json.loads(bert_json)
    tokenizer[component] = spec
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(tokenizer), encoding="utf-8")
    result = embed_tool.tokenize(path, ["hello"])
    assert isinstance(result, dict), result
    assert word in result["error"]


def test_broken_files_fail_at_load(tmp_path):
    cases = {
        "missing.json": None,
        "not_json.json": "{\"model\": ",
        "latin1.json": b"{\"model\": \"\xe9\"}",
        "no_model.json": "{\"normalizer\": null}",
    }
    for name, content in cases.items():
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif content is not None:
            path.write_text(content)
        result = embed_tool.tokenize(path, ["x"])
        assert isinstance(result, dict) and result["error"], (name, result)
