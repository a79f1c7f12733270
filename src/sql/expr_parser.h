// The expression parser: WHERE conditions, VALUES items, SET values and
// SELECT-list expressions, read from the statement's shared cursor.
//
// The grammar is the dialect's, not a general one. Lowest binding first:
//   expr      := and_expr { OR and_expr }          (left-deep, iterative)
//   and_expr  := not_expr { AND not_expr }         (left-deep, iterative)
//   not_expr  := [NOT] predicate                   (NOT binds one predicate)
//   predicate := primary [ IS [NOT] NULL | [NOT] IN (items) | [NOT] LIKE primary
//                         | op primary ]           (never chains)
//   primary   := literal | ? | :name | column | table.column | ( expr )
//              | COALESCE(primary, primary) | DATETIME(primary, ...)
// Every parser leaves the cursor on the first token that does not belong to
// the expression; the statement parser reports what it finds there.
//
// Limits: groups and datetime() calls nest at most kMaxExprDepth deep, an IN
// list holds at most kMaxInListItems items, and COALESCE calls (which the
// dialect does not count) nest at most kMaxCoalesceDepth deep so that no
// input can exhaust the stack.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast.h"
#include "sql/sql_error.h"
#include "sql/token_cursor.h"

namespace qel::sql {

inline constexpr uint32_t kMaxExprDepth = 50;
inline constexpr size_t kMaxInListItems = 1000;
inline constexpr uint32_t kMaxCoalesceDepth = 256;

// A full condition (the OR level).
Result<Expr, SqlError> parse_expr(Parser& parser);
// One primary expression.
Result<Expr, SqlError> parse_primary(Parser& parser);
// WHERE and a full condition; nothing, and nothing consumed, without WHERE.
Result<std::optional<Expr>, SqlError> parse_where_clause(Parser& parser);
// "name = value" pairs separated by commas. With `allow_excluded` (ON
// CONFLICT ... DO UPDATE SET) a value may be EXCLUDED.column.
Result<std::vector<Assignment>, SqlError> parse_assignments(Parser& parser, bool allow_excluded);

// The display text of a literal value: "NULL" for NULL and blobs, decimal
// integers, shortest positional reals ("1", "0.5"), texts as they are.
std::string literal_display_text(const Value& value);

}  // namespace qel::sql
