/*
 * Reads environment variables as checked UTF-8 and gives the trimming, blank test and quoted
 * rendering used on such text. ICU's macros walk the bytes one code point at a time, moving an
 * int32_t offset past each sequence and yielding a negative value for malformed bytes. ICU's
 * property tables then decide what counts as white space or needs an escape. No state is kept
 * between calls.
 */
#include "embed/env_text.h"

#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qel::embed {

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  // ICU offsets are int32_t, so a longer text is refused here, before the loop relies on length.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t offset = 0;
  while (offset < length) {
    UChar32 code_point;
    U8_NEXT(bytes, offset, length, code_point);
    if (code_point < 0) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  // A malformed value gives the same nullopt as an unset one. A variable set to nothing passes the
  // check and comes back as an empty string.
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

namespace {

// Decodes the code point starting at `offset`; invalid bytes read as U+FFFD
// so that a trim never splits a sequence.
UChar32 decode_at(std::string_view text, int32_t& offset) {
  UChar32 code_point;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), code_point);
  return code_point < 0 ? 0xFFFD : code_point;
}

bool is_white_space(UChar32 code_point) { return u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  int32_t begin = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (begin < length) {
    // Decoding moves a copy of the offset, so begin still points at the first code point to keep
    // when the loop breaks.
    int32_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 code_point;
    // Steps back over one whole sequence and never below begin. For "a" followed by U+00A0, which
    // takes two bytes, end goes from 3 to 1.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, previous, code_point);
    if (code_point < 0 || !is_white_space(code_point)) break;
    end = previous;
  }
  // The result is a view into the caller's storage. For all-blank text begin has reached length,
  // so it is empty.
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool has_non_blank(std::string_view text) { return !trim_unicode_space(text).empty(); }

namespace {

// Mirrors what a debug rendering shows verbatim: everything printable except
// the separators, controls, format and unassigned code points.
bool needs_unicode_escape(UChar32 code_point) {
  // Combining marks would attach to the character before them, and the switch's default would let
  // them through, so they are tested first.
  if (u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return code_point != ' ';
    default: return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  int32_t offset = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (offset < length) {
    const int32_t start = offset;
    UChar32 code_point;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, length, code_point);
    switch (code_point) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (code_point < 0) code_point = 0xFFFD;
    if (needs_unicode_escape(code_point)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
      out += buffer;
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
    }
  }
  out += '"';
  return out;
}

}  // namespace qel::embed
