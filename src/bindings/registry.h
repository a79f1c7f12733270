// The registration functions the module root calls, one per submodule, in
// creation order. Each fills the fresh, empty submodule it is given (every
// addition also appends its name to the submodule's __all__) and returns 0,
// or -1 with a Python exception set by the first addition that failed.
#pragma once

#include <Python.h>

namespace qel::bindings {
namespace embed {
int register_module(PyObject* m);
}
namespace graph {
int register_module(PyObject* m);
}
namespace vec {
int register_module(PyObject* m);
}
namespace hd {
int register_module(PyObject* m);
}
namespace store {
int register_module(PyObject* m);
}
namespace engine {
int register_module(PyObject* m);
}
}  // namespace qel::bindings
