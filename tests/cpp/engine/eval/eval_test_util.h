// Small helpers for the evaluator tests: conditions from SQL text, rows from
// name/value lists, one-line renderings of values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/value.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/row_context.h"
#include "sql/ast.h"
#include "sql/parser.h"
#include "sql/sql_test_util.h"

namespace qel::engine::testing {

// The WHERE expression of "SELECT * FROM t WHERE <condition>".
inline sql::Expr where_of(const std::string& condition) {
  auto parsed = sql::parse_sql("SELECT * FROM t WHERE " + condition);
  EXPECT_TRUE(parsed) << condition << ": " << (parsed ? "" : parsed.error().display());
  if (!parsed) return sql::Expr(sql::Literal{Value()});
  auto& select = std::get<sql::SelectStatement>(*parsed);
  return std::move(*select.where);
}

inline RowContext row_of(std::vector<std::pair<std::string, Value>> pairs) { return row_context(std::move(pairs)); }

// Values as the front end's tests write them: NULL, 5, r2.5, 'text', x'00ff'.
inline std::string render(const Value& value) { return sql::testing::render_value(value); }

inline std::string render(Truth truth) {
  return truth == Truth::True ? "true" : truth == Truth::False ? "false" : "unknown";
}

inline std::string eval_text(const std::string& expression, const RowContext& row) {
  return render(value_form(eval_expr(where_of(expression), row)));
}

}  // namespace qel::engine::testing
