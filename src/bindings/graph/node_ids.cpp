#include "bindings/graph/node_ids.h"

namespace qel::bindings::graph::node_ids_detail {

// Zero-initialised storage: pages of it are only committed once ids in them
// are asked for.
PyObject* cached[kCachedNodeIds];

// The slow path: an id past the cache, or a cached id asked for the first time.
PyObject* make(uint64_t id) {
  if (id >= kCachedNodeIds) return PyLong_FromUnsignedLongLong(id);
  PyObject* obj = PyLong_FromLong(static_cast<long>(id));
  if (obj == nullptr) return nullptr;
  cached[id] = obj;
  Py_INCREF(obj);
  return obj;
}

}  // namespace qel::bindings::graph::node_ids_detail
