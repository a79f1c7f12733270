/*
 * Finds the positions a dropped column holds and erases the values there from the table's stored
 * rows. The positions come from the catalog as it stands before the drop, so they have to be taken
 * first and handed to the rewrite afterwards. The rewrite ends by raising the table's generation,
 * which changes both the meta table and the MetaState, so a failure in a transaction begun here
 * has to undo both.
 */
#include "engine/catalog/drop_column_rows.h"

#include <algorithm>

#include "engine/catalog/meta_counters.h"
#include "store/record_codec.h"

namespace qel::engine {

namespace {

Result<uint64_t, EngineError> rewrite_rows(MetaState& meta, store::Store& store, std::string_view table, uint32_t root,
                                           const std::vector<size_t>& positions) {
  store::Tree tree = store.tree(root);
  Result<std::vector<store::KeyValue>, store::StoreError> entries = tree.full_scan();
  if (!entries) return store_error_to_engine_error(entries.error());
  uint64_t rewritten = 0;
  for (const store::KeyValue& entry : *entries) {
    QEL_ASSIGN_OR_RETURN(std::vector<Value> row, decode_row(entry.second));
    // From the highest position down, so earlier erasures do not shift later ones.
    bool changed = false;
    // With positions {1, 3}, a row (a, b, c, d) loses d, then b, and becomes (a, c). A row (a, b)
    // has no position 3 and loses only b.
    for (auto position = positions.rbegin(); position != positions.rend(); ++position) {
      if (*position < row.size()) {
        row.erase(row.begin() + static_cast<std::ptrdiff_t>(*position));
        changed = true;
      }
    }
    if (!changed) continue;
    Result<void, store::StoreError> stored = tree.insert(entry.first, store::encode_record(row));
    if (!stored) return store_error_to_engine_error(stored.error());
    ++rewritten;
  }
  // Runs even when no row changed, and last, so an error in a row returns before the generation
  // moves.
  QEL_TRY(bump_generation(meta, store, table));
  return rewritten;
}

}  // namespace

std::vector<size_t> dropped_column_positions(const Catalog& catalog, std::string_view table, std::string_view column) {
  std::vector<size_t> positions;
  const TableDef* def = find_table(catalog, table);
  if (def == nullptr) return positions;
  for (size_t position = 0; position < def->columns.size(); ++position) {
    if (def->columns[position].name == column) positions.push_back(position);
  }
  return positions;
}

Result<uint64_t, EngineError> drop_column_from_rows(MetaState& meta, store::Store& store, std::string_view table,
                                                    uint32_t root, const std::vector<size_t>& positions,
                                                    bool in_transaction) {
  // On failure the caller's transaction stays open with the rows rewritten so far; rolling it back
  // is left to the caller.
  if (in_transaction) return rewrite_rows(meta, store, table, root, positions);
  Result<void, store::StoreError> begun = store.begin_write();
  if (!begun) return store_error_to_engine_error(begun.error());
  // bump_generation updates generation, key and tag in memory before the commit below, and a store
  // rollback does not reach them. This copy puts them back.
  MetaState before = meta;
  Result<uint64_t, EngineError> rewritten = rewrite_rows(meta, store, table, root, positions);
  if (!rewritten) {
    (void)store.rollback();
    meta = std::move(before);
    return rewritten;
  }
  Result<void, store::StoreError> committed = store.commit();
  if (!committed) {
    if (store.in_txn()) (void)store.rollback();  // a log-mode store keeps it
    meta = std::move(before);
    return store_error_to_engine_error(committed.error());
  }
  return rewritten;
}

}  // namespace qel::engine
