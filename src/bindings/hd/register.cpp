#include "bindings/registry.h"

namespace qel::bindings::hd {

int register_module(PyObject* /*m*/) { return 0; }

}  // namespace qel::bindings::hd
