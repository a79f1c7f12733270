// The statements that read a whole table (SELECT * and the empty list with a
// WHERE, aggregates over a scan, GROUP BY, the id fallback, DELETE and
// UPDATE) against the plain reference read: every row loaded whole with
// load_table_rows, then filtered and shaped. Seeded random tables hold
// NULLs, integers, reals, texts, blobs, values long enough for overflow
// chains and rows stored before a column was added; random WHEREs,
// aggregates, GROUP BY, ORDER BY, LIMIT and OFFSET. Compared: the answers
// and their order (bit for bit), the store's three counters, and errors,
// with a damaged record that the WHERE would reject and a damaged page
// after it. DELETE and UPDATE with random WHEREs are checked the same way
// against the rows the reference finds. Every statement runs under a
// watchdog, so one that does not return fails the test. QEL_TEST_STEPS sets
// the statements per table (default small).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../exec_dml/dml_test_util.h"
#include "../exec_dml/statement_watchdog.h"
#include "absl/container/flat_hash_map.h"
#include "engine/catalog/affinity.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/index_keys.h"
#include "engine/exec/grouping.h"
#include "engine/exec/projection.h"
#include "engine/exec/result_shaping.h"
#include "engine/exec/select.h"
#include "engine/plan/planner.h"
#include "engine/scan/table_scan.h"
#include "sql/parser.h"
#include "store/btree/cursor.h"
#include "store/btree/page.h"
#include "store/record_codec.h"

namespace qel::engine::testing {
namespace {

// A value's exact text: kind and bits.
std::string exact(const Value& value) {
  std::optional<std::string> key = index_key_string(value);
  return key ? *key : "NULL";
}

struct Answer {
  std::string text;  // the output (columns, then rows) or "error: ..."
  Counters counters;
  bool operator==(const Answer& other) const {
    return text == other.text && counters.page_reads == other.counters.page_reads &&
           counters.cells_visited == other.counters.cells_visited && counters.full_scans == other.counters.full_scans;
  }
};
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.text << " [reads " << answer.counters.page_reads << ", cells " << answer.counters.cells_visited
             << ", full scans " << answer.counters.full_scans << "]";
}

std::string shown(const Result<SelectOutput, EngineError>& output) {
  if (!output) return "error: " + output.error().display();
  std::string text;
  for (const std::string& column : output->columns) text += column + ",";
  text += "\n";
  for (const OutputRow& row : output->rows) {
    for (const Value& value : row) text += exact(value) + "|";
    text += "\n";
  }
  return text;
}

// The statements as they were answered before the one-pass reads: the
// whole table loaded, then the rows filtered and shaped.
class ReferenceSelect {
 public:
  ReferenceSelect(EngineHarness& db, const std::string& table) : db_(db), table_(table) {}

  Result<SelectOutput, EngineError> run(const SelectPlan& plan) {
    QEL_ASSIGN_OR_RETURN(BoundSelect bound, bind_select(plan, false));
    const sql::Expr* where = bound.where ? &*bound.where : nullptr;
    const std::vector<std::string> columns = db_.names(table_);
    const TableDef* table = find_table(db_.catalog_, table_);
    const bool has_vec_label = has_vec_label_key(table->columns);
    if (!plan.group_by && !plan.aggregate && bound.limit && *bound.limit == 0) {
      return finish_rows({}, plan, columns, bound.limit, bound.offset, has_vec_label);  // nothing is read
    }
    QEL_ASSIGN_OR_RETURN(std::vector<RowContext> rows, load_table_rows(*db_.store_, db_.root(table_), columns));
    if (plan.group_by) return group(rows, plan, where, bound.limit, bound.offset);
    std::vector<RowContext> kept;
    if (std::optional<std::string> id = where ? id_equality_text(*where) : std::nullopt;
        id && bound.limit && *bound.limit > 0 && !plan.aggregate) {
      // The id fallback: the first row whose id is the text and that passes.
      for (RowContext& row : rows) {
        const Value* held = row.find("id");
        if (held != nullptr && held->is_text() && held->as_text() == *id && eval_truth(*where, row) == Truth::True) {
          kept.push_back(std::move(row));
          break;
        }
      }
    } else {
      for (RowContext& row : rows) {
        if (where == nullptr || eval_truth(*where, row) == Truth::True) kept.push_back(std::move(row));
      }
    }
    if (plan.aggregate) {
      return aggregate_rows(*plan.aggregate, plan.aggregate_column, kept, bound.limit, plan.count_alias);
    }
    return finish_rows(std::move(kept), plan, columns, bound.limit, bound.offset, has_vec_label);
  }

 private:
  // GROUP BY as it was: groups in order of first appearance, keyed by
  // group_key_text, each keeping its first row; sorted by value, HAVING,
  // ORDER BY on the output, OFFSET, LIMIT.
  static Result<SelectOutput, EngineError> group(std::vector<RowContext>& rows, const SelectPlan& plan,
                                                 const sql::Expr* where, std::optional<int64_t> limit,
                                                 std::optional<int64_t> offset) {
    struct Group {
      OrderedKey key;
      RowContext first_row;
      int64_t count = 0;
    };
    const std::string column = *plan.group_by;
    std::vector<Group> groups;
    absl::flat_hash_map<std::string, size_t> position_of;
    for (RowContext& row : rows) {
      if (where != nullptr && eval_truth(*where, row) != Truth::True) continue;
      const Value value = lookup_column_value(row, column);
      auto [entry, inserted] = position_of.try_emplace(group_key_text(value), groups.size());
      if (!inserted) {
        ++groups[entry->second].count;
        continue;
      }
      groups.push_back(Group{ordered_key_of(value), std::move(row), 1});
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return compare_ordered_keys(a.key, b.key) < 0; });
    std::vector<sql::GroupedItem> items = plan.grouped_items;
    if (items.empty()) {
      for (const std::string& name : plan.columns) items.push_back(sql::GroupedItem{"col", name, name});
    }
    SelectOutput output;
    for (const sql::GroupedItem& item : items) output.columns.push_back(item.name);
    for (const Group& group : groups) {
      if (plan.having_op && !int_compare_op(*plan.having_op, group.count, plan.having_value.value_or(0))) continue;
      OutputRow row;
      for (const sql::GroupedItem& item : items) {
        row.push_back(item.kind == "count" ? Value::integer(group.count)
                                           : lookup_column_value(group.first_row, item.column));
      }
      output.rows.push_back(std::move(row));
    }
    if (plan.order_by[0]) {
      const sql::OrderByTerm& first = *plan.order_by[0];
      auto value_of = [&](const OutputRow& row, const std::string& name) {
        for (size_t i = 0; i < output.columns.size(); ++i) {
          if (output.columns[i] == name) return row[i];
        }
        return Value();
      };
      std::stable_sort(output.rows.begin(), output.rows.end(), [&](const OutputRow& a, const OutputRow& b) {
        return compare_order_by_keys(order_by_key_of(value_of(a, first.column), first.descending, first.datetime),
                                     order_by_key_of(value_of(b, first.column), first.descending, first.datetime)) < 0;
      });
    }
    if (limit && *limit == 0) {
      output.rows.clear();
      return output;
    }
    if (offset && *offset > 0) {
      output.rows.erase(output.rows.begin(),
                        output.rows.begin() +
                            static_cast<std::ptrdiff_t>(std::min(output.rows.size(), static_cast<size_t>(*offset))));
    }
    if (limit && *limit > 0 && output.rows.size() > static_cast<uint64_t>(*limit)) {
      output.rows.resize(static_cast<size_t>(*limit));
    }
    return output;
  }

  EngineHarness& db_;
  std::string table_;
};

class WholeTableReadTest : public DmlFixture {
 protected:
  void TearDown() override {
    DmlFixture::TearDown();
    ::unsetenv("MORVA_LEAF_MAX_CELLS");
  }

  Counters delta(const Counters& before) const {
    const Counters now = db_->counters();
    return {now.page_reads - before.page_reads, now.cells_visited - before.cells_visited,
            now.full_scans - before.full_scans};
  }

  std::optional<SelectPlan> plan_of(const std::string& query, std::vector<Value> params) {
    auto parsed = sql::parse_sql(query);
    EXPECT_TRUE(parsed) << query;
    if (!parsed) return std::nullopt;
    auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), db_->catalog_, std::move(params), {});
    EXPECT_TRUE(plan) << query;
    if (!plan) return std::nullopt;
    return std::move(*plan);
  }

  // The statement as the engine answers it (no index), and as the
  // reference does, each with the counters it moved.
  std::pair<Answer, Answer> both(const std::string& query, const std::vector<Value>& params) {
    std::optional<SelectPlan> plan = plan_of(query, params);
    if (!plan) return {};
    Counters before = db_->counters();
    Answer engine{
        shown(watchdog_.run(query,
                            [&] {
                              return run_select(*plan, SelectContext{*db_->store_, db_->catalog_, db_->roots_}, {});
                            })),
        {}};
    engine.counters = delta(before);
    ReferenceSelect reference(*db_, "t");
    before = db_->counters();
    Answer expected{shown(reference.run(*plan)), {}};
    expected.counters = delta(before);
    return {engine, expected};
  }

  // A DELETE or an UPDATE (SET c = `value`) with `where`, against the
  // reference: the rows the WHERE holds for in the table loaded whole are
  // the ones that go or change, and the table is what they leave.
  void dml_as_reference(bool is_delete, const std::string& where, const std::vector<Value>& where_params,
                        const Value& value) {
    std::optional<SelectPlan> plan = plan_of("SELECT * FROM t WHERE " + where, where_params);
    ASSERT_TRUE(plan);
    auto bound = bind_select(*plan, false);
    std::string text = is_delete ? "DELETE FROM t WHERE " + where : "UPDATE t SET c = ? WHERE " + where;
    std::vector<Value> params;
    if (!is_delete) params.push_back(value);
    params.insert(params.end(), where_params.begin(), where_params.end());
    if (!bound) {
      // A WHERE that cannot be bound fails the statement with the same error.
      const std::string outcome = watchdog_.run(text, [&] { return run(text, params); });
      ASSERT_EQ(outcome, bound.error().display()) << text;
      return;
    }
    ASSERT_TRUE(bound->where);
    const std::vector<std::string> columns = db_->names("t");
    auto loaded = load_table_rows(*db_->store_, db_->root("t"), columns);
    ASSERT_TRUE(loaded);
    const size_t c_at = static_cast<size_t>(std::find(columns.begin(), columns.end(), "c") - columns.begin());
    std::map<int64_t, std::vector<Value>> expected = db_->rows("t");
    uint64_t matched = 0;
    for (const RowContext& row : *loaded) {
      if (eval_truth(*bound->where, row) != Truth::True) continue;
      ++matched;
      const int64_t rowid = row.find("_rowkey")->as_integer();
      if (is_delete) {
        expected.erase(rowid);
      } else {
        // An UPDATE writes the row back with every column.
        std::vector<Value>& stored = expected.at(rowid);
        stored.resize(std::max(stored.size(), columns.size()));
        stored[c_at] = apply_affinity(value, "TEXT");
      }
    }
    const std::string outcome = watchdog_.run(text, [&] { return run(text, params); });
    ASSERT_EQ(outcome, "") << text;
    EXPECT_EQ(last_.rows_affected, matched) << text;
    const std::map<int64_t, std::vector<Value>> stored = db_->rows("t");
    ASSERT_EQ(stored.size(), expected.size()) << text;
    for (const auto& [rowid, values] : expected) {
      auto held = stored.find(rowid);
      ASSERT_NE(held, stored.end()) << text << ": row " << rowid << " is gone";
      ASSERT_EQ(held->second.size(), values.size()) << text << ": row " << rowid;
      for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(exact(held->second[i]), exact(values[i])) << text << ": row " << rowid << " column " << i;
      }
    }
  }

  StatementWatchdog watchdog_{std::chrono::seconds(20)};

  // The leaves of the table in key order.
  std::vector<uint32_t> leaves() {
    std::vector<uint32_t> chain;
    auto first = store::leftmost_leaf(db_->store_->pager(), db_->root("t"));
    EXPECT_TRUE(first);
    for (uint32_t page_no = *first; page_no != 0;) {
      chain.push_back(page_no);
      auto page = db_->store_->pager().read_page_for_scan(page_no);
      EXPECT_TRUE(page);
      page_no = store::page_right_pointer(*page);
    }
    return chain;
  }

  // A byte of the page flipped in the file: its checksum fails when read.
  void damage_page(uint32_t page_no) {
    const std::string path = (db_->dir_ / "store.db").string();
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = static_cast<std::streamoff>(page_no - 1) * store::kPageSize + 200;
    file.seekg(at);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5A);
    file.seekp(at);
    file.write(&byte, 1);
  }

  // The table's records as stored.
  std::vector<store::KeyValue> stored() {
    auto pairs = db_->store_->tree(db_->root("t")).full_scan();
    EXPECT_TRUE(pairs);
    return pairs ? *pairs : std::vector<store::KeyValue>();
  }

  void insert_raw(int64_t rowid, const std::vector<uint8_t>& record) {
    ASSERT_EQ(run("BEGIN"), "");
    ASSERT_TRUE(db_->store_->tree(db_->root("t")).insert(rowid, record));
    ASSERT_EQ(run("COMMIT"), "");
  }
};

std::vector<Value> value_pool(std::mt19937_64& random) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Value> pool = {Value(),
                             Value::integer(0),
                             Value::integer(1),
                             Value::integer(-7),
                             Value::integer(std::numeric_limits<int64_t>::max()),
                             Value::integer(42),
                             Value::real(0.0),
                             Value::real(-0.0),
                             Value::real(1.0),
                             Value::real(2.5),
                             Value::real(nan),
                             Value::real(1e300),
                             Value::text("1"),
                             Value::text("abc"),
                             Value::text("Abd"),
                             Value::text("2026-03-04 05:06:07"),
                             Value::text(""),
                             Value::blob({}),
                             Value::blob({'a', 'b', 'c'}),
                             Value::blob({0xff, 0x00})};
  // Long values: a text and a blob across the inline limit.
  pool.push_back(Value::text(std::string(9000 + random() % 5000, static_cast<char>('a' + random() % 26))));
  pool.push_back(Value::blob(Blob(8200, 0x33)));
  return pool;
}

TEST_F(WholeTableReadTest, StatementsAnswerAsTheReferenceRead) {
  const uint64_t steps = testing::test_steps(150);
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Small leaves in some tables, so that reads cross many pages.
    if (seed != 1) {
      ::setenv("MORVA_LEAF_MAX_CELLS", seed == 2 ? "3" : "7", 1);
    } else {
      ::unsetenv("MORVA_LEAF_MAX_CELLS");
    }
    db_ = std::make_unique<EngineHarness>(test_dir("qel_whole_read_" + std::to_string(seed) + "_"));
    std::mt19937_64 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::vector<Value> pool = value_pool(random);
    auto any_value = [&] { return pool[pick(pool.size())]; };
    db_->ddl("CREATE TABLE t (id TEXT, a INTEGER, b REAL, c TEXT, d, e BLOB)");
    const int rows = 40 + static_cast<int>(pick(80));
    for (int i = 0; i < rows; ++i) {
      if (i == rows / 2) db_->ddl("ALTER TABLE t ADD COLUMN z");  // earlier rows are shorter
      std::string text = "INSERT INTO t (id, a, b, c, d, e";
      std::vector<Value> params = {pick(5) == 0 ? any_value() : Value::text("k" + std::to_string(pick(rows / 2 + 1)))};
      for (int column = 0; column < 5; ++column) params.push_back(any_value());
      if (i >= rows / 2) {
        text += ", z";
        params.push_back(any_value());
      }
      text += ") VALUES (?, ?, ?, ?, ?, ?" + std::string(i >= rows / 2 ? ", ?" : "") + ")";
      ASSERT_EQ(run(text, params), "") << text;
    }
    const std::vector<std::string> columns = {"id", "a", "b", "c", "d", "e", "z"};
    auto a_where = [&](std::vector<Value>& params) -> std::string {
      const std::string& column = columns[pick(columns.size())];
      switch (pick(8)) {
        case 0: params.push_back(any_value()); return column + " = ?";
        case 1: params.push_back(any_value()); return column + " < ?";
        case 2: return column + " IS NULL";
        case 3:
          params.push_back(any_value());
          return column + " >= ? AND " + columns[pick(columns.size())] + " IS NOT NULL";
        case 4: params.push_back(Value::text(pick(2) ? "%b%" : "a_c")); return column + " LIKE ?";
        case 5:
          params.push_back(any_value());
          params.push_back(any_value());
          return column + " IN (?, ?) OR " + columns[pick(columns.size())] + " = ?";
        case 6: return "COALESCE(" + column + ", " + columns[pick(columns.size())] + ") IS NOT NULL";
        default: params.push_back(any_value()); return "t." + column + " <> ?";
      }
    };
    auto a_tail = [&] {
      std::string tail;
      if (pick(3) == 0) tail += " ORDER BY " + columns[pick(columns.size())] + (pick(2) ? " DESC" : "");
      if (pick(3) == 0) tail += " LIMIT " + std::to_string(pick(6));
      if (!tail.empty() && tail.find("LIMIT") != std::string::npos && pick(2) == 0) {
        tail += " OFFSET " + std::to_string(pick(4));
      }
      return tail;
    };
    for (uint64_t step = 0; step < steps; ++step) {
      std::vector<Value> params;
      std::string query;
      if (pick(8) == 0) {
        // A DELETE or an UPDATE through the one-pass read.
        std::vector<Value> where_params;
        const std::string where = a_where(where_params);
        dml_as_reference(pick(3) == 0, where, where_params, any_value());
        if (HasFatalFailure()) return;
        // A table the deletes have thinned out gets new rows (of every column).
        for (size_t held = db_->rows("t").size(); held < 20; ++held) {
          std::vector<Value> params = {Value::text("k" + std::to_string(pick(rows / 2 + 1)))};
          for (int column = 0; column < 6; ++column) params.push_back(any_value());
          ASSERT_EQ(run("INSERT INTO t (id, a, b, c, d, e, z) VALUES (?, ?, ?, ?, ?, ?, ?)", params), "");
        }
        continue;
      }
      switch (pick(6)) {
        case 0: query = "SELECT * FROM t" + a_tail(); break;
        case 1: query = "SELECT * FROM t WHERE " + a_where(params) + a_tail(); break;
        case 2: {
          const char* functions[] = {"SUM", "MIN", "MAX"};
          query = std::string("SELECT ") + functions[pick(3)] + "(" + columns[pick(columns.size())] + ") FROM t";
          if (pick(4) != 0) query += " WHERE " + a_where(params);
          if (pick(5) == 0) query += " LIMIT " + std::to_string(pick(2));
          break;
        }
        case 3: {
          const std::string& column = columns[pick(columns.size())];
          query = "SELECT " + column + ", COUNT(*) FROM t";
          if (pick(2) == 0) query += " WHERE " + a_where(params);
          query += " GROUP BY " + column;
          if (pick(3) == 0) query += " HAVING COUNT(*) > " + std::to_string(pick(3));
          if (pick(3) == 0) query += " ORDER BY " + column + (pick(2) ? " DESC" : "");
          if (pick(3) == 0) query += " LIMIT " + std::to_string(pick(5)) + " OFFSET " + std::to_string(pick(3));
          break;
        }
        case 4: {
          query = "SELECT * FROM t WHERE id = 'k" + std::to_string(pick(rows / 2 + 1)) + "'";
          if (pick(2) == 0) query += " AND " + a_where(params);
          query += " LIMIT " + std::to_string(1 + pick(3));
          break;
        }
        default: query = "SELECT COUNT(*) FROM t WHERE " + a_where(params) + " ORDER BY a"; break;
      }
      SCOPED_TRACE(query);
      const auto [engine, expected] = both(query, params);
      ASSERT_EQ(engine, expected);
    }

    // Two records that cannot be decoded, first in rowid order and in
    // columns the WHEREs below do not read (a = 2 in both, which they
    // reject): a text that is not UTF-8, then an unknown serial type. Every
    // statement fails on the first.
    std::vector<uint8_t> bad_text = store::encode_record(
        {Value::text("bad"), Value::integer(2), Value::real(1.0), Value::text("ok"), Value::null(), Value::blob({})});
    bad_text[bad_text.size() - 1] = 0xff;                                                   // the last byte of "ok"
    const std::vector<uint8_t> bad_serial = {0x04, 0x12, 0x01, 0x03, 'b', 'a', 'd', 0x02};  // column b: serial 3
    insert_raw(-1, bad_text);
    insert_raw(0, bad_serial);
    for (const std::string& query :
         {std::string("SELECT * FROM t WHERE a = 1"), std::string("SELECT * FROM t WHERE id = 'zzz'"),
          std::string("SELECT SUM(a) FROM t WHERE a > 0"), std::string("SELECT a, COUNT(*) FROM t GROUP BY a"),
          std::string("SELECT * FROM t WHERE id = 'k1' LIMIT 1"), std::string("SELECT * FROM t ORDER BY a LIMIT 2"),
          std::string("SELECT MAX(b) FROM t WHERE a IS NULL")}) {
      SCOPED_TRACE(query);
      const auto [engine, expected] = both(query, {});
      ASSERT_EQ(engine, expected);
      EXPECT_EQ(engine.text.rfind("error: row decode: ", 0), 0u) << engine.text;
      EXPECT_NE(engine.text.find("not valid UTF-8"), std::string::npos) << engine.text;
    }
    for (const std::string& statement :
         {std::string("DELETE FROM t WHERE a = 12345"), std::string("UPDATE t SET a = 1 WHERE a = 12345")}) {
      const std::vector<store::KeyValue> before = stored();
      const std::string outcome = watchdog_.run(statement, [&] { return run(statement); });
      EXPECT_EQ(outcome.rfind("row decode: ", 0), 0u) << statement << ": " << outcome;
      EXPECT_NE(outcome.find("not valid UTF-8"), std::string::npos) << outcome;
      EXPECT_TRUE(stored() == before) << statement << " changed the table";
    }

    // A damaged page after the damaged records: the walk reads every page
    // before any row is decoded, so the page's error wins.
    const std::vector<uint32_t> chain = leaves();
    damage_page(chain.back());
    db_->reopen();
    for (const std::string& query : {std::string("SELECT * FROM t WHERE a = 1"), std::string("SELECT SUM(a) FROM t"),
                                     std::string("SELECT a, COUNT(*) FROM t GROUP BY a")}) {
      SCOPED_TRACE(query);
      const auto [engine, expected] = both(query, {});
      ASSERT_EQ(engine, expected);
      EXPECT_EQ(engine.text.rfind("error: storage corruption", 0), 0u) << engine.text;
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qel::engine::testing
