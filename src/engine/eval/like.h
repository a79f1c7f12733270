// LIKE: byte-wise pattern matching with "%" and "_", ASCII letters folded.
//
// "_" matches exactly one byte (a two-byte UTF-8 letter needs "__"), "%" any
// run of bytes; every other pattern byte matches a subject byte equal after
// folding A-Z to a-z. There is no escape character. The matcher remembers
// only the last "%" and restarts from it on a mismatch, so it runs in
// O(|subject| x |pattern|) steps at worst, never exponentially. A pattern
// met by many subjects (a scan's WHERE) is compiled once into a LikePattern,
// which gives the same answers in linear time.
//
// Pure functions, and LikePattern, immutable once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "engine/eval/compare.h"

namespace qel::engine {

// The matcher itself, on bytes.
bool like_bytes(std::string_view subject, std::string_view pattern);

// A pattern compiled once for matching many subjects (a scan's rows):
// matches(s) == like_bytes(s, pattern) for every s, with no allocation per
// subject.
//
// The pattern is cut at its runs of "%" into pieces of fixed length (an "_"
// is a one-byte hole in its piece). Without a "%" the one piece must cover
// the subject; otherwise the first piece is anchored at the start, the last
// at the end, and each piece between is taken at its leftmost place after
// the one before. Leftmost is enough: a piece has a fixed length, so any
// later place leaves the rest of the subject shorter, never easier. Pieces
// are found by comparing two of their bytes against 16 subject positions at
// once (SSE2, the x86-64 baseline), then the whole piece at each hit.
//
// Immutable after construction; safe to share between threads.
class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern);

  bool matches(std::string_view subject) const;

 private:
  // A subject byte b matches piece byte j when (b | mask[j]) == want[j]:
  // mask 0x20 and the lower case for an ASCII letter (OR 0x20 maps exactly
  // the two cases of a letter to its lower case), 0xFF and 0xFF for "_",
  // 0 and the byte itself otherwise.
  struct Piece {
    std::vector<uint8_t> want;
    std::vector<uint8_t> mask;
    // The first and last byte that is not "_" (the search's two probes);
    // none when the piece is all holes.
    bool has_probe = false;
    uint32_t probe_first = 0;
    uint32_t probe_last = 0;

    size_t size() const { return want.size(); }
    bool matches_at(const char* at) const;
    // The leftmost place in [from, to - size()] where the piece matches
    // subject[place, place + size()), or npos.
    size_t find(std::string_view subject, size_t from, size_t to) const;
  };

  static Piece compile_piece(std::string_view text);

  bool has_percent_ = false;
  // With a "%": the anchored first and last pieces (either may be empty)
  // and the floating pieces between, in order, none empty. Without: `head`
  // alone, which must cover the subject.
  Piece head_;
  Piece tail_;
  std::vector<Piece> middle_;
};

// NULL on either side is unknown; a pattern that is not Text is false; the
// subject is matched as its text (Integer in decimal, Real as format_real,
// Blob as UTF-8 with each invalid sequence replaced by U+FFFD).
Truth like_match(const Value& subject, const Value& pattern);

// Bytes as UTF-8, every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qel::engine
