#include "hd/hd_error.h"

namespace qel::hd {

std::string HdError::message() const {
  switch (kind_) {
    case Kind::LengthMismatch:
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

}  // namespace qel::hd
