/*
 * Checks how a model's config.json text is turned into a geometry, and the exact error text given
 * when it is refused. Tests build JSON by editing one base configuration through `config_with`,
 * hand it to `check_model_config` with a model id, and compare either the accepted values or the
 * whole message. The id matters: the default model must match a pinned geometry, while any other
 * id, written "o/m" here, passes only the general checks. Reading from disk is tested separately,
 * with real files in a temporary directory. The last test fixes the number formatting that the
 * drift message relies on.
 */
#include "embed/model_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed_test_support.h"

namespace qel::embed {
namespace {

// A config.json with the pinned geometry and some keys replaced (raw JSON
// text) or removed (empty text).
std::string config_with(const std::vector<std::pair<std::string, std::string>>& edits) {
  // This base passes every check for the default model, so a case that edits one key can fail only
  // because of that key.
  nlohmann::ordered_json config = nlohmann::ordered_json::parse(R"({"model_type": "bert",
    "vocab_size": 30522, "hidden_size": 384, "num_hidden_layers": 12, "num_attention_heads": 12,
    "intermediate_size": 1536, "max_position_embeddings": 512, "type_vocab_size": 2,
    "layer_norm_eps": 1e-12})");
  // Edits are applied in order, so a later edit of the same key wins. Erasing a key that is absent
  // does nothing.
  for (const auto& [key, value] : edits) {
    if (value.empty()) {
      config.erase(key);
    } else {
      // The value is parsed as JSON, so its type comes from its spelling: `768` becomes a number,
      // while a string needs its own quotes, as in `"\"bert\""`. Text that is not valid JSON
      // throws here, before the code under test runs.
      config[key] = nlohmann::ordered_json::parse(value);
    }
  }
  return config.dump();
}
// Shorthand for a single edit. An empty key asks for the unedited configuration, and an empty
// value still removes the key.
std::string config_with(const std::string& key, const std::string& value_json) {
  if (key.empty()) return config_with(std::vector<std::pair<std::string, std::string>>{});
  return config_with({{key, value_json}});
}

const std::string kDefault = "BAAI/bge-small-en-v1.5";
// The UTF-8 bytes of an em dash, spelled as escapes so that the expected messages do not depend on
// how this source file is encoded.
const std::string kDash = "\xE2\x80\x94";

// The pinned config with layer_norm_eps written as `text`, which the JSON
// writer could not produce itself.
std::string config_with_raw_eps(const std::string& text) {
  // The placeholder goes in as a JSON string and is then cut out together with its quotes, five
  // characters in all, leaving bare text. `1e400` needs this route because parsing it inside
  // `config_with` would throw.
  std::string json = config_with("layer_norm_eps", "\"EPS\"");
  return json.replace(json.find("\"EPS\""), 5, text);
}

// The text starts with the three-character id "o/m". The case for the default model relies on that
// length when it swaps the id using `substr(3)`.
std::string eps_message(const std::string& shown) {
  return "o/m: layer_norm_eps " + shown + " is not positive and finite as a 32-bit float " + kDash +
         " LayerNorm divides by sqrt(variance + layer_norm_eps)";
}

// Each row has an id, a configuration and the full expected message. Rows with two faults pin the
// order of the checks, since only the first failure is reported; changing that order changes the
// message even though the input is still refused.
TEST(ModelConfig, MessagesForEveryCheckInOrder) {
  struct Case {
    std::string model_id;
    std::string json;
    std::string message;  // empty: passes
  };
  // Stops right before `layer_norm_eps`, so each drift case appends its own epsilon and the
  // closing brace. The run of 18 blanks is part of the expected message.
  const std::string drift = kDefault + ": config.json geometry drifted from the pinned" + std::string(18, ' ') +
                            "architecture: Geometry { vocab_size: 30522, "
                            "hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
                            "intermediate_size: 1536, max_position: 512, type_vocab_size: 2, ";
  // Sizes must be non-negative JSON integers that fit 64 bits: `-1`, `384.0` and 2^64 all count as
  // missing, while 2^64 - 1 is read and shows up in the drift text. An absent or non-numeric
  // epsilon passes for the default model, so it must fall back to the pinned 1e-12. A negative
  // epsilon there yields the epsilon message, not the drift one, which puts that check first. The
  // id is compared exactly: one trailing blank is enough to escape the pinned geometry.
  const std::vector<Case> cases = {
      {kDefault, config_with("", ""), ""},
      {kDefault, config_with("layer_norm_eps", ""), ""},
      {kDefault, config_with("layer_norm_eps", "\"big\""), ""},
      {kDefault, config_with("layer_norm_eps", "1e-5"), drift + "layer_norm_eps: 1e-5 }"},
      {kDefault, config_with("layer_norm_eps", "0.5"), drift + "layer_norm_eps: 0.5 }"},
      {kDefault, config_with("layer_norm_eps", "1"), drift + "layer_norm_eps: 1.0 }"},
      {kDefault, config_with("model_type", "\"roberta\""),
       kDefault + ": model_type \"roberta\" is not \"bert\" " + kDash +
           " this embedder implements the plain BERT forward pass only"},
      {kDefault, config_with("model_type", "\"BERT\""),
       kDefault + ": model_type \"BERT\" is not \"bert\" " + kDash +
           " this embedder implements the plain BERT forward pass only"},
      {"o/m", config_with("model_type", ""),
       "o/m: model_type \"\" is not \"bert\" " + kDash + " this embedder implements the plain BERT forward pass only"},
      {"o/m", config_with("model_type", "7"),
       "o/m: model_type \"\" is not \"bert\" " + kDash + " this embedder implements the plain BERT forward pass only"},
      {"o/m", config_with("vocab_size", "\"30522\""), "o/m: config.json missing vocab_size"},
      {"o/m", config_with("vocab_size", "-1"), "o/m: config.json missing vocab_size"},
      {"o/m", config_with("hidden_size", "384.0"), "o/m: config.json missing hidden_size"},
      {"o/m", config_with("hidden_size", "3.84e2"), "o/m: config.json missing hidden_size"},
      {"o/m", config_with("intermediate_size", "18446744073709551616"), "o/m: config.json missing intermediate_size"},
      {"o/m", config_with("max_position_embeddings", ""), "o/m: config.json missing max_position_embeddings"},
      {"o/m", config_with("type_vocab_size", "null"), "o/m: config.json missing type_vocab_size"},
      // The first failing key in table order is reported.
      {"o/m", config_with({{"type_vocab_size", "true"}, {"num_hidden_layers", "[]"}}),
       "o/m: config.json missing num_hidden_layers"},
      {"o/m", config_with("hidden_size", "768"),
       "o/m: hidden_size 768 != 384 " + kDash + " the locked SimHash projection maps exactly 384-d embeddings"},
      {"o/m", config_with("num_attention_heads", "5"), "o/m: hidden_size 384 not divisible by attention heads 5"},
      {"o/m", config_with("num_attention_heads", "0"),
       "o/m: num_attention_heads is 0 " + kDash + " attention needs at least one head"},
      // No geometry is pinned for other models.
      {"o/m", config_with({{"num_hidden_layers", "6"}, {"vocab_size", "99"}}), ""},
      {"o/m", config_with("layer_norm_eps", "1e-5"), ""},
      {kDefault + " ", config_with("num_hidden_layers", "6"), ""},
      // The epsilon must be positive and finite as the 32-bit float LayerNorm
      // uses; checked where it is read, so before the hidden size.
      {"o/m", config_with("layer_norm_eps", "-1.0"), eps_message("-1.0")},
      {"o/m", config_with("layer_norm_eps", "-1e308"), eps_message("-1e308")},
      {"o/m", config_with("layer_norm_eps", "0"), eps_message("0.0")},
      {"o/m", config_with("layer_norm_eps", "-0.0"), eps_message("-0.0")},
      {"o/m", config_with("layer_norm_eps", "1e-50"), eps_message("1e-50")},  // 0 as a float
      {"o/m", config_with("layer_norm_eps", "1e39"), eps_message("1e39")},    // infinite as a float
      // No JSON number reads as infinite: the reader refuses the overflow.
      {"o/m", config_with_raw_eps("1e400"),
       "config.json parse failed: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"o/m", config_with({{"hidden_size", "768"}, {"layer_norm_eps", "-1"}}), eps_message("-1.0")},
      {kDefault, config_with("layer_norm_eps", "-1"), kDefault + eps_message("-1.0").substr(3)},
      {"o/m", config_with("layer_norm_eps", "1e-45"), ""},  // the smallest positive float survives
      {"o/m", config_with("layer_norm_eps", "3e38"), ""},
      {kDefault, config_with("vocab_size", "18446744073709551615"),
       drift.substr(0, drift.find("vocab_size")) + "vocab_size: 18446744073709551615" +
           drift.substr(drift.find(", hidden_size")) + "layer_norm_eps: 1e-12 }"},
  };
  for (const Case& c : cases) {
    auto geometry = check_model_config(c.json, c.model_id);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a successful result.
      EXPECT_TRUE(geometry.ok()) << c.json << "\n" << geometry.error().display();
    } else {
      // Has to be an ASSERT because the lines below read `error()`, which needs a failed result.
      // It also ends the whole test, so later rows do not run.
      ASSERT_FALSE(geometry.ok()) << c.json;
      EXPECT_EQ(geometry.error().kind(), EmbedError::Kind::Hub);
      EXPECT_EQ(geometry.error().message(), c.message) << c.json;
      EXPECT_EQ(geometry.error().display(), "hf-hub error: " + c.message);
    }
  }
}

TEST(ModelConfig, ReadsValuesAndDefaultsTheEpsilon) {
  // Three edits at once: the missing epsilon must take its default, the unknown key `x` must be
  // ignored, and two layers are accepted because "o/m" has no pinned geometry.
  auto geometry =
      check_model_config(config_with({{"layer_norm_eps", ""}, {"num_hidden_layers", "2"}, {"x", "1"}}), "o/m");
  ASSERT_TRUE(geometry.ok());
  EXPECT_EQ(geometry->num_hidden_layers, 2u);
  EXPECT_EQ(geometry->layer_norm_eps, 1e-12);
  // An epsilon written as a JSON integer is accepted and widened to a double, unlike the sizes,
  // which refuse a float.
  auto integer_eps = check_model_config(config_with("layer_norm_eps", "2"), "o/m");
  ASSERT_TRUE(integer_eps.ok());
  EXPECT_EQ(integer_eps->layer_norm_eps, 2.0);
}

TEST(ModelConfig, ReadAndParseFailures) {
  testing::TempDir dir;
  // Expected system errors carry the Linux text and number: 2 for a missing file here, 21 for a
  // directory below.
  auto missing = read_model_config(dir.path() / "nope.json", "o/m");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "hf-hub error: config.json read failed: No such file or directory (os error 2)");
  auto folder = read_model_config(dir.path(), "o/m");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "config.json read failed: Is a directory (os error 21)");

  // The byte E9 opens a three-byte UTF-8 sequence, but `r` cannot continue it. The failure must be
  // reported as a read failure, so the encoding is checked before any JSON parsing.
  testing::write_text(dir.path() / "latin1.json", "{\"model_type\": \"b\xe9rt\"}");
  auto latin1 = read_model_config(dir.path() / "latin1.json", "o/m");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().message(), "config.json read failed: stream did not contain valid UTF-8");

  testing::write_text(dir.path() / "bad.json", "{\"model_type\": ");
  auto bad = read_model_config(dir.path() / "bad.json", "o/m");
  ASSERT_FALSE(bad.ok());
  // `rfind(prefix, 0) == 0` means "starts with". Only the prefix is compared because the rest of
  // the message is the parser's own wording.
  EXPECT_EQ(bad.error().message().rfind("config.json parse failed: ", 0), 0u) << bad.error().message();

  testing::write_text(dir.path() / "good.json", config_with("", ""));
  EXPECT_TRUE(read_model_config(dir.path() / "good.json", kDefault).ok());
}

// Pins the form of printed numbers: the fewest digits that read back as the same double, with `.0`
// kept on whole values. The exponent form starts below 1e-4 and at 1e16, so 1e-4 prints as
// `0.0001` but 9.999999999999999e-5 keeps its exponent.
TEST(ModelConfig, FloatDebugTextIsShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c :
       {Case{1e-12, "1e-12"}, Case{1e-5, "1e-5"}, Case{1.5e-5, "1.5e-5"}, Case{1e-4, "0.0001"}, Case{0.5, "0.5"},
        Case{1.0, "1.0"}, Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{123456.0, "123456.0"},
        Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"}, Case{1.25e300, "1.25e300"}, Case{-2e-7, "-2e-7"},
        Case{0.1, "0.1"}, Case{9.999999999999999e-5, "9.999999999999999e-5"},
        Case{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        Case{-std::numeric_limits<double>::infinity(), "-inf"}}) {
    EXPECT_EQ(format_float_debug(c.value), c.text);
  }
  // The printed field is `max_position`, although the JSON key it is read from is
  // `max_position_embeddings`.
  EXPECT_EQ(geometry_debug_text(pinned_geometry()),
            "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, "
            "num_attention_heads: 12, intermediate_size: 1536, max_position: 512, "
            "type_vocab_size: 2, layer_norm_eps: 1e-12 }");
}

}  // namespace
}  // namespace qel::embed
