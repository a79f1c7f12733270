// Unicode white space in statement texts: trimming and splitting as the
// engine's statement-word rules and DDL log rules do them.
//
// White space is the Unicode White_Space set (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Texts are UTF-8; a byte that does not start a valid sequence is never
// white space, so invalid input is kept, not dropped.
#pragma once

#include <string_view>
#include <vector>

namespace qel::engine {

// Byte length of the white-space character at `at`, or 0 when there is none.
size_t unicode_space_length(std::string_view text, size_t at);

std::string_view trim_space_start(std::string_view text);
std::string_view trim_space(std::string_view text);

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_space(std::string_view text);

}  // namespace qel::engine
