// ProcessRegistry: one process-wide map behind its own mutex, for the
// sidecar caches and the read-model registries.
//
// `with` runs an operation on the map under the lock. An exception escaping
// the operation marks the registry failed (the lock's holder died half way,
// so the map may be inconsistent); a failed registry is bypassed from then
// on: `with` runs nothing and returns false, and its callers carry on
// without it. Callers never hold two registries' locks at once, and move
// large values out into locals declared before the call, so that they are
// freed after the lock is released.
#pragma once

#include <utility>

#include "common/thread_annotations.h"

namespace qel::engine {

template <class Map>
class ProcessRegistry {
 public:
  template <class Operation>
  bool with(Operation&& operation) QEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (failed_) return false;
    try {
      operation(map_);
    } catch (...) {
      failed_ = true;
      return false;
    }
    return true;
  }

  // 0 when bypassed.
  size_t size() QEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return failed_ ? 0 : map_.size();
  }

  // For tests.
  void reset() QEL_EXCLUDES(mu_) {
    Map old;
    MutexLock lock(mu_);
    old.swap(map_);
    failed_ = false;
  }
  void fail() QEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    failed_ = true;
  }

 private:
  Mutex mu_;
  bool failed_ QEL_GUARDED_BY(mu_) = false;
  Map map_ QEL_GUARDED_BY(mu_);
};

// Inserts or replaces `key`; when the key is new and the map holds `cap` or
// more entries, the old contents are first moved to `evicted`, and a
// replaced value goes there too, for the caller to free after the lock.
// (`evicted` must start empty.)
template <class Map, class Key, class Value>
void insert_capped(Map& map, size_t cap, const Key& key, Value&& value, Map& evicted) {
  auto found = map.find(key);
  if (found != map.end()) {
    evicted.emplace(key, std::exchange(found->second, std::forward<Value>(value)));
    return;
  }
  if (map.size() >= cap) evicted.swap(map);
  map.emplace(key, std::forward<Value>(value));
}

}  // namespace qel::engine
