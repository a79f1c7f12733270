// INSERT of one VALUES tuple: vec_label, conflict resolution (OR IGNORE, OR
// REPLACE, ON CONFLICT DO NOTHING / DO UPDATE), UNIQUE, defaults, affinity,
// NOT NULL, the write, and the in-memory indexes kept current afterwards.
//
// Checks run in this order and the first failure is reported: table lookups,
// binding (VALUES, then the DO UPDATE right-hand sides), surplus parameters,
// vec_label, conflict lookup, UNIQUE (lists in unique_column_sets order; with
// a conflict clause every list but its target, so that a new row never
// repeats another unique key),
// NOT NULL, then the writes. Conflict keys and UNIQUE keys are taken from the
// provided values after the column's affinity, so that they compare as the
// stored rows do ('5' into an INTEGER column clashes with a stored 5).
//
// Indexes change only after the row write was committed (or, inside an open
// transaction, after it succeeded); a failing statement leaves them as they
// were. The unique key sets receive the stored row's keys (defaults
// included).
//
// Thread safety: REQUIRES the connection mutex.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "common/value.h"
#include "engine/catalog/catalog.h"
#include "engine/catalog/meta_table.h"
#include "engine/engine_error.h"
#include "engine/eval/binding.h"
#include "engine/eval/row_context.h"
#include "engine/exec/implicit_write_txn.h"
#include "engine/index/table_index_handles.h"
#include "sql/ast.h"
#include "store/store.h"

namespace qel::engine {

// The largest rowid of the table a batch inserts into, known once the first
// row asked the tree: inside the batch's transaction only the batch writes
// the table, and every new row it writes becomes the largest.
struct BatchMaxKey {
  bool known = false;
  std::optional<int64_t> max_key;
};

// The connection state a DML statement works on.
struct DmlContext {
  store::Store& store;
  MetaState& meta;
  const Catalog& catalog;
  const TableRoots& table_roots;
  bool in_transaction = false;
  // Set by insert_many for its rows only.
  BatchMaxKey* batch_max_key = nullptr;
  // Set by insert_many: a row that stores a vec_label above the mark raises
  // the mark in memory and sets the flag; the batch stores the mark once.
  bool* batch_mark_raised = nullptr;
};

using ProvidedValues = absl::flat_hash_map<std::string, Value>;

// The table a DML statement names: its root page ("{verb}: unknown table
// {t}" when the table-root map lacks it) and its column names ("catalog:
// unknown table {t}").
struct DmlTable {
  uint32_t root = 0;
  std::vector<std::string> names;
};
Result<DmlTable, EngineError> resolve_dml_table(const DmlContext& context, const std::string& table,
                                                std::string_view verb);

// Runs a statement's writes inside the implicit write transaction: begun
// here, committed after `writes` succeeded. When the statement's own
// transaction is rolled back after a write, the counters (generations
// raised in memory) are reloaded from the store.
Result<void, EngineError> run_implicit_write(DmlContext& context, const DmlProgress& progress,
                                             const std::function<Result<void, EngineError>()>& writes);

Result<DmlOutcome, EngineError> execute_insert(const sql::Insert& insert, DmlContext context, BindParams params,
                                               TableIndexHandles handles, DmlProgress* progress = nullptr);

// One value per column in catalog order: provided, else DEFAULT, else NULL,
// then the column's affinity; then the NOT NULL check.
Result<std::vector<Value>, EngineError> build_insert_row(const std::vector<ColumnDef>& columns,
                                                         const ProvidedValues& provided, const std::string& table);
// Operational "NOT NULL constraint failed: {table}.{column}" for the first
// non-nullable column holding NULL.
Result<void, EngineError> check_not_null(const std::vector<ColumnDef>& columns, const std::vector<Value>& values,
                                         const std::string& table);
// Integrity "UNIQUE constraint failed: t.a, t.b".
EngineError unique_violation_error(const std::string& table, const std::vector<std::string>& columns);

// Whether a row holds the composite key: through a built key set for exactly
// this list when `sets` has one, else by a full scan (first row in rowid
// order).
Result<std::optional<int64_t>, EngineError> find_unique_conflict(store::Store& store, uint32_t root,
                                                                 const UniqueKeySets* sets,
                                                                 const std::vector<std::string>& columns,
                                                                 const std::vector<std::string>& column_names,
                                                                 const std::string& key);

// The first row (rowid order) whose every target column equals ("=" with
// coercion) the provided value; NULL on either side never matches.
Result<std::optional<std::pair<int64_t, RowContext>>, EngineError> scan_for_conflicting_row(
    store::Store& store, uint32_t root, const std::vector<std::string>& target, const ProvidedValues& provided,
    const std::vector<std::string>& column_names);

// A row context of the table's columns zipped with stored values.
RowContext stored_row_context(const std::vector<std::string>& column_names, const std::vector<Value>& values);

// The text the id index files a row under: its stored "id" when that is Text;
// else a Text given for "id" (kept unchanged even when the column's affinity
// stored it as a number); else none.
std::optional<std::string> id_index_text(const RowContext& stored, const Value* given_id);

}  // namespace qel::engine
