/*
 * Loads a WordPiece vocabulary from JSON and splits words against it. from_json validates the
 * fields and fills the model, and tokenize then only reads it, so its sole output is the caller's
 * token list. An unknown token absent from the vocabulary is not noticed at load time, but makes
 * tokenize fail on the first word that needs it.
 */
#include "embed/tokenizer_wordpiece.h"

#include <nlohmann/json.hpp>

#include "embed/tokenizer_unicode.h"

namespace qel::embed {

Result<WordPiece, std::string> WordPiece::from_json(const nlohmann::json& spec) {
  WordPiece model;
  auto vocab = spec.find("vocab");
  if (vocab == spec.end() || !vocab->is_object()) {
    return std::string("WordPiece model needs a \"vocab\" object");
  }
  model.vocab_.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    // The type test comes first, so negative and fractional ids are rejected before the range is
    // compared.
    if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX) {
      return "WordPiece vocab id of \"" + token + "\" is not an unsigned 32-bit integer";
    }
    model.vocab_[token] = id.get<uint32_t>();
  }
  // A missing or null field takes the fallback, while an empty string is kept as given.
  auto text_field = [&](const char* key, const char* fallback) -> Result<std::string, std::string> {
    auto it = spec.find(key);
    if (it == spec.end() || it->is_null()) return std::string(fallback);
    if (!it->is_string()) return std::string("WordPiece field \"") + key + "\" must be a string";
    return it->get<std::string>();
  };
  QEL_ASSIGN_OR_RETURN(model.unk_token_, text_field("unk_token", "[UNK]"));
  QEL_ASSIGN_OR_RETURN(model.continuing_subword_prefix_, text_field("continuing_subword_prefix", "##"));
  if (auto it = spec.find("max_input_chars_per_word"); it != spec.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return std::string("WordPiece field \"max_input_chars_per_word\" must be an unsigned integer");
    }
    model.max_input_chars_per_word_ = it->get<size_t>();
  }
  return model;
}

std::optional<uint32_t> WordPiece::token_to_id(std::string_view token) const {
  auto it = vocab_.find(absl::string_view(token.data(), token.size()));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

Result<void, std::string> WordPiece::tokenize(std::u32string_view word, std::vector<WordPieceToken>& out) const {
  auto unknown = [&]() -> Result<void, std::string> {
    auto id = token_to_id(unk_token_);
    if (!id) return "WordPiece error: Missing " + unk_token_ + " token from the vocabulary";
    out.push_back({*id, unk_token_});
    return {};
  };
  if (word.size() > max_input_chars_per_word_) return unknown();

  // Candidate texts are built in UTF-8 once: byte offsets of each code point
  // let every substring be a slice.
  const std::string utf8 = unicode::u32_to_utf8(word);
  // The extra last entry holds the total byte length, so end may equal word.size(). For "aé" the
  // offsets are 0, 1, 3; the widths must agree with append_utf8.
  std::vector<size_t> byte_offset(word.size() + 1, 0);
  {
    size_t offset = 0;
    for (size_t index = 0; index < word.size(); ++index) {
      byte_offset[index] = offset;
      const char32_t c = word[index];
      offset += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    byte_offset[word.size()] = offset;
  }

  const size_t first_new = out.size();
  std::string candidate;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    bool found = false;
    // Shrinks from the right until a candidate is known: with "un" and "##able" as the only
    // entries, "unable" is cut down to "un", then "##able" matches at once.
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = continuing_subword_prefix_;
      candidate.append(utf8, byte_offset[start], byte_offset[end] - byte_offset[start]);
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        out.push_back({it->second, candidate});
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      // Drops the pieces already pushed for this word, so it becomes one unknown token; tokens of
      // earlier words stay.
      out.resize(first_new);
      return unknown();
    }
    // A match has end greater than start, so the outer loop always advances.
    start = end;
  }
  return {};
}

}  // namespace qel::embed
