// WordPiece: one pre-tokenized word to vocabulary tokens, by greedy longest
// match from the left; every piece after the first carries the continuation
// prefix ("##"). A word longer than max_input_chars_per_word code points, or
// one with a part no vocabulary entry matches, becomes the unknown token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace qel::embed {

struct WordPieceToken {
  uint32_t id;
  std::string text;
};

class WordPiece {
 public:
  static Result<WordPiece, std::string> from_json(const nlohmann::json& spec);

  // Appends the tokens of `word` (UTF-32, non-empty) to `out`.
  Result<void, std::string> tokenize(std::u32string_view word, std::vector<WordPieceToken>& out) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  size_t vocab_size() const { return vocab_.size(); }

 private:
  absl::flat_hash_map<std::string, uint32_t> vocab_;
  std::string unk_token_;
  std::string continuing_subword_prefix_;
  size_t max_input_chars_per_word_ = 100;
};

}  // namespace qel::embed
