// The module entry: builds the package `qel_mcp_native` and its six
// submodules, once per process.
//
// Order matters and is fixed: embed, graph, vec, hd, store, engine. Each
// submodule is created empty, filled by its core's register_module, attached
// to the package (and listed in __all__); only when all six succeeded are they
// entered into sys.modules, so a failed import leaves no dotted name behind
// and can simply be retried.
//
// The package is kept for the life of the process and handed out again on
// every later import. The module definition has m_size 0 (not -1) on purpose:
// for m_size -1 CPython re-imports by copying the first module's dict into a
// new object, while for m_size >= 0 it calls this entry again, which returns
// the kept object itself.
//
// The extension binds itself to the first interpreter that imports it; its
// state (type objects, cached classes) is per process, so an import from a
// sub-interpreter is refused with ImportError.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "bindings/py.h"
#include "bindings/registry.h"

namespace qel::bindings {
namespace {

struct Submodule {
  const char* attribute;
  const char* dotted_name;
  int (*register_module)(PyObject*);
};

constexpr Submodule kSubmodules[] = {
    {"embed", "qel_mcp_native.embed", &embed::register_module},
    {"graph", "qel_mcp_native.graph", &graph::register_module},
    {"vec", "qel_mcp_native.vec", &vec::register_module},
    {"hd", "qel_mcp_native.hd", &hd::register_module},
    {"store", "qel_mcp_native.store", &store::register_module},
    {"engine", "qel_mcp_native.engine", &engine::register_module},
};
constexpr int kSubmoduleCount = sizeof(kSubmodules) / sizeof(kSubmodules[0]);

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "qel_mcp_native",
    "",       // empty docstring
    0,        // see the note at the top: never -1
    nullptr,  // no functions of its own
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* kept_package = nullptr;
std::atomic<int64_t> owner_interpreter{-1};

int init_native_module(PyObject* package) {
  py::Ref submodules[kSubmoduleCount];
  for (int i = 0; i < kSubmoduleCount; ++i) {
    const Submodule& row = kSubmodules[i];
    submodules[i] = py::Ref::steal(PyModule_New(row.dotted_name));
    if (!submodules[i]) return -1;
    if (row.register_module(submodules[i].get()) < 0) return -1;
    if (py::add_to_module(package, row.attribute, submodules[i].get()) < 0) return -1;
  }
  py::Ref sys = py::Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  py::Ref modules = py::Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return -1;
  if (!PyDict_Check(modules.get())) {
    PyErr_SetString(PyExc_TypeError, "sys.modules is not a dict");
    return -1;
  }
  for (int i = 0; i < kSubmoduleCount; ++i) {
    if (PyDict_SetItemString(modules.get(), kSubmodules[i].dotted_name, submodules[i].get()) < 0) {
      return -1;
    }
  }
  return 0;
}

bool bind_to_interpreter() {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return false;
  int64_t expected = -1;
  if (owner_interpreter.compare_exchange_strong(expected, current) || expected == current) return true;
  PyErr_SetString(PyExc_ImportError,
                  "qel_mcp_native does not support sub-interpreters: it can only be imported "
                  "in the interpreter that imported it first");
  return false;
}

PyObject* create_package() {
  if (!bind_to_interpreter()) return nullptr;
  if (kept_package != nullptr) return Py_NewRef(kept_package);
  py::Ref package = py::Ref::steal(PyModule_Create(&package_def));
  if (!package) return nullptr;
  if (init_native_module(package.get()) < 0) return nullptr;
  kept_package = Py_NewRef(package.get());
  return package.release();
}

}  // namespace
}  // namespace qel::bindings

PyMODINIT_FUNC PyInit_qel_mcp_native() {
  return qel::py::guard([] { return qel::bindings::create_package(); });
}
