// The fixture of the DML tests: a fresh harness per test, statements run as
// texts, rows rendered on one line.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../engine_harness.h"
#include "engine/exec/select_output.h"
#include "sql/sql_test_util.h"

namespace qel::engine::testing {

// The statements a seeded random test runs: QEL_TEST_STEPS, else `fallback`
// (small, so the suite stays fast; raise it for a longer soak).
inline uint64_t test_steps(uint64_t fallback) {
  const char* text = std::getenv("QEL_TEST_STEPS");
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

inline std::string render(const Value& value) { return sql::testing::render_value(value); }

// "rowid:v1,v2 " per row, in rowid order.
inline std::string render_rows(const std::map<int64_t, std::vector<Value>>& rows) {
  std::string out;
  for (const auto& [rowid, values] : rows) {
    out += std::to_string(rowid) + ":";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + render(values[i]);
    out += " ";
  }
  return out;
}

// "v1,v2|v1,v2|" for the output rows.
inline std::string render_output(const SelectOutput& output) {
  std::string out;
  for (const OutputRow& row : output.rows) {
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + render(row[i]);
    out += "|";
  }
  return out;
}

// One SQLite result row rendered like render_output's rows (NULL, Integers
// and Texts; the shared subsets hold no other kinds).
inline std::string render_sqlite_row(sqlite3_stmt* statement) {
  std::string line;
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    if (i) line += ",";
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_NULL: line += "NULL"; break;
      case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(statement, i)); break;
      default: line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))) + "'";
    }
  }
  return line;
}

// An in-memory SQLite database: the oracle the statements are run against.
class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db_); }
  std::string exec(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    std::string message = error ? error : "?";
    sqlite3_free(error);
    return message;
  }
  // Rows ordered by rowid, rendered like the engine's.
  std::vector<std::string> rows(const std::string& query) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, query.c_str(), -1, &statement, nullptr), SQLITE_OK);
    std::vector<std::string> out;
    while (sqlite3_step(statement) == SQLITE_ROW) out.push_back(render_sqlite_row(statement));
    sqlite3_finalize(statement);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A SELECT text planned against the harness's catalog and bound.
struct PlannedSelect {
  SelectPlan plan;
  BoundSelect bound;
  const sql::Expr* where() const { return bound.where ? &*bound.where : nullptr; }
};
inline PlannedSelect plan_and_bind(EngineHarness& db, const std::string& query) {
  auto parsed = sql::parse_sql(query);
  EXPECT_TRUE(parsed) << query;
  auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), db.catalog_, {}, {});
  EXPECT_TRUE(plan) << query;
  auto bound = bind_select(*plan, false);
  EXPECT_TRUE(bound) << query;
  return PlannedSelect{std::move(*plan), std::move(*bound)};
}

class DmlFixture : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_unique<EngineHarness>(test_dir("qel_dml_")); }
  void TearDown() override { db_.reset(); }
  // "" on success, else the error's display text.
  std::string run(const std::string& text, std::vector<Value> params = {}) {
    auto outcome = db_->run(text, std::move(params));
    if (!outcome) return outcome.error().display();
    last_ = *outcome;
    return "";
  }
  std::unique_ptr<EngineHarness> db_;
  DmlOutcome last_;
};

}  // namespace qel::engine::testing
