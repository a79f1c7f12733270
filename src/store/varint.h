// Varint: the 1- to 9-byte unsigned integer used by B-tree cells (keys,
// payload lengths, separators) and by record headers.
//
// Layout (big-endian groups, most significant first):
//   - a value below 2^56 takes k bytes, k = number of 7-bit groups it needs;
//     every byte but the last has bit 7 set, the last has it clear;
//   - a value of 2^56 or more takes 9 bytes: eight 7-bit groups (bits 63..8),
//     each with bit 7 set, then byte 8 carries bits 7..0 whole.
// Signed keys are stored as their two's-complement pattern, so every negative
// key takes 9 bytes. Decoding accepts encodings longer than necessary, because
// files already written may contain them; encoding is always the shortest.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/result.h"
#include "store/store_error.h"

namespace qel::store {

inline constexpr size_t kMaxVarintLength = 9;

// Number of bytes encode_varint writes for `value` (1..9).
size_t varint_length(uint64_t value);

// Writes the shortest encoding of `value` into `out` and returns its length.
// REQUIRES: `out` has room for kMaxVarintLength bytes.
size_t encode_varint(uint64_t value, uint8_t* out);

// Appends the shortest encoding of `value` to `out`.
void append_varint(uint64_t value, std::vector<uint8_t>& out);

// The shortest encoding of `value` as a byte vector.
std::vector<uint8_t> encode_varint(uint64_t value);

struct VarintRead {
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed, 1..9
};

// Decodes the varint starting at `pos`. Never reads at or beyond
// `buffer.size()`: a varint that starts there or runs past the end fails with
// Integrity "varint: buffer too short".
Result<VarintRead, StoreError> decode_varint(std::span<const uint8_t> buffer, uint64_t pos);

// The same decoding without building an error: false exactly where
// decode_varint fails. For the page and record decoders' inner loops.
inline bool try_decode_varint(std::span<const uint8_t> buffer, uint64_t pos, VarintRead* out) {
  const uint64_t size = buffer.size();
  if (pos >= size) return false;
  const uint8_t* data = buffer.data() + pos;
  const uint64_t available = size - pos;
  if ((data[0] & 0x80) == 0) {
    *out = VarintRead{data[0], 1};
    return true;
  }
  uint64_t value = data[0] & 0x7f;
  if (available >= 9) {
    // Room for the longest form: no bound checks. Every negative key takes
    // nine bytes, so the nine-byte form gets a branch-free path: gather the
    // eight 7-bit groups of bytes 0..7 pairwise into 14, 28, then 56 bits.
    uint64_t word;
    std::memcpy(&word, data, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    if ((word & 0x8080808080808080ull) == 0x8080808080808080ull) {
      word &= 0x7f7f7f7f7f7f7f7full;
      word = ((word & 0x7f007f007f007f00ull) >> 1) | (word & 0x007f007f007f007full);
      word = ((word & 0x3fff00003fff0000ull) >> 2) | (word & 0x00003fff00003fffull);
      word = ((word & 0x0fffffff00000000ull) >> 4) | (word & 0x000000000fffffffull);
      *out = VarintRead{(word << 8) | data[8], 9};
      return true;
    }
    for (size_t byte_idx = 1; byte_idx < 8; ++byte_idx) {
      const uint8_t byte = data[byte_idx];
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) {
        *out = VarintRead{value, byte_idx + 1};
        return true;
      }
    }
    *out = VarintRead{(value << 8) | data[8], 9};
    return true;
  }
  for (size_t byte_idx = 1; byte_idx < 8; ++byte_idx) {
    if (byte_idx >= available) return false;
    const uint8_t byte = data[byte_idx];
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) {
      *out = VarintRead{value, byte_idx + 1};
      return true;
    }
  }
  if (available <= 8) return false;
  *out = VarintRead{(value << 8) | data[8], 9};
  return true;
}

// try_decode_varint with the forms of up to three bytes (lengths, serial
// types, keys below 2^21: a leaf cell's usual fields) read in place; the
// rest go to it.
[[gnu::always_inline]] inline bool try_decode_short_varint(std::span<const uint8_t> buffer, uint64_t pos,
                                                           VarintRead* out) {
  if (pos < buffer.size() && buffer.size() - pos >= 3) {
    const uint8_t* data = buffer.data() + pos;
    if (data[0] < 0x80) {
      *out = VarintRead{data[0], 1};
      return true;
    }
    if (data[1] < 0x80) {
      *out = VarintRead{(uint64_t{data[0] & 0x7fu} << 7) | data[1], 2};
      return true;
    }
    if (data[2] < 0x80) {
      *out = VarintRead{(uint64_t{data[0] & 0x7fu} << 14) | (uint64_t{data[1] & 0x7fu} << 7) | data[2], 3};
      return true;
    }
  }
  return try_decode_varint(buffer, pos, out);
}

inline constexpr const char* kVarintTooShortText = "varint: buffer too short";

}  // namespace qel::store
