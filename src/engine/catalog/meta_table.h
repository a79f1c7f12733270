// The meta table: the engine's durable schema, kept as a DDL log.
//
// The schema is not stored as data. The engine logs the text of every DDL
// statement it carried out and replays the log through the DDL readers
// (ddl_apply.h) at every open and every refresh of a read-only view. The log
// and three facts per table live in one tree of the store whose root is
// always page 3, so it is found without any directory.
//
// Rows (one record each; the first value names the kind, bytewise):
//   ("ddl",    Integer seq,  Text statement)  never rewritten; only
//                                             compact_ddl_log removes rows
//   ("root",   Text table,   Integer root)    never rewritten or removed
//   ("hwm",    Text table,   Integer mark)    rewritten under its own key
//   ("colgen", Text table,   Integer gen,     rewritten under its own key
//              Integer tag)
// Keys: a new row takes the largest key present + 1 (1 in an empty tree), so
// key order is the order rows were first written, and for rows of one kind
// and table the largest key counts. Seq: 1 + the largest Integer seq of the
// "ddl" rows, 0 for the first. Example: the "root" row of table t at page 4
// is the 10 bytes 04 14 0E 01 72 6F 6F 74 74 04.
//
// Tolerance (every reader): rows with fewer than three values, whose first
// value is not Text, or of another kind are skipped; "root"/"hwm"/"colgen"
// count only with a Text name and an Integer third value; a "ddl" row counts
// with a Text statement, its seq read as 0 when not an Integer; a root page
// is the low 32 bits of its Integer. A "colgen" row's tag (meta_counters.h)
// is its fourth value when that is an Integer, else 0 (rows written before
// tags were, or by a writer that does not write them).
//
// Replay order (`replay_meta_table`), from empty objects:
//   1. one full scan, every row decoded (any failure ends replay);
//   2. "hwm"/"colgen" rows fill the MetaState maps, later rows winning;
//   3. the "ddl" rows sorted by seq, stable (equal seqs stay in key order);
//   4. bytewise repeats are skipped only when no logged text is destructive
//      (DROP ..., ALTER TABLE ... DROP/RENAME), since then a repeat is a no-op;
//   5. each text: parse_sql, apply_ddl in replay mode; a "duplicate column
//      name" failure is passed over, any other failure ends replay;
//   6. "root" rows in key order enter the table-root map and catalog roots,
//      each named table getting generation 0 unless a "colgen" row set one;
//   7. names the catalog no longer has leave the table-root map.
//
// CREATE TABLE (`record_create_table`) reads the statement completely
// (parse_sql, then the CREATE TABLE reader in live mode) before it writes
// anything: a statement replay could not apply never reaches the log. Then,
// in one transaction (its own, or the caller's): the new tree, the "ddl" row,
// the "root" row; the catalog and table-root map change only after the rows
// are written (and committed when the transaction was its own).
//
// Every store failure here becomes Operational "meta-table storage error: {e}"
// (a snapshot fence keeps its kind).
// Thread safety: none; callers hold the connection mutex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "engine/catalog/catalog.h"
#include "engine/engine_error.h"
#include "store/store.h"

namespace qel::engine {

inline constexpr uint32_t kMetaRoot = 3;

// The in-memory image of the "hwm" and "colgen" rows (see meta_counters.h).
struct MetaState {
  NameMap<int64_t> hwm_marks;    // vec_label high-water mark per table
  NameMap<int64_t> hwm_keys;     // key of the table's "hwm" row
  NameMap<int64_t> generations;  // write generation per table
  NameMap<int64_t> colgen_keys;  // key of the table's "colgen" row
  // The tag of the table's generation, for every table whose "colgen" row
  // carries one (absent: 0).
  NameMap<uint64_t> generation_tags;
};

using MetaRow = std::vector<Value>;

// Enters the tag of a "colgen" row of `table` (0, the absent entry, when
// the row carries none).
void set_generation_tag(MetaState& meta, const std::string& table, const MetaRow& row);

// Operational "meta-table storage error: {e}"; a snapshot fence keeps its
// kind (same text), so a reader's replay that met a checkpoint is retried.
EngineError meta_storage_error(const store::StoreError& error);

// A stored table row's values, or Operational "row decode: {e}".
Result<std::vector<Value>, EngineError> decode_row(std::span<const uint8_t> bytes);

// An empty MetaState. A page 3 never written (its first 8188 bytes zero:
// a new file, or one whose trees were made through the page store alone)
// is formatted as an empty tree in a transaction of its own, which a
// read-only store refuses. Any other page 3 that is no tree page fails the
// open with meta_storage_error ("... meta table page 3 is not a tree page
// (...)"), and nothing is written.
Result<MetaState, EngineError> open_meta_table(store::Store& store);

// Largest key + 1, or 1 for an empty meta tree; sees the open transaction.
Result<int64_t, EngineError> next_meta_key(store::Store& store);

// Every meta row decoded, in key order, without keys.
Result<std::vector<MetaRow>, EngineError> read_meta_rows(store::Store& store);

// Every meta row decoded with its key, in key order.
Result<std::vector<std::pair<int64_t, MetaRow>>, EngineError> read_keyed_meta_rows(store::Store& store);

// Inserts the record under next_meta_key, in the open transaction or (when
// `in_transaction` is false) in one of its own; returns the key.
Result<int64_t, EngineError> write_meta_row(store::Store& store, const MetaRow& values, bool in_transaction);

// 1 + the largest Integer seq among "ddl" rows, 0 when there is none.
int64_t next_ddl_seq(const std::vector<MetaRow>& rows);

Result<void, EngineError> append_ddl_row(MetaState& meta, store::Store& store, std::string_view text,
                                         bool in_transaction);
Result<void, EngineError> append_root_row(MetaState& meta, store::Store& store, std::string_view table, uint32_t root,
                                          bool in_transaction);

// The name a CREATE TABLE text creates (token 2, or 5 after IF NOT EXISTS),
// or Operational "cannot extract table name from DDL: {sql}".
Result<std::string, EngineError> extract_create_table_name(std::string_view text);

// Creates the table's tree and logs the statement (see the file comment);
// returns the root page, the existing one under IF NOT EXISTS. `wrote`, when
// given, is set once the store has been written (a failure after that leaves
// part of the statement in an open transaction).
Result<uint32_t, EngineError> record_create_table(MetaState& meta, store::Store& store, Catalog& catalog,
                                                  TableRoots& table_roots, std::string_view text, bool in_transaction,
                                                  bool* wrote = nullptr);

// Rebuilds catalog, table-root map and MetaState from the log.
// REQUIRES: all three empty. On failure they are half-built: discard them.
Result<void, EngineError> replay_meta_table(MetaState& meta, store::Store& store, Catalog& catalog,
                                            TableRoots& table_roots);

// Removes repeated "ddl" rows (same text, keeping the lowest seq) when no
// logged statement is destructive; returns how many rows it removed.
Result<uint64_t, EngineError> compact_ddl_log(MetaState& meta, store::Store& store);

// DROP ..., or ALTER TABLE with a " DROP " or " RENAME " inside, after white
// space is trimmed at the start and collapsed, ASCII upper-cased.
bool is_destructive_ddl(std::string_view text);

// After a store rollback: the schema and counters the store now holds.
// Builds fresh objects (open_meta_table + replay) and, on success, replaces
// catalog, table roots and MetaState with them, except that every vec_label
// mark keeps the larger of memory and store (labels handed out stay
// consumed). On failure the three are kept, but hwm_keys, colgen_keys and
// generations are forgotten (reloaded lazily) and the error returned.
Result<void, EngineError> reload_after_rollback(store::Store& store, Catalog& catalog, TableRoots& table_roots,
                                                MetaState& meta);

// The cheaper form when the schema did not change: only the four MetaState
// maps are rebuilt from the store, with the same rules.
Result<void, EngineError> reload_meta_state_after_rollback(store::Store& store, MetaState& meta);

}  // namespace qel::engine
