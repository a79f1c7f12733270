// Conversion of the graph functions' NumPy arguments.
//
// `indptr` and `indices` must be one-dimensional arrays whose element type is
// equivalent to int64 (native byte order); anything else is a TypeError that
// names the argument. An accepted array is held by a reference until the call
// returns; contiguity is checked separately, after every argument converted,
// as the functions' argument order requires.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "bindings/numpy.h"
#include "bindings/py.h"
#include "graph/csr.h"

namespace qel::bindings::graph {

// One converted int64 array argument.
struct Int64Array {
  py::Ref ref;
  PyArrayObject* array = nullptr;

  std::span<const int64_t> span() const {
    return {static_cast<const int64_t*>(PyArray_DATA(array)), static_cast<size_t>(PyArray_SIZE(array))};
  }
};

// False with TypeError "argument '<name>': ..." set when `obj` is not a 1-D
// int64 array.
bool to_int64_array(PyObject* obj, const char* name, Int64Array* out);

// False with TypeError "The given array is not contiguous" unless both are,
// `indptr` checked first.
bool check_contiguous(const Int64Array& indptr, const Int64Array& indices);

// `normalized`: True/False or a NumPy boolean scalar.
bool to_normalized(PyObject* obj, const char* name, bool* out);

// The arrays copied into owned buffers (taken with the interpreter lock held,
// so the kernel never sees a concurrent writer).
struct OwnedCsr {
  std::vector<int64_t> indptr;
  std::vector<int64_t> indices;
  uint64_t n_nodes = 0;

  qel::graph::CsrView view() const { return {indptr, indices, n_nodes}; }
};

OwnedCsr copy_csr(const Int64Array& indptr, const Int64Array& indices, uint64_t n_nodes);

}  // namespace qel::bindings::graph
