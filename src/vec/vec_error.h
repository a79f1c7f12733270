// VecError: why an operation of the exact vector index was refused.
//
// Almost every failure is a message the caller shows as it stands ("label 7
// not in index"); which Python exception carries it is the binding's choice,
// made per operation. The one failure that must travel as its own kind is a
// request for more memory than the process can get, so that it can surface as
// MemoryError instead of a generic runtime error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::vec {

class VecError {
 public:
  enum class Kind : uint8_t { Refused, OutOfMemory };

  static VecError refused(std::string message) { return VecError(Kind::Refused, std::move(message)); }
  static VecError out_of_memory(std::string message) { return VecError(Kind::OutOfMemory, std::move(message)); }

  VecError() = default;

  Kind kind() const { return kind_; }
  bool is_out_of_memory() const { return kind_ == Kind::OutOfMemory; }
  // No kind carries a prefix: the message is the text users see.
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

 private:
  VecError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::Refused;
  std::string message_;
};

}  // namespace qel::vec
