/*
 * Maps each id text to a single rowid, and raises not_unique when a second row turns up with the
 * same text. From then on a lookup names just one of the rows, so a caller that needs them all has
 * to check the flag. Inserts overwrite, but a removal from a flagged index resets it, and it must
 * be built again before it can be maintained.
 */
#include "engine/index/id_index.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"

namespace qel::engine {

Result<void, EngineError> build_id_index(IdIndex& index, ScanSource source,
                                         const std::vector<std::string>& table_columns) {
  if (index.built) return {};
  auto id_column = std::find(table_columns.begin(), table_columns.end(), "id");
  // Without an id column the index counts as built and empty, so later build calls return at once
  // and lookups find nothing.
  if (id_column == table_columns.end()) {
    index.map = new_shared_map<IdIndexMap>();
    index.built = true;
    index.not_unique = false;
    return {};
  }
  const size_t id_position = static_cast<size_t>(id_column - table_columns.begin());
  auto fresh = std::make_shared<IdIndexMap>();
  // A text met again named a second row.
  uint64_t repeated = 0;
  QEL_TRY(scan_build_id_index(source, needed_column_mask(table_columns, {"id"}), id_position, *fresh, &repeated));
  index.not_unique = repeated != 0;
  index.map = std::move(fresh);
  index.built = true;
  return {};
}

std::optional<int64_t> id_index_lookup(const IdIndex& index, const std::string& id_text) {
  if (!index.map || index.map->empty()) return std::nullopt;
  auto found = index.map->find(id_text);
  if (found == index.map->end()) return std::nullopt;
  return found->second;
}

void id_index_insert(IdIndex& index, const std::string& id_text, int64_t rowid) {
  if (!index.built) return;
  IdIndexMap& map = make_exclusive(index.map);
  auto [entry, inserted] = map.try_emplace(id_text, rowid);
  // With "a" at 3, inserting ("a", 8) leaves 8 and sets the flag; inserting ("a", 3) again changes
  // nothing.
  if (!inserted && entry->second != rowid) {
    index.not_unique = true;
    entry->second = rowid;
  }
}

void id_index_remove(IdIndex& index, const std::string& id_text, int64_t rowid) {
  if (!index.built) return;
  // If rows 3 and 8 share "a" and the map holds 8, erasing the entry for 8 would hide row 3. The
  // map cannot tell which texts are shared, so any removal drops it whole.
  if (index.not_unique) {
    reset_id_index(index);
    return;
  }
  auto found = index.map->find(id_text);
  if (found == index.map->end() || found->second != rowid) return;
  // Erased by text, not through `found`: make_exclusive may put a copy in place, to which that
  // iterator would not belong. Searching first avoids the copy when nothing is to go.
  make_exclusive(index.map).erase(id_text);
}

void reset_id_index(IdIndex& index) {
  index.map = new_shared_map<IdIndexMap>();
  index.built = false;
  index.not_unique = false;
}

void id_index_catch_up(IdIndex& index, const std::vector<std::pair<int64_t, RowContext>>& removed,
                       const std::vector<std::pair<int64_t, RowContext>>& added) {
  if (!index.built || (removed.empty() && added.empty())) return;
  auto text_id = [](const RowContext& row) -> const std::string* {
    const Value* id = row.find("id");
    return id != nullptr && id->is_text() ? &id->as_text() : nullptr;
  };
  // Removals run before additions, so an id that moves from rowid 3 to 8 is not taken for a
  // duplicate.
  for (const auto& [rowid, row] : removed) {
    if (const std::string* text = text_id(row)) id_index_remove(index, *text, rowid);
  }
  if (!index.built) return;  // a flagged index was reset by the removal
  for (const auto& [rowid, row] : added) {
    const std::string* text = text_id(row);
    if (text == nullptr) continue;
    IdIndexMap& map = make_exclusive(index.map);
    auto [entry, inserted] = map.try_emplace(*text, rowid);
    if (!inserted && entry->second != rowid) {
      index.not_unique = true;
      // Keeping the larger rowid makes the result independent of the order of `added`, unlike
      // id_index_insert, where the latest wins.
      entry->second = std::max(entry->second, rowid);
    }
  }
}

}  // namespace qel::engine
