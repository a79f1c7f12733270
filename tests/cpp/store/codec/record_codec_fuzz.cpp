// Fuzz target for the varint and record decoders. Beyond "no crash, no read
// outside the buffer", it checks the properties every accepted input must
// have: a decoded row re-encodes to a record that decodes to the same row,
// the projected decoder agrees with the full one, and the consumed length
// never exceeds the input.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "store/record_codec.h"
#include "store/varint.h"

namespace {

using qel::Value;
using qel::store::Row;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameBits(const Value& a, const Value& b) {
  if (a.is_real() && b.is_real()) {
    return std::bit_cast<uint64_t>(a.as_real()) == std::bit_cast<uint64_t>(b.as_real());
  }
  return a == b;
}

bool SameRow(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (size_t column_idx = 0; column_idx < a.size(); ++column_idx) {
    if (!SameBits(a[column_idx], b[column_idx])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  // Varint: whatever decodes re-encodes (shortest form) to the same value.
  for (uint64_t pos = 0; pos < size && pos < 16; ++pos) {
    auto varint = qel::store::decode_varint(input, pos);
    if (!varint) continue;
    Check(varint->length >= 1 && varint->length <= 9 && pos + varint->length <= size);
    const std::vector<uint8_t> again = qel::store::encode_varint(varint->value);
    Check(again.size() <= varint->length);
    auto round = qel::store::decode_varint(again, 0);
    Check(round.ok() && round->value == varint->value && round->length == again.size());
  }

  // The first byte (when present) picks the projection flags' density; the
  // rest is the record, decoded at offset 1 so offsets are exercised too.
  const uint8_t density = size > 0 ? data[0] : 0;
  std::vector<uint8_t> wanted;
  for (size_t flag_idx = 0; flag_idx < 8; ++flag_idx) wanted.push_back((density >> flag_idx) & 1);

  auto full = qel::store::decode_record(input, size > 0 ? 1 : 0);
  auto projected = qel::store::decode_record_projected(input, size > 0 ? 1 : 0, wanted);
  if (full) {
    Check(full->consumed <= size);
    Check(projected.ok() && projected->size() == full->row.size());
    for (size_t column_idx = 0; column_idx < full->row.size(); ++column_idx) {
      const bool want = column_idx < wanted.size() && wanted[column_idx] != 0;
      Check(SameBits((*projected)[column_idx], want ? full->row[column_idx] : Value::null()));
    }
    const std::vector<uint8_t> record = qel::store::encode_record(full->row);
    auto again = qel::store::decode_record(record, 0);
    Check(again.ok() && again->consumed == record.size() && SameRow(again->row, full->row));
  }
  return 0;
}
