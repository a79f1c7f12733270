// SqlError: why a text is not a statement of the dialect.
//
// The front end (tokenizer, parsers) reports every refusal as one of these,
// of kind `Operational`. The engine turns it into its own error in one place
// (engine_error.h), keeping kind and text.
//
// A plain value: copyable, movable, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::sql {

class SqlError {
 public:
  enum class Kind : uint8_t {
    Operational = 0,  // SQL outside the dialect
  };

  // An empty Operational error; exists so that Result<void, SqlError> can
  // hold one. Real errors come from the named constructors.
  SqlError() = default;

  static SqlError operational(std::string message) { return {Kind::Operational, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The message without any prefix.
  const std::string& message() const { return message_; }
  // The text users see: the message alone.
  const std::string& display() const { return message_; }

 private:
  SqlError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::Operational;
  std::string message_;
};

}  // namespace qel::sql
