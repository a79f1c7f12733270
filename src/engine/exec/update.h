// UPDATE and DELETE: the whole target list is gathered before the first
// write, the rows are written inside the implicit write transaction, and the
// in-memory indexes are repaired (or the parts that cannot be repaired
// dropped) only after the commit.
//
// UPDATE finds its targets through the id index (unless it is flagged not
// unique, when every matching row must be found: the scan paths run), the
// column index or a full scan; DELETE always scans the whole table. SET
// values take the column's affinity. NOT NULL is not checked. UNIQUE is
// checked before the first write for the unique column lists SET touches,
// only for rows whose key changes, against the state after the statement
// (keys vacated by other target rows are free; new keys must differ from
// each other); a key with a NULL part is exempt.
//
// Row contexts hold the table's columns without "_rowkey", so a WHERE on
// rowid matches nothing.
//
// Thread safety: REQUIRES the connection mutex.
#pragma once

#include "engine/exec/insert.h"

namespace qel::engine {

Result<DmlOutcome, EngineError> execute_update(const sql::Update& update, DmlContext context, BindParams params,
                                               TableIndexHandles handles, DmlProgress* progress = nullptr);
Result<DmlOutcome, EngineError> execute_delete(const sql::Delete& del, DmlContext context, BindParams params,
                                               TableIndexHandles handles, DmlProgress* progress = nullptr);

// True for a Column named rowid (ASCII case ignored), or a COALESCE or call
// with such an argument at any depth of COALESCE and call arguments.
bool contains_rowid_ref(const sql::Expr& expr);

}  // namespace qel::engine
