// The Python class RawConn: the auto-commit raw-access adapter that
// Connection.raw_conn makes (the server's direct path while its daemon is
// down).
//
// Fields: `holder` (one reference to the shared holder, until close),
// `row_factory` (stored, never applied) and `read_only`, the adapter's own
// flag. That flag is independent of the connection's read-only and
// query_only flags: only `PRAGMA query_only` statements given to this
// adapter's execute read or change it, and it is not copied into the cursors
// execute returns (their further statements run under the connection's own
// guards only).
//
// execute classifies the text with the interpreter lock held and without the
// mutex (classify_raw_sql): a query_only assignment changes the flag and
// answers an empty result; a query_only read answers the flag; a write while
// the flag is set is refused ("attempt to write a readonly database"),
// recognised by its first word or, when a comment or other text hides that
// word, by its parsed kind; everything else runs on the shared connection
// exactly as Connection.execute would. The adapter never begins or commits a
// transaction; commit is a no-op.
//
// Closed adapters raise the cursor's closed text, "Cannot operate on a
// closed cursor."; commit, close and row_factory keep working.
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "bindings/engine/borrow_flag.h"
#include "bindings/engine/conversions.h"
#include "bindings/engine/live_connection.h"
#include "bindings/engine/statement_runner.h"
#include "bindings/py.h"
#include "engine/connection/pragma.h"
#include "engine/connection/write_classification.h"
#include "engine/state/refresh.h"

namespace qel::bindings::engine {
namespace {

namespace py = qel::py;
using qel::engine::EngineConnection;

struct RawConnObject {
  PyObject_HEAD
  BorrowFlag flag;
  LiveHolder holder;
  PyObject* row_factory;  // owned; nullptr reads as None
  bool read_only;
};

RawConnObject* as_raw(PyObject* self) { return reinterpret_cast<RawConnObject*>(self); }

PyObject* raw_conn_type_slot = nullptr;

PyObject* closed_adapter() { return raise_programming_error(kClosedCursor); }

int raw_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_raw(self)->row_factory);
  return 0;
}

int raw_clear(PyObject* self) {
  Py_CLEAR(as_raw(self)->row_factory);
  return 0;
}

void raw_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  RawConnObject* raw = as_raw(self);
  raw->holder.~LiveHolder();  // release_holder: no flush
  Py_CLEAR(raw->row_factory);
  raw->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"sql", "params"};
    static const py::Signature kSig{"RawConn.execute", kNames, 2, 1};
    PyObject* a[2];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    RawConnObject* raw = as_raw(self);
    ExclusiveBorrow borrow(raw->flag);
    if (!borrow.ok()) return nullptr;
    std::string_view sql;
    if (!py::to_str(a[0], "sql", &sql)) return nullptr;
    if (!raw->holder) return closed_adapter();
    LiveHolder call_ref = raw->holder.share();
    const qel::engine::RawSqlClass outcome = qel::engine::classify_raw_sql(raw->read_only, sql);
    std::optional<qel::engine::ResultSet> result;
    switch (outcome.kind) {
      case qel::engine::RawSqlClass::Kind::kFlagSet: result = qel::engine::empty_result(); break;
      case qel::engine::RawSqlClass::Kind::kFlagRead: result = qel::engine::query_only_result(outcome.flag); break;
      case qel::engine::RawSqlClass::Kind::kWriteRefused:
        return raise_engine_error(qel::engine::readonly_write_error());
      case qel::engine::RawSqlClass::Kind::kPassThrough:
        result = run_execute(*call_ref, outcome.text, a[1]);
        if (!result) return nullptr;
        break;
    }
    return LiveCursor::create(std::move(*result), std::move(call_ref));
  });
}

PyObject* commit(PyObject* self, PyObject* /*unused*/) {
  SharedBorrow borrow(as_raw(self)->flag);
  if (!borrow.ok()) return nullptr;
  return py::none();  // each execute already committed
}

PyObject* refresh(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    RawConnObject* raw = as_raw(self);
    ExclusiveBorrow borrow(raw->flag);
    if (!borrow.ok()) return nullptr;
    if (!raw->holder) return closed_adapter();
    LiveHolder call_ref = raw->holder.share();
    Result<bool, EngineError> moved = with_engine_released(
        *call_ref,
        [](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) { return qel::engine::refresh_read_view(engine); });
    call_ref.release();
    if (!moved) return raise_engine_error(moved.error());
    return py::from_bool(*moved);
  });
}

template <bool Column>
PyObject* index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"table"};
    static const py::Signature kSig{Column ? "RawConn.col_index_ready" : "RawConn.id_index_ready", kNames, 1, 1};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    RawConnObject* raw = as_raw(self);
    SharedBorrow borrow(raw->flag);
    if (!borrow.ok()) return nullptr;
    std::string_view table;
    if (!py::to_str(a[0], "table", &table)) return nullptr;
    if (!raw->holder) return closed_adapter();
    LiveHolder call_ref = raw->holder.share();
    const bool ready = Column ? column_index_ready(*call_ref, table) : id_index_ready(*call_ref, table);
    call_ref.release();
    return py::from_bool(ready);
  });
}

PyObject* cells_visited_count(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    RawConnObject* raw = as_raw(self);
    SharedBorrow borrow(raw->flag);
    if (!borrow.ok()) return nullptr;
    if (!raw->holder) return closed_adapter();
    LiveHolder call_ref = raw->holder.share();
    const uint64_t count = with_connection_held(*call_ref, [](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) {
      return engine.store->cells_visited_count();
    });
    call_ref.release();
    return py::from_u64(count);
  });
}

PyObject* publish_read_models(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    RawConnObject* raw = as_raw(self);
    SharedBorrow borrow(raw->flag);
    if (!borrow.ok()) return nullptr;
    if (!raw->holder) return closed_adapter();
    return publish_read_models_call(raw->holder);
  });
}

PyObject* close(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    RawConnObject* raw = as_raw(self);
    ExclusiveBorrow borrow(raw->flag);
    if (!borrow.ok()) return nullptr;
    raw->holder.release();
    return py::none();
  });
}

PyObject* get_row_factory(PyObject* self, void* /*closure*/) {
  return read_row_factory(as_raw(self)->flag, as_raw(self)->row_factory);
}

int set_row_factory(PyObject* self, PyObject* value, void* /*closure*/) {
  return write_row_factory(as_raw(self)->flag, &as_raw(self)->row_factory, value);
}

PyMethodDef raw_methods[] = {
    {"execute", fast(&execute), kFast,
     "execute($self, sql, params=None)\n--\n\n"
     "Execute `sql` under auto-commit semantics. `PRAGMA query_only` flips this\n"
     "adapter's own flag; a write under read-only raises the stdlib readonly\n"
     "error; everything else delegates to the shared connection."},
    {"commit", &commit, METH_NOARGS, "commit($self)\n--\n\nNo-op: each execute already committed."},
    {"refresh", &refresh, METH_NOARGS,
     "refresh($self)\n--\n\n"
     "Re-arm the backing read-only connection to the newest committed\n"
     "snapshot in place \u2014 the freshness path that replaces a close + reopen.\n"
     "Unchanged tables keep their adopted indexes; changed tables re-adopt\n"
     "the writer-published pair at the new generation. Returns True when the\n"
     "visible snapshot moved. Raises on a read-write backing connection."},
    {"col_index_ready", fast(&index_ready<true>), kFast,
     "col_index_ready($self, table)\n--\n\n"
     "Whether the backing connection holds a built column index for `table`."},
    {"id_index_ready", fast(&index_ready<false>), kFast,
     "id_index_ready($self, table)\n--\n\nWhether the backing connection holds a built id index for `table`."},
    {"cells_visited_count", &cells_visited_count, METH_NOARGS,
     "cells_visited_count($self)\n--\n\nLeaf cells visited by this connection's store since the last reset."},
    {"publish_read_models", &publish_read_models, METH_NOARGS,
     "publish_read_models($self)\n--\n\n"
     "Writer-only: ensure-build and publish the read models for every\n"
     "col-indexed table so reader connections adopt them immediately."},
    {"close", &close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Drop this adapter's clone of the shared connection so the shared\n"
     "strong-count decreases deterministically. When this adapter is the last\n"
     "live holder, the file/advisory lock is released here and now; otherwise a\n"
     "live holder remains and that holder's close/drop performs the release."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef raw_getset[] = {
    {"row_factory", &get_row_factory, &set_row_factory, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot raw_slots[] = {
    {Py_tp_doc, const_cast<char*>("The auto-commit raw-access adapter (the daemon-down direct path).\n\n"
                                  "The adapter holds its reference to the shared backing connection as an\n"
                                  "optional value, so that `close` can drop it at once and decrease the\n"
                                  "shared reference count deterministically instead of when the object is\n"
                                  "collected.")},
    {Py_tp_new, reinterpret_cast<void*>(qel::py::no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&raw_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&raw_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&raw_clear)},
    {Py_tp_methods, raw_methods},
    {Py_tp_getset, raw_getset},
    {0, nullptr},
};

PyType_Spec raw_spec = {
    "qel_mcp_native.engine.RawConn",
    sizeof(RawConnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    raw_slots,
};

}  // namespace

PyTypeObject* raw_conn_type() { return qel::py::cached_type(&raw_conn_type_slot, &raw_spec); }

PyObject* new_raw_conn_object(LiveHolder&& holder, bool read_only) {
  LiveHolder owned = std::move(holder);
  PyTypeObject* type = raw_conn_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // `owned` is given back on return
  RawConnObject* raw = as_raw(self);
  new (&raw->flag) BorrowFlag();
  new (&raw->holder) LiveHolder(std::move(owned));
  raw->row_factory = nullptr;
  raw->read_only = read_only;
  return self;
}

}  // namespace qel::bindings::engine
