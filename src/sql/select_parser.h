// The SELECT statement parser: one single-table query with a fixed clause
// order, read from the statement's cursor into a SelectStatement.
//
//   SELECT list FROM table [WHERE expr] [GROUP BY col [HAVING COUNT(*) op n]]
//          [ORDER BY term [ASC|DESC] [, term [ASC|DESC]]]
//          [LIMIT n|? [OFFSET n|?]]
//
// The select list takes one of four forms ("*" or bare names, a lone
// aggregate, projections, COUNT(*) beside plain columns); which one is
// decided exactly as the dialect defines, token by token. What follows the
// last clause is left for parse_sql's completion checks.
#pragma once

#include "common/result.h"
#include "sql/ast.h"
#include "sql/sql_error.h"
#include "sql/token_cursor.h"

namespace qel::sql {

Result<SelectStatement, SqlError> parse_select(Parser& parser);

}  // namespace qel::sql
