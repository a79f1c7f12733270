// The Python class Cursor: a materialized result handed out from a read
// position, plus one reference to the shared connection that produced it.
//
// A cursor is not a streaming cursor: every statement runs to completion and
// its whole ResultSet becomes `state` before execute returns; fetches then
// cost no engine work and take no lock. `holder` is present from creation
// until close; close gives it back at once (the last holder releases the
// store then, not at collection). A closed cursor keeps `state` for fetching
// and for the three properties.
//
// Invariants:
//   (1) `state` changes only by a successful execute/executemany (replaced
//       whole, position 0) and by fetches (the position grows up to the row
//       count). A failed execute leaves both the result and its position.
//   (2) Every fetch moves the position before it builds Row objects, so a
//       failure while building hands no row out twice.
//   (3) Rows before the position are spent: fetches move their values out,
//       and nothing reads them again (description reads only the names).
//   (4) The access flag: execute, executemany, the fetches, __next__ and
//       close take the cursor exclusively; description, rowcount, lastrowid
//       and __iter__ share it. execute keeps it across the released stretch,
//       so another thread meanwhile gets "Already borrowed" (or "Already
//       mutably borrowed" for a shared access) and never sees `state` change
//       under it.
//
// The cursor holds no Python references (its state is C++ values), so it
// can be part of no reference cycle and is not tracked by the collector.
//
// `Conn` is the connection type behind the holder (shared_connection.h,
// statement_runner.h list what it provides). Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/engine/borrow_flag.h"
#include "bindings/engine/conversions.h"
#include "bindings/engine/row.h"
#include "bindings/engine/shared_connection.h"
#include "bindings/engine/statement_runner.h"
#include "bindings/py.h"
#include "engine/result_set.h"

namespace qel::bindings::engine {

template <class Conn>
class CursorClass {
 public:
  struct Object {
    PyObject_HEAD
    BorrowFlag flag;
    qel::engine::ResultSet state;
    HolderRef<Conn> holder;
  };

  // The type object, created once per process (borrowed), or nullptr.
  static PyTypeObject* type() { return qel::py::cached_type(&type_slot, &spec); }

  // new_cursor_object: a Cursor over `state` holding `holder`. When the
  // object cannot be made, the result is dropped, the reference given back
  // (release_holder) and the error raised.
  static PyObject* create(qel::engine::ResultSet&& state, HolderRef<Conn>&& holder) {
    qel::engine::ResultSet owned_state = std::move(state);
    HolderRef<Conn> owned_holder = std::move(holder);
    PyTypeObject* cursor_type = type();
    if (cursor_type == nullptr) return nullptr;
    PyObject* self = cursor_type->tp_alloc(cursor_type, 0);
    if (self == nullptr) return nullptr;
    Object* cursor = as_cursor(self);
    new (&cursor->flag) BorrowFlag();
    new (&cursor->state) qel::engine::ResultSet(std::move(owned_state));
    new (&cursor->holder) HolderRef<Conn>(std::move(owned_holder));
    return self;
  }

  // The cursor's holder (empty once closed). REQUIRES: `self` is a Cursor.
  static HolderRef<Conn>& holder_of(PyObject* self) { return as_cursor(self)->holder; }

 private:
  static Object* as_cursor(PyObject* self) { return reinterpret_cast<Object*>(self); }

  static void dealloc(PyObject* self) {
    PyTypeObject* cursor_type = Py_TYPE(self);
    Object* cursor = as_cursor(self);
    cursor->holder.~HolderRef<Conn>();  // release_holder: no flush
    cursor->state.~ResultSet();
    cursor->flag.~BorrowFlag();
    cursor_type->tp_free(self);
    Py_DECREF(cursor_type);
  }

  // ---- statements ----

  template <bool Many>
  static PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return qel::py::guard([&]() -> PyObject* {
      static const char* const kNames[] = {"sql", Many ? "seq_of_params" : "params"};
      static const qel::py::Signature kSig{Many ? "Cursor.executemany" : "Cursor.execute", kNames, 2, Many ? 2 : 1};
      PyObject* a[2];
      if (!qel::py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
      ExclusiveBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      std::string_view sql;
      if (!qel::py::to_str(a[0], "sql", &sql)) return nullptr;
      Object* cursor = as_cursor(self);
      if (!cursor->holder) return raise_programming_error(kClosedCursor);
      HolderRef<Conn> call_ref = cursor->holder.share();
      std::optional<qel::engine::ResultSet> result =
          Many ? run_executemany(*call_ref, sql, a[1]) : run_execute(*call_ref, sql, a[1]);
      if (!result) return nullptr;
      cursor->state = std::move(*result);
      cursor->state.position = 0;
      return Py_NewRef(self);
    });
  }

  // ---- fetches ----

  // The next row moved out of `state`, the position already past it.
  static std::optional<qel::engine::Row> take_next(Object* cursor) {
    qel::engine::ResultSet& state = cursor->state;
    if (state.position >= state.rows.size()) return std::nullopt;
    qel::engine::Row row = std::move(state.rows[state.position]);
    ++state.position;
    return row;
  }

  // Rows [position, position + count) moved out, the position already at the end.
  static std::vector<qel::engine::Row> take_rows(Object* cursor, uint64_t count) {
    qel::engine::ResultSet& state = cursor->state;
    const size_t begin = std::min(state.position, state.rows.size());
    const size_t remaining = state.rows.size() - begin;
    const size_t end = begin + static_cast<size_t>(std::min<uint64_t>(count, remaining));
    std::vector<qel::engine::Row> rows(std::make_move_iterator(state.rows.begin() + static_cast<ptrdiff_t>(begin)),
                                       std::make_move_iterator(state.rows.begin() + static_cast<ptrdiff_t>(end)));
    state.position = end;
    return rows;
  }

  static PyObject* fetchone(PyObject* self, PyObject* /*unused*/) {
    return qel::py::guard([&]() -> PyObject* {
      ExclusiveBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      std::optional<qel::engine::Row> row = take_next(as_cursor(self));
      if (!row) return qel::py::none();
      return new_row_object(std::move(*row));
    });
  }

  static PyObject* next(PyObject* self) {
    return qel::py::guard([&]() -> PyObject* {
      ExclusiveBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      std::optional<qel::engine::Row> row = take_next(as_cursor(self));
      if (!row) return nullptr;  // exhausted: StopIteration without a value
      return new_row_object(std::move(*row));
    });
  }

  static PyObject* fetchall(PyObject* self, PyObject* /*unused*/) {
    return qel::py::guard([&]() -> PyObject* {
      ExclusiveBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      return rows_to_row_objects(take_rows(as_cursor(self), UINT64_MAX));
    });
  }

  static PyObject* fetchmany(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return qel::py::guard([&]() -> PyObject* {
      static const char* const kNames[] = {"size"};
      static const qel::py::Signature kSig{"Cursor.fetchmany", kNames, 1, 1};
      PyObject* a[1];
      if (!qel::py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
      ExclusiveBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      uint64_t size = 0;
      if (!qel::py::to_u64(a[0], "size", &size)) return nullptr;
      return rows_to_row_objects(take_rows(as_cursor(self), size));
    });
  }

  static PyObject* close(PyObject* self, PyObject* /*unused*/) {
    return qel::py::guard([&]() -> PyObject* {
      ExclusiveBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      as_cursor(self)->holder.release();
      return qel::py::none();
    });
  }

  static PyObject* iter(PyObject* self) {
    SharedBorrow borrow(as_cursor(self)->flag);
    if (!borrow.ok()) return nullptr;
    return Py_NewRef(self);
  }

  // ---- properties ----

  static PyObject* description(PyObject* self, void* /*closure*/) {
    return qel::py::guard([&]() -> PyObject* {
      SharedBorrow borrow(as_cursor(self)->flag);
      if (!borrow.ok()) return nullptr;
      const std::vector<std::string> names = qel::engine::clone_column_names(as_cursor(self)->state);
      qel::py::Ref tuple = qel::py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
      if (!tuple) return nullptr;
      for (size_t column_idx = 0; column_idx < names.size(); ++column_idx) {
        qel::py::Ref name = qel::py::Ref::steal(qel::py::from_str(names[column_idx]));
        if (!name) return nullptr;
        PyObject* entry = PyTuple_Pack(7, name.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None);
        if (entry == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(column_idx), entry);
      }
      return tuple.release();
    });
  }

  static PyObject* rowcount(PyObject* self, void* /*closure*/) {
    SharedBorrow borrow(as_cursor(self)->flag);
    if (!borrow.ok()) return nullptr;
    return qel::py::from_i64(as_cursor(self)->state.rowcount);
  }

  static PyObject* lastrowid(PyObject* self, void* /*closure*/) {
    SharedBorrow borrow(as_cursor(self)->flag);
    if (!borrow.ok()) return nullptr;
    const std::optional<int64_t>& label = as_cursor(self)->state.lastrowid;
    return label ? qel::py::from_i64(*label) : qel::py::none();
  }

  static constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  static PyCFunction fast(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
  }

  static inline PyMethodDef methods[] = {
      {"execute", fast(&run<false>), kFast,
       "execute($self, sql, params=None)\n--\n\nRun `sql` through the bound connection and mirror the result here."},
      {"executemany", fast(&run<true>), kFast,
       "executemany($self, sql, seq_of_params)\n--\n\nRun `sql` once per parameter row and mirror the result here."},
      {"fetchone", &fetchone, METH_NOARGS,
       "fetchone($self)\n--\n\nReturn the next row, or `None` when exhausted.\n\n"
       "A failure to create the row object surfaces as a typed exception rather\n"
       "than aborting the process."},
      {"fetchall", &fetchall, METH_NOARGS, "fetchall($self)\n--\n\nReturn all remaining rows."},
      {"fetchmany", fast(&fetchmany), kFast, "fetchmany($self, size)\n--\n\nReturn up to `size` rows."},
      {"close", &close, METH_NOARGS,
       "close($self)\n--\n\n"
       "Close the cursor: drop this cursor's reference to the shared connection now,\n"
       "not at collection. When this cursor is the last live holder, the store file\n"
       "and its advisory lock are released during this call. Rows already\n"
       "materialized in `state` remain fetchable; a further execute on the closed\n"
       "cursor raises the closed-cursor error."},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyGetSetDef getset[] = {
      {"description", &description, nullptr, "The DB-API description tuple.", nullptr},
      {"rowcount", &rowcount, nullptr, "The affected-row count (`-1` for a SELECT).", nullptr},
      {"lastrowid", &lastrowid, nullptr, "The injected AUTOINCREMENT label, or `None`.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static inline PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A sqlite3.Cursor-compatible cursor over a materialized result set.\n\n"
                                    "The cursor holds its reference to the shared backing connection as an\n"
                                    "optional value, so that `close()` can drop it at once and decrease the\n"
                                    "shared reference count deterministically instead of when the object is\n"
                                    "collected.")},
      {Py_tp_new, reinterpret_cast<void*>(qel::py::no_constructor_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
      {Py_tp_iter, reinterpret_cast<void*>(&iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&next)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };

  static inline PyType_Spec spec = {
      "qel_mcp_native.engine.Cursor", sizeof(Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
  };

  static inline PyObject* type_slot = nullptr;
};

}  // namespace qel::bindings::engine
