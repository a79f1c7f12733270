// HdError: why an hd operation refused its input.
//
// Four kinds, each with the display text the Python layer raises: ValueError,
// and MemoryError for OutOfMemory. The sparse operations never fail; the projection table's own
// integrity failures are not HdError values but ProjectionFault (below, see
// projection_table.h), because they mean the module itself is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel::hd {

class HdError {
 public:
  enum class Kind : uint8_t { LengthMismatch, OperandLength, NonFinite, OutOfMemory };

  // "length mismatch: expected <expected>, got <got>"
  static HdError LengthMismatch(uint64_t expected, uint64_t got) {
    return HdError(Kind::LengthMismatch, expected, got);
  }
  // LengthMismatch for a bit count that is not a whole number of bytes:
  // expected is `bits` rounded up to a multiple of 8, which for the last few
  // 64-bit values is 2^64 itself, so it is derived when the text is made.
  static HdError BitCountNotWholeBytes(uint64_t bits) {
    HdError error(Kind::LengthMismatch, bits / 8 * 8 + 8, bits);
    error.expected_is_rounded_bits_ = true;
    return error;
  }
  // "operands differ in length: <first> vs <second>"
  static HdError OperandLength(uint64_t first, uint64_t second) { return HdError(Kind::OperandLength, first, second); }
  // "input contains a non-finite value"
  static HdError NonFinite() { return HdError(Kind::NonFinite, 0, 0); }
  // "not enough memory for a bundle of <bits> bits (<bits / 8> bytes)"
  static HdError BundleTooLarge(uint64_t bits) { return HdError(Kind::OutOfMemory, bits, 0); }

  HdError() = default;

  Kind kind() const { return kind_; }
  // LengthMismatch: expected / got (expected wraps to 0 for bit counts above
  // 2^64 - 8, see message()); OperandLength: first / second length;
  // OutOfMemory: the bit count in first.
  uint64_t first() const { return first_; }
  uint64_t second() const { return second_; }

  std::string message() const;
  // The text users see: the message as it stands.
  std::string display() const { return message(); }

  bool operator==(const HdError&) const = default;

 private:
  HdError(Kind kind, uint64_t first, uint64_t second) : kind_(kind), first_(first), second_(second) {}

  Kind kind_ = Kind::NonFinite;
  uint64_t first_ = 0;
  uint64_t second_ = 0;
  bool expected_is_rounded_bits_ = false;
};

// The projection table failed its integrity check: the module (or its
// fixture) is broken, which callers report as an internal error rather than
// bad input.
class ProjectionFault {
 public:
  enum class Kind : uint8_t { WrongLength, DigestDrift };

  // "projection_table: projection matrix length is not <expected> bytes
  // (got <got>, expected <expected>)"
  static ProjectionFault wrong_length(size_t expected, size_t got);
  // "projection_table: projection matrix hash drifted from the locked value
  // (got <got>, expected <expected>)"
  static ProjectionFault digest_drift(std::string_view got, std::string_view expected);

  Kind kind() const { return kind_; }
  // No kind carries a prefix: the message is the text users see.
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

 private:
  ProjectionFault(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace qel::hd
