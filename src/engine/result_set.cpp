/*
 * Builds statement results around one shared list of column names. Results with rows go through
 * rows_result, which gives each row a share of the list; dml_result starts from empty_result and
 * fills in the counters.
 */
#include "engine/result_set.h"

#include <utility>

namespace qel::engine {

namespace {

ColumnNames share_names(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

}  // namespace

ResultSet empty_result() {
  ResultSet result;
  result.column_names = share_names({});
  return result;
}

ResultSet rows_result(std::vector<std::string> column_names, std::vector<std::vector<Value>> rows) {
  ResultSet result;
  result.column_names = share_names(std::move(column_names));
  result.rows.reserve(rows.size());
  for (std::vector<Value>& values : rows) {
    // The values are moved but the list pointer is copied, since the result and the rows still to
    // come need their own share.
    result.rows.push_back(Row{std::move(values), result.column_names});
  }
  return result;
}

ResultSet dml_result(std::optional<int64_t> last_label, int64_t rows_affected) {
  ResultSet result = empty_result();
  result.rowcount = rows_affected;
  result.lastrowid = last_label;
  return result;
}

ResultSet query_only_result(bool query_only) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(query_only ? 1 : 0)});
  return rows_result({"query_only"}, std::move(rows));
}

std::vector<Row> clone_rows_for_fetch(std::span<const Row> rows) { return std::vector<Row>(rows.begin(), rows.end()); }

std::vector<std::string> clone_column_names(const ResultSet& result) {
  // A default-constructed ResultSet has a null list, unlike one from empty_result, and reads as
  // having no names.
  if (!result.column_names) return {};
  return *result.column_names;
}

}  // namespace qel::engine
