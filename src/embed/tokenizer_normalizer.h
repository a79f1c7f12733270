// Normalizers of tokenizer.json: the text rewrites applied to every piece of
// input that is not an added token, before pre-tokenisation.
//
// Supported "type"s: BertNormalizer, Lowercase, NFC, NFD, NFKC, NFKD,
// StripAccents, Strip, Replace, Prepend, Sequence. Anything else fails to
// build, so a file is never tokenised with a rewrite silently skipped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace qel::embed {

// A normalizer chain can multiply the text (a Replace of one character by
// ten, six times over), so every rewrite takes a bound: it returns false as
// soon as the text would grow past `limit` code points, leaving `text` in an
// unspecified state, and never builds more than about `limit` of output.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual bool normalize(std::u32string& text, std::size_t limit) const = 0;
};

// A null spec gives a null pointer (no normalizer).
Result<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& spec);

}  // namespace qel::embed
