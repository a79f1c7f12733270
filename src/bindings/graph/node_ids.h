// Python ints for node ids, shared by every call.
//
// The graph functions return node ids in Python lists; creating one int
// object per entry is most of what building those lists costs. Ints are
// immutable, so one object per id can be handed out any number of times: ids
// below kCachedNodeIds are created once per process, on first use, and kept
// (at most 64 Ki objects, about 2.5 MB, held until exit). Larger ids get a
// fresh object each time.
//
// Touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qel::bindings::graph {

inline constexpr uint64_t kCachedNodeIds = uint64_t{1} << 16;

namespace node_ids_detail {
extern PyObject* cached[kCachedNodeIds];
PyObject* make(uint64_t id);
}  // namespace node_ids_detail

// New reference to the int `id`, or nullptr with an exception set. Inline:
// result lists call it once per entry.
inline PyObject* node_id_object(uint64_t id) {
  if (id < kCachedNodeIds) {
    PyObject* obj = node_ids_detail::cached[id];
    if (obj != nullptr) {
      Py_INCREF(obj);
      return obj;
    }
  }
  return node_ids_detail::make(id);
}

}  // namespace qel::bindings::graph
