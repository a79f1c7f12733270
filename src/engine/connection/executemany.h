// executemany: one statement text run once per parameter row.
//
// Paths:
//   no rows        an empty result at once; the text is not looked at.
//   guard          a read-only or query_only connection refuses a write by
//                  its text, and (after parsing) by its kind, before any
//                  transaction is begun.
//   bulk INSERT    a text starting with INSERT outside a transaction: the
//                  table's indexes and counts are forgotten (its key sets
//                  stay) and insert_many writes every row in one store
//                  transaction of its own, all or nothing. No change
//                  counter rises and nothing is published.
//   generic        everything else, each row through execute_tracked:
//                  outside a transaction on a writer, inside an implicit
//                  transaction begun here and committed after the last row
//                  (nothing published). A failing row rolls the implicit
//                  transaction back and reloads the schema, so the call is
//                  all or nothing; a failed commit is finished the same way
//                  rather than leaving a transaction open that the caller
//                  never began. Inside the caller's BEGIN the earlier rows
//                  stay applied, and a failure marks the transaction failed,
//                  torn (only ROLLBACK ends it) once any row of the call
//                  had written. A reader runs the rows without any store
//                  transaction.
// The result has no columns and no rows; rowcount is the bulk insert's row
// count or the sum of the rows' positive rowcounts.
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

Result<ResultSet, EngineError> executemany(EngineConnection& connection, std::string_view sql,
                                           std::vector<std::vector<Value>> rows) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
