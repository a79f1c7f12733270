#include "bindings/graph/node_ids.h"

namespace qel::bindings::graph {
namespace {

// Zero-initialised storage: pages of it are only committed once ids in them
// are asked for.
PyObject* cached_ids[kCachedNodeIds];

}  // namespace

PyObject* node_id_object(uint64_t id) {
  if (id >= kCachedNodeIds) return PyLong_FromUnsignedLongLong(id);
  PyObject*& slot = cached_ids[id];
  if (slot == nullptr) {
    slot = PyLong_FromLong(static_cast<long>(id));
    if (slot == nullptr) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

}  // namespace qel::bindings::graph
