/*
 * Builds tokenizers from a hand-written BERT specification and compares what they make of short
 * texts with expected tokens, ids, masks and type ids. Each test starts from bert_spec(), may
 * replace one part of it, and passes the dumped JSON text to Tokenizer::from_json(), so loading is
 * exercised along with encoding. Specs that must load go through load(), and token lists are
 * mostly read through tokens_of(). The expected ids are plain numbers that depend on the order of
 * the vocabulary in bert_spec(), which ties the tests to that list.
 */
#include "embed/tokenizer.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "embed_test_support.h"

namespace qel::embed {
namespace {

// A small BERT tokenizer.json written by hand; the Python tests compare the
// tokenizer with the reference library on generated files and corpora.
nlohmann::json bert_spec() {
  nlohmann::json vocab = nlohmann::json::object();
  // A token's id is its position here: [PAD] is 0, [CLS] 2, [SEP] 3, "hello" 5, "world" 6. The
  // tests and the post-processor below repeat these numbers, so new tokens belong at the end; one
  // inserted earlier shifts every id after it.
  const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]",      "[MASK]",   "hello", "world",        ",",
                          "!",     "un",    "##aff", "##able",     "cafe",     "naive", "\xE4\xBD\xA0", "\xE5\xA5\xBD",
                          "a",     "##a",   "i",     "##\xCC\x87", "istanbul", "x"};
  uint32_t id = 0;
  for (const char* token : tokens) vocab[token] = id++;
  nlohmann::json added = nlohmann::json::array();
  // The ids are looked up in the vocabulary, so the added tokens and the model cannot disagree.
  // With "normalized" false they are matched in the raw text, before lower-casing, which is why
  // "[SEP]" is recognised and "[sep]" is not.
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
    added.push_back({{"id", vocab[special]},
                     {"content", special},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  // nlohmann::json reads a braced list as an object only if each element is itself a two-element
  // list starting with a string, so {"[SEP]", 3} becomes an array while the lists around it become
  // objects. A null "strip_accents" follows "lowercase", so accents are stripped here.
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", vocab}}},
  };
}

// For specs that are expected to load; the test of broken ones calls from_json() itself. The check
// is EXPECT because ASSERT returns without a value and does not compile in a function that returns
// one.
Tokenizer load(const nlohmann::json& spec) {
  auto tokenizer = Tokenizer::from_json(spec.dump());
  EXPECT_TRUE(tokenizer.ok()) << (tokenizer.ok() ? "" : tokenizer.error().message());
  return std::move(tokenizer).value();
}

// A failed encoding is recorded and gives an empty list. That list matches no expectation in these
// tests, since even empty text yields [CLS] and [SEP].
std::vector<std::string> tokens_of(const Tokenizer& tokenizer, const std::string& text) {
  auto encoding = tokenizer.encode(text);
  EXPECT_TRUE(encoding.ok());
  return encoding.ok() ? encoding->tokens : std::vector<std::string>{};
}

using Tokens = std::vector<std::string>;

TEST(Tokenizer, BertPipelineCases) {
  const Tokenizer tokenizer = load(bert_spec());
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const std::string a100(100, 'a');
  // Only "a" can start this word and only "##a" can continue it, so 100 letters give one "a" and
  // 99 "##a", or 102 tokens with [CLS] and [SEP].
  Tokens a100_tokens{"[CLS]", "a"};
  a100_tokens.insert(a100_tokens.end(), 99, "##a");
  a100_tokens.push_back("[SEP]");
  // Words are cut greedily, longest piece first: "unaffable" gives "un", "##aff", "##able", while
  // "helloq" matches "hello" and then finds no "##q". "[sep]" is split at its brackets into three
  // words, none of them in the vocabulary, hence three [UNK]. The explicit length 14 keeps the
  // final NUL, which a plain C string would lose.
  const std::vector<Case> cases = {
      {"", {"[CLS]", "[SEP]"}},
      {"Hello, WORLD!", {"[CLS]", "hello", ",", "world", "!", "[SEP]"}},
      {"unaffable", {"[CLS]", "un", "##aff", "##able", "[SEP]"}},
      {"Caf\xC3\xA9 na\xC3\xAFve", {"[CLS]", "cafe", "naive", "[SEP]"}},
      // CJK ideographs become words of their own, even without spaces.
      {"x\xE4\xBD\xA0\xE5\xA5\xBDx", {"[CLS]", "x", "\xE4\xBD\xA0", "\xE5\xA5\xBD", "x", "[SEP]"}},
      // Typed special tokens map to their ids; lower-case ones do not.
      {"hello[SEP]world", {"[CLS]", "hello", "[SEP]", "world", "[SEP]"}},
      {"[sep]", {"[CLS]", "[UNK]", "[UNK]", "[UNK]", "[SEP]"}},
      // Controls and NUL vanish; other white space separates.
      {std::string("hel\x01lo\xC2\xA0world\x00", 14), {"[CLS]", "hello", "world", "[SEP]"}},
      // Unknown pieces make the whole word unknown.
      {"helloq", {"[CLS]", "[UNK]", "[SEP]"}},
      // 100 characters are still tokenised, 101 are not.
      {a100, a100_tokens},
      {a100 + "a", {"[CLS]", "[UNK]", "[SEP]"}},
      // Full lower-casing: capital I with dot above becomes i + U+0307, and
      // accent stripping then removes the combining dot.
      {"\xC4\xB0stanbul", {"[CLS]", "istanbul", "[SEP]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(tokenizer, c.text), c.tokens) << c.text;
  }
  auto encoding = tokenizer.encode("hello world");
  ASSERT_TRUE(encoding.ok());
  EXPECT_EQ(encoding->ids, (std::vector<uint32_t>{2, 5, 6, 3}));
  EXPECT_EQ(encoding->attention_mask, (std::vector<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(encoding->type_ids, (std::vector<uint32_t>{0, 0, 0, 0}));
  // The second argument turns the special tokens off, so 2 and 3 are gone from the ids.
  auto bare = tokenizer.encode("hello world", false);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->ids, (std::vector<uint32_t>{5, 6}));
}

TEST(Tokenizer, TruncationCountsSpecialTokensAndRefusesNoRoom) {
  Tokenizer tokenizer = load(bert_spec());
  // The limit includes [CLS] and [SEP], so 4 leaves room for two tokens of the text.
  ASSERT_TRUE(tokenizer.set_truncation(4).ok());
  EXPECT_EQ(tokens_of(tokenizer, "hello world hello world"), (Tokens{"[CLS]", "hello", "world", "[SEP]"}));
  // The two special tokens alone use up a limit of 2, so it is refused just like 0 and 1.
  for (size_t max_length : {0u, 1u, 2u}) {
    auto refused = tokenizer.set_truncation(max_length);
    ASSERT_FALSE(refused.ok()) << max_length;
    EXPECT_NE(refused.error().message().find("effective max length"), std::string::npos);
  }
  // A refused setting leaves the previous one in force.
  EXPECT_EQ(tokens_of(tokenizer, "hello world hello"), (Tokens{"[CLS]", "hello", "world", "[SEP]"}));
  tokenizer.clear_truncation();
  // Three words plus the two special tokens.
  EXPECT_EQ(tokens_of(tokenizer, "hello world hello").size(), 5u);
}

TEST(Tokenizer, PaddingFromTheFile) {
  nlohmann::json spec = bert_spec();
  // Padding is read from the file and needs no call on the tokenizer. [CLS] hello [SEP] is three
  // tokens long, so three pads with id 0 and mask 0 follow on the right to reach 6.
  spec["padding"] = {
      {"strategy", {{"Fixed", 6}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr}, {"pad_id", 0},
      {"pad_type_id", 0},           {"pad_token", "[PAD]"}};
  const Tokenizer tokenizer = load(spec);
  auto encoding = tokenizer.encode("hello");
  ASSERT_TRUE(encoding.ok());
  EXPECT_EQ(encoding->ids, (std::vector<uint32_t>{2, 5, 3, 0, 0, 0}));
  EXPECT_EQ(encoding->attention_mask, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0}));
}

TEST(Tokenizer, TemplateProcessingAndRegexSplit) {
  nlohmann::json spec = bert_spec();
  // The text gets type id 1 here, unlike under the BERT processor, so the expected 0, 1, 1, 1 can
  // only come from the template.
  spec["post_processor"] = {{"type", "TemplateProcessing"},
                            {"single",
                             {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "A"}, {"type_id", 1}}}},
                              {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}}}},
                            {"pair", nlohmann::json::array()},
                            {"special_tokens",
                             {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
                              {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}};
  // Drops commas and splits before every "w"; the empty match right after the
  // comma's match is skipped, as the reference does, and nothing loops.
  spec["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "WhitespaceSplit"}},
        {{"type", "Split"}, {"pattern", {{"Regex", "(?=w)|,"}}}, {"behavior", "Removed"}, {"invert", false}}}}};
  const Tokenizer tokenizer = load(spec);
  // There is no white space, so the first step passes the text on whole. The regex then matches
  // the comma at offset 5, and "Removed" drops it, leaving "hello" and "world".
  auto encoding = tokenizer.encode("hello,world");
  ASSERT_TRUE(encoding.ok());
  EXPECT_EQ(encoding->tokens, (Tokens{"[CLS]", "hello", "world", "[SEP]"}));
  EXPECT_EQ(encoding->type_ids, (std::vector<uint32_t>{0, 1, 1, 1}));
}

TEST(Tokenizer, UnsupportedOrBrokenFilesFailAtLoad) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"model", {{"type", "BPE"}, {"vocab", nlohmann::json::object()}}, "unsupported model type \"BPE\""},
      {"normalizer", {{"type", "Precompiled"}}, "unsupported normalizer type \"Precompiled\""},
      {"pre_tokenizer", {{"type", "ByteLevel"}}, "unsupported pre-tokenizer type \"ByteLevel\""},
      {"post_processor", {{"type", "RobertaProcessing"}}, "unsupported post-processor type"},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Removed"}},
       "invalid regex (a"},
      {"truncation", {{"max_length", 8}, {"strategy", "Everything"}}, "unsupported truncation strategy"},
      {"model", nullptr, "no \"model\""},
  };
  for (const Case& c : cases) {
    // A fresh valid spec for each case, with one section replaced, so that the error can be put
    // down to that section.
    nlohmann::json spec = bert_spec();
    spec[c.key] = c.value;
    auto tokenizer = Tokenizer::from_json(spec.dump());
    ASSERT_FALSE(tokenizer.ok()) << c.message_part;
    EXPECT_NE(tokenizer.error().message().find(c.message_part), std::string::npos) << tokenizer.error().message();
  }
  // Cut-off JSON, a top level that is not an object, and a string holding the byte 0xFF, which
  // never occurs in UTF-8. The last has to be a literal, because dump() throws on invalid UTF-8 by
  // default.
  EXPECT_FALSE(Tokenizer::from_json("{").ok());
  EXPECT_FALSE(Tokenizer::from_json("[1]").ok());
  EXPECT_FALSE(Tokenizer::from_json("{\"model\": \"\xff\"}").ok());
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  // Compared as a whole, so adding the path or other context to the message breaks this test.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(Tokenizer, MissingUnknownTokenFailsTheEncodingNotTheProcess) {
  nlohmann::json spec = bert_spec();
  // This token is not in the vocabulary. The file still loads, and the gap shows only when a word
  // needs the unknown token: "hello" does not, "qqq" does.
  spec["model"]["unk_token"] = "<nope>";
  const Tokenizer tokenizer = load(spec);
  EXPECT_TRUE(tokenizer.encode("hello").ok());
  auto failed = tokenizer.encode("qqq");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("<nope>"), std::string::npos);
}

TEST(Tokenizer, ConcurrentEncodesAgree) {
  const Tokenizer tokenizer = load(bert_spec());
  const std::string text = "Hello, world! unaffable caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD [SEP] x";
  // Taken before any thread starts, so the threads only read it and compare their results with a
  // single-threaded one.
  const auto expected = tokenizer.encode(text)->ids;
  std::vector<std::thread> threads;
  // The threads only count their failures; the one check follows after the joins, which also keep
  // the locals captured by reference alive long enough.
  std::atomic<int> mismatches{0};
  for (int thread_index = 0; thread_index < 8; ++thread_index) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto encoding = tokenizer.encode(text);
        if (!encoding.ok() || encoding->ids != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qel::embed
