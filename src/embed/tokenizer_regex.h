// A compiled Oniguruma pattern matched over UTF-32 text, for the regex rules
// a tokenizer.json may hold (Split, Replace). Positions are code-point
// indices.
//
// Thread-safety: a compiled OnigRegex is only read by searches, and each
// search uses its own region, so one TokenizerRegex may be used by many
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace qel::embed {

class TokenizerRegex {
 public:
  // `pattern` is UTF-8 regex source in Oniguruma's Ruby syntax; a literal
  // text is escaped first when `literal` is set.
  static Result<TokenizerRegex, std::string> compile(std::string_view pattern, bool literal);

  TokenizerRegex(TokenizerRegex&&) noexcept;
  TokenizerRegex& operator=(TokenizerRegex&&) noexcept;
  ~TokenizerRegex();

  // Non-overlapping matches, left to right. An empty match right where the
  // previous match ended is skipped (the search moves one code point on), so
  // patterns that can match nothing never loop.
  std::vector<std::pair<size_t, size_t>> find_all(std::u32string_view text) const;

 private:
  struct Compiled;
  explicit TokenizerRegex(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// The "pattern" of Split and Replace: {"String": text} (matched literally)
// or {"Regex": source}.
Result<TokenizerRegex, std::string> compile_pattern(const nlohmann::json& pattern);

}  // namespace qel::embed
