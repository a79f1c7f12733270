// Reading environment variables the way the embedder's rules need: a value
// that is unset or not valid UTF-8 counts as unset; nothing is trimmed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::embed {

std::optional<std::string> env_text(const char* name);

// True when something other than Unicode white space remains in `text`.
bool has_non_blank(std::string_view text);

// Whole-text trim of Unicode white space (leading and trailing).
std::string_view trim_unicode_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// A debug rendering of a string: double quotes around it, with `"`, `\` and
// control characters escaped (\n, \t, \r, \0, \u{..}).
std::string debug_quoted(std::string_view text);

}  // namespace qel::embed
