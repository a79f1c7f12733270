// VecError: why an operation of the exact vector index was refused.
//
// Almost every failure is a message the caller shows as it stands ("label 7
// not in index"); which Python exception carries it is the binding's choice,
// made per operation. The one failure that must travel as its own kind is a
// request for more memory than the process can get, so that it can surface as
// MemoryError instead of a generic runtime error.
#pragma once

#include <string>
#include <utility>

namespace qel::vec {

class VecError {
 public:
  enum class Code { kMessage, kOutOfMemory };

  static VecError message(std::string text) { return VecError(Code::kMessage, std::move(text)); }
  static VecError out_of_memory(std::string text) { return VecError(Code::kOutOfMemory, std::move(text)); }

  VecError() = default;

  Code code() const { return code_; }
  // The names every core's error offers (the static `message` above makes
  // the plain message reachable as `text()`).
  using Kind = Code;
  Kind kind() const { return code_; }
  const std::string& display() const { return text_; }
  bool is_out_of_memory() const { return code_ == Code::kOutOfMemory; }
  const std::string& text() const { return text_; }

 private:
  VecError(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kMessage;
  std::string text_;
};

}  // namespace qel::vec
