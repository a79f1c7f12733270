// UniqueKeySets: per unique column list of a table, composite key text ->
// the rowid of the row holding it, with a built flag set once one page scan
// has entered every stored row's key.
//
// The sets hold the keys of the rows as stored (after affinity and defaults),
// so their content does not depend on whether they were built before or after
// a row was written. Rows with a NULL in the list have no key.
//
// Thread safety: belongs to one connection; REQUIRES its mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

struct UniqueKeyEntry {
  KeyScanMap keys;
  bool built = false;
};

// Lists are equal only element by element, in order.
using UniqueKeySets = absl::flat_hash_map<std::vector<std::string>, UniqueKeyEntry>;

// Creates the entry when absent; nothing when built; else one page scan adds
// every row's key (a later row replacing an earlier one of the same key). On
// an error the entry keeps what the scan entered and stays not built.
Result<void, EngineError> build_unique_key_set(UniqueKeySets& sets, const std::vector<std::string>& columns,
                                               ScanSource source, const std::vector<std::string>& table_columns);

bool unique_key_set_built(const UniqueKeySets& sets, const std::vector<std::string>& columns);

// Does not look at `built`.
std::optional<int64_t> unique_key_exists(const UniqueKeySets& sets, const std::vector<std::string>& columns,
                                         const std::string& key);

// Creates the entry (not built) when absent, then sets key -> rowid.
void unique_key_set_insert(UniqueKeySets& sets, const std::vector<std::string>& columns, const std::string& key,
                           int64_t rowid);

void unique_key_set_remove(UniqueKeySets& sets, const std::vector<std::string>& columns, const std::string& key);

}  // namespace qel::engine
