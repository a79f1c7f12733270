/*
 * Wraps a C++ result row in a Python object that can be indexed, iterated and measured.
 * new_row_object moves the row into the object's memory and row_dealloc destroys it there; in
 * between, the values stay in C++ form and pass through value_to_py at each access. Subscripts try
 * the key as a position first and as a column name second. rows_to_row_objects applies
 * new_row_object to a whole result.
 */
#include "bindings/engine/row.h"

#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "bindings/engine/conversions.h"
#include "bindings/py.h"

namespace qel::bindings::engine {
namespace {

namespace py = qel::py;

struct RowObject {
  PyObject_HEAD
  qel::engine::Row row;
};

RowObject* as_row(PyObject* self) { return reinterpret_cast<RowObject*>(self); }

PyObject* row_type_slot = nullptr;

// tp_free releases only memory, so the C++ row is destroyed by hand first. An instance of a heap
// type holds a reference to its type; that one is dropped last, because it may be what keeps
// `type` alive while tp_free is read from it.
void row_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_row(self)->row.~Row();
  type->tp_free(self);
  Py_DECREF(type);
}

// The position `key` names, when it converts to a signed 64-bit integer.
bool integer_key(PyObject* key, int64_t* out) {
  // A bool passes as a subclass of int, so row[True] reads position 1.
  if (!PyLong_Check(key) && !PyIndex_Check(key)) return false;
  py::Ref index = py::Ref::steal(PyNumber_Index(key));
  if (!index) {
    // An exception raised by `__index__` is dropped here; row_subscript then treats the key as a
    // non-position, and unless it is a str it ends in the TypeError.
    PyErr_Clear();
    return false;
  }
  long long value = PyLong_AsLongLong(index.get());
  // -1 is also a valid position, so only the pending exception tells failure apart. A key such as
  // 2**70 fails here and gets a TypeError, not an IndexError.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond 64 bits: neither a position nor a name
    return false;
  }
  *out = static_cast<int64_t>(value);
  return true;
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
  return py::guard([&]() -> PyObject* {
    const qel::engine::Row& row = as_row(self)->row;
    const auto count = static_cast<int64_t>(row.values.size());
    if (int64_t position = 0; integer_key(key, &position)) {
      // With 3 values, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is refused by the
      // range test below.
      if (position < 0) position += count;
      if (position < 0 || position >= count) {
        PyErr_SetString(PyExc_IndexError, kRowIndexOutOfRange);
        return nullptr;
      }
      return value_to_py(row.values[static_cast<size_t>(position)]);
    }
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, kRowIndexType);
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
      PyErr_Clear();  // a lone surrogate equals no UTF-8 name
    } else if (row.column_names) {
      const std::string_view name(data, static_cast<size_t>(size));
      const std::vector<std::string>& names = *row.column_names;
      for (size_t column_idx = 0; column_idx < names.size(); ++column_idx) {
        if (names[column_idx] != name) continue;
        // The search ends at the first matching name even if the row has no value at that index;
        // the key is then reported as missing and later duplicates are not tried.
        if (column_idx < row.values.size()) return value_to_py(row.values[column_idx]);
        break;
      }
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  });
}

Py_ssize_t row_length(PyObject* self) { return static_cast<Py_ssize_t>(as_row(self)->row.values.size()); }

// Converts every value up front and returns an iterator over that list. The iterator keeps the
// list alive by itself, so it outlasts the row, and a failed conversion surfaces at iter() rather
// than midway through a loop.
PyObject* row_iter(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    const std::vector<Value>& values = as_row(self)->row.values;
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t value_idx = 0; value_idx < values.size(); ++value_idx) {
      PyObject* item = value_to_py(values[value_idx]);
      if (item == nullptr) return nullptr;
      // The list takes over the reference to `item`. Slots not yet filled are null, which list
      // deallocation accepts, so the early return above leaks nothing.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(value_idx), item);
    }
    return PyObject_GetIter(list.get());
  });
}

// A row without a name list gives an empty list. The list is new at each call, so changing it
// leaves the shared names alone.
PyObject* row_keys(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    const qel::engine::ColumnNames& names = as_row(self)->row.column_names;
    const size_t count = names ? names->size() : 0;
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (size_t name_idx = 0; name_idx < count; ++name_idx) {
      PyObject* name = py::from_str((*names)[name_idx]);
      if (name == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(name_idx), name);
    }
    return list.release();
  });
}

// dict(row) relies on keys() together with the subscript: for columns a, a with values 1, 2 it
// gives one entry, a: 1.
PyMethodDef row_methods[] = {
    {"keys", row_keys, METH_NOARGS, "keys($self)\n--\n\nThe column names in order (sqlite3.Row.keys())."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no contains slot, so `x in row` goes through row_iter and tests the values, not the
// column names.
PyType_Slot row_slots[] = {
    {Py_tp_doc, const_cast<char*>("A sqlite3.Row-compatible result row: dict-like (by name) AND positional.")},
    {Py_tp_new, reinterpret_cast<void*>(py::no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(row_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(row_iter)},
    {Py_tp_methods, row_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(row_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(row_length)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass Row.
PyType_Spec row_spec = {
    "qel_mcp_native.engine.Row", sizeof(RowObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, row_slots,
};

}  // namespace

PyTypeObject* row_type() { return py::cached_type(&row_type_slot, &row_spec); }

PyObject* new_row_object(qel::engine::Row&& row) {
  PyTypeObject* type = row_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc returns zeroed memory in which no C++ constructor has run, so the row is built in
  // place; assigning to it would use an object that does not exist yet.
  new (&as_row(self)->row) qel::engine::Row(std::move(row));
  return self;
}

PyObject* rows_to_row_objects(std::vector<qel::engine::Row>&& rows) {
  std::vector<qel::engine::Row> owned = std::move(rows);  // released on every path
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(owned.size())));
  if (!list) return nullptr;
  for (size_t row_idx = 0; row_idx < owned.size(); ++row_idx) {
    PyObject* item = new_row_object(std::move(owned[row_idx]));
    if (item == nullptr) return nullptr;  // the list releases the rows made so far
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row_idx), item);
  }
  return list.release();
}

}  // namespace qel::bindings::engine
