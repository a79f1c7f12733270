#include "bindings/registry.h"

namespace qel::bindings::store {

int register_module(PyObject* /*m*/) { return 0; }

}  // namespace qel::bindings::store
