// LIKE: byte-wise pattern matching with "%" and "_", ASCII letters folded.
//
// "_" matches exactly one byte (a two-byte UTF-8 letter needs "__"), "%" any
// run of bytes; every other pattern byte matches a subject byte equal after
// folding A-Z to a-z. There is no escape character. The matcher remembers
// only the last "%" and restarts from it on a mismatch, so it runs in
// O(|subject| x |pattern|) steps at worst, never exponentially.
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"
#include "engine/eval/compare.h"

namespace qel::engine {

// The matcher itself, on bytes.
bool like_bytes(std::string_view subject, std::string_view pattern);

// NULL on either side is unknown; a pattern that is not Text is false; the
// subject is matched as its text (Integer in decimal, Real as format_real,
// Blob as UTF-8 with each invalid sequence replaced by U+FFFD).
Truth like_match(const Value& subject, const Value& pattern);

// Bytes as UTF-8, every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qel::engine
