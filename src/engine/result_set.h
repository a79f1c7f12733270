// ResultSet: one statement's materialised result, and the builders every
// statement result is made with.
//
// The column names are one immutable list per result, shared (atomically
// reference-counted) by the result and every Row of it, so a Row handed to
// the host outlives its result without copying names. Nothing changes the
// list after it is built. A result without columns still has a list (empty).
//
// Thread safety: plain values; the shared name list is safe to share across
// threads because it is never written after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/value.h"

namespace qel::engine {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

struct Row {
  std::vector<Value> values;
  ColumnNames column_names;  // a share of the result's list
};

struct ResultSet {
  ColumnNames column_names;
  std::vector<Row> rows;
  // Rows affected by INSERT, UPDATE or DELETE; -1 when the statement reports none.
  int64_t rowcount = -1;
  // The last vec_label an INSERT assigned.
  std::optional<int64_t> lastrowid;
  // Index of the next row a fetch returns; only the cursor advances it.
  size_t position = 0;
};

// No columns, no rows, rowcount -1, no lastrowid.
ResultSet empty_result();

// The names become one shared list; each value row a Row sharing it.
ResultSet rows_result(std::vector<std::string> column_names, std::vector<std::vector<Value>> rows);

// A DML outcome: no columns, no rows, rowcount = rows affected, lastrowid =
// the last assigned vec_label.
ResultSet dml_result(std::optional<int64_t> last_label, int64_t rows_affected);

// One column "query_only", one row with Integer 0 or 1.
ResultSet query_only_result(bool query_only);

// Copies of the rows, each holding another share of the same name list.
std::vector<Row> clone_rows_for_fetch(std::span<const Row> rows);

// An owned copy of the result's column names.
std::vector<std::string> clone_column_names(const ResultSet& result);

}  // namespace qel::engine
