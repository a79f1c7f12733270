/*
 * Encodes varints and wraps the header's inline decoder in a Result; both vector forms go through
 * the raw-buffer encoder, so the byte layout is decided there alone.
 */
#include "store/varint.h"

namespace qel::store {

size_t varint_length(uint64_t value) {
  // Values from 2^56 up need the 9-byte form whose last byte holds 8 bits.
  if (value >= (uint64_t{1} << 56)) return 9;
  size_t length = 1;
  // Zero skips the loop and still counts one byte; 300 is shifted once, to 2, and counts two.
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

size_t encode_varint(uint64_t value, uint8_t* out) {
  if (value >= (uint64_t{1} << 56)) {
    out[8] = static_cast<uint8_t>(value);
    // Byte 8 already holds the low 8 bits, so the other 56 fill exactly eight groups, last one
    // first.
    uint64_t high = value >> 8;
    for (int group_idx = 7; group_idx >= 0; --group_idx) {
      out[group_idx] = static_cast<uint8_t>((high & 0x7f) | 0x80);
      high >>= 7;
    }
    return 9;
  }
  const size_t length = varint_length(value);
  // For 300 the last byte is 0x2c, then 300 >> 7 = 2 puts 0x82 before it.
  out[length - 1] = static_cast<uint8_t>(value & 0x7f);
  value >>= 7;
  for (size_t byte_idx = length - 1; byte_idx > 0; --byte_idx) {
    out[byte_idx - 1] = static_cast<uint8_t>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  return length;
}

void append_varint(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t bytes[kMaxVarintLength];
  const size_t length = encode_varint(value, bytes);
  out.insert(out.end(), bytes, bytes + length);
}

std::vector<uint8_t> encode_varint(uint64_t value) {
  std::vector<uint8_t> out;
  out.reserve(kMaxVarintLength);
  append_varint(value, out);
  return out;
}

Result<VarintRead, StoreError> decode_varint(std::span<const uint8_t> buffer, uint64_t pos) {
  VarintRead read;
  if (!try_decode_varint(buffer, pos, &read)) return StoreError::integrity(kVarintTooShortText);
  return read;
}

}  // namespace qel::store
