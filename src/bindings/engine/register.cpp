#include "bindings/engine/snapshot_fence_error.h"
#include "bindings/py.h"
#include "bindings/registry.h"

namespace qel::bindings::engine {

int register_module(PyObject* m) {
  PyObject* fence_error = snapshot_fence_error();
  if (fence_error == nullptr) return -1;
  return py::add_to_module(m, "SnapshotFenceError", fence_error);
}

}  // namespace qel::bindings::engine
