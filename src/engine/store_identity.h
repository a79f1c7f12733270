// StoreIdentity: which store a connection opened, for everything shared
// between connections: the process-wide read-model registries and sidecar
// caches, index snapshots, and the stamps of the index sidecar file.
//
// A path does not name a store for long: a store deleted and built again at
// the same path usually gets the old inode number at once, and its table
// generations start again at 0, so (path, device, inode, table, generation)
// of the new store matches the old one's. A copy of the file holds the same
// bytes at another inode. Hence the two parts of an identity:
//   id              the random 16 bytes of the store file's header, drawn
//                   when the file was created (store/page_format.h): another
//                   file at the same path has another id
//   device, inode   of the file the connection opened, read from the open
//                   descriptor (fstat), never from the path: a copy has the
//                   id of its original but another inode
// A file without an id (made before ids existed, and never written since:
// the first commit that writes to it gives it one) has an unknown identity,
// which matches nothing, not even itself.
#pragma once

#include <cstdint>
#include <utility>

#include "store/page_format.h"

namespace qel::store {
class Pager;
}  // namespace qel::store

namespace qel::engine {

struct StoreIdentity {
  store::StoreId id{};
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known() const { return store::store_id_present(id); }
  friend bool operator==(const StoreIdentity&, const StoreIdentity&) = default;
  template <class H>
  friend H AbslHashValue(H state, const StoreIdentity& identity) {
    return H::combine(std::move(state), identity.id, identity.device, identity.inode);
  }
};

// The identity of the store `pager` opened; unknown when its file has no
// store id (at the pager's snapshot, for a read-only one) or its status
// cannot be read.
StoreIdentity store_identity_of(store::Pager& pager);

// Whether something made by the store `a` may be used for the store `b`.
inline bool same_store(const StoreIdentity& a, const StoreIdentity& b) { return a.known() && a == b; }

}  // namespace qel::engine
