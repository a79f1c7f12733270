// Argument converters of the hd submodule, on top of the binding layer's.
//
// Step order matters to callers and is fixed here: the kind of each argument
// is checked in signature order first (a TypeError naming the parameter, or
// the integer converters' OverflowError); only then are the contents of list
// arguments converted, with errors that do not name the parameter. All of it
// runs with the interpreter lock held, so conversion errors always come
// before operation errors, and the converted values are safe to use after the
// lock is released.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bindings/py.h"
#include "hd/bsc.h"
#include "hd/sparse.h"

namespace qel::bindings::hd {

// Checks that `obj` is a `list` (or subclass); TypeError naming `name` if not.
bool check_list(PyObject* obj, const char* name);

// The items of a list of byte sequences, as views that stay valid while this
// object lives and need no interpreter lock: `bytes` items are immutable and
// kept alive by a reference; every other item (bytearray, a buffer of
// unsigned bytes, any sequence of integers 0..255 other than a str) is copied.
class ByteVectors {
 public:
  // `list` must have passed check_list. Returns false with an exception set.
  bool convert(PyObject* list);
  std::span<const qel::hd::ByteView> views() const { return views_; }

 private:
  std::vector<py::Ref> kept_;
  std::vector<qel::hd::Bytes> copies_;
  std::vector<qel::hd::ByteView> views_;
};

// The integers of a list as 16-bit indices (0..65535). `list` must have
// passed check_list; a bad element raises TypeError or OverflowError.
bool to_index_list(PyObject* list, qel::hd::SparseVector* out);

// A list of index lists; an item that is not a list raises TypeError.
bool to_index_lists(PyObject* list, std::vector<qel::hd::SparseVector>* out);

// `emb`: a one-dimensional NumPy array of native float32 (TypeError naming
// `name` otherwise), contiguous (TypeError "The given array is not
// contiguous" otherwise). `*out` views the array's data.
bool to_float32_vector(PyObject* obj, const char* name, std::span<const float>* out);

}  // namespace qel::bindings::hd
