#include "bindings/registry.h"

namespace qel::bindings::graph {

int register_module(PyObject* /*m*/) { return 0; }

}  // namespace qel::bindings::graph
