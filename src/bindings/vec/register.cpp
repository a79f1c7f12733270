#include "bindings/registry.h"

namespace qel::bindings::vec {

int register_module(PyObject* /*m*/) { return 0; }

}  // namespace qel::bindings::vec
