/*
 * Builds a tokenizer from a JSON description and turns one text into parallel vectors of ids,
 * tokens and masks. from_json() parses the sections into the parts of Impl and gives up at the
 * first one it cannot use. encode() splits the text into added tokens and normalized pieces,
 * breaks the latter into words and those into model tokens, then cuts, adds special tokens and
 * pads, in that order. It reads Impl without changing it; set_truncation() and clear_truncation()
 * replace the truncation there, so neither may run during an encode() on the same object.
 */
#include "embed/tokenizer.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/io/whole_file.h"
#include "embed/env_text.h"
#include "embed/tokenizer_added_vocabulary.h"
#include "embed/tokenizer_normalizer.h"
#include "embed/tokenizer_post_processor.h"
#include "embed/tokenizer_pre_tokenizer.h"
#include "embed/tokenizer_unicode.h"
#include "embed/tokenizer_wordpiece.h"

namespace qel::embed {

namespace {

// With a single text LongestFirst and OnlyFirst cut alike, while OnlySecond makes encode() fail as
// soon as a cut is needed.
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };
enum class Side { Left, Right };

struct Truncation {
  size_t max_length = 0;
  size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Side direction = Side::Right;
};

struct Padding {
  std::optional<size_t> fixed_length;  // none: pad to the sequence's own length
  Side direction = Side::Right;
  std::optional<size_t> pad_to_multiple_of;
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// Absent and null both mean Right. The match is exact, so "left" is refused with the message:
// unsupported direction "left".
Result<Side, std::string> side_field(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return Side::Right;
  if (*it == "Right") return Side::Right;
  if (*it == "Left") return Side::Left;
  return std::string("unsupported ") + key + " " + it->dump();
}

// -1, 1.5 and "512" are errors; the fallback covers just an absent or null key.
Result<size_t, std::string> size_field(const nlohmann::json& spec, const char* key, size_t fallback) {
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned()) return std::string("\"") + key + "\" must be an unsigned integer";
  return it->get<size_t>();
}

// The optional inside the Result separates success without truncation, an empty optional, from a
// failure, which carries a message. An absent section arrives as null through field() in
// from_json().
Result<std::optional<Truncation>, std::string> parse_truncation(const nlohmann::json& spec) {
  if (spec.is_null()) return std::optional<Truncation>();
  if (!spec.is_object()) return std::string("truncation must be an object or null");
  Truncation truncation;
  QEL_ASSIGN_OR_RETURN(truncation.max_length, size_field(spec, "max_length", 512));
  QEL_ASSIGN_OR_RETURN(truncation.stride, size_field(spec, "stride", 0));
  QEL_ASSIGN_OR_RETURN(truncation.direction, side_field(spec, "direction"));
  const std::string strategy = spec.value("strategy", std::string("LongestFirst"));
  if (strategy == "LongestFirst") {
    truncation.strategy = TruncationStrategy::LongestFirst;
  } else if (strategy == "OnlyFirst") {
    truncation.strategy = TruncationStrategy::OnlyFirst;
  } else if (strategy == "OnlySecond") {
    truncation.strategy = TruncationStrategy::OnlySecond;
  } else {
    return "unsupported truncation strategy \"" + strategy + "\"";
  }
  return std::optional<Truncation>(truncation);
}

Result<std::optional<Padding>, std::string> parse_padding(const nlohmann::json& spec) {
  if (spec.is_null()) return std::optional<Padding>();
  if (!spec.is_object()) return std::string("padding must be an object or null");
  Padding padding;
  auto strategy = spec.find("strategy");
  if (strategy != spec.end() && !strategy->is_null()) {
    // encode() handles one text at a time, so BatchLongest pads to that text's own length and adds
    // nothing unless pad_to_multiple_of asks for more.
    if (strategy->is_string() && *strategy == "BatchLongest") {
      padding.fixed_length.reset();
    } else if (strategy->is_object() && strategy->contains("Fixed") && (*strategy)["Fixed"].is_number_unsigned()) {
      padding.fixed_length = (*strategy)["Fixed"].get<size_t>();
    } else {
      return "unsupported padding strategy " + strategy->dump();
    }
  }
  QEL_ASSIGN_OR_RETURN(padding.direction, side_field(spec, "direction"));
  if (auto it = spec.find("pad_to_multiple_of"); it != spec.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::string("\"pad_to_multiple_of\" must be an unsigned integer");
    padding.pad_to_multiple_of = it->get<size_t>();
  }
  QEL_ASSIGN_OR_RETURN(size_t pad_id, size_field(spec, "pad_id", 0));
  QEL_ASSIGN_OR_RETURN(size_t pad_type_id, size_field(spec, "pad_type_id", 0));
  padding.pad_id = static_cast<uint32_t>(pad_id);
  padding.pad_type_id = static_cast<uint32_t>(pad_type_id);
  if (auto it = spec.find("pad_token"); it != spec.end() && it->is_string()) {
    padding.pad_token = it->get<std::string>();
  }
  return std::optional<Padding>(padding);
}

Result<std::vector<AddedToken>, std::string> parse_added_tokens(const nlohmann::json& spec) {
  std::vector<AddedToken> tokens;
  if (spec.is_null()) return tokens;
  if (!spec.is_array()) return std::string("added_tokens must be a list");
  for (const auto& entry : spec) {
    if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string()) {
      return std::string("every added token needs a \"content\" text");
    }
    AddedToken token;
    token.content = unicode::utf8_to_u32(entry["content"].get<std::string>());
    token.special = entry.value("special", false);
    token.single_word = entry.value("single_word", false);
    token.lstrip = entry.value("lstrip", false);
    token.rstrip = entry.value("rstrip", false);
    // Special tokens match the raw text unless the file says otherwise.
    token.normalized = entry.value("normalized", !token.special);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Cuts the five parallel vectors to the same entries, so that one index still describes one token
// in each. Of 5 tokens with keep 3, Right leaves the first three and Left the last three; keep 0
// empties them. The early return guarantees more than keep entries, which the iterator arithmetic
// for Left relies on.
void truncate_sequence(Encoding& encoding, size_t keep, Side direction) {
  if (encoding.ids.size() <= keep) return;
  auto cut = [&](auto& values) {
    if (direction == Side::Right) {
      values.resize(keep);
    } else {
      values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(keep));
    }
  };
  cut(encoding.ids);
  cut(encoding.type_ids);
  cut(encoding.tokens);
  cut(encoding.attention_mask);
  cut(encoding.special_tokens_mask);
}

// Never shortens. The target is the fixed length or else the current length, rounded up to the
// multiple: 10 tokens with a multiple of 8 add 8 - 10 % 8 = 6 and reach 16. A multiple of 0 is
// ignored, since % 0 is undefined.
void pad_sequence(Encoding& encoding, const Padding& padding) {
  size_t target = padding.fixed_length.value_or(encoding.ids.size());
  if (padding.pad_to_multiple_of && *padding.pad_to_multiple_of > 0 && target % *padding.pad_to_multiple_of != 0) {
    target += *padding.pad_to_multiple_of - target % *padding.pad_to_multiple_of;
  }
  if (encoding.ids.size() >= target) return;
  const size_t count = target - encoding.ids.size();
  auto pad = [&](auto& values, const auto& value) {
    if (padding.direction == Side::Right) {
      values.insert(values.end(), count, value);
    } else {
      values.insert(values.begin(), count, value);
    }
  };
  pad(encoding.ids, padding.pad_id);
  pad(encoding.type_ids, padding.pad_type_id);
  pad(encoding.tokens, padding.pad_token);
  pad(encoding.attention_mask, 0u);
  pad(encoding.special_tokens_mask, 1u);
}

// How far normalization may grow a text: this many times its own length or
// the truncation length, whichever is larger. Real normalizers stay far below
// it (separating CJK characters triples them, the widest decomposition is
// 18 code points); a chain that multiplies the text is stopped before it has
// built more than this, instead of running for minutes.
constexpr size_t kNormalizedGrowth = 64;

}  // namespace

// Holds what from_json() built. encode() accepts a null pre_tokenizer and then treats each
// normalized piece as one word.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  WordPiece model;
  AddedVocabulary added;
  PostProcessor post_processor;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, after Impl is complete, because unique_ptr
// needs the full type to delete it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = io::read_regular_file(path.string());
  if (!text) return TokenizerError::io(text.error().display_with_code());
  return from_json(*text);
}

Result<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view json_text) {
  if (!is_valid_utf8(json_text)) return TokenizerError::format("tokenizer.json is not valid UTF-8");
  nlohmann::json spec;
  try {
    spec = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return TokenizerError::format(e.what());
  }
  if (!spec.is_object()) return TokenizerError::format("tokenizer.json must hold a JSON object");
  // Returns a reference, so an absent key needs an object that outlives the call: the static null.
  // An absent section and an explicit null are thus handled alike.
  auto field = [&](const char* key) -> const nlohmann::json& {
    static const nlohmann::json null_value;
    auto it = spec.find(key);
    return it == spec.end() ? null_value : *it;
  };
  auto fail = [](std::string message) { return TokenizerError::format(std::move(message)); };

  auto impl = std::make_unique<Impl>();
  auto normalizer = make_normalizer(field("normalizer"));
  if (!normalizer) return fail(normalizer.error());
  impl->normalizer = std::move(*normalizer);

  auto pre_tokenizer = make_pre_tokenizer(field("pre_tokenizer"));
  if (!pre_tokenizer) return fail(pre_tokenizer.error());
  impl->pre_tokenizer = std::move(*pre_tokenizer);

  const nlohmann::json& model_spec = field("model");
  if (!model_spec.is_object()) return fail("tokenizer.json has no \"model\"");
  const std::string model_type = model_spec.value("type", std::string());
  // A model without a type is taken as WordPiece if it has this key. A named type other than
  // WordPiece is refused even when the key is present.
  const bool looks_like_wordpiece = model_type.empty() && model_spec.contains("continuing_subword_prefix");
  if (model_type != "WordPiece" && !looks_like_wordpiece) {
    return fail("unsupported model type \"" + model_type + "\"");
  }
  auto model = WordPiece::from_json(model_spec);
  if (!model) return fail(model.error());
  impl->model = std::move(*model);

  auto post_processor = PostProcessor::from_json(field("post_processor"));
  if (!post_processor) return fail(post_processor.error());
  impl->post_processor = std::move(*post_processor);

  // Decoders only turn ids back into text, which encoding never does.

  auto truncation = parse_truncation(field("truncation"));
  if (!truncation) return fail(truncation.error());
  impl->truncation = *truncation;
  auto padding = parse_padding(field("padding"));
  if (!padding) return fail(padding.error());
  impl->padding = *padding;

  // Added tokens come last since they need the finished normalizer and the loaded model's
  // vocabulary size and lookup.
  auto added_tokens = parse_added_tokens(field("added_tokens"));
  if (!added_tokens) return fail(added_tokens.error());
  const WordPiece& wordpiece = impl->model;
  impl->added.add(std::move(*added_tokens), wordpiece.vocab_size(),
                  [&](std::string_view content) { return wordpiece.token_to_id(content); });
  if (!impl->added.build(impl->normalizer.get(), kNormalizedGrowth)) {
    return fail("the normalizer grows an added token more than " + std::to_string(kNormalizedGrowth) + " times");
  }
  return Tokenizer(std::move(impl));
}

// Requires room for at least stride + 1 text tokens beside the special tokens. With 2 special
// tokens and stride 0, a max_length of 2 leaves 0 and fails, while 3 leaves 1 and passes; with
// stride 10, 12 fails and 13 passes. On failure the previous setting stays.
Result<void, TokenizerError> Tokenizer::set_truncation(size_t max_length, size_t stride) {
  const size_t added = impl_->post_processor.added_tokens();
  // With no room left after the special tokens the text could never be seen.
  if (max_length < added || max_length - added <= stride) {
    const size_t effective = max_length < added ? 0 : max_length - added;
    return TokenizerError::truncation("Truncation error: tokenizer stride set to " + std::to_string(stride) +
                                      ", which is greater than or equal to its effective max length of " +
                                      std::to_string(effective) + " (= " + std::to_string(max_length) +
                                      " original max length - " + std::to_string(added) + " added special tokens)");
  }
  // A fresh value, so a strategy or direction from the file gives way to LongestFirst and Right.
  Truncation truncation;
  truncation.max_length = max_length;
  truncation.stride = stride;
  impl_->truncation = truncation;
  return {};
}

// Also drops a truncation that came from the file; padding stays in force.
void Tokenizer::clear_truncation() { impl_->truncation.reset(); }

// Mirrors encode() with special tokens added: the truncation limit, then the fixed padding length,
// then the rounding to a multiple. A limit of 100 with a multiple of 64 gives 100 + (64 - 36) =
// 128. A change to the lengths in encode() or pad_sequence() must be matched here.
std::optional<size_t> Tokenizer::max_encoding_length() const {
  const Impl& impl = *impl_;
  if (!impl.truncation) return std::nullopt;
  const size_t added = impl.post_processor.added_tokens();
  // A max_length below the special token count, which from_json() does not refuse, leaves no text,
  // yet the special tokens are still added, so their count is the floor.
  size_t longest = std::max(impl.truncation->max_length, added);
  if (impl.padding) {
    longest = std::max(longest, impl.padding->fixed_length.value_or(0));
    if (const size_t multiple = impl.padding->pad_to_multiple_of.value_or(0); multiple > 0 && longest % multiple != 0) {
      const size_t step = multiple - longest % multiple;
      // Saturates instead of wrapping round to a small bound.
      longest = longest > SIZE_MAX - step ? SIZE_MAX : longest + step;
    }
  }
  return longest;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // The added tokens win when both hold the same text.
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model.token_to_id(token);
}

Result<Encoding, TokenizerError> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& impl = *impl_;
  Encoding sequence;
  const std::u32string input = unicode::utf8_to_u32(text);
  // Short texts get the truncation length as base: 10 characters with max_length 512 may grow to
  // 64 * 512 = 32768 code points, without truncation to 640.
  const size_t base = std::max(input.size(), impl.truncation ? impl.truncation->max_length : size_t{0});
  const size_t limit = kNormalizedGrowth * base;
  auto pieces = impl.added.extract_and_normalize(input, impl.normalizer.get(), limit);
  if (!pieces) {
    return TokenizerError::encode("normalized text longer than " + std::to_string(limit) +
                                  " characters: the normalizer grows the text more than " +
                                  std::to_string(kNormalizedGrowth) + " times");
  }
  std::vector<WordPieceToken> word_tokens;
  for (InputPiece& piece : *pieces) {
    if (piece.token_id) {
      sequence.ids.push_back(*piece.token_id);
      sequence.tokens.push_back(unicode::u32_to_utf8(piece.text));
      continue;
    }
    std::vector<std::u32string> words{std::move(piece.text)};
    if (impl.pre_tokenizer) impl.pre_tokenizer->pre_tokenize(words);
    for (const std::u32string& word : words) {
      if (word.empty()) continue;
      // The buffer is reused from word to word; leftovers from the word before would enter the
      // sequence a second time.
      word_tokens.clear();
      auto tokenized = impl.model.tokenize(word, word_tokens);
      if (!tokenized) return TokenizerError::encode(tokenized.error());
      for (WordPieceToken& token : word_tokens) {
        sequence.ids.push_back(token.id);
        sequence.tokens.push_back(std::move(token.text));
      }
    }
  }
  // The tokens so far belong to one text: type 0, attended to, not special. An added token matched
  // in the text also gets a special mask of 0. These vectors must reach the length of ids before
  // truncate_sequence() cuts them together.
  sequence.type_ids.assign(sequence.ids.size(), 0);
  sequence.attention_mask.assign(sequence.ids.size(), 1);
  sequence.special_tokens_mask.assign(sequence.ids.size(), 0);

  if (impl.truncation) {
    const Truncation& truncation = *impl.truncation;
    const size_t added = impl.post_processor.added_tokens();
    size_t max_length = truncation.max_length;
    // Room is held back for the special tokens: 512 with 2 of them leaves 510 for the text, and
    // without add_special_tokens the full 512. A max_length not above their count leaves 0.
    if (add_special_tokens && added > 0) max_length = max_length > added ? max_length - added : 0;
    if (sequence.ids.size() > max_length) {
      // Refused only when the text is too long; a shorter one encodes normally under OnlySecond.
      if (truncation.strategy == TruncationStrategy::OnlySecond) {
        return TokenizerError::truncation("Truncation error: Second sequence not provided");
      }
      truncate_sequence(sequence, max_length, truncation.direction);
    }
  }
  // Special tokens go in after the cut, so it cannot remove them, and padding comes last so that
  // it counts them towards its target length.
  Encoding encoding = impl.post_processor.process(std::move(sequence), add_special_tokens);
  if (impl.padding) pad_sequence(encoding, *impl.padding);
  return encoding;
}

}  // namespace qel::embed
