/*
 * Turns a text into a PoolingMode by trimming, ASCII lower-casing and exact comparison; a failure
 * quotes the lowered text, so " Max " is reported as "max".
 */
#include "embed/pooling_mode.h"

#include <string>

#include "embed/env_text.h"

namespace qel::embed {

Result<PoolingMode, EmbedError> parse_pooling_mode(std::string_view text) {
  std::string lowered(trim_unicode_space(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "cls") return PoolingMode::Cls;
  if (lowered == "mean") return PoolingMode::Mean;
  return EmbedError::hub("invalid pooling mode " + debug_quoted(lowered) + "; valid: cls, mean");
}

}  // namespace qel::embed
