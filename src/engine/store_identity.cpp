#include "engine/store_identity.h"

#include "store/pager.h"

namespace qel::engine {

StoreIdentity store_identity_of(store::Pager& pager) {
  // The id first: without one, no file status is asked for.
  auto id = pager.store_id();
  if (!id || !store::store_id_present(*id)) return {};
  auto status = pager.file_status();
  if (!status) return {};
  return StoreIdentity{*id, status->device, status->inode};
}

}  // namespace qel::engine
