/*
 * Builds the texts for refused inputs and projection table faults. HdError keeps a kind, two
 * numbers and a flag and formats them when message() is called, while the two ProjectionFault
 * factories build their text at once and store it.
 */
#include "hd/hd_error.h"

namespace qel::hd {

std::string HdError::message() const {
  switch (kind_) {
    case Kind::LengthMismatch:
      // The rounded-up count is stored modulo 2^64: for 2^64 - 1 bits, bits / 8 * 8 + 8 wraps to
      // 0. The flag tells this from a genuine expected length of 0, and the text spells out 2^64,
      // which no uint64_t can hold.
      if (expected_is_rounded_bits_ && first_ == 0) {
        return "length mismatch: expected 18446744073709551616, got " + std::to_string(second_);
      }
      return "length mismatch: expected " + std::to_string(first_) + ", got " + std::to_string(second_);
    case Kind::OperandLength:
      return "operands differ in length: " + std::to_string(first_) + " vs " + std::to_string(second_);
    case Kind::OutOfMemory:
      return "not enough memory for a bundle of " + std::to_string(first_) + " bits (" + std::to_string(first_ / 8) +
             " bytes)";
    case Kind::NonFinite: break;
  }
  return "input contains a non-finite value";
}

ProjectionFault ProjectionFault::wrong_length(size_t expected, size_t got) {
  return ProjectionFault(Kind::WrongLength, "projection_table: projection matrix length is not " +
                                                std::to_string(expected) + " bytes (got " + std::to_string(got) +
                                                ", expected " + std::to_string(expected) + ")");
}

ProjectionFault ProjectionFault::digest_drift(std::string_view got, std::string_view expected) {
  return ProjectionFault(Kind::DigestDrift,
                         "projection_table: projection matrix hash drifted from the locked value (got " +
                             std::string(got) + ", expected " + std::string(expected) + ")");
}

}  // namespace qel::hd
