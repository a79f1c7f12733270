// Store paths compared as paths: the key part that names a store file in the
// process-wide registries (published read models, cached row counts).
//
// Pure values; any number of threads may use them on data they do not share
// with a writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"

namespace qel::engine {

// A store path compared as a path, component by component: repeated
// separators, a trailing separator and an inner "." component make no
// difference (a leading "." of a relative path does), letter case does, and
// ".." is kept as a component (no file-system lookup, no symlinks). The hash
// follows the same equality.
class PathKey {
 public:
  explicit PathKey(std::string_view path);

  const std::string& path() const { return path_; }
  friend bool operator==(const PathKey& a, const PathKey& b) {
    return a.absolute_ == b.absolute_ && a.components_ == b.components_;
  }
  template <class H>
  friend H AbslHashValue(H state, const PathKey& key) {
    return H::combine(std::move(state), key.absolute_, key.components_);
  }

 private:
  std::string path_;  // as given
  bool absolute_ = false;
  std::vector<std::string> components_;
};

// The key of a published read model or a cached row count.
struct ReadModelKey {
  PathKey store_path;
  std::string table;
  int64_t generation = 0;
};

// Paths equal as PathKeys, tables byte for byte, generations equal.
bool read_model_key_eq(const ReadModelKey& a, const ReadModelKey& b);

template <class H>
H AbslHashValue(H state, const ReadModelKey& key) {
  return H::combine(std::move(state), key.store_path, key.table, key.generation);
}
inline bool operator==(const ReadModelKey& a, const ReadModelKey& b) { return read_model_key_eq(a, b); }

}  // namespace qel::engine
