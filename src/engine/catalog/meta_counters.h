// The two per-table counters of the meta table: the vec_label high-water
// mark ("hwm" rows) and the write generation ("colgen" rows), mirrored in the
// connection's MetaState.
//
// Rules:
//  - A table without an "hwm" row has mark 0; without a "colgen" row,
//    generation 0. Neither ever goes down through these operations.
//  - Once a row's key is known, every later value is written under that key,
//    replacing the record; a new key (next_meta_key) only when none is known.
//  - The in-memory value changes only after the row write succeeded and,
//    when the operation committed its own transaction, after that commit;
//    only raise_vec_label_mark runs ahead of its row, which its caller
//    writes inside the same transaction.
//  - Every vec_label an INSERT stores ends up at or below the table's mark,
//    so automatic labels never repeat one: an automatic label is mark + 1,
//    a stored label above the mark lifts it, and a rename carries the mark
//    to the new name.
//  - After a store rollback the maps may run ahead of the store and name keys
//    the rollback removed: callers run reload_after_rollback (meta_table.h)
//    after every rollback, so no counter write can replace another row.
//  - At the largest value a counter cannot move: Operational "vec_label
//    overflow" / "generation overflow", nothing written.
//
// Tags: a write generation alone does not name what a table holds once a
// commit can be withdrawn. A log-mode commit whose sync failed may have been
// read (and indexed, counted, published) by readers before the writer cut
// it off the log; the writer's next commit then reaches the same generation
// with other rows. So every raise also draws a tag, a random 64-bit number
// stored beside the generation in the "colgen" row, and what is built from a
// table (indexes, counts, read models, snapshots) is stamped with both: the
// GenerationStamp. Two commits that reach one generation on different
// histories read apart by their tags (a collision is a 2^-64 chance); a table
// whose row carries no tag (written before tags were) has tag 0, which every
// raise replaces. Where tags come from, and why a forked child draws its
// own: generation_tag.h.
//
// Transactions: next_vec_label with own_transaction commits the new mark on
// its own, before the row's transaction, so a label once handed out stays
// consumed; raise_vec_label_hwm always uses a transaction of its own (it
// fails inside an open one); bump_generation, lift_vec_label_hwm,
// store_vec_label_hwm and carry_vec_label_hwm write inside the caller's, so
// a mark raised for a stored row or a rename commits or rolls back with it.
//
// Thread safety: none; callers hold the connection mutex.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "engine/catalog/meta_table.h"
#include "engine/engine_error.h"
#include "store/store.h"

namespace qel::engine {

// What a table's rows are known by: its write generation and the tag of the
// raise that reached it.
struct GenerationStamp {
  int64_t generation = 0;
  uint64_t tag = 0;
  friend bool operator==(const GenerationStamp&, const GenerationStamp&) = default;
  template <class H>
  friend H AbslHashValue(H state, const GenerationStamp& stamp) {
    return H::combine(std::move(state), stamp.generation, stamp.tag);
  }
};

// Hands out mark + 1 and stores it as the table's mark.
Result<int64_t, EngineError> next_vec_label(MetaState& meta, store::Store& store, std::string_view table,
                                            bool own_transaction);

// Raises the table's mark to `value` when it is above the stored mark (loaded
// from the meta table when not in memory); otherwise writes nothing.
Result<void, EngineError> raise_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view table,
                                              int64_t value);

// Raises the table's mark to `value` when it is above the mark in memory,
// writing the "hwm" row inside the open transaction; otherwise writes
// nothing. For a label an INSERT stored itself: the mark then covers it, so
// no later automatic label repeats it. REQUIRES: a write transaction is open.
Result<void, EngineError> lift_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view table,
                                             int64_t value);

// The deferred form for a batch: raises the mark in memory only (true when it
// moved); the caller stores it once with store_vec_label_hwm before its
// transaction commits.
bool raise_vec_label_mark(MetaState& meta, std::string_view table, int64_t value);
// Writes the table's in-memory mark as its "hwm" row inside the open
// transaction. REQUIRES: a write transaction is open.
Result<void, EngineError> store_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view table);

// ALTER TABLE from RENAME TO to: `to` takes the larger of the two marks
// (each loaded from the meta table when not in memory), written inside the
// open transaction, so labels the table handed out under its old name are
// not handed out again under the new one. REQUIRES: a write transaction is
// open.
Result<void, EngineError> carry_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view from,
                                              std::string_view to);

// Raises the table's generation by one, with a new tag, inside the open
// transaction (or as the store's own autocommit when none is open); returns
// the new value.
Result<int64_t, EngineError> bump_generation(MetaState& meta, store::Store& store, std::string_view table);

// The table's generation, loaded once from the meta table when not in memory.
Result<int64_t, EngineError> table_generation(MetaState& meta, store::Store& store, std::string_view table);

// The table's generation with its tag, loaded as table_generation loads.
Result<GenerationStamp, EngineError> generation_stamp(MetaState& meta, store::Store& store, std::string_view table);

// Loads the table's generation, tag and "colgen" key from the meta table
// (last row wins); generation 0, tag 0 and no key when it has none.
Result<void, EngineError> load_table_meta_rows(MetaState& meta, store::Store& store, std::string_view table);

}  // namespace qel::engine
