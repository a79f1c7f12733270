#include "bindings/registry.h"

namespace qel::bindings::embed {

int register_module(PyObject* /*m*/) { return 0; }

}  // namespace qel::bindings::embed
