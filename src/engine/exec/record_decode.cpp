/*
 * Decodes one stored record into a caller's vector, building the columns whose mask byte is
 * nonzero and leaving NULL in the rest. A fast path walks the header's serial types and the body
 * side by side, reusing the vector's slots from one record to the next. When it meets something it
 * does not accept, the partial result is discarded and the store's decoder reads the record from
 * the start, so errors come from that decoder alone.
 */
#include "engine/exec/record_decode.h"

#include "store/record_codec.h"
#include "store/varint.h"

namespace qel::engine {

namespace {

// Body length of a known serial type; false for 3, 5, 10, 11 and negatives.
bool body_length_of(int64_t serial, uint64_t& length) {
  switch (serial) {
    case 0:
    case 8:
    case 9:
      length = 0;
      return true;
    case 1:
      length = 1;
      return true;
    case 2:
      length = 2;
      return true;
    case 4:
      length = 4;
      return true;
    case 6:
    case 7:
      length = 8;
      return true;
    default:
      break;
  }
  if (serial < 12) return false;
  // Odd serials lose one more before halving: 18 gives 6 / 2 = 3 bytes, and 19 gives (7 - 1) / 2 =
  // 3 as well.
  length = static_cast<uint64_t>(serial - 12 - (serial & 1)) / 2;
  return true;
}

// The fast path; false sends the record to the store's decoder.
bool decode_sound(std::span<const uint8_t> payload, std::span<const uint8_t> mask, std::vector<Value>& values) {
  store::VarintRead header_size;
  if (!store::try_decode_varint(payload, 0, &header_size)) return false;
  if (header_size.value > payload.size() || header_size.value < header_size.length) return false;
  const uint64_t header_end = header_size.value;
  uint64_t type_pos = header_size.length;
  uint64_t body = header_end;
  size_t column = 0;
  while (type_pos < header_end) {
    store::VarintRead type;
    if (!store::try_decode_varint(payload, type_pos, &type)) return false;
    type_pos += type.length;
    if (type_pos > header_end) return false;
    const auto serial = static_cast<int64_t>(type.value);
    uint64_t length = 0;
    if (!body_length_of(serial, length)) return false;
    // Subtracting avoids the wrap that body + length could give for a huge length. body starts at
    // or below payload.size() and grows by checked lengths, so the difference cannot wrap either.
    if (length > payload.size() - body) return false;
    // Slots of the previous record are overwritten in place, not rebuilt.
    if (column == values.size()) values.emplace_back();
    if (column < mask.size() && mask[column] != 0) {
      Result<Value, store::StoreError> value = store::decode_column(serial, length, payload, body);
      if (!value) return false;
      values[column] = std::move(*value);
    } else if (!values[column].is_null()) {
      values[column] = Value();
    }
    body += length;
    ++column;
  }
  // Drops the slots left over from a longer previous record.
  values.resize(column);
  return true;
}

}  // namespace

Result<void, store::StoreError> decode_masked_into(std::span<const uint8_t> payload, std::span<const uint8_t> mask,
                                                   std::vector<Value>& values) {
  if (decode_sound(payload, mask, values)) return {};
  values.clear();
  Result<store::Row, store::StoreError> row = store::decode_record_projected(payload, 0, mask);
  if (!row) return std::move(row).error();
  for (Value& value : *row) values.push_back(std::move(value));
  return {};
}

}  // namespace qel::engine
