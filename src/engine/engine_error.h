// EngineError: the one error value of the SQL engine.
//
// Every failure the engine reports (refused SQL, unknown tables, constraint
// violations, damaged pages, I/O failures, tripped snapshot fences) is one of
// these. The variant decides the Python exception class; `display()` is the
// exception's message. The variant numbers are stable and ordered as listed.
//
// A plain value: copyable, movable, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sql/sql_error.h"
#include "store/store_error.h"

namespace qel::engine {

// Which page-store failure a `Corrupt` error came from.
enum class CorruptionKind : uint8_t {
  CrcMismatch = 0,         // a page's stored checksum does not match its contents
  FreelistCorruption = 1,  // the freelist is inconsistent
  Integrity = 2,           // a structural violation in trees, overflow chains or header
  PageOutOfBounds = 3,     // a page number beyond the end of the file
};

class EngineError {
 public:
  enum class Kind : uint8_t {
    Operational = 0,    // SQL outside the dialect, unknown tables, DDL and state errors
    Unsupported = 1,    // a construct the executor refuses although it parses
    Programming = 2,    // parameter binding errors
    Integrity = 3,      // constraint failures
    Corrupt = 4,        // damaged store pages, freelist or tree structure
    Io = 5,             // an operating-system I/O failure of the page store
    SnapshotFence = 6,  // a read-only snapshot fence tripped under a checkpoint
  };

  // An empty Operational error; exists so that Result<void, EngineError> can
  // hold one. Real errors come from the named constructors.
  EngineError() = default;

  static EngineError operational(std::string message) { return {Kind::Operational, std::move(message)}; }
  static EngineError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  static EngineError programming(std::string message) { return {Kind::Programming, std::move(message)}; }
  static EngineError integrity(std::string message) { return {Kind::Integrity, std::move(message)}; }
  static EngineError corrupt(std::string message, CorruptionKind corruption) {
    EngineError error(Kind::Corrupt, std::move(message));
    error.corruption_ = corruption;
    return error;
  }
  static EngineError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static EngineError snapshot_fence(std::string message) { return {Kind::SnapshotFence, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The message without any prefix.
  const std::string& message() const { return message_; }
  // REQUIRES: kind() == Kind::Corrupt.
  CorruptionKind corruption_kind() const { return corruption_; }

  // The text users see: "storage corruption: " or "storage io error: " before
  // the message of Corrupt and Io errors, the message alone otherwise.
  std::string display() const {
    switch (kind_) {
      case Kind::Corrupt: return "storage corruption: " + message_;
      case Kind::Io: return "storage io error: " + message_;
      default: return message_;
    }
  }

 private:
  EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::Operational;
  CorruptionKind corruption_ = CorruptionKind::CrcMismatch;
  std::string message_;
};

// The front end's refusal as the engine reports it: same kind, same text.
inline EngineError from_sql_error(const sql::SqlError& error) {
  switch (error.kind()) {
    case sql::SqlError::Kind::Operational: break;
  }
  return EngineError::operational(std::string(error.message()));
}

// A page-store failure passed on as it is: the message is the store error's
// display text; Io stays Io, SnapshotFence stays SnapshotFence, and the four
// damage kinds become Corrupt with their CorruptionKind. Places that wrap a
// store failure in a message of their own (the meta table) use their own
// Operational error instead.
EngineError store_error_to_engine_error(const store::StoreError& error);

}  // namespace qel::engine
