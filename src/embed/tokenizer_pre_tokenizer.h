// Pre-tokenizers of tokenizer.json: cut normalized text into the words the
// model sees. Empty pieces are always dropped.
//
// Supported "type"s: BertPreTokenizer, Whitespace, WhitespaceSplit,
// Punctuation, Digits, Split, Sequence. Anything else fails to build.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace qel::embed {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by the pieces it splits into, in order.
  virtual void pre_tokenize(std::vector<std::u32string>& pieces) const = 0;
};

// A null spec gives a null pointer (the whole text is one word).
Result<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(const nlohmann::json& spec);

}  // namespace qel::embed
