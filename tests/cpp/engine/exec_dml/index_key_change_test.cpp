// UPDATE and DELETE between values that compare equal but are filed under
// different index keys (0.0 and -0.0, NaNs, 1 and 1.0, a text and a blob of
// the same bytes), and the reverse: values of one key. Every built index must
// equal a rebuild after every statement, and every statement must return
// (a StatementWatchdog turns a hang into a failure naming the statement).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "dml_test_util.h"
#include "engine/eval/index_keys.h"
#include "engine/index/column_index.h"
#include "statement_watchdog.h"

namespace qel::engine {
namespace {

using testing::EngineHarness;
using testing::StatementWatchdog;

constexpr std::chrono::seconds kStatementLimit{20};

std::vector<Value> one_worth_values() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {Value(),           Value::integer(0), Value::integer(1),       Value::real(0.0),
          Value::real(-0.0), Value::real(1.0),  Value::real(nan),        Value::real(std::copysign(nan, -1.0)),
          Value::text("1"),  Value::text("ab"), Value::blob({'a', 'b'}), Value::blob({'1'})};
}

std::string shown(const Value& value) {
  std::optional<std::string> key = index_key_string(value);
  return key ? *key : "NULL";
}

TEST(IndexKeyTest, SameIndexKeyIsKeyTextEquality) {
  const std::vector<Value> values = one_worth_values();
  for (const Value& a : values) {
    for (const Value& b : values) {
      EXPECT_EQ(same_index_key(a, b), index_key_string(a) == index_key_string(b)) << shown(a) << " " << shown(b);
    }
  }
}

class IndexKeyChangeTest : public testing::DmlFixture {
 protected:
  std::string run_bounded(const std::string& text, std::vector<Value> params = {}) {
    std::string what = text;
    for (const Value& value : params) what += " [" + shown(value) + "]";
    return watchdog_.run(what, [&] { return run(text, std::move(params)); });
  }
  StatementWatchdog watchdog_{kStatementLimit};
};

// Every (stored, new) pair of the values above under every affinity: a row
// updated from one to the other through a scan, back again through the
// column index, then deleted with its neighbours of the same worth.
TEST_F(IndexKeyChangeTest, OneRowUpdatesRefileByKeyUnderEveryAffinity) {
  const std::vector<Value> values = one_worth_values();
  for (const char* type : {"REAL", "", "BLOB", "TEXT", "INTEGER", "NUMERIC"}) {
    SCOPED_TRACE(std::string("column type '") + type + "'");
    db_ = std::make_unique<EngineHarness>(testing::test_dir("qel_index_key_"));
    db_->ddl(std::string("CREATE TABLE t (k INTEGER, c ") + type + ")");
    db_->ddl("CREATE INDEX t_c ON t (c)");
    for (size_t from = 0; from < values.size(); ++from) {
      for (size_t to = 0; to < values.size(); ++to) {
        const Value& stored = values[from];
        const Value& fresh = values[to];
        SCOPED_TRACE(shown(stored) + " -> " + shown(fresh));
        // Every other case in one transaction (a sync each, not one per
        // statement); the indexes are kept the same way in both.
        const bool in_txn = (from + to) % 2 == 1;
        if (in_txn) {
          ASSERT_EQ(run("BEGIN"), "");
        }
        ASSERT_EQ(run_bounded("DELETE FROM t"), "");
        const std::vector<std::pair<int64_t, Value>> rows = {
            {1, stored}, {2, Value::real(0.0)}, {3, Value::real(-0.0)}, {4, fresh}, {5, stored}};
        for (const auto& [k, value] : rows) {
          ASSERT_EQ(run_bounded("INSERT INTO t (k, c) VALUES (?, ?)", {Value::integer(k), value}), "");
        }
        ASSERT_TRUE(build_column_index(*db_->column_slot("t"), db_->source("t"), db_->names("t")));
        ASSERT_EQ(run_bounded("UPDATE t SET c = ? WHERE k = 1", {fresh}), "");
        db_->verify_indexes("t");
        if (HasFatalFailure()) return;
        ASSERT_EQ(run_bounded("UPDATE t SET c = ? WHERE c = ?", {stored, fresh}), "");
        db_->verify_indexes("t");
        if (HasFatalFailure()) return;
        ASSERT_EQ(run_bounded("DELETE FROM t WHERE k < 4"), "");
        db_->verify_indexes("t");
        if (HasFatalFailure()) return;
        ASSERT_EQ(run_bounded("UPDATE t SET c = ? WHERE k > 0", {Value::real(7.0)}), "");
        db_->verify_indexes("t");
        if (HasFatalFailure()) return;
        if (in_txn) {
          ASSERT_EQ(run("COMMIT"), "");
        }
      }
    }
  }
}

// A list made stale on purpose (a departure of a rowid it never held, next
// to one that empties it) is handled, not looped on.
TEST_F(IndexKeyChangeTest, DeparturesFromAStaleListReturn) {
  db_->ddl("CREATE TABLE t (c REAL)");
  db_->ddl("CREATE INDEX t_c ON t (c)");
  for (double value : {0.0, -0.0, 5.0}) ASSERT_EQ(run("INSERT INTO t (c) VALUES (?)", {Value::real(value)}), "");
  ColumnIndex& index = *db_->column_slot("t");
  ASSERT_TRUE(build_column_index(index, db_->source("t"), db_->names("t")));
  // -0.0's list holds rowid 2 only; rowid 1 departs from it too.
  const std::vector<ColumnValueChange> changes = {{1, 0, Value::real(-0.0), Value()},
                                                  {2, 0, Value::real(-0.0), Value()},
                                                  {3, 0, Value::real(5.0), Value::real(6.0)},
                                                  {9, 0, Value::real(5.0), Value()}};
  watchdog_.run("column_index_apply_changes", [&] { column_index_apply_changes(index, changes); });
  EXPECT_TRUE(column_index_lookup(*index.map, "c", Value::real(-0.0)).empty());
  EXPECT_TRUE(column_index_lookup(*index.map, "c", Value::real(5.0)).empty());
  ASSERT_EQ(column_index_lookup(*index.map, "c", Value::real(0.0)).size(), 1u);
  ASSERT_EQ(column_index_lookup(*index.map, "c", Value::real(6.0)).size(), 1u);
}

// Random DML over a small domain of values of equal worth and different
// keys, with the column, id and ordered indexes built now and then; after
// every statement each built index equals a rebuild from the table, and an
// equality lookup through the column index finds what a scan finds with the
// same key.
TEST_F(IndexKeyChangeTest, RandomDmlOverValuesOfOneWorthKeepsIndexesExact) {
  db_->ddl("CREATE TABLE t (id TEXT, r REAL, x, b BLOB, i INTEGER, n NUMERIC)");
  const std::vector<std::string> indexed = {"r", "x", "b", "i"};
  for (const std::string& column : indexed) db_->ddl("CREATE INDEX t_" + column + " ON t (" + column + ")");
  const std::vector<std::string> columns = {"id", "r", "x", "b", "i", "n"};
  const std::vector<Value> pool = one_worth_values();
  std::mt19937_64 random(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto any_value = [&] { return pool[pick(pool.size())]; };
  auto an_id = [&]() -> Value { return pick(4) == 0 ? any_value() : Value::text("k" + std::to_string(pick(6))); };
  auto a_where = [&](std::vector<Value>& params) -> std::string {
    const std::string& column = columns[pick(columns.size())];
    switch (pick(6)) {
      case 0: params.push_back(column == "id" ? an_id() : any_value()); return column + " = ?";
      case 1: params.push_back(any_value()); return column + " < ?";
      case 2:
        params.push_back(any_value());
        params.push_back(any_value());
        return column + " IN (?, ?)";
      case 3: return column + " IS NULL";
      case 4:
        params.push_back(any_value());
        return column + " = ? OR " + indexed[pick(indexed.size())] + " IS NOT NULL";
      default: params.push_back(any_value()); return column + " >= ?";
    }
  };
  const uint64_t steps = testing::test_steps(1500);
  uint64_t changed = 0;
  for (uint64_t step = 0; step < steps; ++step) {
    std::string text;
    std::vector<Value> params;
    const size_t kind = pick(10);
    if (kind < 4) {
      text = "INSERT INTO t (id, r, x, b, i, n) VALUES (?, ?, ?, ?, ?, ?)";
      params.push_back(an_id());
      for (size_t c = 1; c < columns.size(); ++c) params.push_back(any_value());
    } else if (kind < 7) {
      const std::string& column = columns[pick(columns.size())];
      text = "UPDATE t SET " + column + " = ?";
      params.push_back(column == "id" ? an_id() : any_value());
      if (pick(3) == 0) {
        const std::string& other = columns[pick(columns.size())];
        text += ", " + other + " = ?";
        params.push_back(any_value());
      }
      text += " WHERE " + a_where(params);
    } else if (kind < 9) {
      text = "DELETE FROM t WHERE " + a_where(params);
    } else {
      if (pick(2) == 0) {
        ASSERT_TRUE(build_column_index(*db_->column_slot("t"), db_->source("t"), db_->names("t")));
      }
      if (pick(3) == 0) {
        ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
      }
      if (pick(3) == 0) {
        OrderedIndex& ordered = db_->ordered_slot("t", indexed[pick(indexed.size())]);
        ASSERT_TRUE(build_ordered_index(ordered, db_->source("t"), db_->names("t")));
      }
      continue;
    }
    std::string what = text;
    for (const Value& value : params) what += " [" + shown(value) + "]";
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    const std::string outcome = run_bounded(text, params);
    ASSERT_EQ(outcome, "");
    if (last_.rows_affected > 0) ++changed;
    db_->verify_indexes("t");
    if (HasFatalFailure()) return;
  }
  if (steps >= 1500) {
    EXPECT_GT(changed, steps / 4);
  }
}

}  // namespace
}  // namespace qel::engine
