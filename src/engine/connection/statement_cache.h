// The per-connection cache of parsed statements.
//
// The key is the trimmed statement text exactly as written (letter case
// kept, compared byte for byte); the value is the parsed Statement, owned by
// the cache. Callers always get a copy, so an executor may consume or change
// what it gets. Parse failures are never cached: a bad text is parsed (and
// refused) again every time. The cache holds syntax only, so DDL never
// invalidates it. Bounded by clearing: when it holds more than
// kStatementCacheClearAbove entries and a new text is to be added, it is
// emptied first, so it never holds more than kStatementCacheClearAbove + 1.
//
// Not thread-safe: it lives in a connection, under the connection's mutex.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/state/engine_connection.h"
#include "sql/ast.h"

namespace qel::engine {

inline constexpr size_t kStatementCacheClearAbove = 255;

// A copy of the cached statement for `trimmed_text`, or the parse of it
// (cached on success, the parser's error returned as it is otherwise).
Result<sql::Statement, EngineError> prepare_statement(StatementCache& cache, std::string_view trimmed_text);

}  // namespace qel::engine
