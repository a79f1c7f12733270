// Statements through the connection's one entry, rendered on one line, and
// the same statements through SQLite's C library as the oracle.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../connection/connection_fixture.h"
#include "engine/connection/dispatcher.h"

namespace qel::engine::testing {

// Both engines' values end up in this one spelling, so results can be compared as plain strings.
// Text is quoted without escaping, and a blob becomes a fixed word, so two different blobs render
// alike.
inline std::string render_cell(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Integer: return std::to_string(value.as_integer());
    case Value::Kind::Real: {
      char buffer[64];
      // Seventeen significant digits tell any two doubles apart: 0.1 gives 0.10000000000000001, so
      // a result that is off in its last bit shows up.
      std::snprintf(buffer, sizeof buffer, "%.17g", value.as_real());
      return buffer;
    }
    case Value::Kind::Text: return "'" + value.as_text() + "'";
    case Value::Kind::Blob: return "blob";
  }
  return "?";
}

// "a,b|c,d|" for rows; "rowcount=N" for a DML result; "ok" for an empty
// result; the error's display text otherwise.
inline std::string render_result(const Result<ResultSet, EngineError>& result) {
  if (!result) return result.error().display();
  // A SELECT that found no rows still has column names, so it skips this branch and renders as an
  // empty string, not as "ok". A negative rowcount means the statement has none to report, as with
  // CREATE TABLE.
  if (result->column_names->empty() && result->rows.empty()) {
    return result->rowcount < 0 ? "ok" : "rowcount=" + std::to_string(result->rowcount);
  }
  std::string out;
  for (const Row& row : result->rows) {
    for (size_t value_idx = 0; value_idx < row.values.size(); ++value_idx) {
      out += (value_idx ? "," : "") + render_cell(row.values[value_idx]);
    }
    out += "|";
  }
  return out;
}

inline std::string run_sql(EngineConnection& connection, const std::string& sql, std::vector<Value> params = {}) {
  return render_result(execute(connection, sql, BindParams{std::move(params), std::nullopt}));
}

// SQLite on a file of its own, rows rendered as render_result renders them.
class SqliteOracle {
 public:
  // A constructor can't use ASSERT_EQ, which returns from the enclosing function, so a failed open
  // is recorded and the test goes on.
  explicit SqliteOracle(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.string().c_str(), &db_), SQLITE_OK);
  }
  ~SqliteOracle() { sqlite3_close(db_); }
  // The destructor closes db_, so a copy would close the same handle twice.
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  std::string run(const std::string& sql, const std::vector<Value>& params = {}) {
    sqlite3_stmt* statement = nullptr;
    // A prepare that fails leaves statement null, so there is nothing to finalize before the
    // message is returned as the outcome.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    for (size_t param_idx = 0; param_idx < params.size(); ++param_idx) {
      const Value& value = params[param_idx];
      // SQLite numbers its parameters from 1.
      const int slot = static_cast<int>(param_idx) + 1;
      switch (value.kind()) {
        case Value::Kind::Null: sqlite3_bind_null(statement, slot); break;
        case Value::Kind::Integer: sqlite3_bind_int64(statement, slot, value.as_integer()); break;
        case Value::Kind::Real: sqlite3_bind_double(statement, slot, value.as_real()); break;
        case Value::Kind::Text:
          // SQLITE_TRANSIENT makes SQLite take its own copy of the text before the call returns.
          sqlite3_bind_text(statement, slot, value.as_text().c_str(), -1, SQLITE_TRANSIENT);
          break;
        case Value::Kind::Blob: sqlite3_bind_null(statement, slot); break;
      }
    }
    std::string out;
    int step = 0;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int column_idx = 0; column_idx < sqlite3_column_count(statement); ++column_idx) {
        if (column_idx) out += ",";
        switch (sqlite3_column_type(statement, column_idx)) {
          case SQLITE_NULL: out += "NULL"; break;
          case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(statement, column_idx)); break;
          case SQLITE_FLOAT: out += render_cell(Value::real(sqlite3_column_double(statement, column_idx))); break;
          default:
            out += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column_idx))) + "'";
        }
      }
      out += "|";
    }
    // This has to be read before the finalize. It tells a write from a SELECT without rows, which
    // renders as an empty string.
    const bool columns = sqlite3_column_count(statement) > 0;
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) return sqlite3_errmsg(db_);
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so after CREATE or
    // BEGIN this number is a leftover and callers don't compare it.
    if (!columns) return "rowcount=" + std::to_string(sqlite3_changes(db_));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qel::engine::testing
