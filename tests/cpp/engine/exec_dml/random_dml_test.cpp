// Randomized DML over mixed values (NaN, signed zeros, infinities, 1 against
// 1.0, numeric-looking texts, blobs, NULL) in columns of every affinity,
// checked against a model of the table after every step:
//  - the stored rows (rowid and bit-exact values) equal the model's, and no
//    two rows share a key of the PRIMARY KEY or the UNIQUE column;
//  - every built index equals a fresh rebuild (verify_indexes);
//  - every SELECT access path (column index, id index, ordered walks,
//    MIN/MAX) gives what a scan of the same table gives, up to the typed
//    keys of the column index, which find only values of the probe's type.
// Statements: every INSERT conflict form, UPDATE through the id index, the
// column index and a scan (SET id included), DELETE (the largest rowid too,
// whose rowid the next INSERT takes again), BEGIN / COMMIT / ROLLBACK with
// failing statements inside, and bulk batches that fail on a row and must
// leave nothing.
//
// The model applies the engine's affinity, key texts and WHERE evaluation
// (each tested on its own elsewhere) and states the rest itself: which row
// a conflict finds, the check order and messages, defaults, NOT NULL,
// UNIQUE after affinity (UPDATE too, over the state after the statement),
// rowids (largest + 1), in-place changes, and that a failed statement or
// batch changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include "dml_test_util.h"
#include "engine/catalog/affinity.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/index_keys.h"
#include "engine/exec/select.h"

namespace qel::engine {
namespace {

using testing::EngineHarness;
using Row = std::vector<Value>;
using Rows = std::map<int64_t, Row>;

// The bit-exact text of a value: its typed key text, "NULL" for NULL.
std::string exact(const Value& value) {
  std::optional<std::string> key = index_key_string(value);
  return key ? *key : "NULL";
}
std::string exact_row(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + exact(row[i]);
  return out;
}
std::string exact_rows(const Rows& rows) {
  std::string out;
  for (const auto& [rowid, row] : rows) out += std::to_string(rowid) + ":" + exact_row(row) + "\n";
  return out;
}
std::string exact_output(const SelectOutput& output) {
  std::string out;
  for (const OutputRow& row : output.rows) out += exact_row(row) + "\n";
  return out;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

const char* const kSchema =
    "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b REAL, c TEXT, d, e BLOB, u INTEGER UNIQUE, "
    "w TEXT NOT NULL DEFAULT 'w')";
const std::vector<std::string> kIndexed = {"a", "b", "e"};  // declared indexes: the column index's columns

std::vector<Value> value_pool() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {Value(),
          Value::integer(0),
          Value::integer(1),
          Value::integer(5),
          Value::integer(-3),
          Value::integer(std::numeric_limits<int64_t>::max()),
          Value::real(0.0),
          Value::real(-0.0),
          Value::real(1.0),
          Value::real(5.0),
          Value::real(2.5),
          Value::real(nan),
          Value::real(std::copysign(nan, -1.0)),
          Value::real(inf),
          Value::real(-inf),
          Value::real(9223372036854775808.0),
          Value::text("5"),
          Value::text("5.0"),
          Value::text(" 5"),
          Value::text("1"),
          Value::text("-0.0"),
          Value::text("nan"),
          Value::text("Inf"),
          Value::text("abc"),
          Value::text(""),
          Value::blob({0x35}),
          Value::blob({}),
          Value::blob({0x00, 0xff})};
}

// What a statement should do: its error ("" for success) and the rows it
// leaves.
struct Expected {
  std::string error;
  Rows rows;
};

class Model {
 public:
  explicit Model(std::vector<ColumnDef> defs) : defs_(std::move(defs)) {
    for (const ColumnDef& def : defs_) names_.push_back(def.name);
  }
  const std::vector<std::string>& names() const { return names_; }
  size_t at(const std::string& name) const {
    return static_cast<size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
  }
  Value stored(size_t column, Value value) const { return apply_affinity(std::move(value), defs_[column].type_name); }
  static std::vector<int64_t> holders(const Rows& rows, size_t column, const std::string& key) {
    std::vector<int64_t> out;
    for (const auto& [rowid, row] : rows) {
      if (index_key_string(row[column]) == key) out.push_back(rowid);
    }
    return out;
  }
  std::string not_null_error(const Row& row) const {
    for (size_t i = 0; i < defs_.size(); ++i) {
      if (!defs_[i].nullable && row[i].is_null()) return "NOT NULL constraint failed: t." + defs_[i].name;
    }
    return "";
  }
  // Defaults for the columns not provided, affinity on every value.
  Row build_row(const std::map<std::string, Value>& provided) const {
    Row row;
    for (size_t i = 0; i < defs_.size(); ++i) {
      auto found = provided.find(defs_[i].name);
      Value value = found != provided.end() ? found->second : defs_[i].default_value.value_or(Value());
      row.push_back(stored(i, std::move(value)));
    }
    return row;
  }
  // The unique lists other than `target` must not take another row's key.
  std::string other_unique_error(const Rows& rows, const std::string& target, const Row& old_row,
                                 const Row& new_row) const {
    for (const char* list : {"id", "u"}) {
      if (target == list) continue;
      const size_t column = at(list);
      std::optional<std::string> key = index_key_string(new_row[column]);
      if (!key || key == index_key_string(old_row[column])) continue;
      if (!holders(rows, column, *key).empty()) return std::string("UNIQUE constraint failed: t.") + list;
    }
    return "";
  }

  // UPDATE: a target whose key of a list the SET touches changed must not
  // share it with any row of the state after the statement.
  std::string update_unique_error(const Rows& before, const Rows& targets, const Rows& after,
                                  const std::vector<std::string>& set) const {
    for (const char* list : {"id", "u"}) {
      if (std::find(set.begin(), set.end(), list) == set.end()) continue;
      const size_t column = at(list);
      std::map<std::string, int> counts;
      for (const auto& [rowid, row] : after) {
        if (auto key = index_key_string(row[column])) ++counts[*key];
      }
      for (const auto& [rowid, row] : targets) {
        std::optional<std::string> key = index_key_string(after.at(rowid)[column]);
        if (key && key != index_key_string(before.at(rowid)[column]) && counts[*key] > 1) {
          return std::string("UNIQUE constraint failed: t.") + list;
        }
      }
    }
    return "";
  }

  enum class Form { kPlain, kOrIgnore, kOrReplace, kDoNothing, kDoUpdate };
  struct Assignment {
    std::string column;
    std::optional<std::string> excluded;  // excluded.<name>, else `literal`
    Value literal;
  };
  struct Insert {
    Form form = Form::kPlain;
    std::string target;  // ON CONFLICT (target)
    std::vector<std::string> listed;
    Row values;
    std::vector<Assignment> assignments;  // DO UPDATE SET
  };

  Expected insert(const Rows& before, const Insert& statement) const {
    Expected out{"", before};
    std::map<std::string, Value> provided;
    for (size_t i = 0; i < statement.listed.size(); ++i) provided[statement.listed[i]] = statement.values[i];
    auto keyed = [&](const std::string& column) -> std::optional<std::string> {
      auto found = provided.find(column);
      if (found == provided.end()) return std::nullopt;
      return index_key_string(stored(at(column), found->second));
    };
    std::string target;
    if (statement.form == Form::kOrIgnore || statement.form == Form::kOrReplace) target = "id";
    if (statement.form == Form::kDoNothing || statement.form == Form::kDoUpdate) target = statement.target;
    if (!target.empty()) {
      if (std::optional<std::string> key = keyed(target)) {
        // At most one: the test checks after every step that keys are unique.
        const std::vector<int64_t> found = holders(before, at(target), *key);
        if (!found.empty()) return resolve(before, statement, target, found.front(), provided);
      }
    }
    for (const char* list : {"id", "u"}) {
      if (target == list) continue;
      std::optional<std::string> key = keyed(list);
      if (key && !holders(before, at(list), *key).empty()) {
        out.error = std::string("UNIQUE constraint failed: t.") + list;
        return out;
      }
    }
    Row row = build_row(provided);
    out.error = not_null_error(row);
    if (!out.error.empty()) return out;
    const int64_t rowid = before.empty() ? 1 : before.rbegin()->first + 1;
    out.rows[rowid] = std::move(row);
    return out;
  }

  Expected resolve(const Rows& before, const Insert& statement, const std::string& target, int64_t rowid,
                   const std::map<std::string, Value>& provided) const {
    Expected out{"", before};
    const Row& old_row = before.at(rowid);
    if (statement.form == Form::kOrIgnore || statement.form == Form::kDoNothing) return out;
    Row row;
    if (statement.form == Form::kOrReplace) {
      row = build_row(provided);
      out.error = not_null_error(row);
      if (out.error.empty()) out.error = other_unique_error(before, target, old_row, row);
    } else {
      row = old_row;  // DO UPDATE: values as given, without affinity
      for (const Assignment& assignment : statement.assignments) {
        Value value = assignment.literal;
        if (assignment.excluded) {
          auto found = provided.find(*assignment.excluded);
          value = found != provided.end() ? found->second : Value();
        }
        row[at(assignment.column)] = value;
      }
      const size_t column = at(target);
      std::optional<std::string> key = index_key_string(row[column]);
      if (key && key != index_key_string(old_row[column]) && !holders(before, column, *key).empty()) {
        out.error = "UNIQUE constraint failed: t." + target;
      }
      if (out.error.empty()) out.error = other_unique_error(before, target, old_row, row);
      if (out.error.empty()) out.error = not_null_error(row);
    }
    if (out.error.empty()) out.rows[rowid] = std::move(row);
    return out;
  }

 private:
  std::vector<ColumnDef> defs_;
  std::vector<std::string> names_;
};

// A WHERE text with its parameters, bound as the engine binds it.
struct Predicate {
  std::string text;
  std::vector<Value> params;
  enum class Path { kScan, kId, kColumn } path = Path::kScan;
  std::vector<Value> probes;  // the column-index path: the looked-up values
  std::string column;
};

class RandomDmlTest : public testing::DmlFixture {
 protected:
  Result<SelectOutput, EngineError> select(const std::string& query, std::vector<Value> params, SelectIndexes indexes) {
    auto parsed = sql::parse_sql(query);
    EXPECT_TRUE(parsed) << query;
    auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), db_->catalog_, std::move(params), {});
    if (!plan) return plan.error();
    return run_select(*plan, SelectContext{*db_->store_, db_->catalog_, db_->roots_}, indexes);
  }
  std::string shown(const std::string& query, const std::vector<Value>& params, SelectIndexes indexes) {
    auto output = select(query, params, indexes);
    if (!output) return "error: " + output.error().display();
    return exact_output(*output);
  }
  // The rows of `rows` for which the WHERE holds, by the engine's evaluation.
  Rows matching(const Rows& rows, const Predicate& predicate) {
    auto parsed = sql::parse_sql("SELECT * FROM t WHERE " + predicate.text);
    EXPECT_TRUE(parsed) << predicate.text;
    auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), db_->catalog_, predicate.params, {});
    EXPECT_TRUE(plan) << predicate.text;
    auto bound = bind_select(*plan, false);
    EXPECT_TRUE(bound && bound->where) << predicate.text;
    Rows out;
    for (const auto& [rowid, row] : rows) {
      if (eval_truth(*bound->where, stored_row_context(db_->names("t"), row)) == Truth::True) out[rowid] = row;
    }
    return out;
  }
};

TEST_F(RandomDmlTest, MixedValuesFollowTheModelAndEveryPathAgreesWithAScan) {
  db_->ddl(kSchema);
  for (const std::string& column : kIndexed) db_->ddl("CREATE INDEX t_" + column + " ON t (" + column + ")");
  Model model(**table_columns(db_->catalog_, "t"));
  const std::vector<Value> pool = value_pool();
  std::mt19937_64 random(20261213);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto any_value = [&] { return pool[pick(pool.size())]; };
  auto an_id = [&]() -> Value { return pick(6) == 0 ? any_value() : Value::text("k" + std::to_string(pick(8))); };
  // A value some row holds (so lookups hit), or any value.
  Rows rows;
  auto held_value = [&](const std::string& column) -> Value {
    if (rows.empty() || pick(3) == 0) return any_value();
    auto row = rows.begin();
    std::advance(row, static_cast<long>(pick(rows.size())));
    return row->second[model.at(column)];
  };
  auto a_predicate = [&]() -> Predicate {
    switch (pick(6)) {
      case 0: {
        Value id = held_value("id");
        const bool text = id.is_text();
        return {"id = ?", {id}, text ? Predicate::Path::kId : Predicate::Path::kScan, {}, "id"};
      }
      case 1:
      case 2: {
        const std::string& column = kIndexed[pick(kIndexed.size())];
        Value probe = held_value(column);
        return {column + " = ?", {probe}, Predicate::Path::kColumn, {probe}, column};
      }
      case 3: {
        const std::string& column = kIndexed[pick(kIndexed.size())];
        Value first = held_value(column), second = held_value(column);
        return {column + " IN (?, ?)", {first, second}, Predicate::Path::kColumn, {first, second}, column};
      }
      case 4: return {"b > ?", {held_value("b")}, Predicate::Path::kScan, {}, "b"};
      default: {
        const char* columns[] = {"c", "d", "u", "w"};
        const std::string column = columns[pick(4)];
        return {column + " = ?", {held_value(column)}, Predicate::Path::kScan, {}, column};
      }
    }
  };
  const std::vector<std::string> all_columns = model.names();
  auto listed_columns = [&] {
    std::vector<std::string> listed;
    for (const std::string& column : all_columns) {
      if (column == "id" ? pick(8) != 0 : pick(3) != 0) listed.push_back(column);
    }
    if (listed.empty()) listed.push_back("d");
    return listed;
  };
  auto value_for = [&](const std::string& column) -> Value {
    if (column == "id") return an_id();
    if (column == "w") return pick(6) == 0 ? Value() : Value::text("w" + std::to_string(pick(3)));
    if (column == "u" && pick(2) == 0) return Value::integer(static_cast<int64_t>(pick(6)));
    return any_value();
  };

  bool in_txn = false;
  Rows at_begin;
  size_t failures = 0, batches_failed = 0, reused_rowids = 0;
  const uint64_t steps = testing::test_steps(300);
  for (uint64_t step = 0; step < steps; ++step) {
    std::string text;
    std::vector<Value> params;
    Expected expected{"", rows};
    std::string outcome;
    const size_t kind = pick(20);
    if (kind < 7) {
      // INSERT, every conflict form.
      Model::Insert insert;
      insert.form = static_cast<Model::Form>(pick(5));
      insert.listed = listed_columns();
      for (const std::string& column : insert.listed) insert.values.push_back(value_for(column));
      std::string head = "INSERT INTO t (";
      if (insert.form == Model::Form::kOrIgnore) head = "INSERT OR IGNORE INTO t (";
      if (insert.form == Model::Form::kOrReplace) head = "INSERT OR REPLACE INTO t (";
      text = head;
      for (size_t i = 0; i < insert.listed.size(); ++i) text += (i ? ", " : "") + insert.listed[i];
      text += ") VALUES (";
      for (size_t i = 0; i < insert.listed.size(); ++i) text += i ? ", ?" : "?";
      text += ")";
      if (insert.form == Model::Form::kDoNothing || insert.form == Model::Form::kDoUpdate) {
        insert.target = pick(2) ? "id" : "u";
        text += " ON CONFLICT (" + insert.target + ")";
      }
      if (insert.form == Model::Form::kDoNothing) text += " DO NOTHING";
      if (insert.form == Model::Form::kDoUpdate) {
        const std::vector<Model::Assignment> choices = {
            {"a", "a", Value()},          {"b", "c", Value()},
            {"u", "u", Value()},          {"id", "c", Value()},
            {"e", "e", Value()},          {"d", "a", Value()},
            {"w", std::nullopt, Value()}, {"c", std::nullopt, Value::text("upd")}};
        const size_t count = 1 + pick(3);
        for (size_t i = 0; i < count; ++i) insert.assignments.push_back(choices[pick(choices.size())]);
        text += " DO UPDATE SET ";
        for (size_t i = 0; i < insert.assignments.size(); ++i) {
          const Model::Assignment& assignment = insert.assignments[i];
          text += (i ? ", " : "") + assignment.column + " = ";
          text += assignment.excluded ? "excluded." + *assignment.excluded
                                      : (assignment.literal.is_null() ? std::string("NULL") : "'upd'");
        }
      }
      params = insert.values;
      expected = model.insert(rows, insert);
      outcome = run(text, params);
    } else if (kind < 11) {
      // UPDATE through the id index, the column index or a scan; SET id too.
      Predicate where = a_predicate();
      std::vector<std::string> set = {all_columns[pick(all_columns.size())]};
      if (pick(3) == 0) set.push_back(all_columns[pick(all_columns.size())]);
      text = "UPDATE t SET ";
      std::vector<Value> values;
      for (size_t i = 0; i < set.size(); ++i) {
        text += (i ? ", " : "") + set[i] + " = ?";
        values.push_back(set[i] == "id" ? an_id() : any_value());
      }
      text += " WHERE " + where.text;
      params = values;
      params.insert(params.end(), where.params.begin(), where.params.end());
      Rows targets = matching(rows, where);
      if (where.path == Predicate::Path::kId) {  // the id index holds the rows whose id is Text
        std::erase_if(targets, [&](const auto& entry) { return !entry.second[model.at("id")].is_text(); });
      }
      if (where.path == Predicate::Path::kColumn) {
        std::set<std::string> keys;
        for (const Value& probe : where.probes) {
          if (auto key = index_key_string(probe)) keys.insert(*key);
        }
        std::erase_if(targets,
                      [&](const auto& entry) { return !keys.contains(exact(entry.second[model.at(where.column)])); });
      }
      for (const auto& [rowid, row] : targets) {
        Row changed = row;
        for (size_t i = 0; i < set.size(); ++i) changed[model.at(set[i])] = model.stored(model.at(set[i]), values[i]);
        expected.rows[rowid] = std::move(changed);
      }
      expected.error = model.update_unique_error(rows, targets, expected.rows, set);
      if (!expected.error.empty()) expected.rows = rows;  // refused before any write
      outcome = run(text, params);
    } else if (kind < 13) {
      // DELETE by a scan; half the time the row with the largest rowid, after
      // which an INSERT takes that rowid again.
      const bool largest = !rows.empty() && pick(2) == 0;
      Predicate where = a_predicate();
      if (largest) {
        const Value id = rows.rbegin()->second[model.at("id")];
        where = id.is_null() ? Predicate{"id IS NULL", {}, {}, {}, "id"} : Predicate{"id = ?", {id}, {}, {}, "id"};
      }
      text = "DELETE FROM t WHERE " + where.text;
      params = where.params;
      for (const auto& [rowid, row] : matching(rows, where)) expected.rows.erase(rowid);
      outcome = run(text, params);
      if (largest && outcome.empty() && !expected.rows.empty() &&
          expected.rows.rbegin()->first < rows.rbegin()->first) {
        ASSERT_EQ(exact_rows(db_->rows("t")), exact_rows(expected.rows)) << text;
        rows = expected.rows;
        const int64_t freed = rows.rbegin()->first + 1;
        text = "INSERT INTO t (id, a) VALUES (?, ?)";
        Model::Insert insert{
            Model::Form::kPlain, "", {"id", "a"}, {Value::text("r" + std::to_string(step)), any_value()}, {}};
        params = insert.values;
        expected = model.insert(rows, insert);
        outcome = run(text, params);
        if (outcome.empty()) {
          ASSERT_TRUE(db_->rows("t").contains(freed)) << "the freed largest rowid " << freed << " is given out again";
          ++reused_rowids;
        }
      }
    } else if (kind < 15 && !in_txn) {
      // A bulk batch: one transaction; a failing row leaves nothing.
      const bool ignore = pick(4) == 0;
      text = std::string(ignore ? "INSERT OR IGNORE" : "INSERT") +
             " INTO t (id, a, b, c, d, e, u, w) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
      std::vector<Row> batch;
      const size_t count = 1 + pick(4);
      for (size_t i = 0; i < count; ++i) {
        Row values;
        for (const std::string& column : all_columns) values.push_back(value_for(column));
        if (i > 0 && pick(4) == 0) values[0] = batch[pick(i)][0];  // an id repeated inside the batch
        batch.push_back(std::move(values));
      }
      Rows applied = rows;
      for (const Row& values : batch) {
        Model::Insert insert{ignore ? Model::Form::kOrIgnore : Model::Form::kPlain, "", all_columns, values, {}};
        Expected one = model.insert(applied, insert);
        if (!one.error.empty()) {
          expected.error = one.error;
          break;
        }
        applied = std::move(one.rows);
      }
      if (expected.error.empty()) expected.rows = applied;
      auto result = db_->run_many(text, batch);
      outcome = result ? "" : result.error().display();
      if (!outcome.empty()) ++batches_failed;
    } else if (kind < 17) {
      text = in_txn ? (pick(3) == 0 ? "ROLLBACK" : "COMMIT") : "BEGIN";
      outcome = run(text);
      ASSERT_EQ(outcome, "") << text;
      if (text == "BEGIN") {
        in_txn = true;
        at_begin = rows;
      } else {
        in_txn = false;
        if (text == "ROLLBACK") expected.rows = at_begin;
      }
    } else {
      // The access paths against a scan, with the indexes built now and then;
      // now and then the store reopened (the rows read back from the file).
      if (!in_txn && pick(6) == 0) {
        db_->reopen();
        ASSERT_EQ(exact_rows(db_->rows("t")), exact_rows(rows)) << "after reopening";
      }
      if (pick(3) == 0) {
        ASSERT_TRUE(build_column_index(*db_->column_slot("t"), db_->source("t"), db_->names("t")));
      }
      if (pick(3) == 0) {
        ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
      }
      if (pick(3) == 0) {
        const std::string& column = kIndexed[pick(kIndexed.size())];
        ASSERT_TRUE(build_ordered_index(db_->ordered_slot("t", column), db_->source("t"), db_->names("t")));
      }
      continue;
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + text);
    ASSERT_EQ(outcome, expected.error);
    if (!outcome.empty()) ++failures;
    ASSERT_EQ(exact_rows(db_->rows("t")), exact_rows(expected.rows));
    rows = std::move(expected.rows);
    for (const char* list : {"id", "u"}) {
      std::set<std::string> keys;
      for (const auto& [rowid, row] : rows) {
        std::optional<std::string> key = index_key_string(row[model.at(list)]);
        ASSERT_TRUE(!key || keys.insert(*key).second) << list << " " << *key << " held twice";
      }
    }
    // A failure inside a transaction: a COMMIT keeps what came before it
    // (nothing was written) or is refused and the transaction rolled back.
    if (!outcome.empty() && in_txn) {
      const std::string committed = pick(2) ? run("COMMIT") : "refused";
      if (!committed.empty()) {
        ASSERT_EQ(run("ROLLBACK"), "");
        rows = at_begin;
      }
      in_txn = false;
      ASSERT_EQ(exact_rows(db_->rows("t")), exact_rows(rows));
    }
    db_->verify_indexes("t");

    // Every access path against a scan of the same table.
    const std::string all = "SELECT rowid, id, a, b, c, d, e, u, w FROM t";
    std::string column = kIndexed[pick(kIndexed.size())];
    if (auto ordered = db_->ordered_indexes_.find("t"); ordered != db_->ordered_indexes_.end() && pick(3) != 0) {
      column = ordered->second.column;
    }
    SelectIndexes indexes{&db_->id_indexes_["t"], db_->column_slot("t"), &db_->ordered_slot("t", column)};
    // Column index: the scan's rows whose value has the probe's type and bits,
    // for plain columns and, through the candidate path, expression items
    // (whose LIMIT stops the candidates early).
    for (const std::string& items :
         {all, std::string("SELECT rowid, id, a, b, c, d, e, u, COALESCE(w, 'none') AS x FROM t")}) {
      const bool in_list = pick(2) == 0;
      std::vector<Value> params = {held_value(column)};
      if (in_list) params.push_back(held_value(column));
      const std::string where = " WHERE " + column + (in_list ? " IN (?, ?)" : " = ?");
      auto scanned = select(items + where, params, {});
      ASSERT_TRUE(scanned) << items + where;
      const size_t cut = 1 + pick(4);
      SelectOutput typed;
      typed.columns = scanned->columns;
      for (const OutputRow& row : scanned->rows) {
        const std::string held = exact(row[1 + model.at(column)]);
        const bool hit = std::any_of(params.begin(), params.end(), [&](const Value& p) { return exact(p) == held; });
        if (hit && typed.rows.size() < cut) typed.rows.push_back(row);
      }
      const std::string query = items + where + " LIMIT " + std::to_string(cut);
      std::string probe_text;
      for (const Value& value : params) probe_text += " " + exact(value);
      ASSERT_EQ(shown(query, params, indexes), exact_output(typed)) << query << " with" << probe_text;
    }
    // Id index: the scan's rows whose id is Text (a number or blob given to
    // the id by DO UPDATE matches a scan through the text's coercion only);
    // "id = ?" gives the first of them, "id IN" keeps the list's order. A
    // list with an item that is not Text is a scan.
    {
      const std::vector<Value> ids = {held_value("id"), held_value("id")};
      auto scanned = select(all + " WHERE id IN (?, ?)", ids, {});
      ASSERT_TRUE(scanned);
      SelectOutput texts, first;
      texts.columns = first.columns = scanned->columns;
      for (const OutputRow& row : scanned->rows) {
        if (row[1].is_text() || !(ids[0].is_text() && ids[1].is_text())) texts.rows.push_back(row);
      }
      auto one = select(all + " WHERE id = ?", {ids[0]}, {});
      ASSERT_TRUE(one);
      for (const OutputRow& row : one->rows) {
        if (row[1].is_text() && first.rows.empty()) first.rows.push_back(row);
      }
      const std::string probes = " with " + exact(ids[0]) + " " + exact(ids[1]);
      ASSERT_EQ(sorted_lines(shown(all + " WHERE id IN (?, ?)", ids, indexes)), sorted_lines(exact_output(texts)))
          << probes;
      if (ids[0].is_text()) {
        ASSERT_EQ(shown(all + " WHERE id = ? LIMIT 3", {ids[0]}, indexes), exact_output(first)) << probes;
      }
    }
    // Ordered walks and MIN/MAX: the same rows as a scan.
    const std::string limit = std::to_string(1 + pick(6));
    const std::string offset = std::to_string(pick(4));
    auto any_text = [&] { return pick(2) ? Value::text("abc") : Value::text(pick(2) ? "5" : " 5"); };
    const std::vector<std::pair<std::string, std::vector<Value>>> queries = {
        {all + " ORDER BY " + column + " LIMIT " + limit, {}},
        {all + " ORDER BY " + column + " LIMIT " + limit + " OFFSET " + offset, {}},
        {all + " ORDER BY " + column + " DESC LIMIT " + limit, {}},
        {all + " WHERE " + column + " >= ? ORDER BY " + column + " LIMIT " + limit, {held_value(column)}},
        {all + " WHERE " + column + " > ? ORDER BY " + column + " LIMIT " + limit, {held_value(column)}},
        {all + " WHERE " + column + " >= ? ORDER BY " + column + " DESC LIMIT " + limit, {held_value(column)}},
        {all + " WHERE " + column + " > ? ORDER BY " + column + " DESC LIMIT " + limit, {any_text()}},
        {"SELECT MIN(" + column + ") FROM t", {}},
        {"SELECT MAX(" + column + ") FROM t", {}},
        {"SELECT MIN(" + column + ") FROM t WHERE " + column + " >= ?", {held_value(column)}},
        {"SELECT MAX(" + column + ") FROM t WHERE " + column + " >= ?", {held_value(column)}},
    };
    for (const auto& [query, query_params] : queries) {
      std::string probes;
      for (const Value& value : query_params) probes += " " + exact(value);
      ASSERT_EQ(shown(query, query_params, indexes), shown(query, query_params, {})) << query << probes;
    }
    db_->verify_indexes("t");
  }
  if (in_txn) {
    ASSERT_EQ(run("COMMIT"), "");
  }
  // The sequence reached what it is meant to test.
  if (steps >= 300) {
    EXPECT_GT(failures, steps / 20);
    EXPECT_GT(batches_failed, 2u);
    EXPECT_GT(reused_rowids, 0u);
  }
}

}  // namespace
}  // namespace qel::engine
