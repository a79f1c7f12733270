// IdIndex: the raw text of a row's "id" column -> the row's rowid.
//
// Only Text ids are entered (the stored value, so an id the column's
// affinity stored as Text is found by its text). Two rows with one text: the
// map keeps the later one (the larger rowid after a build) and `not_unique`
// is set. A flagged index still answers lookups for one row, but it is never
// carried to other connections as built (read models, snapshots and the
// sidecar skip it), and removing a row from it resets it, because the other
// row of the same text would otherwise be lost from the map.
//
// The map is shared copy-on-write (shared_map.h).
//
// Thread safety: an IdIndex belongs to one connection; REQUIRES its mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/row_context.h"
#include "engine/index/shared_map.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

using IdIndexMap = IdScanMap;

struct IdIndex {
  SharedMap<IdIndexMap> map = new_shared_map<IdIndexMap>();
  bool built = false;
  // A text was seen for two different rowids since the last build or reset.
  bool not_unique = false;
};

// Nothing when built. A table without a column named exactly "id" gets an
// empty built index; otherwise one page scan fills a fresh map that replaces
// `map`. On an error the index is left as it was.
Result<void, EngineError> build_id_index(IdIndex& index, ScanSource source,
                                         const std::vector<std::string>& table_columns);

// Does not look at `built`.
std::optional<int64_t> id_index_lookup(const IdIndex& index, const std::string& id_text);

// When built: the text maps to `rowid` (an entry for another rowid is
// replaced and sets `not_unique`).
void id_index_insert(IdIndex& index, const std::string& id_text, int64_t rowid);

// When built: removes the entry when it names `rowid`. On a not-unique index
// the whole index is reset instead (the next use rebuilds it).
void id_index_remove(IdIndex& index, const std::string& id_text, int64_t rowid);

// A fresh empty map, not built, flag cleared.
void reset_id_index(IdIndex& index);

// A refresh's catch-up from the rows (rowid, row) that left and arrived:
// as a build would, a repeated text keeps its largest rowid and flags the
// index. An unbuilt index is left alone.
void id_index_catch_up(IdIndex& index, const std::vector<std::pair<int64_t, RowContext>>& removed,
                       const std::vector<std::pair<int64_t, RowContext>>& added);

// Whether the index may leave its connection as built.
inline bool id_index_shareable(const IdIndex& index) { return index.built && !index.not_unique; }

}  // namespace qel::engine
