// parse_sql: the single entry from SQL text to a Statement.
//
// One statement per text, dispatched on its first word: SELECT, INSERT,
// UPDATE, DELETE, EXPLAIN, and the DDL words CREATE, DROP, ALTER and PRAGMA.
// Everything outside the dialect is refused with a fixed Operational message;
// positions in messages are token indices from 0. After SELECT, INSERT,
// UPDATE and DELETE nothing may follow, not even ";" (DDL and EXPLAIN keep it
// in their text).
//
// A pure function of its text: calls on different threads share nothing.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/ast.h"
#include "sql/sql_error.h"

namespace qel::sql {

Result<Statement, SqlError> parse_sql(std::string_view sql);

}  // namespace qel::sql
