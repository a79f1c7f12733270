/*
 * Moves vector and label data between Python and native memory: float32 arrays become row-major
 * buffers, label sequences become int64 vectors, and native result vectors become NumPy arrays of
 * one row. An input array must pass require_float32_array first, because extract_vectors casts the
 * object and copies four-byte elements without repeating that check. Rejected arguments leave a
 * Python exception set and return null or false, while a failed native allocation is thrown as a
 * C++ exception.
 */
#include "bindings/vec/arrays.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "bindings/numpy.h"
#include "bindings/py.h"

namespace qel::bindings::vec {
namespace {

void type_error(const char* name, const std::string& reason) {
  PyErr_SetString(PyExc_TypeError, reason.c_str());
  py::annotate_argument_error(name);
}

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Uninitialised room for `floats` values (see RowsRelease).
std::unique_ptr<float[], RowsRelease> allocate_values(size_t floats) {
  const size_t bytes = floats * sizeof(float);
  // The zero in the deleter marks memory from new[]; any other value is the length of a mapping.
  // For example, 600,000 floats take 2,400,000 bytes, which exceeds 2 MiB and is rounded up to a
  // mapping of 4,194,304 bytes.
  if (bytes < kHugePageBytes) return std::unique_ptr<float[], RowsRelease>(new float[floats], RowsRelease{0});
  const size_t mapped = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* room = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, not null. Throwing bad_alloc gives both allocation paths
  // the same kind of failure.
  if (room == MAP_FAILED) throw std::bad_alloc();
  ::madvise(room, mapped, MADV_HUGEPAGE);
  return std::unique_ptr<float[], RowsRelease>(static_cast<float*>(room), RowsRelease{mapped});
}

// Copies an n-D strided float32 array (n <= 2) into `out`, row-major.
void copy_strided(PyArrayObject* array, uint64_t rows, uint64_t cols, float* out) {
  const char* base = static_cast<const char*>(PyArray_DATA(array));
  const int ndim = PyArray_NDIM(array);
  // A 1-D array has no row stride. The zero also keeps it out of the parallel branch below, so a
  // contiguous one is copied by a single memcpy in the row loop.
  const npy_intp row_stride = ndim == 2 ? PyArray_STRIDES(array)[0] : 0;
  const npy_intp col_stride = PyArray_STRIDES(array)[ndim - 1];
  const bool swapped = !PyArray_ISNOTSWAPPED(array);
  if (!swapped && col_stride == static_cast<npy_intp>(sizeof(float)) &&
      row_stride == static_cast<npy_intp>(cols * sizeof(float)) && rows * cols * sizeof(float) >= kHugePageBytes) {
    // One contiguous block: copied by the pool in pieces. The caller holds
    // the interpreter lock throughout, so no Python code can free or
    // resize the array meanwhile; the workers touch no Python object.
    constexpr size_t kPieceFloats = size_t{1} << 18;
    const size_t floats = static_cast<size_t>(rows * cols);
    const auto* source = reinterpret_cast<const float*>(base);
    // The piece count rounds up and the last piece is clipped to the total. With 600,000 floats
    // there are 3 pieces, the last covering 524,288 up to 600,000. Pieces never overlap, so the
    // workers need no locking.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, (floats + kPieceFloats - 1) / kPieceFloats),
                      [&](const tbb::blocked_range<size_t>& pieces) {
                        const size_t first = pieces.begin() * kPieceFloats;
                        const size_t end = std::min(floats, pieces.end() * kPieceFloats);
                        std::memcpy(out + first, source + first, (end - first) * sizeof(float));
                      });
    return;
  }
  for (uint64_t row = 0; row < rows; ++row) {
    // Strides are signed byte distances, negative in a reversed view, so the index is cast to a
    // signed type before multiplying.
    const char* line = base + static_cast<npy_intp>(row) * row_stride;
    float* dst = out + row * cols;
    if (!swapped && col_stride == static_cast<npy_intp>(sizeof(float))) {
      std::memcpy(dst, line, cols * sizeof(float));
      continue;
    }
    for (uint64_t col = 0; col < cols; ++col) {
      // Going through an integer with memcpy permits unaligned elements and keeps each bit pattern
      // exact. On a little-endian machine a big-endian 1.0 loads as 0x0000803F and is swapped to
      // 0x3F800000.
      uint32_t bits = 0;
      std::memcpy(&bits, line + static_cast<npy_intp>(col) * col_stride, sizeof bits);
      if (swapped) bits = __builtin_bswap32(bits);
      std::memcpy(dst + col, &bits, sizeof bits);
    }
  }
}

// Builds an array of shape (1, n), or (1, 0) for an empty vector. The type number must describe T
// exactly, since the bytes are copied without conversion.
template <class T>
PyObject* new_row_array(const std::vector<T>& values, int type_num) {
  npy_intp dims[2] = {1, static_cast<npy_intp>(values.size())};
  PyObject* array = PyArray_SimpleNew(2, dims, type_num);
  if (array == nullptr) return nullptr;
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(), values.size() * sizeof(T));
  }
  return array;
}

}  // namespace

void RowsRelease::operator()(float* values) const {
  if (bytes == 0) {
    delete[] values;
  } else {
    ::munmap(values, bytes);
  }
}

// Returns the argument itself, not a new reference, so the caller must not release the result.
// Other dtypes such as float64 are refused, not converted; byte-swapped or strided float32 passes,
// and copy_strided handles it.
PyObject* require_float32_array(PyObject* obj, const char* name) {
  if (!py::ensure_numpy()) return nullptr;
  if (!PyArray_Check(obj)) {
    type_error(name, std::string("expected a numpy.ndarray of float32, got '") + Py_TYPE(obj)->tp_name + "'");
    return nullptr;
  }
  PyArray_Descr* descr = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj));
  if (descr->type_num != NPY_FLOAT32) {
    py::Ref dtype_text = py::Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    if (!dtype_text) return nullptr;
    const char* text = PyUnicode_AsUTF8(dtype_text.get());
    if (text == nullptr) return nullptr;
    type_error(name, std::string("expected a numpy.ndarray of float32, got an array of ") + text);
    return nullptr;
  }
  return obj;
}

bool extract_vectors(PyObject* obj, uint64_t dim, Rows* out) {
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  const int ndim = PyArray_NDIM(array);
  if (ndim != 1 && ndim != 2) {
    PyErr_Format(PyExc_ValueError, "expected 1-D or 2-D vector array, got %d-D", ndim);
    return false;
  }
  // A 1-D array counts as a single row, so with dim 4 the shapes (4,) and (1, 4) give the same
  // result.
  const uint64_t rows = ndim == 1 ? 1 : static_cast<uint64_t>(PyArray_DIMS(array)[0]);
  const uint64_t cols = static_cast<uint64_t>(PyArray_DIMS(array)[ndim - 1]);
  if (cols != dim) {
    PyErr_Format(PyExc_ValueError, "vector length %llu != index dim %llu", static_cast<unsigned long long>(cols),
                 static_cast<unsigned long long>(dim));
    return false;
  }
  out->count = rows;
  out->dim = cols;
  // rows * cols is the array's own element count, so it cannot overflow.
  out->values = allocate_values(static_cast<size_t>(rows * cols));
  // An array of shape (0, dim) is accepted and gives a count of zero with nothing copied.
  if (rows != 0 && cols != 0) copy_strided(array, rows, cols, out->values.get());
  return true;
}

// Replaces the contents of the output vector. A str is refused up front because it would otherwise
// pass the sequence test. If an element fails to convert, the labels before it remain in the
// output.
bool to_label_list(PyObject* obj, const char* name, std::vector<int64_t>* out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    type_error(name, std::string("expected a sequence of integers, got '") + Py_TYPE(obj)->tp_name + "'");
    return false;
  }
  if (!py::ensure_numpy()) return false;
  // The common bulk case, a 1-D native int64 array, is copied directly.
  if (PyArray_Check(obj)) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // Arrays of another integer width, byte order or rank fall through to the per-element
    // conversion below.
    if (PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == NPY_INT64 && PyArray_ISNOTSWAPPED(array)) {
      const npy_intp count = PyArray_DIMS(array)[0];
      const npy_intp stride = PyArray_STRIDES(array)[0];
      const char* base = static_cast<const char*>(PyArray_DATA(array));
      out->resize(static_cast<size_t>(count));
      for (npy_intp idx = 0; idx < count; ++idx) {
        std::memcpy(&(*out)[static_cast<size_t>(idx)], base + idx * stride, sizeof(int64_t));
      }
      return true;
    }
  }
  py::Ref fast = py::Ref::steal(PySequence_Fast(obj, ""));
  if (!fast) {
    py::annotate_argument_error(name);
    return false;
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
  out->clear();
  out->reserve(static_cast<size_t>(count));
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  for (Py_ssize_t idx = 0; idx < count; ++idx) {
    int64_t label = 0;
    if (!py::to_i64(items[idx], name, &label)) return false;
    out->push_back(label);
  }
  return true;
}

PyObject* new_row_array_i64(const std::vector<int64_t>& values) {
  if (!py::ensure_numpy()) return nullptr;
  return new_row_array(values, NPY_INT64);
}

PyObject* new_row_array_f32(const std::vector<float>& values) {
  if (!py::ensure_numpy()) return nullptr;
  return new_row_array(values, NPY_FLOAT32);
}

}  // namespace qel::bindings::vec
