// PoolingMode: how token vectors become one sentence vector.
#pragma once

#include <string_view>

#include "common/result.h"
#include "embed/embed_error.h"

namespace qel::embed {

enum class PoolingMode { Cls, Mean };

// " MEAN\n" -> Mean. The text is trimmed of Unicode white space and ASCII
// letters are lower-cased; anything but "cls" or "mean" is a Hub error
// "invalid pooling mode \"...\"; valid: cls, mean".
Result<PoolingMode, EmbedError> parse_pooling_mode(std::string_view text);

}  // namespace qel::embed
