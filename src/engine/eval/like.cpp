/*
 * Matches LIKE patterns in two ways that must agree. like_bytes walks subject and pattern together
 * and falls back to the last "%" on a mismatch; LikePattern cuts the pattern into pieces once and
 * then searches each subject for them in order. like_match works on Values: it settles NULLs and
 * non-Text patterns, turns the subject into text and calls like_bytes. A change to folding or
 * wildcards in one matcher has to be made in the other too.
 */
#include "engine/eval/like.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
      // Tested before the literal comparison, so a "%" byte in the subject cannot use up the
      // pattern's "%" as a plain match.
      ++j;
    } else if (j < m && pattern[j] == '%') {
      // A final "%" takes whatever is left. This also means a remembered
      // "%" always has a pattern byte after it.
      if (j + 1 == m) return true;
      have_star = true;
      // The "%" takes nothing at first; star_i is where its run currently ends.
      star_i = i;
      star_j = j;
      ++j;
    } else if (j < m && fold(static_cast<unsigned char>(pattern[j])) == fold(static_cast<unsigned char>(subject[i]))) {
      ++i;
      ++j;
    } else if (have_star) {
      // Let the "%" take one more byte and retry what follows it. With "aab" and "%ab", the try at
      // 0 fails on the second "a", star_i becomes 1, and "ab" matches there.
      ++star_i;
      // A restart whose first pattern byte is a literal fails at once
      // wherever the subject byte differs, so only places where it agrees
      // are worth restarting from.
      const unsigned char next = static_cast<unsigned char>(pattern[star_j + 1]);
      if (next != '_' && next != '%') {
        const unsigned char want = fold(next);
        while (star_i < n && fold(static_cast<unsigned char>(subject[star_i])) != want) ++star_i;
      }
      // If no place agreed, star_i is n: the loop ends with a literal still unmatched and the
      // result is false.
      i = star_i;
      j = star_j + 1;
    } else {
      return false;
    }
  }
  while (j < m && pattern[j] == '%') ++j;
  // With the subject used up, just "%" may be left over, so an empty subject matches "" and "%"
  // but not "_".
  return j == m;
}

LikePattern::Piece LikePattern::compile_piece(std::string_view text) {
  Piece piece;
  piece.want.reserve(text.size());
  piece.mask.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '_') {
      // ORing with 0xFF turns any subject byte into 0xFF, so a hole passes the same test as the
      // other bytes and needs no branch.
      piece.want.push_back(0xFF);
      piece.mask.push_back(0xFF);
      continue;
    }
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    piece.want.push_back(letter ? static_cast<uint8_t>(c | 0x20) : c);
    // Only letters may get 0x20: on other bytes it would join different characters, such as "["
    // (0x5B) and "{" (0x7B).
    piece.mask.push_back(letter ? 0x20 : 0x00);
    // The first probe is set once, the last moves on with each literal byte: "_a_b_" gives 1 and
    // 3, and a single literal gives the same place twice.
    if (!piece.has_probe) piece.probe_first = static_cast<uint32_t>(at);
    piece.has_probe = true;
    piece.probe_last = static_cast<uint32_t>(at);
  }
  return piece;
}

LikePattern::LikePattern(std::string_view pattern) {
  const size_t first = pattern.find('%');
  if (first == std::string_view::npos) {
    head_ = compile_piece(pattern);
    return;
  }
  has_percent_ = true;
  // For "a%b_%%c" the head is "a", the tail "c" and the middle holds "b_". With a single "%",
  // `last` equals `first` and the loop below does not run.
  const size_t last = pattern.rfind('%');
  head_ = compile_piece(pattern.substr(0, first));
  tail_ = compile_piece(pattern.substr(last + 1));
  // Every "%" up to `last` is followed by another, so `next` is never npos.
  for (size_t at = first; at < last;) {
    const size_t next = pattern.find('%', at + 1);
    // Adjacent "%" have nothing between them and add no piece.
    if (next > at + 1) middle_.push_back(compile_piece(pattern.substr(at + 1, next - at - 1)));
    at = next;
  }
}

// Does no bounds check: the caller must make sure that size() bytes can be read from `at`.
bool LikePattern::Piece::matches_at(const char* at) const {
  const size_t k = want.size();
  size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    uint64_t bytes = 0;
    uint64_t or_mask = 0;
    uint64_t wanted = 0;
    std::memcpy(&bytes, at + j, 8);
    std::memcpy(&or_mask, mask.data() + j, 8);
    std::memcpy(&wanted, want.data() + j, 8);
    // OR carries nothing between bytes, so one comparison of words equals eight byte tests,
    // whatever the byte order.
    if ((bytes | or_mask) != wanted) return false;
  }
  for (; j < k; ++j) {
    if ((static_cast<uint8_t>(at[j]) | mask[j]) != want[j]) return false;
  }
  return true;
}

size_t LikePattern::Piece::find(std::string_view subject, size_t from, size_t to) const {
  const size_t k = size();
  // The order matters: `to - from` is unsigned and would wrap if `to` were smaller.
  if (to < from || to - from < k) return std::string_view::npos;
  // A piece of holes alone fits anywhere and has no probes to search with.
  if (!has_probe) return from;
  const char* s = subject.data();
  const size_t last = to - k;  // the last place the piece fits
  size_t place = from;
#if defined(__SSE2__)
  // The final block below reaches back 16 places from `last`, so with fewer places it would start
  // before `from`.
  if (last - place + 1 >= 16) {
    const __m128i first_mask = _mm_set1_epi8(static_cast<char>(mask[probe_first]));
    const __m128i first_want = _mm_set1_epi8(static_cast<char>(want[probe_first]));
    const __m128i last_mask = _mm_set1_epi8(static_cast<char>(mask[probe_last]));
    const __m128i last_want = _mm_set1_epi8(static_cast<char>(want[probe_last]));
    // Bit b: both probes agree at the place `at + b`. Every block starts at
    // most at last - 15, so it reads at most up to subject[last +
    // probe_last], which lies before `to`.
    auto candidates = [&](size_t at) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + probe_first));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + probe_last));
      const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_mask), first_want),
                                        _mm_cmpeq_epi8(_mm_or_si128(b, last_mask), last_want));
      return static_cast<uint32_t>(_mm_movemask_epi8(hit));
    };
    for (; place + 16 <= last + 1; place += 16) {
      // Lowest bit first, so the first full match is the leftmost; `bits &= bits - 1` drops the
      // bit just tried.
      for (uint32_t bits = candidates(place); bits != 0; bits &= bits - 1) {
        const size_t at = place + static_cast<size_t>(std::countr_zero(bits));
        if (matches_at(s + at)) return at;
      }
    }
    if (place <= last) {
      // The places left, fewer than 16: one block ending at `last`, less
      // the places it shares with the blocks already tried.
      const size_t start = last + 1 - 16;
      // With places 0 to 19, the loop tried 0 to 15, `start` is 4 and `skip` is 12, leaving the
      // bits of places 16 to 19.
      const uint32_t skip = static_cast<uint32_t>(place - start);
      for (uint32_t bits = candidates(start) >> skip << skip; bits != 0; bits &= bits - 1) {
        const size_t at = start + static_cast<size_t>(std::countr_zero(bits));
        if (matches_at(s + at)) return at;
      }
    }
    return std::string_view::npos;
  }
#endif
  const uint8_t probe_mask = mask[probe_first];
  const uint8_t probe_want = want[probe_first];
  for (; place <= last; ++place) {
    if ((static_cast<uint8_t>(s[place + probe_first]) | probe_mask) == probe_want && matches_at(s + place)) {
      return place;
    }
  }
  return std::string_view::npos;
}

bool LikePattern::matches(std::string_view subject) const {
  const size_t n = subject.size();
  const char* s = subject.data();
  // The length is compared first because matches_at reads head_.size() bytes unchecked.
  if (!has_percent_) return n == head_.size() && head_.matches_at(s);
  const size_t head = head_.size();
  const size_t tail = tail_.size();
  // The anchored pieces may not overlap: "a%a" needs two bytes.
  if (n < head + tail) return false;
  if (!head_.matches_at(s) || !tail_.matches_at(s + (n - tail))) return false;
  size_t from = head;
  const size_t to = n - tail;
  for (const Piece& piece : middle_) {
    const size_t at = piece.find(subject, from, to);
    if (at == std::string_view::npos) return false;
    // The next piece starts after this one, and `to` keeps it out of the tail: "a%b%b" fails on
    // "ab", as no byte is left between the anchors.
    from = at + piece.size();
  }
  return true;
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
      // The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and code points
      // above U+10FFFF (F4).
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    // Bytes 80 to C1 and F5 to FF cannot start a sequence, so each is replaced alone.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    bool ok = true;
    for (; k < length; ++k) {
      // A sequence cut off by the end of the input becomes one replacement for all its bytes.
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
      // The byte that broke the sequence is not consumed but read again as a lead: E2 82 41 gives
      // one U+FFFD and then "A". k is at least 1, so the loop moves on.
      i += k;
    }
  }
  return out;
}

Truth like_match(const Value& subject, const Value& pattern) {
  // Tested before the pattern's kind, so a NULL subject with a non-Text pattern is unknown, not
  // false.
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
