#include "engine/eval/like.h"

#include <cstdint>

#include "engine/catalog/affinity.h"

namespace qel::engine {

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

bool like_bytes(std::string_view subject, std::string_view pattern) {
  const size_t n = subject.size();
  const size_t m = pattern.size();
  size_t i = 0;
  size_t j = 0;
  bool have_star = false;
  size_t star_i = 0;
  size_t star_j = 0;
  while (i < n) {
    if (j < m && pattern[j] == '_') {
      ++i;
      ++j;
    } else if (j < m && pattern[j] == '%') {
      // A final "%" takes whatever is left. This also means a remembered
      // "%" always has a pattern byte after it.
      if (j + 1 == m) return true;
      have_star = true;
      star_i = i;
      star_j = j;
      ++j;
    } else if (j < m && fold(static_cast<unsigned char>(pattern[j])) == fold(static_cast<unsigned char>(subject[i]))) {
      ++i;
      ++j;
    } else if (have_star) {
      ++star_i;
      // A restart whose first pattern byte is a literal fails at once
      // wherever the subject byte differs, so only places where it agrees
      // are worth restarting from.
      const unsigned char next = static_cast<unsigned char>(pattern[star_j + 1]);
      if (next != '_' && next != '%') {
        const unsigned char want = fold(next);
        while (star_i < n && fold(static_cast<unsigned char>(subject[star_i])) != want) ++star_i;
      }
      i = star_i;
      j = star_j + 1;
    } else {
      return false;
    }
  }
  while (j < m && pattern[j] == '%') ++j;
  return j == m;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode table 3-7);
    // an ill-formed sequence is replaced up to the first byte that breaks it.
    size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    bool ok = true;
    for (; k < length; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char c = at(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.data() + i, length);
      i += length;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

Truth like_match(const Value& subject, const Value& pattern) {
  if (subject.is_null() || pattern.is_null()) return Truth::Unknown;
  if (!pattern.is_text()) return Truth::False;
  const std::string& p = pattern.as_text();
  bool matched = false;
  switch (subject.kind()) {
    case Value::Kind::Text: matched = like_bytes(subject.as_text(), p); break;
    case Value::Kind::Integer: matched = like_bytes(std::to_string(subject.as_integer()), p); break;
    case Value::Kind::Real: matched = like_bytes(format_real(subject.as_real()), p); break;
    case Value::Kind::Blob: {
      const Blob& blob = subject.as_blob();
      matched = like_bytes(utf8_lossy(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())), p);
      break;
    }
    case Value::Kind::Null: break;
  }
  return matched ? Truth::True : Truth::False;
}

}  // namespace qel::engine
