/*
 * Publishes the ExactIndex type on a Python module; if the type cannot be created, registration
 * stops with -1.
 */
#include "bindings/py.h"
#include "bindings/registry.h"
#include "bindings/vec/exact_index_type.h"

namespace qel::bindings::vec {

int register_module(PyObject* m) {
  PyTypeObject* type = exact_index_type();
  if (type == nullptr) return -1;
  return py::add_to_module(m, "ExactIndex", reinterpret_cast<PyObject*>(type));
}

}  // namespace qel::bindings::vec
