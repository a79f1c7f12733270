/*
 * Turns a row of values into record bytes and back, and holds the UTF-8 check that text columns
 * pass when read. Encoding derives the serial types once to size the output and again to write the
 * header and then the bodies, both in column order. Decoding walks the header to check and count
 * the types, then walks it again beside the bodies, moving a body offset on by the length each
 * type implies. The full and the projected decoder share both walks and differ in which columns
 * get a value. Offsets are absolute positions in the buffer, and no state survives a call.
 */
#include "store/record_codec.h"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "store/varint.h"

namespace qel::store {

namespace {

StoreError codec_error(const char* detail) { return StoreError::integrity(detail); }

// Body length of a serial type, or false for a type that has no meaning
// (3, 5, 10, 11 and negative ones).
bool body_length_of(int64_t serial, uint64_t* length) {
  switch (serial) {
    case 0:
    case 8:
    case 9: *length = 0; return true;
    case 1: *length = 1; return true;
    case 2: *length = 2; return true;
    case 4: *length = 4; return true;
    case 6:
    case 7: *length = 8; return true;
    default: break;
  }
  // Types 3, 5, 10, 11 and negatives end here, which also keeps the subtraction below from going
  // negative. The parity bit makes one formula serve both kinds: 16 is text of (16-12)/2 = 2
  // bytes, 17 is a blob of (17-12-1)/2 = 2 bytes.
  if (serial < 12) return false;
  *length = static_cast<uint64_t>(serial - 12 - (serial & 1)) / 2;
  return true;
}

}  // namespace

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const uint8_t* data, size_t length) {
  size_t pos = 0;
  while (pos < length) {
    // ASCII runs dominate real text; skip them 64 (with SSE2, part of every
    // x86-64 processor), 32, then eight bytes at a time.
#if defined(__SSE2__)
    while (pos + 64 <= length) {
      // The loads are the unaligned kind because `pos` can stand at any byte after a multi-byte
      // character.
      const auto* block = reinterpret_cast<const __m128i*>(data + pos);
      const __m128i low = _mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1));
      const __m128i high = _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3));
      // The mask gathers the top bit of each byte, so it is zero just when all 64 are ASCII. On a
      // hit `pos` stays at the block's start and the narrower loops below close in on the byte.
      if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) break;
      pos += 64;
    }
#endif
    while (pos + 32 <= length) {
      uint64_t words[4];
      std::memcpy(words, data + pos, 32);
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
      pos += 32;
    }
    while (pos + 8 <= length) {
      uint64_t chunk;
      std::memcpy(&chunk, data + pos, 8);
      if (chunk & 0x8080808080808080ull) break;
      pos += 8;
    }
    // The block loops may have used up the input exactly; without this the next read would be one
    // past the end.
    if (pos >= length) break;
    const uint8_t lead = data[pos];
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    size_t extra;
    // Range allowed for the second byte. Four lead bytes narrow it, which is how overlong forms,
    // surrogates and too large code points are refused without decoding the character.
    uint8_t lower = 0x80, upper = 0xbf;
    // Starts at c2 because c0 and c1 could only begin overlong forms of ASCII; they fall to the
    // final else, as do stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      // e0 a0 80 is U+0800, the first code point that needs three bytes.
      if (lead == 0xe0) lower = 0xa0;
      // ed 9f bf is U+D7FF, the last code point before the surrogates.
      if (lead == 0xed) upper = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      // f0 90 80 80 is U+10000, the first code point that needs four bytes.
      if (lead == 0xf0) lower = 0x90;
      // f4 8f bf bf is U+10FFFF, the last code point there is.
      if (lead == 0xf4) upper = 0x8f;
    } else {
      return false;
    }
    // Refuses a character cut off by the end of the data: e2 82 at the end leaves 2 bytes with
    // `extra` 2. It must come before the reads below.
    if (length - pos <= extra) return false;
    const uint8_t second = data[pos + 1];
    if (second < lower || second > upper) return false;
    for (size_t cont_idx = 2; cont_idx <= extra; ++cont_idx) {
      if ((data[pos + cont_idx] & 0xc0) != 0x80) return false;
    }
    pos += extra + 1;
  }
  return true;
}

namespace {

// Writes the low `width` bytes of `bits`, highest first. Cutting a negative number this way keeps
// its two's complement form: -2 in one byte is fe, which decode_column sign-extends back.
void append_big_endian(uint64_t bits, size_t width, std::vector<uint8_t>& out) {
  for (size_t byte_idx = width; byte_idx > 0; --byte_idx) {
    out.push_back(static_cast<uint8_t>(bits >> (8 * (byte_idx - 1))));
  }
}

// The parsed header: where the serial types lie and how many there are.
struct Header {
  uint64_t types_begin = 0;
  // Also the offset of the first body.
  uint64_t header_end = 0;
  size_t column_count = 0;
};

// Reads the header size and checks the type varints. With `start` 10, a one-byte size varint and a
// header size of 3, the types begin at 11 and the bodies at 13.
Result<Header, StoreError> parse_header(std::span<const uint8_t> buffer, uint64_t start) {
  QEL_ASSIGN_OR_RETURN(const VarintRead header_size, decode_varint(buffer, start));
  Header header;
  if (__builtin_add_overflow(start, uint64_t{header_size.length}, &header.types_begin)) {
    return codec_error("record: header offset overflow");
  }
  if (static_cast<int64_t>(header_size.value) < 0) return codec_error("record: negative header size");
  if (__builtin_add_overflow(start, header_size.value, &header.header_end)) {
    return codec_error("record: header end offset overflow");
  }
  // Bounds the loop below and, since a varint takes at least one byte, also the column count, so a
  // forged header cannot make decode_bodies reserve more slots than the buffer has bytes.
  if (header.header_end > buffer.size()) return codec_error("record: header runs past buffer");

  // First pass over the serial types: validate the varints and count the
  // columns, so the row is allocated exactly once.
  uint64_t pos = header.types_begin;
  while (pos < header.header_end) {
    // A type varint is read against the whole buffer: one that straddles the
    // header end still counts, and the bodies begin at the header end anyway.
    QEL_ASSIGN_OR_RETURN(const VarintRead type, decode_varint(buffer, pos));
    if (__builtin_add_overflow(pos, uint64_t{type.length}, &pos)) {
      return codec_error("record: header offset overflow");
    }
    ++header.column_count;
  }
  return header;
}

// Shared body walk of both decoders. `wanted` is empty-with-all for the full
// decoder (project == false).
Result<uint64_t, StoreError> decode_bodies(std::span<const uint8_t> buffer, const Header& header, bool project,
                                           std::span<const uint8_t> wanted, Row& row) {
  row.reserve(header.column_count);
  uint64_t type_pos = header.types_begin;
  uint64_t body_offset = header.header_end;
  for (size_t column_idx = 0; column_idx < header.column_count; ++column_idx) {
    // Validated by parse_header; cannot fail here.
    const VarintRead type = *decode_varint(buffer, type_pos);
    type_pos += type.length;
    const auto serial = static_cast<int64_t>(type.value);
    uint64_t body_length;
    if (!body_length_of(serial, &body_length)) {
      return StoreError::integrity("record: unknown serial type " + std::to_string(serial));
    }
    // A short `wanted` is allowed: columns beyond it count as not wanted. Skipped columns still
    // pass the type check above and move the body offset below, or later columns would be read
    // from the wrong place.
    const bool decode = !project || (column_idx < wanted.size() && wanted[column_idx] != 0);
    if (decode) {
      QEL_ASSIGN_OR_RETURN(Value value, decode_column(serial, body_length, buffer, body_offset));
      row.push_back(std::move(value));
    } else {
      row.emplace_back();
    }
    // Guards against wraparound, not against the buffer's end; that check is in decode_column.
    // After a skipped column the offset may therefore lie past the buffer, and a later wanted
    // column with a body then fails there.
    if (__builtin_add_overflow(body_offset, body_length, &body_offset)) {
      return codec_error("record: body offset overflow");
    }
  }
  return body_offset;
}

// A text column's bytes, checked: inside the buffer and valid UTF-8.
Result<std::string_view, StoreError> text_body(const uint8_t* body, uint64_t length, uint64_t end, uint64_t size) {
  // Must come before the bytes are looked at: for an offset past the buffer the callers pass a
  // clamped `body` that does not point at the real body.
  if (end > size) return codec_error("record: text body past end");
  if (!is_valid_utf8(body, length)) return codec_error("record: text column is not valid UTF-8");
  return std::string_view(reinterpret_cast<const char*>(body), length);
}

}  // namespace

// Picks the narrowest integer form that holds the value: 127 gives type 1, 128 type 2, 40000 type
// 4 and 3000000000 type 6. The values 0 and 1 live in the type itself and take no body.
int64_t serial_type(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Integer: {
      const int64_t v = value.as_integer();
      if (v == 0) return 8;
      if (v == 1) return 9;
      if (v >= -128 && v <= 127) return 1;
      if (v >= -32768 && v <= 32767) return 2;
      if (v >= INT32_MIN && v <= INT32_MAX) return 4;
      return 6;
    }
    case Value::Kind::Real: return 7;
    // Three bytes of text give 18, a three-byte blob gives 19.
    case Value::Kind::Text: return static_cast<int64_t>(2 * value.as_text().size() + 12);
    case Value::Kind::Blob: return static_cast<int64_t>(2 * value.as_blob().size() + 13);
  }
  return 0;
}

std::vector<int64_t> serial_types(const Row& row) {
  std::vector<int64_t> types;
  types.reserve(row.size());
  for (const Value& value : row) types.push_back(serial_type(value));
  return types;
}

std::vector<uint8_t> encode_record(const Row& row) {
  size_t types_length = 0;
  size_t bodies_length = 0;
  for (const Value& value : row) {
    const int64_t serial = serial_type(value);
    types_length += varint_length(static_cast<uint64_t>(serial));
    uint64_t body_length = 0;
    // The result can be ignored because serial_type yields just types that have a length.
    body_length_of(serial, &body_length);
    bodies_length += body_length;
  }
  // The header size counts its own varint, whose length depends on the size.
  // Two rounds settle it (a varint one byte longer never needs another byte
  // more at these sizes); the third is a guard.
  uint64_t header_size = types_length + 1;
  // For example, 200 one-byte types start the guess at 201. If that takes two varint bytes, the
  // first round gives 202 and the second finds 202 again and stops.
  for (int round = 0; round < 3; ++round) {
    const uint64_t next = types_length + varint_length(header_size);
    if (next == header_size) break;
    header_size = next;
  }

  std::vector<uint8_t> out;
  out.reserve(header_size + bodies_length);
  append_varint(header_size, out);
  // Types and bodies carry no column numbers; the decoder pairs them by position, so both loops
  // must go through the row in the same order.
  for (const Value& value : row) append_varint(static_cast<uint64_t>(serial_type(value)), out);
  for (const Value& value : row) {
    switch (value.kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Integer: {
        const int64_t serial = serial_type(value);
        const auto bits = static_cast<uint64_t>(value.as_integer());
        // Types 8 and 9 match none of these widths, so 0 and 1 write nothing.
        if (serial == 1) append_big_endian(bits, 1, out);
        if (serial == 2) append_big_endian(bits, 2, out);
        if (serial == 4) append_big_endian(bits, 4, out);
        if (serial == 6) append_big_endian(bits, 8, out);
        break;
      }
      case Value::Kind::Real: append_big_endian(std::bit_cast<uint64_t>(value.as_real()), 8, out); break;
      case Value::Kind::Text: {
        // As bytes: an insert from char iterators would copy them one by one.
        const std::string& text = value.as_text();
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        out.insert(out.end(), bytes, bytes + text.size());
        break;
      }
      case Value::Kind::Blob: {
        const Blob& blob = value.as_blob();
        out.insert(out.end(), blob.begin(), blob.end());
        break;
      }
    }
  }
  return out;
}

// Checks that the body lies inside the buffer before reading it. NULL and the constants 0 and 1
// return first, since they have no body and their offset does not matter.
Result<Value, StoreError> decode_column(int64_t serial, uint64_t body_length, std::span<const uint8_t> buffer,
                                        uint64_t body_offset) {
  const uint64_t size = buffer.size();
  if (serial == 0) return Value::null();
  if (serial == 8) return Value::integer(0);
  if (serial == 9) return Value::integer(1);
  // A float reads eight bytes whatever `body_length` says.
  if (serial == 7) {
    uint64_t end;
    if (__builtin_add_overflow(body_offset, uint64_t{8}, &end)) {
      return codec_error("record: body end offset overflow");
    }
    if (end > size) return codec_error("record: float body past end");
    uint64_t bits = 0;
    for (uint64_t byte_idx = body_offset; byte_idx < end; ++byte_idx) bits = (bits << 8) | buffer[byte_idx];
    return Value::real(std::bit_cast<double>(bits));
  }
  uint64_t end;
  if (__builtin_add_overflow(body_offset, body_length, &end)) {
    return codec_error("record: body end offset overflow");
  }
  // Forming a pointer beyond one past the buffer's end is undefined, so a too large offset is
  // clamped. The clamped pointer is not read: such an offset makes `end` exceed `size`, which each
  // branch below refuses first.
  const uint8_t* body = buffer.data() + (body_offset <= size ? body_offset : size);
  if (serial >= 13 && (serial & 1) == 1) {
    if (end > size) return codec_error("record: blob body past end");
    return Value::blob(Blob(body, body + body_length));
  }
  // Odd types from 13 on have returned as blobs, so what enters here is below 12; even types from
  // 12 on go on to the text branch.
  if (serial < 12 || (serial & 1) == 1) {
    if (end > size) return codec_error("record: integer body past end");
    uint64_t bits = 0;
    for (uint64_t byte_idx = 0; byte_idx < body_length; ++byte_idx) bits = (bits << 8) | body[byte_idx];
    // Sign-extend from the body's top bit; an 8-byte (or longer) body is
    // already the whole pattern.
    if (body_length > 0 && body_length < 8 && (body[0] & 0x80) != 0) {
      // A one-byte body fe gives bits 0xfe; setting all bits from 8 up makes it -2. The length
      // test above keeps the shift below 64, where it would be undefined.
      bits |= ~uint64_t{0} << (8 * body_length);
    }
    return Value::integer(static_cast<int64_t>(bits));
  }
  QEL_ASSIGN_OR_RETURN(const std::string_view text, text_body(body, body_length, end, size));
  return Value::text(std::string(text));
}

Result<void, StoreError> decode_column_into(int64_t serial, uint64_t body_length, std::span<const uint8_t> buffer,
                                            uint64_t body_offset, Value& out) {
  // Everything but text has no buffer to reuse and takes the ordinary path. Text repeats
  // decode_column's offset checks here so that the bytes can go to `out` without a temporary
  // string.
  if (serial < 12 || (serial & 1) == 1) {
    QEL_ASSIGN_OR_RETURN(out, decode_column(serial, body_length, buffer, body_offset));
    return {};
  }
  const uint64_t size = buffer.size();
  uint64_t end;
  if (__builtin_add_overflow(body_offset, body_length, &end)) {
    return codec_error("record: body end offset overflow");
  }
  const uint8_t* body = buffer.data() + (body_offset <= size ? body_offset : size);
  QEL_ASSIGN_OR_RETURN(const std::string_view text, text_body(body, body_length, end, size));
  // Reached after the bounds and UTF-8 checks, so refused text leaves `out` as it was.
  out.assign_text(text);
  return {};
}

Result<DecodedRecord, StoreError> decode_record(std::span<const uint8_t> buffer, uint64_t start) {
  QEL_ASSIGN_OR_RETURN(const Header header, parse_header(buffer, start));
  DecodedRecord decoded;
  QEL_ASSIGN_OR_RETURN(const uint64_t end, decode_bodies(buffer, header, false, {}, decoded.row));
  // `end` is absolute: a record from 10 to 18 consumed 8 bytes.
  decoded.consumed = end - start;
  return decoded;
}

Result<Row, StoreError> decode_record_projected(std::span<const uint8_t> buffer, uint64_t start,
                                                std::span<const uint8_t> wanted) {
  QEL_ASSIGN_OR_RETURN(const Header header, parse_header(buffer, start));
  Row row;
  // The end offset is dropped, since with skipped bodies it has not been checked against the
  // buffer.
  QEL_TRY(decode_bodies(buffer, header, true, wanted, row));
  return row;
}

}  // namespace qel::store
