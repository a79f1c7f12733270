/*
 * Checks the Python arguments that describe a graph as two int64 arrays and a flag, and copies the
 * arrays into C++ storage. Types are tested strictly and nothing is coerced. to_int64_array
 * accepts strided arrays, so a caller that needs contiguous memory also calls check_contiguous.
 */
#include "bindings/graph/csr_arrays.h"

#include <numpy/arrayscalars.h>

#include <string>

namespace qel::bindings::graph {

bool to_int64_array(PyObject* obj, const char* name, Int64Array* out) {
  // The PyArray_ calls go through a function table that is filled when numpy is imported, so this
  // must come first.
  if (!py::ensure_numpy()) return false;
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a one-dimensional int64 numpy array, got '%s'", Py_TYPE(obj)->tp_name);
    return py::annotate_argument_error(name);
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* int64 = PyArray_DescrFromType(NPY_INT64);
  // Equivalence accepts another 64-bit signed C type, but not uint64 or swapped byte order.
  const bool same_type = PyArray_EquivTypes(PyArray_DESCR(array), int64);
  Py_DECREF(int64);
  if (PyArray_NDIM(array) != 1 || !same_type) {
    py::Ref dtype = py::Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    if (!dtype) return false;
    PyErr_Format(PyExc_TypeError, "expected a one-dimensional int64 numpy array, got a %d-dimensional array of %U",
                 PyArray_NDIM(array), dtype.get());
    return py::annotate_argument_error(name);
  }
  out->ref = py::Ref::borrow(obj);
  out->array = array;
  return true;
}

bool check_contiguous(const Int64Array& indptr, const Int64Array& indices) {
  for (const Int64Array* a : {&indptr, &indices}) {
    // A slice such as a[::2] steps 16 bytes between int64 elements instead of 8 and is refused.
    if (!PyArray_IS_C_CONTIGUOUS(a->array)) {
      PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
      return false;
    }
  }
  return true;
}

bool to_normalized(PyObject* obj, const char* name, bool* out) {
  if (PyBool_Check(obj)) {
    *out = obj == Py_True;
    return true;
  }
  if (!py::ensure_numpy()) return false;
  // numpy's bool scalar is not a subclass of Python's bool, so it needs its own test; the integers
  // 0 and 1 are refused.
  if (PyArray_IsScalar(obj, Bool)) {
    *out = PyArrayScalar_VAL(obj, Bool) != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "expected bool, got '%s'", Py_TYPE(obj)->tp_name);
  return py::annotate_argument_error(name);
}

OwnedCsr copy_csr(const Int64Array& indptr, const Int64Array& indices, uint64_t n_nodes) {
  OwnedCsr csr;
  const auto a = indptr.span();
  const auto b = indices.span();
  // After these copies, later writes to the numpy arrays do not reach the result.
  csr.indptr.assign(a.begin(), a.end());
  csr.indices.assign(b.begin(), b.end());
  csr.n_nodes = n_nodes;
  return csr;
}

}  // namespace qel::bindings::graph
