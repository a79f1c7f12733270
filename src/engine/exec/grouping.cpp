/*
 * Folds a table scan into groups and turns each group into an output row. execute_group_by encodes
 * the grouping value of a row as a key text, finds the group through a hash map, and counts the
 * row or opens a group with it. Groups are then sorted by value, filtered by HAVING, projected,
 * sorted again under ORDER BY and cut by OFFSET and LIMIT. That order matters: ORDER BY sees only
 * projected columns, and its ties keep the group-value order.
 */
#include "engine/exec/grouping.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/index_keys.h"
#include "engine/eval/order_by_key.h"
#include "engine/eval/prepared_filter.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

namespace {

struct Group {
  OrderedKey key;
  RowContext first_row;
  int64_t count = 0;
};

// Looks a value up by output column name. The first of several equal names wins, and an unknown
// name gives NULL, so ordering by it leaves the rows tied and in their earlier order.
Value row_value_by_name(const std::vector<std::string>& columns, const OutputRow& row, const std::string& name) {
  for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    if (columns[i] == name) return row[i];
  }
  return Value();
}

}  // namespace

bool int_compare_op(std::string_view op, int64_t a, int64_t b) {
  if (op == "=" || op == "==") return a == b;
  if (op == "!=" || op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return false;
}

namespace {

void append_group_key(std::string& out, const Value& value) {
  // Class, kind letter, payload; a NUL-free prefix keeps kinds apart.
  switch (value.kind()) {
    case Value::Kind::Null: out += "0N"; return;
    case Value::Kind::Integer: {
      // The longest int64 takes 20 characters with its sign and the longest uint64 takes 20
      // digits, so to_chars cannot run out of room and its error code needs no check.
      char digits[24];
      const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), value.as_integer());
      out += "1I";
      out.append(digits, written.ptr);
      return;
    }
    case Value::Kind::Real: {
      const double real = value.as_real();
      if (std::isnan(real)) {
        out += "1Fnan";  // every NaN is one group
        return;
      }
      char digits[24];
      const std::to_chars_result written =
          std::to_chars(std::begin(digits), std::end(digits), std::bit_cast<uint64_t>(real));
      // The payload is the bit pattern as a decimal integer, so Reals share a key only when
      // bit-identical: 0.0 gives "1F0", while -0.0 has its sign bit set and forms another group.
      out += "1F";
      out.append(digits, written.ptr);
      return;
    }
    case Value::Kind::Text:
      out += "2T";
      out += value.as_text();
      return;
    case Value::Kind::Blob:
      out += "3B";
      out += hex_lower(value.as_blob());
      return;
  }
}

}  // namespace

std::string group_key_text(const Value& value) {
  std::string key;
  append_group_key(key, value);
  return key;
}

Result<SelectOutput, EngineError> execute_group_by(store::Store& store, uint32_t root,
                                                   const std::vector<std::string>& column_names, const SelectPlan& plan,
                                                   const sql::Expr* where, std::optional<int64_t> limit,
                                                   std::optional<int64_t> offset) {
  const std::string group_column = plan.group_by.value_or("");
  // The table is read once; each row is tested on the columns the WHERE,
  // the grouping and the items read (the others stay NULL), and a group
  // keeps the first such row it met. Every record is still checked whole.
  std::vector<std::string> read = {group_column};
  for (const sql::GroupedItem& item : plan.grouped_items) read.push_back(item.column);
  for (const std::string& column : plan.columns) read.push_back(column);
  const RowLayoutPtr layout = table_row_layout(column_names);
  const OnePassArgs pass{layout, column_names.size(), true, where_read_mask(column_names, where, read)};
  const PreparedFilter filter(where, *layout);
  std::vector<Group> groups;
  absl::flat_hash_map<std::string, size_t> position_of;
  std::string key;  // reused: a row of a group already held makes nothing
  QEL_TRY(full_scan_rows(store, root, pass, [&](ScannedRow& scanned) {
    const RowContext& row = scanned.tested();
    if (!filter.passes(row)) return true;
    // A row without the grouping column joins the NULL group; the static lets value point at a
    // NULL that outlives the branch.
    static const Value kNull;
    const Value* value = row.find(group_column);
    if (value == nullptr) value = &kNull;
    key.clear();
    append_group_key(key, *value);
    if (auto held = position_of.find(key); held != position_of.end()) {
      ++groups[held->second].count;
      return true;
    }
    // groups.size() is the index the push_back below fills, so the emplace has to come first. The
    // map holds indexes because growing the vector would invalidate pointers.
    position_of.emplace(key, groups.size());
    groups.push_back(Group{ordered_key_of(*value), row, 1});
    return true;
  }));
  // Sorting moves the groups, so the indexes in position_of are stale from here on.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return compare_ordered_keys(a.key, b.key) < 0; });

  // A select list of plain columns only comes as column names.
  std::vector<sql::GroupedItem> items = plan.grouped_items;
  if (items.empty()) {
    for (const std::string& column : plan.columns) items.push_back(sql::GroupedItem{"col", column, column});
  }
  SelectOutput output;
  for (const sql::GroupedItem& item : items) output.columns.push_back(item.name);
  output.rows.reserve(groups.size());
  for (const Group& group : groups) {
    // HAVING tests the full count before a row is built: with > and 1, a group of two rows stays
    // and a group of one is dropped. An unknown operator drops every group.
    if (plan.having_op && !int_compare_op(*plan.having_op, group.count, plan.having_value.value_or(0))) continue;
    OutputRow row;
    row.reserve(items.size());
    for (const sql::GroupedItem& item : items) {
      // Any kind but "count" reads the group's first row, so a column that is not grouped on shows
      // that row's value.
      row.push_back(item.kind == "count" ? Value::integer(group.count)
                                         : lookup_column_value(group.first_row, item.column));
    }
    output.rows.push_back(std::move(row));
  }

  if (plan.order_by[0]) {
    struct Keyed {
      OrderByKey first;
      std::optional<OrderByKey> second;
      OutputRow row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(output.rows.size());
    for (OutputRow& row : output.rows) {
      Keyed entry;
      const sql::OrderByTerm& first = *plan.order_by[0];
      entry.first =
          order_by_key_of(row_value_by_name(output.columns, row, first.column), first.descending, first.datetime);
      if (plan.order_by[1]) {
        const sql::OrderByTerm& second = *plan.order_by[1];
        entry.second =
            order_by_key_of(row_value_by_name(output.columns, row, second.column), second.descending, second.datetime);
      }
      // The move must follow both key computations, which read the row.
      entry.row = std::move(row);
      keyed.push_back(std::move(entry));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      const int first = compare_order_by_keys(a.first, b.first);
      if (first != 0) return first < 0;
      // Both entries have a second key or neither does, since the same plan built them; without
      // one the rows tie.
      return a.second && b.second && compare_order_by_keys(*a.second, *b.second) < 0;
    });
    output.rows.clear();
    for (Keyed& entry : keyed) output.rows.push_back(std::move(entry.row));
  }

  if (limit && *limit == 0) {
    output.rows.clear();
    return output;
  }
  if (offset && *offset > 0) {
    // Clamped so that an OFFSET past the end empties the result: five rows with OFFSET 2 and LIMIT
    // 2 leave the third and fourth.
    const size_t skip = std::min(output.rows.size(), static_cast<size_t>(*offset));
    output.rows.erase(output.rows.begin(), output.rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  // A negative LIMIT cuts nothing.
  if (limit && *limit > 0 && output.rows.size() > static_cast<uint64_t>(*limit)) {
    output.rows.resize(static_cast<size_t>(*limit));
  }
  return output;
}

}  // namespace qel::engine
