// Copy-on-write handles for the index maps that leave their connection.
//
// The column and id maps are shared by reference with read models, index
// snapshots and the sidecar cache, the ordered maps with index snapshots and
// the sidecar cache, possibly on other threads. A holder never
// changes a map that anyone else can see: before every change the owner makes
// its handle exclusive. When it is the only holder it changes the map in
// place; otherwise it clones the map into a new handle, points its own field
// at the clone and releases the old handle, so every other holder keeps the
// unchanged map.
//
// The "alone?" test reads the reference count, which shared_ptr::use_count
// loads relaxed. Another holder's release is an acq_rel decrement; the acquire
// fence after our load makes its reads of the map happen before our writes,
// so changing the map in place cannot race with a reader that just let go.
//
// Thread safety: a handle object belongs to one connection (its mutex); the
// map behind it may be read by any number of holders at once.
#pragma once

#include <atomic>
#include <memory>

namespace qel::engine {

template <class Map>
using SharedMap = std::shared_ptr<const Map>;

template <class Map>
SharedMap<Map> new_shared_map() {
  return std::make_shared<Map>();
}

#if defined(__SANITIZE_THREAD__)
#define QEL_SHARED_MAP_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_SHARED_MAP_UNDER_TSAN 1
#endif
#endif

// True when `handle` is the only holder of its map, with every former
// holder's reads of the map ordered before the caller's next writes.
template <class Map>
bool sole_holder(const SharedMap<Map>& handle) {
#ifdef QEL_SHARED_MAP_UNDER_TSAN
  // ThreadSanitizer does not model a standalone fence, so it reports the
  // in-place change below as racing with the reads of a holder that has
  // just let go. Taking and dropping a reference is an acquire-release
  // step on the count itself, which it does see, and orders the same.
  const SharedMap<Map> probe = handle;
  return probe.use_count() == 2;
#else
  if (handle.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}

// The map behind `handle`, exclusive to it and writable. Every map this
// module hands out was created non-const (make_shared<Map>), so writing
// through it once it is unshared is well defined.
template <class Map>
Map& make_exclusive(SharedMap<Map>& handle) {
  if (!handle) {
    handle = std::make_shared<Map>();
  } else if (!sole_holder(handle)) {
    handle = std::make_shared<Map>(*handle);
  }
  return const_cast<Map&>(*handle);
}

}  // namespace qel::engine
