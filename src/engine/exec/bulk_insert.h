// Bulk insert: one INSERT statement run once per parameter row inside a
// single store transaction. Either every row is written and committed
// together or, at the first failing row (or a failed commit), nothing of the
// batch remains: the store is rolled back, the handles passed are reset,
// and the counters are reloaded from the store (vec_label marks handed out
// stay consumed).
//
// The caller passes only the unique key set slot, so a duplicate inside the
// batch meets the keys of the earlier rows. Rows that store vec_labels above
// the table's mark raise it in memory as they go; the mark is written once,
// after the last row, inside the batch transaction. A table with column-index
// columns has its write generation raised once, after the last row, inside
// the batch transaction: indexes persisted or published before the batch
// must not be taken for current after it.
//
// Thread safety: REQUIRES the connection mutex.
#pragma once

#include <vector>

#include "engine/exec/insert.h"

namespace qel::engine {

Result<DmlOutcome, EngineError> insert_many(const sql::Insert& insert, DmlContext context,
                                            std::vector<std::vector<Value>> rows, TableIndexHandles handles);

}  // namespace qel::engine
