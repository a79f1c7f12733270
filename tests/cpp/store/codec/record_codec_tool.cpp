// Line-oriented driver of the codec for the independent Python reader of the
// format (tests/python/test_record_codec_format.py). One request per line:
//
//   D <hex>          decode_record at offset 0
//                    -> "ok <consumed> <value>..." or "err <display text>"
//   E <value>...     encode_record -> "<hex>"
//   V <hex>          decode_varint at offset 0 -> "ok <value> <length>" or "err ..."
//
// Values are tokens: "n", "i:<decimal>", "r:<16 hex digits of the bits>",
// "t:<hex of UTF-8>", "b:<hex>". An empty hex string is written as "-".
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "store/record_codec.h"
#include "store/varint.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qel::Value;

// Writes the high nibble first in lower case, so byte 0x0a becomes "0a". Empty input becomes "-"
// and not an empty string, because the output is split on spaces and an empty token would vanish.
std::string ToHex(const uint8_t* data, size_t size) {
  if (size == 0) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t byte_idx = 0; byte_idx < size; ++byte_idx) {
    out += kDigits[data[byte_idx] >> 4];
    out += kDigits[data[byte_idx] & 15];
  }
  return out;
}

// Inverse of ToHex: both "-" and an empty string give no bytes. The loop takes whole pairs only,
// so "0aff" gives 0x0a and 0xff.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  if (hex == "-") return out;
  for (size_t char_idx = 0; char_idx + 1 < hex.size(); char_idx += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(char_idx, 2), nullptr, 16)));
  }
  return out;
}

std::string Render(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "n";
    case Value::Kind::Integer: return "i:" + std::to_string(value.as_integer());
    // The raw bits are printed, not a decimal, so that -0.0 and every NaN survive the trip
    // exactly: 1.0 becomes "r:3ff0000000000000". The buffer holds 16 digits and the terminating
    // zero.
    case Value::Kind::Real: {
      char bits[17];
      std::snprintf(bits, sizeof bits, "%016llx",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(value.as_real())));
      return std::string("r:") + bits;
    }
    case Value::Kind::Text: {
      const std::string& text = value.as_text();
      return "t:" + ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    case Value::Kind::Blob: return "b:" + ToHex(value.as_blob().data(), value.as_blob().size());
  }
  return "?";
}

// Inverse of Render. The first letter picks the kind and the body starts after the colon; "t:"
// alone has an empty body and means the same as "t:-". The token must not be empty, which
// extraction with >> ensures.
Value Parse(const std::string& token) {
  const std::string body = token.size() > 2 ? token.substr(2) : "";
  switch (token[0]) {
    case 'i': return Value::integer(std::stoll(body));
    // Read as unsigned because the sign bit may be set: 8000000000000000, the bits of -0.0, is out
    // of range for stoll.
    case 'r': return Value::real(std::bit_cast<double>(static_cast<uint64_t>(std::stoull(body, nullptr, 16))));
    case 't': {
      const Bytes bytes = FromHex(body);
      return Value::text(std::string(bytes.begin(), bytes.end()));
    }
    case 'b': return Value::blob(FromHex(body));
    default: return Value::null();
  }
}

}  // namespace

int main() {
  std::string line;
  // Each request gets one answer line, in order, errors included, so the caller can pair them up.
  // std::cin is tied to std::cout, so pending answers are flushed before the program waits for
  // more input. A blank line has an empty verb and is answered as an unknown request.
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "D") {
      std::string hex;
      words >> hex;
      const Bytes input = FromHex(hex);
      auto decoded = qel::store::decode_record(input, 0);
      if (!decoded) {
        std::cout << "err " << decoded.error().display() << "\n";
        continue;
      }
      std::cout << "ok " << decoded->consumed;
      for (const Value& value : decoded->row) std::cout << ' ' << Render(value);
      std::cout << "\n";
    } else if (verb == "E") {
      // With no tokens after the verb the row stays empty and is still encoded.
      qel::store::Row row;
      std::string token;
      while (words >> token) row.push_back(Parse(token));
      const Bytes record = qel::store::encode_record(row);
      std::cout << ToHex(record.data(), record.size()) << "\n";
    } else if (verb == "V") {
      std::string hex;
      words >> hex;
      const Bytes input = FromHex(hex);
      auto varint = qel::store::decode_varint(input, 0);
      if (!varint) {
        std::cout << "err " << varint.error().display() << "\n";
        continue;
      }
      std::cout << "ok " << varint->value << ' ' << varint->length << "\n";
    } else {
      std::cout << "err unknown request\n";
    }
  }
  return 0;
}
