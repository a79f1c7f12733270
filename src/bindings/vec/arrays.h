// Conversions between NumPy arrays / Python sequences and the owned buffers
// the vector index works on. All of them run with the interpreter lock held
// and copy, so that the long operations can then release it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::bindings::vec {

// `obj` must be a NumPy array of element type float32 (any shape, any
// strides, either byte order); anything else is a TypeError annotated with
// `name`. Returns a borrowed pointer to the array, or nullptr.
PyObject* require_float32_array(PyObject* obj, const char* name);

// Rows copied in logical row-major order from a float32 array checked by
// require_float32_array: a 1-D array is one vector, a 2-D array one per row.
// Raises ValueError for other dimensions or a length other than `dim`.
// Frees Rows' values. Large buffers are anonymous mappings with huge pages
// advised: a fresh heap block of the same size faults in 4 KiB at a time on
// first touch.
struct RowsRelease {
  size_t bytes = 0;  // 0: allocated with new[]
  void operator()(float* values) const;
};

struct Rows {
  uint64_t count = 0;
  uint64_t dim = 0;
  // count * dim values; left uninitialised until copied into (one pass over
  // a large batch instead of two).
  std::unique_ptr<float[], RowsRelease> values;
  std::span<const float> span() const { return {values.get(), static_cast<size_t>(count * dim)}; }
};
bool extract_vectors(PyObject* array, uint64_t dim, Rows* out);

// Any sequence except str, every item a signed 64-bit integer (by
// __index__), in order. TypeErrors name `name`; OverflowError passes.
bool to_label_list(PyObject* obj, const char* name, std::vector<int64_t>* out);

// A new C-ordered array of shape (1, n) holding `values`.
PyObject* new_row_array_i64(const std::vector<int64_t>& values);
PyObject* new_row_array_f32(const std::vector<float>& values);

}  // namespace qel::bindings::vec
