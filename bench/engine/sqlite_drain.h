// How the engine benches run a SQLite statement: engine values bound to its
// parameters, then stepped to its end reading every column of every row (so
// SQLite does all the work a caller of its rows would make it do).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/value.h"

namespace qel::bench {

inline void bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer: sqlite3_bind_int64(stmt, index, value.as_integer()); break;
    case Value::Kind::Real: sqlite3_bind_double(stmt, index, value.as_real()); break;
    case Value::Kind::Text:
      sqlite3_bind_text(stmt, index, value.as_text().data(), static_cast<int>(value.as_text().size()), SQLITE_STATIC);
      break;
    default: sqlite3_bind_null(stmt, index);
  }
}

struct Drained {
  bool done = false;  // stepped to SQLITE_DONE without an error
  size_t rows = 0;
  uint64_t checksum = 0;  // of every value read
  std::string first;      // the first row's first column as text
};

// Resets the statement, binds `params` (the values must outlive the call)
// and steps it to its end.
inline Drained sqlite_drain(sqlite3_stmt* stmt, const std::vector<Value>& params) {
  sqlite3_reset(stmt);
  for (size_t i = 0; i < params.size(); ++i) bind_value(stmt, static_cast<int>(i + 1), params[i]);
  Drained out;
  const int columns = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: out.checksum += static_cast<uint64_t>(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: out.checksum += static_cast<uint64_t>(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT:
          out.checksum += static_cast<uint64_t>(sqlite3_column_bytes(stmt, c)) + sqlite3_column_text(stmt, c)[0];
          break;
        default: break;
      }
    }
    if (out.rows == 0 && columns > 0) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.first = text ? reinterpret_cast<const char*>(text) : "";
    }
    ++out.rows;
  }
  out.done = rc == SQLITE_DONE;
  return out;
}

}  // namespace qel::bench
