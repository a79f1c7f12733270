#include "engine/text_space.h"

#include <cstdint>

namespace qel::engine {

namespace {

bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence at `at` and its length; length 0 for
// a byte that does not start a well-formed sequence.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t at) {
  auto byte = [&](size_t offset) { return static_cast<uint8_t>(text[at + offset]); };
  uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {0, 0};
  char32_t c = lead & (0x7F >> length);
  for (size_t offset = 1; offset < length; ++offset) {
    if ((byte(offset) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(offset) & 0x3F);
  }
  return {c, length};
}

}  // namespace

size_t unicode_space_length(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  auto [c, length] = decode_at(text, at);
  return (length != 0 && is_space_code_point(c)) ? length : 0;
}

std::string_view trim_space_start(std::string_view text) {
  size_t at = 0;
  while (size_t length = unicode_space_length(text, at)) at += length;
  return text.substr(at);
}

std::string_view trim_space(std::string_view text) {
  text = trim_space_start(text);
  // From the end: a white-space character is 1 to 3 bytes long, so it is
  // enough to try the sequences that would end exactly at the end.
  while (!text.empty()) {
    size_t length = 0;
    for (size_t candidate = 1; candidate <= 3 && candidate <= text.size() && length == 0; ++candidate) {
      if (unicode_space_length(text, text.size() - candidate) == candidate) length = candidate;
    }
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::vector<std::string_view> split_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  size_t start = std::string_view::npos;
  while (at < text.size()) {
    size_t length = unicode_space_length(text, at);
    if (length != 0) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
      at += length;
    } else {
      if (start == std::string_view::npos) start = at;
      ++at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace qel::engine
