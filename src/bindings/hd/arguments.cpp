/*
 * Converts Python lists, byte sequences, integers and float32 arrays into the vectors and spans
 * that the hd operations take. Checks on a whole argument put its parameter name into the error,
 * while errors about list contents leave it out. Integers pass through one range check; byte
 * vectors first try a direct buffer copy and fall back to reading element by element. False
 * normally means that a Python exception is set, but from the buffer copy it only means that the
 * fallback should be tried.
 */
#include "bindings/hd/arguments.h"

#include <cstring>

#include "bindings/numpy.h"

namespace qel::bindings::hd {
namespace {

void set_kind_error(const char* name, const char* expected, PyObject* obj) {
  // The exception has to be set first, since the annotation works on the pending one.
  PyErr_Format(PyExc_TypeError, "expected %s, got '%s'", expected, Py_TYPE(obj)->tp_name);
  py::annotate_argument_error(name);
}

// One element of a byte or index sequence: an integer in [0, max].
bool to_small_unsigned(PyObject* obj, uint64_t max, uint64_t* out) {
  // Accepts ints and objects with __index__, such as NumPy integers; a float raises TypeError.
  py::Ref index = py::Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  // The all-ones return is also a legal value, so only PyErr_Occurred tells failure apart. A
  // negative number fails here, while 256 with max 255 is caught by the comparison below.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = value;
  return true;
}

// A one-dimensional unsigned-byte buffer (format "B"), copied whole; false when `obj` has
// no such buffer, with no exception set.
bool copy_unsigned_byte_buffer(PyObject* obj, qel::hd::Bytes* out) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  // An exporter with gaps, such as a uint8 array sliced with a step, refuses this request. The
  // error is cleared so that the caller can read it element by element.
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    return false;
  }
  // Only a flat buffer reads like a sequence of its bytes; the items of a
  // 2-D array are rows, which the element path refuses.
  const bool unsigned_bytes =
      view.ndim == 1 && view.itemsize == 1 && (view.format == nullptr || std::strcmp(view.format, "B") == 0);
  if (unsigned_bytes) {
    const auto* data = static_cast<const uint8_t*>(view.buf);
    out->assign(data, data + view.len);
  }
  // Has to follow the copy on both paths: the view's memory may not be used afterwards, and a
  // bytearray cannot be resized until it is released.
  PyBuffer_Release(&view);
  return unsigned_bytes;
}

bool copy_integer_sequence(PyObject* obj, qel::hd::Bytes* out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of integers 0 to 255, got '%s'", Py_TYPE(obj)->tp_name);
    return false;
  }
  // The size is read once. If the sequence shrinks during conversion, PySequence_GetItem fails;
  // items added later are not read.
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  out->clear();
  out->reserve(static_cast<size_t>(size));
  for (Py_ssize_t pos = 0; pos < size; ++pos) {
    py::Ref element = py::Ref::steal(PySequence_GetItem(obj, pos));
    if (!element) return false;
    uint64_t value = 0;
    if (!to_small_unsigned(element.get(), 255, &value)) return false;
    out->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

bool check_list(PyObject* obj, const char* name) {
  if (PyList_Check(obj)) return true;
  set_kind_error(name, "list", obj);
  return false;
}

bool ByteVectors::convert(PyObject* list) {
  // Items are re-read by position on every step: converting an element can
  // run Python code (__index__) that changes the list.
  std::vector<size_t> copy_of;  // per item: index into copies_, or SIZE_MAX
  // `copy_of` and kept_ get one entry per item, copies_ only one per copied item. The list [bytes,
  // bytearray, bytes] gives copy_of = SIZE_MAX, 0, SIZE_MAX, with an empty Ref in the middle of
  // kept_.
  for (Py_ssize_t pos = 0; pos < PyList_GET_SIZE(list); ++pos) {
    py::Ref item = py::Ref::borrow(PyList_GET_ITEM(list, pos));
    if (PyBytes_Check(item.get())) {
      copy_of.push_back(SIZE_MAX);
      kept_.push_back(std::move(item));
      continue;
    }
    qel::hd::Bytes copy;
    if (!copy_unsigned_byte_buffer(item.get(), &copy)) {
      if (PyErr_Occurred() || !copy_integer_sequence(item.get(), &copy)) return false;
    }
    copy_of.push_back(copies_.size());
    copies_.push_back(std::move(copy));
    kept_.emplace_back();
  }
  // Views are built in a second pass because copies_ may reallocate while it is still growing.
  views_.reserve(copy_of.size());
  for (size_t item_idx = 0; item_idx < copy_of.size(); ++item_idx) {
    if (copy_of[item_idx] == SIZE_MAX) {
      PyObject* bytes = kept_[item_idx].get();
      views_.emplace_back(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)),
                          static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    } else {
      views_.emplace_back(copies_[copy_of[item_idx]]);
    }
  }
  return true;
}

bool to_index_list(PyObject* list, qel::hd::SparseVector* out) {
  out->clear();
  for (Py_ssize_t pos = 0; pos < PyList_GET_SIZE(list); ++pos) {
    // The Ref holds the element, since its __index__ may remove it from the list.
    py::Ref element = py::Ref::borrow(PyList_GET_ITEM(list, pos));
    uint64_t value = 0;
    if (!to_small_unsigned(element.get(), 65535, &value)) return false;
    out->push_back(static_cast<uint16_t>(value));
  }
  return true;
}

bool to_index_lists(PyObject* list, std::vector<qel::hd::SparseVector>* out) {
  out->clear();
  for (Py_ssize_t pos = 0; pos < PyList_GET_SIZE(list); ++pos) {
    py::Ref item = py::Ref::borrow(PyList_GET_ITEM(list, pos));
    if (!PyList_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "expected list, got '%s'", Py_TYPE(item.get())->tp_name);
      return false;
    }
    qel::hd::SparseVector indices;
    if (!to_index_list(item.get(), &indices)) return false;
    out->push_back(std::move(indices));
  }
  return true;
}

bool to_float32_vector(PyObject* obj, const char* name, std::span<const float>* out) {
  if (!py::ensure_numpy()) return false;
  if (!PyArray_Check(obj)) {
    set_kind_error(name, "a one-dimensional float32 numpy.ndarray", obj);
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* float32 = PyArray_DescrFromType(NPY_FLOAT32);  // new reference
  // A byte-swapped float32 is not equivalent, so accepted data can be read as native floats.
  const bool is_float32 = PyArray_EquivTypes(PyArray_DESCR(array), float32);
  Py_DECREF(float32);
  if (PyArray_NDIM(array) != 1 || !is_float32) {
    py::Ref dtype = py::Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    if (!dtype) return false;
    PyErr_Format(PyExc_TypeError, "expected a one-dimensional float32 numpy.ndarray, got a %d-dimensional %U array",
                 PyArray_NDIM(array), dtype.get());
    py::annotate_argument_error(name);
    return false;
  }
  // A span has no stride, so a slice such as a[::2] has to be refused.
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
    return false;
  }
  *out = std::span<const float>(static_cast<const float*>(PyArray_DATA(array)),
                                static_cast<size_t>(PyArray_DIM(array, 0)));
  return true;
}

}  // namespace qel::bindings::hd
