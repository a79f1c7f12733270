/*
 * Turns a pattern into a compiled Oniguruma program and runs it over UTF-32 text. compile_pattern
 * reads literal or regex source from JSON, compile widens it to UTF-32 for onig_new, and find_all
 * searches with the result. Oniguruma works in bytes, so positions are multiplied by
 * sizeof(char32_t) on the way in and divided on the way out.
 */
#include "embed/tokenizer_regex.h"

#include <mutex>
#include <optional>

#include <oniguruma.h>
#include <nlohmann/json.hpp>

#include "embed/tokenizer_unicode.h"

namespace qel::embed {

// Owns the Oniguruma handle, which is still null if onig_new never produced one.
struct TokenizerRegex::Compiled {
  OnigRegex regex = nullptr;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

namespace {

void init_oniguruma_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF32_LE};
    onig_initialize(encodings, 1);
  });
}

std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Testing single bytes is enough: the listed characters are ASCII, and every byte of a
    // multi-byte UTF-8 sequence is 0x80 or above. For example, a.b becomes a\.b.
    if (std::string_view("\\^$.|?*+()[]{}-#&~").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

TokenizerRegex::TokenizerRegex(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Compiled
// type to delete it.
TokenizerRegex::TokenizerRegex(TokenizerRegex&&) noexcept = default;
TokenizerRegex& TokenizerRegex::operator=(TokenizerRegex&&) noexcept = default;
TokenizerRegex::~TokenizerRegex() = default;

Result<TokenizerRegex, std::string> TokenizerRegex::compile(std::string_view pattern, bool literal) {
  init_oniguruma_once();
  const std::string source = literal ? escape_literal(pattern) : std::string(pattern);
  // Oniguruma reads the pattern in the subject's encoding: UTF-32LE.
  const std::u32string wide = unicode::utf8_to_u32(source);
  auto compiled = std::make_unique<Compiled>();
  OnigErrorInfo error_info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(wide.data());
  const auto* end = begin + wide.size() * sizeof(char32_t);
  const int status =
      onig_new(&compiled->regex, begin, end, ONIG_OPTION_NONE, ONIG_ENCODING_UTF32_LE, ONIG_SYNTAX_RUBY, &error_info);
  if (status != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, status, &error_info);
    return std::string("invalid regex ") + std::string(pattern) + ": " + reinterpret_cast<const char*>(message);
  }
  return TokenizerRegex(std::move(compiled));
}

std::vector<std::pair<size_t, size_t>> TokenizerRegex::find_all(std::u32string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size() * sizeof(char32_t);
  OnigRegion* region = onig_region_new();
  size_t search_from = 0;
  std::optional<size_t> last_match_end;
  // The bound is inclusive so that an empty match at the very end, or in empty text, is still
  // found.
  while (search_from <= text.size()) {
    onig_region_clear(region);
    const auto* start = begin + search_from * sizeof(char32_t);
    // The subject always starts at begin, not at start, so lookbehind and anchors see the text
    // already passed.
    const int found = onig_search(compiled_->regex, begin, end, start, end, region, ONIG_OPTION_NONE);
    if (found < 0) break;
    const size_t match_begin = static_cast<size_t>(region->beg[0]) / sizeof(char32_t);
    const size_t match_end = static_cast<size_t>(region->end[0]) / sizeof(char32_t);
    // Example: a* on "baac" yields (0,0), (1,3) and (4,4); the empty match at 3 is skipped because
    // it touches the end of "aa".
    if (match_begin == match_end && last_match_end && *last_match_end == match_end) {
      ++search_from;
      continue;
    }
    search_from = match_end;
    last_match_end = match_end;
    matches.emplace_back(match_begin, match_end);
  }
  onig_region_free(region, 1);
  return matches;
}

// Split's and Replace's "pattern": {"String": text} or {"Regex": source}.
Result<TokenizerRegex, std::string> compile_pattern(const nlohmann::json& pattern) {
  if (pattern.is_object()) {
    // String wins when both keys hold strings.
    if (auto it = pattern.find("String"); it != pattern.end() && it->is_string()) {
      return TokenizerRegex::compile(it->get<std::string>(), true);
    }
    if (auto it = pattern.find("Regex"); it != pattern.end() && it->is_string()) {
      return TokenizerRegex::compile(it->get<std::string>(), false);
    }
  }
  return std::string("pattern must be {\"String\": ...} or {\"Regex\": ...}");
}

}  // namespace qel::embed
