#include "engine/record/record_decode.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include "store/record_codec.h"
#include "store/varint.h"

namespace qel::engine {

namespace {

// Body length of a known serial type; false for 3, 5, 10, 11 and negatives.
// A table, not a switch: a record's types change from column to column, and
// a jump table's branch is the one a scan mispredicts most.
inline bool body_length_of(int64_t serial, uint64_t& length) {
  if (serial >= 12) {
    length = static_cast<uint64_t>(serial - 12 - (serial & 1)) / 2;
    return true;
  }
  static constexpr uint8_t kUnknown = 0xff;
  static constexpr uint8_t kLength[12] = {0, 1, 2, kUnknown, 4, kUnknown, 8, 8, 0, 0, kUnknown, kUnknown};
  if (serial < 0 || kLength[serial] == kUnknown) return false;
  length = kLength[serial];
  return true;
}

// The value of a serial type below 12 that body_length_of knows, from its
// `length` body bytes at `body`, as the store's decode_column gives it, into
// `slot`: in place when it holds a number of the same kind.
inline void assign_number(Value& slot, int64_t serial, const uint8_t* body, uint64_t length) {
  switch (serial) {
    case 0: slot = Value(); return;
    case 8: slot.assign_integer(0); return;
    case 9: slot.assign_integer(1); return;
    case 7: {
      uint64_t bits = 0;
      for (uint64_t at = 0; at < 8; ++at) bits = (bits << 8) | body[at];
      slot.assign_real(std::bit_cast<double>(bits));
      return;
    }
    default: break;
  }
  uint64_t bits = (body[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (uint64_t at = 0; at < length; ++at) bits = (bits << 8) | body[at];
  slot.assign_integer(static_cast<int64_t>(bits));
}

// Whether a text body is valid UTF-8: a short ASCII text, the common case,
// told in place with a few loads (the last one overlapping the ones before);
// anything else by the store's check.
inline bool valid_text(const uint8_t* body, uint64_t length) {
  if (length > 128) return store::is_valid_utf8(body, length);  // its ASCII loop takes 64 bytes a step
  uint64_t seen = 0;
  if (length >= 8) {
    uint64_t word;
    for (uint64_t at = 0; at + 8 <= length; at += 8) {
      std::memcpy(&word, body + at, 8);
      seen |= word;
    }
    std::memcpy(&word, body + length - 8, 8);
    seen |= word;
  } else if (length >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, body, 4);
    std::memcpy(&tail, body + length - 4, 4);
    seen = head | tail;
  } else if (length > 0) {
    seen = body[0] | body[length / 2] | body[length - 1];  // every byte of one to three
  }
  return (seen & 0x8080808080808080ull) == 0 || store::is_valid_utf8(body, length);
}

// The fast path: walks a plainly sound record, decoding each flagged
// column into the slot `slot_of(column)` names (a Text slot keeps its
// buffer) or, when that is null, only checking it, and handing each other
// column to `skip(column)`; with kCheckSkipped a skipped Text column must be
// valid UTF-8 too, so that the record passes only when decoding it whole
// would. The count of stored columns, or nothing to send the record to the
// store's decoder.
template <bool kCheckSkipped = false, class SlotOf, class Skip>
std::optional<size_t> decode_sound(std::span<const uint8_t> payload, std::span<const uint8_t> mask, SlotOf&& slot_of,
                                   Skip&& skip) {
  store::VarintRead header_size;
  if (!store::try_decode_short_varint(payload, 0, &header_size)) return std::nullopt;
  if (header_size.value > payload.size() || header_size.value < header_size.length) return std::nullopt;
  const uint64_t header_end = header_size.value;
  uint64_t type_pos = header_size.length;
  uint64_t body = header_end;
  size_t column = 0;
  while (type_pos < header_end) {
    store::VarintRead type;
    if (!store::try_decode_short_varint(payload, type_pos, &type)) return std::nullopt;
    type_pos += type.length;
    if (type_pos > header_end) return std::nullopt;
    const auto serial = static_cast<int64_t>(type.value);
    uint64_t length = 0;
    if (!body_length_of(serial, length)) return std::nullopt;
    if (length > payload.size() - body) return std::nullopt;
    if (column < mask.size() && mask[column] != 0) {
      Value* slot = slot_of(column);
      if (serial < 12) {
        // NULL and numbers, whose body is inside the payload: nothing can
        // fail, so no result is built.
        if (slot != nullptr) assign_number(*slot, serial, payload.data() + body, length);
      } else if (slot != nullptr && (serial & 1) == 0) {
        // A text, inside the payload: checked and copied in place.
        const uint8_t* bytes = payload.data() + body;
        if (!valid_text(bytes, length)) return std::nullopt;
        slot->assign_text(std::string_view(reinterpret_cast<const char*>(bytes), length));
      } else if (slot != nullptr) {
        if (!store::decode_column_into(serial, length, payload, body, *slot)) return std::nullopt;
      } else if (!store::decode_column(serial, length, payload, body)) {
        return std::nullopt;
      }
    } else {
      if constexpr (kCheckSkipped) {
        if (serial >= 12 && (serial & 1) == 0 && !valid_text(payload.data() + body, length)) return std::nullopt;
      }
      skip(column);
    }
    body += length;
    ++column;
  }
  return column;
}

}  // namespace

Result<void, store::StoreError> decode_masked_into(std::span<const uint8_t> payload, std::span<const uint8_t> mask,
                                                   std::vector<Value>& values) {
  // Slots of the previous record are overwritten in place, not rebuilt.
  auto slot = [&](size_t column) -> Value& {
    if (column == values.size()) values.emplace_back();
    return values[column];
  };
  const std::optional<size_t> stored = decode_sound(
      payload, mask, [&](size_t column) { return &slot(column); },
      [&](size_t column) {
        Value& value = slot(column);
        if (!value.is_null()) value = Value();
      });
  if (stored) {
    values.resize(*stored);
    return {};
  }
  values.clear();
  Result<store::Row, store::StoreError> row = store::decode_record_projected(payload, 0, mask);
  if (!row) return std::move(row).error();
  for (Value& value : *row) values.push_back(std::move(value));
  return {};
}

namespace {

// The two slot decoders: with kWhole the unflagged columns are checked too,
// and a record the fast path passes on is judged by the whole decode.
template <bool kWhole>
Result<void, store::StoreError> decode_slots(std::span<const uint8_t> payload, std::span<const uint8_t> mask,
                                             std::span<const uint32_t> slot_of_column, std::vector<Value>& slots) {
  const size_t column_count = slot_of_column.size();
  const std::optional<size_t> stored = decode_sound<kWhole>(
      payload, mask,
      [&](size_t column) -> Value* { return column < column_count ? &slots[slot_of_column[column]] : nullptr; },
      [](size_t) {});
  if (stored) {
    // Flagged columns the record does not store (added later) read NULL.
    for (size_t column = *stored; column < column_count && column < mask.size(); ++column) {
      if (mask[column] != 0) slots[slot_of_column[column]] = Value();
    }
    return {};
  }
  store::Row row;
  if constexpr (kWhole) {
    // The whole decode decides, so the error is the one it gives.
    Result<store::DecodedRecord, store::StoreError> whole = store::decode_record(payload, 0);
    if (!whole) return std::move(whole).error();
    row = std::move(whole->row);
  } else {
    Result<store::Row, store::StoreError> projected = store::decode_record_projected(payload, 0, mask);
    if (!projected) return std::move(projected).error();
    row = std::move(*projected);
  }
  for (size_t column = 0; column < column_count && column < mask.size(); ++column) {
    if (mask[column] != 0) slots[slot_of_column[column]] = column < row.size() ? std::move(row[column]) : Value();
  }
  return {};
}

}  // namespace

Result<void, store::StoreError> decode_masked_into_slots(std::span<const uint8_t> payload,
                                                         std::span<const uint8_t> mask,
                                                         std::span<const uint32_t> slot_of_column,
                                                         std::vector<Value>& slots) {
  return decode_slots<false>(payload, mask, slot_of_column, slots);
}

Result<void, store::StoreError> decode_checked_into_slots(std::span<const uint8_t> payload,
                                                          std::span<const uint8_t> mask,
                                                          std::span<const uint32_t> slot_of_column,
                                                          std::vector<Value>& slots) {
  return decode_slots<true>(payload, mask, slot_of_column, slots);
}

}  // namespace qel::engine
