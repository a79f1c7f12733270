// NumPy's C API for the binding layer. Every file that uses NumPy includes
// this header; the API table is shared by the whole extension and imported
// lazily, on the first call that needs it, not at module import.
//
//   if (!qel::py::ensure_numpy()) return nullptr;
//   PyArrayObject* array = ...;
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL QEL_MCP_NATIVE_NUMPY_API
#ifndef QEL_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace qel::py {

// Imports NumPy's C API table on first use. Returns false with the import
// error set when NumPy is missing or incompatible; a later call tries again.
bool ensure_numpy();

}  // namespace qel::py
