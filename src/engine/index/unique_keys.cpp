/*
 * Answers whether a composite key is already taken from hash maps instead of a table scan. One
 * scan fills a column list's map and marks it built; inserts and removals then adjust that same
 * map one key at a time. A lookup miss proves a key absent only once the list is built.
 */
#include "engine/index/unique_keys.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"

namespace qel::engine {

Result<void, EngineError> build_unique_key_set(UniqueKeySets& sets, const std::vector<std::string>& columns,
                                               ScanSource source, const std::vector<std::string>& table_columns) {
  UniqueKeyEntry& entry = sets[columns];
  if (entry.built) return {};
  std::vector<std::pair<size_t, std::string>> positions;
  for (const std::string& column : columns) {
    auto found = std::find(table_columns.begin(), table_columns.end(), column);
    if (found != table_columns.end()) {
      // Positions follow the order of the list, not of the table: list {c, a} over table {a, b, c}
      // gives (2, c), (0, a).
      positions.emplace_back(static_cast<size_t>(found - table_columns.begin()), column);
    }
  }
  const absl::flat_hash_set<std::string> needed(columns.begin(), columns.end());
  QEL_TRY(scan_build_key_index(source, needed_column_mask(table_columns, needed), columns, positions, entry.keys));
  // Reached only when the scan succeeded, since QEL_TRY returns early on an error; a later call
  // then scans again.
  entry.built = true;
  return {};
}

bool unique_key_set_built(const UniqueKeySets& sets, const std::vector<std::string>& columns) {
  auto found = sets.find(columns);
  return found != sets.end() && found->second.built;
}

std::optional<int64_t> unique_key_exists(const UniqueKeySets& sets, const std::vector<std::string>& columns,
                                         const std::string& key) {
  auto found = sets.find(columns);
  if (found == sets.end()) return std::nullopt;
  auto hit = found->second.keys.find(key);
  if (hit == found->second.keys.end()) return std::nullopt;
  return hit->second;
}

void unique_key_set_insert(UniqueKeySets& sets, const std::vector<std::string>& columns, const std::string& key,
                           int64_t rowid) {
  // An entry created here stays not built, so a later build still scans the table.
  sets[columns].keys.insert_or_assign(key, rowid);
}

void unique_key_set_remove(UniqueKeySets& sets, const std::vector<std::string>& columns, const std::string& key) {
  auto found = sets.find(columns);
  // Removing from an unknown list creates no entry, and an absent key is ignored.
  if (found != sets.end()) found->second.keys.erase(key);
}

}  // namespace qel::engine
