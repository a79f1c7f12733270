// Record codec: the byte form of one row of `Value`s, as the engine stores it
// inside B-tree values. The page store itself never looks inside a record.
//
// Layout (multi-byte numbers big-endian):
//   varint H          header size in bytes, this varint included
//   varint type[i]    one serial type per column, filling the rest of the header
//   body[i]           one body per column, directly after the header
//
// Serial types (read as signed 64-bit):
//   0 NULL (0 bytes)        1 int8      2 int16     4 int32     6 int64
//   7 float64 bit pattern   8 integer 0 (0 bytes)   9 integer 1 (0 bytes)
//   even N >= 12: text of (N-12)/2 UTF-8 bytes
//   odd  N >= 13: blob of (N-13)/2 bytes
// Types 3, 5, 10, 11 and negative types are refused on reading and never
// written. Note the text/blob parity: text is even, blob is odd. Stored files
// depend on that, so it must never be "corrected".
//
// Every decoding failure is StoreError::Integrity with a fixed detail; the
// decoders never return a partial row. All offset arithmetic is checked, so a
// hostile header cannot make the decoder read outside the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "store/store_error.h"

namespace qel::store {

using Row = std::vector<Value>;

// The serial type encode_record writes for `value`.
int64_t serial_type(const Value& value);

// One serial type per value of `row`.
std::vector<int64_t> serial_types(const Row& row);

// The record bytes of `row`. Never fails.
std::vector<uint8_t> encode_record(const Row& row);

struct DecodedRecord {
  Row row;
  // Bytes from the start offset to the end of the last body; anything after
  // that in the buffer is ignored.
  uint64_t consumed = 0;
};

// Decodes the record that starts at `start`.
Result<DecodedRecord, StoreError> decode_record(std::span<const uint8_t> buffer, uint64_t start);

// Decodes only the columns whose flag in `wanted` is non-zero; every other
// column (and every column past the end of `wanted`) comes back as Null
// without its body being examined. Serial types and body offsets are still
// checked for every column.
Result<Row, StoreError> decode_record_projected(std::span<const uint8_t> buffer, uint64_t start,
                                                std::span<const uint8_t> wanted);

// Decodes one column body of serial type `serial` and length `body_length`
// starting at `body_offset`; the step both decoders share.
Result<Value, StoreError> decode_column(int64_t serial, uint64_t body_length, std::span<const uint8_t> buffer,
                                        uint64_t body_offset);
// The same into `out`, whose Text buffer a Text column reuses (see
// Value::assign_text). On an error `out` is unchanged.
Result<void, StoreError> decode_column_into(int64_t serial, uint64_t body_length, std::span<const uint8_t> buffer,
                                            uint64_t body_offset, Value& out);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the check a Text column's bytes pass when decoded.
bool is_valid_utf8(const uint8_t* data, size_t length);

}  // namespace qel::store
