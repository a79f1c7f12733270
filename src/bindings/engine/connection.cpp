// The Python class Connection: the sqlite3-shaped handle of one opened engine
// database.
//
// Fields: `inner`, one reference to the shared holder, present from the open
// until close (closed for good afterwards), and `row_factory`, stored and
// returned, never applied (rows are always Row objects).
//
// Every method but open, open_read_only, __enter__ and the properties runs
// the same prologue: match the arguments, borrow the object (shared; close
// and the row_factory setter exclusively, held for the whole call, also
// across released stretches), convert the arguments, then refuse a closed
// handle ("Cannot operate on a closed database."); argument errors therefore
// win over the closed check.
//
// Lock disciplines (live_connection.h):
//   released-then-locked: open, open_read_only (no mutex yet), execute,
//     executemany, export_built_indexes, adopt_built_indexes,
//     publish_read_models, and the calls that sync, build read models or
//     write files: commit, rollback, __exit__, persist_col_indexes, and
//     close's work after it has taken `inner` out;
//   locked-with-lock-held: is_closed, in_transaction, set_vec_label_hwm,
//     the index probes, the counters;
//   tried once: try_export_built_indexes (None when the mutex is busy);
//   none: cursor, share, raw_conn, __enter__, row_factory.
// No Python code runs and no Python reference is dropped while the mutex is
// held.
//
// close: take `inner` out under the exclusive borrow, which is then given
// back (the handle reads as closed from here on); then, with the interpreter
// lock released, under the mutex: an open transaction gets the engine's full
// rollback (indexes, key sets and counts dropped and the schema reloaded, the
// failed-statement marks cleared; its error discarded), so the other holders
// of the database never see rolled-back rows; a read-write store is flushed;
// the last holder closes the store. The reference is given back, the
// interpreter lock retaken, then a flush or close error is raised: a close
// that raised has still closed the handle.
//
// The object holds a Python reference (`row_factory`), so it supports the
// garbage collector: `conn.row_factory = conn` is a cycle the collector
// breaks, and the deallocation then releases the store.
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/engine/borrow_flag.h"
#include "bindings/engine/conversions.h"
#include "bindings/engine/live_connection.h"
#include "bindings/engine/statement_runner.h"
#include "bindings/py.h"
#include "engine/catalog/meta_counters.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/open.h"
#include "engine/state/sidecar.h"
#include "engine/state/snapshots.h"

namespace qel::bindings::engine {
namespace {

namespace py = qel::py;
using qel::engine::EngineConnection;
using qel::engine::ExportedTableIndexes;

// Memory for this object comes from tp_alloc, not from a C++ new expression, so no constructor or
// destructor runs by itself. A C++ field added here needs a placement new in new_connection_object
// and an explicit destructor call in connection_dealloc; a Python reference added here also needs
// a line in connection_traverse and connection_clear.
struct ConnectionObject {
  // The object header has to stay first: the casts between PyObject* and ConnectionObject* rely on
  // both pointers having the same address.
  PyObject_HEAD
  BorrowFlag flag;
  // An empty holder is what "closed" means to the methods: they test it with `!connection->inner`,
  // and close empties it by moving it out. It is set when the object is built and is not refilled
  // afterwards.
  LiveHolder inner;
  PyObject* row_factory;  // owned; nullptr reads as None
};

ConnectionObject* as_connection(PyObject* self) { return reinterpret_cast<ConnectionObject*>(self); }

// Starts null and is handed by address to cached_type together with connection_spec. Code that
// needs the type goes through connection_type(), since reading the slot directly could yield null
// before the first call.
PyObject* connection_type_slot = nullptr;

// A new Connection holding `holder`. When the object cannot be made the
// reference is given back (release_holder) and the failure raised as an
// internal fault.
PyObject* new_connection_object(LiveHolder&& holder) {
  // Taking the reference into a local first gives both outcomes one owner: on failure it is
  // released here, on success it is moved into the new object.
  LiveHolder owned = std::move(holder);
  PyTypeObject* type = connection_type();
  PyObject* self = type == nullptr ? nullptr : type->tp_alloc(type, 0);
  // Covers two failures at once: the type could not be made, or the allocation failed. In both
  // cases there is no object whose deallocation could give the reference back, so this branch has
  // to do it.
  if (self == nullptr) {
    owned.release();
    py::raise_from_pending(PyExc_SystemError, "failed to create a Connection object");
    return nullptr;
  }
  ConnectionObject* connection = as_connection(self);
  // tp_alloc returns zeroed memory in which no C++ object lives yet, so the fields are constructed
  // in place; assigning to `inner` instead would run move assignment on an object that does not
  // exist. The collector may already track the object at this point, which is harmless to
  // traversal because it looks at the type and at row_factory, and the zeroed row_factory is
  // skipped as null.
  new (&connection->flag) BorrowFlag();
  new (&connection->inner) LiveHolder(std::move(owned));
  connection->row_factory = nullptr;
  return self;
}

// Reports the Python references the object owns, so that the collector can tell a cycle from
// outside use. The type is visited too because an instance of a heap type holds a counted
// reference to its type.
int connection_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_connection(self)->row_factory);
  return 0;
}

// Breaks a cycle by dropping the factory. Py_CLEAR sets the field to null before it gives the
// reference up, so code run by that drop finds a field that reads as None. `inner` and `flag` are
// left alone, because the object still exists until connection_dealloc runs.
int connection_clear(PyObject* self) {
  Py_CLEAR(as_connection(self)->row_factory);
  return 0;
}

// Undoes new_connection_object step by step. The type pointer is read first because `self` cannot
// be read after tp_free, and the type reference that the allocation took is dropped last, since
// tp_free is still reached through the type.
void connection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes before any field is torn down; otherwise a collection started by a later
  // step, such as dropping row_factory, could traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  ConnectionObject* connection = as_connection(self);
  connection->inner.~LiveHolder();  // release_holder: no rollback, no flush
  Py_CLEAR(connection->row_factory);
  connection->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// The common prologue after argument matching: borrow, convert (done by the
// caller through `body`'s own checks), closed check. Runs
// `body(connection, holder)` with the borrow held.
template <bool Exclusive, class Body>
PyObject* with_open(PyObject* self, Body&& body) {
  // The borrow is a local of this function, so it ends when with_open returns, after the body has
  // produced its result. Work that must run under the borrow therefore belongs inside the body;
  // close uses the same fact the other way round and does its slow work after with_open has
  // returned.
  ConnectionObject* connection = as_connection(self);
  ScopedBorrow<Exclusive> borrow(connection->flag);
  // The borrow's constructor has already raised the RuntimeError, so returning nullptr is all that
  // is left to do. For example, close() called while another thread is inside execute finds one
  // shared borrow, and raises "Already borrowed" instead of waiting.
  if (!borrow.ok()) return nullptr;
  return body(connection);
}

// Raises and yields the failure value in one expression, so a body can return it directly. It is
// called after the arguments have been converted and before `inner` is dereferenced.
PyObject* closed_database() { return raise_programming_error(kClosedDatabase); }

// ---- open ----

template <bool ReadOnly>
PyObject* open_connection(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One template serves both openers; ReadOnly picks the name shown in argument errors and the
  // engine function called. There is no object to borrow yet, so this path does not go through
  // with_open.
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"path", "embed_dim"};
    // The trailing numbers are the parameter count and how many of them are required: two names,
    // of which `path` must be given. An omitted optional argument arrives as a null entry in `a`,
    // so open("x.db") leaves a[1] null and the conversion below is skipped.
    static const py::Signature kSig{ReadOnly ? "Connection.open_read_only" : "Connection.open", kNames, 2, 1};
    PyObject* a[2];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view path;
    if (!py::to_path(a[0], "path", &path)) return nullptr;
    int64_t embed_dim = 0;  // accepted so the signature matches the callers'; unused
    if (a[1] != nullptr && !py::to_i64(a[1], "embed_dim", &embed_dim)) return nullptr;
    // `path` is a view that owns no characters. Copying it while the interpreter lock is held
    // means the released stretch reads a plain C++ string rather than memory belonging to a Python
    // object.
    const std::string owned_path(path);
    auto opened = py::without_gil([&] {
      return ReadOnly ? qel::engine::open_engine_read_only(owned_path) : qel::engine::open_engine(owned_path);
    });
    // The interpreter lock is held again here, as raising and creating the object both require it.
    // A failed open returns before any holder exists, so there is nothing to give back.
    if (!opened) return raise_engine_error(opened.error());
    return new_connection_object(LiveHolder::create(LiveConnection{std::move(*opened)}));
  });
}

// ---- statements ----

template <bool Many>
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Shared by execute and executemany. The required count differs: executemany needs both
  // arguments, while execute needs only `sql`, and when `params` is omitted run_execute receives a
  // null pointer for it.
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"sql", Many ? "seq_of_params" : "params"};
    static const py::Signature kSig{Many ? "Connection.executemany" : "Connection.execute", kNames, 2, Many ? 2 : 1};
    PyObject* a[2];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      // The view stays usable without a copy because the caller's argument array keeps the Python
      // string alive until this call returns.
      std::string_view sql;
      if (!py::to_str(a[0], "sql", &sql)) return nullptr;
      if (!connection->inner) return closed_database();
      // The shared borrow keeps `inner` in place for the whole call.
      std::optional<qel::engine::ResultSet> result =
          Many ? run_executemany(*connection->inner, sql, a[1]) : run_execute(*connection->inner, sql, a[1]);
      // An empty optional reports a failure whose Python exception is already set, unlike the
      // engine's Result values, whose error has to be raised by the caller.
      if (!result) return nullptr;
      // The cursor is given a holder of its own from share(), not a pointer to this object, so a
      // later close() that empties `inner` here does not take the store away from under the
      // cursor.
      return LiveCursor::create(std::move(*result), connection->inner.share());
    });
  });
}

PyObject* cursor(PyObject* self, PyObject* /*unused*/) {
  // Runs no statement and does not take the mutex: it pairs an empty result with a new holder. The
  // closed check still applies, since share() needs a live holder to copy from.
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      return LiveCursor::create(qel::engine::empty_result(), connection->inner.share());
    });
  });
}

// ---- index snapshots ----

PyObject* snapshot_or_raise(Result<std::vector<ExportedTableIndexes>, EngineError>&& exported) {
  // Turns an engine result into a Python object or an exception. Both callers reach it after the
  // engine mutex has been let go, which matters because creating the snapshot object is Python
  // work.
  if (!exported) return raise_engine_error(exported.error());
  PyObject* snapshot = new_index_snapshot_object(std::move(*exported));
  if (snapshot == nullptr) py::raise_from_pending(PyExc_SystemError, "failed to create an IndexSnapshot object");
  return snapshot;
}

PyObject* export_built_indexes(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    // The maps are collected inside with_engine_released, and the result comes back with the mutex
    // free and the interpreter lock held, ready for snapshot_or_raise. try_export_built_indexes
    // has the same shape but does not wait.
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      return snapshot_or_raise(with_engine_released(
          *connection->inner, [](EngineConnection& engine)
                                  QEL_REQUIRES(engine.mutex()) { return qel::engine::export_built_indexes(engine); }));
    });
  });
}

PyObject* try_export_built_indexes(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      // Declared outside the inner block so that the result outlives the lock. The block ends
      // before snapshot_or_raise is called, so the mutex is free by the time a Python object is
      // made.
      std::optional<Result<std::vector<ExportedTableIndexes>, EngineError>> exported;
      {
        EngineConnection& engine = *connection->inner->connection().engine;
        // The interpreter lock is held throughout this method, so blocking here would stall the
        // other Python threads; a failed attempt returns None at once. That None is a normal
        // answer, not an error: no exception is set.
        if (!engine.mutex().try_lock()) return py::none();  // a busy writer: skip adoption
        // The mutex is already held after try_lock, so the guard adopts it rather than locking a
        // second time. Its job is the unlock at the end of the block, also when the export throws.
        MutexLock lock(engine.mutex(), kAdoptLock);
        exported.emplace(qel::engine::export_built_indexes(engine));
      }
      return snapshot_or_raise(std::move(*exported));
    });
  });
}

PyObject* adopt_built_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Converts in two stages: the type check counts as an argument error and comes before the closed
  // check, while copying the entries waits until the handle is known to be open. The engine then
  // works on the copy and not on the Python snapshot object.
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"snapshot"};
    static const py::Signature kSig{"Connection.adopt_built_indexes", kNames, 1, 1};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      PyTypeObject* snapshot_type = index_snapshot_type();
      if (snapshot_type == nullptr) return nullptr;
      // The check must precede copy_snapshot_entries, which takes a bare PyObject*.
      // PyObject_TypeCheck accepts the exact type and subclasses of it.
      if (!PyObject_TypeCheck(a[0], snapshot_type)) {
        // The TypeError is set first and annotated second, because the annotation works on the
        // exception that is already pending. Swapping the two lines would leave it nothing to
        // annotate.
        PyErr_Format(PyExc_TypeError, "expected IndexSnapshot, got %s", Py_TYPE(a[0])->tp_name);
        py::annotate_argument_error("snapshot");
        return nullptr;
      }
      if (!connection->inner) return closed_database();
      // Filled while the interpreter lock is held, since it is read out of a Python object; only
      // this C++ vector is used once the lock has been released.
      std::vector<ExportedTableIndexes> entries;
      if (!copy_snapshot_entries(a[0], &entries)) return nullptr;
      // The copy is consumed and dropped inside the released stretch.
      return none_or_raise(
          with_engine_released(*connection->inner, [&](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) {
            std::vector<ExportedTableIndexes> copy = std::move(entries);
            return qel::engine::adopt_built_indexes(engine, copy);
          }));
    });
  });
}

// ---- handles ----

PyObject* share(PyObject* self, PyObject* /*unused*/) {
  // The new object gets its own flag, its own row_factory (starting as None) and a second holder
  // of the same connection. A long call on one handle therefore does not refuse a borrow on the
  // other, but both wait on the same engine mutex and see the same transaction.
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      return new_connection_object(connection->inner.share());
    });
  });
}

PyObject* raw_conn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"read_only"};
    static const py::Signature kSig{"Connection.raw_conn", kNames, 1, 0};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      // The default applies when the argument is left out: raw_conn() has a null a[0], skips the
      // conversion and passes false. An explicit value goes through to_strict_bool, and a failed
      // conversion stops the call before the closed check.
      bool read_only = false;
      if (a[0] != nullptr && !py::to_strict_bool(a[0], "read_only", &read_only)) return nullptr;
      if (!connection->inner) return closed_database();
      return new_raw_conn_object(connection->inner.share(), read_only);
    });
  });
}

// ---- transactions ----

// Released-then-locked around an engine call answering Result<void>: a
// commit's sync and read-model builds, a rollback's, a sidecar write.
template <class Work>
PyObject* released_call(PyObject* self, Work&& work) {
  // `work` receives the locked engine and runs without the interpreter lock, so a callable passed
  // here must not touch Python objects or raise. It reports failure through its Result, which
  // none_or_raise turns into an exception once the interpreter lock is held again.
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      return none_or_raise(with_engine_released(*connection->inner, work));
    });
  });
}

PyObject* commit(PyObject* self, PyObject* /*unused*/) {
  return released_call(self, [](EngineConnection& engine)
                                 QEL_REQUIRES(engine.mutex()) { return qel::engine::commit_connection(engine); });
}

PyObject* rollback(PyObject* self, PyObject* /*unused*/) {
  return released_call(self, [](EngineConnection& engine)
                                 QEL_REQUIRES(engine.mutex()) { return qel::engine::rollback_connection(engine); });
}

// Close's work under the mutex (the file comment's steps).
std::optional<EngineError> close_under_mutex(EngineConnection& engine, bool last) QEL_REQUIRES(engine.mutex()) {
  // The full rollback: other holders must not keep rolled-back rows in
  // indexes, key sets or counts. Its error is discarded.
  if (engine.in_txn) (void)qel::engine::rollback_connection(engine);
  // A read-only connection has nothing of its own to write out, so the flush is skipped. The flush
  // comes after the rollback above, so it applies to the store as it stands once the open
  // transaction has been undone.
  if (!engine.read_only) {
    if (auto flushed = engine.store->flush(); !flushed) {
      return qel::engine::store_error_to_engine_error(flushed.error());
    }
  }
  // `last` is false while another holder remains. If a connection was shared once, the first of
  // the two to close passes false and leaves the store open, and the second passes true and closes
  // it.
  if (last) {
    if (auto closed = engine.store->close(); !closed) {
      return qel::engine::store_error_to_engine_error(closed.error());
    }
  }
  return std::nullopt;
}

PyObject* close(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    // Lives outside the with_open body so that the holder survives the exclusive borrow. The body
    // only moves it, which is quick and keeps the interpreter lock, and the slow work happens
    // afterwards without any borrow on the object.
    LiveHolder inner;
    PyObject* taken = with_open<true>(self, [&](ConnectionObject* connection) -> PyObject* {
      inner = std::move(connection->inner);
      return py::none();
    });
    // Three outcomes meet here. A refused borrow gives null with the error set; a handle closed
    // earlier gives None with an empty holder, which makes a second close() a no-op; otherwise the
    // holder is full and the work goes on.
    if (taken == nullptr || !inner) return taken;  // a refused borrow, or closed before
    // The None from the body served only as a success marker. It is a counted reference like any
    // other, so it is given back here and a fresh one is returned at the end.
    Py_DECREF(taken);
    // The holder may go with the reference: dropping the connection is plain
    // C++ too (invariant 2 of shared_connection.h).
    std::optional<EngineError> error = py::without_gil([&] {
      // give_back_locked passes the callback the live connection and whether this is the last
      // holder. The callback returns its error as a value because no exception can be raised while
      // the interpreter lock is released.
      return inner.give_back_locked([](LiveConnection& live, bool last)
                                        QEL_REQUIRES(live.mutex()) { return close_under_mutex(*live.engine, last); });
    });
    // By now the handle is already empty, so the caller cannot retry a failed close on it: another
    // close() finds no holder and returns None.
    if (error) return raise_engine_error(*error);
    return py::none();
  });
}

// Takes no borrow and makes no closed check, so entering a `with` block on a closed handle
// succeeds. The closed error then appears at the first method that checks for it, at the latest in
// __exit__.
PyObject* enter_context(PyObject* self, PyObject* /*unused*/) { return Py_NewRef(self); }

PyObject* exit_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"exc_type", "_exc_val", "_exc_tb"};
    static const py::Signature kSig{"Connection.__exit__", kNames, 3, 3};
    PyObject* a[3];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    // Python passes None as exc_type when the block finished normally and the exception class
    // otherwise. A block that raises ValueError therefore arrives with that class in a[0] and is
    // rolled back.
    const bool success = a[0] == Py_None;
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      Result<void, EngineError> outcome =
          with_engine_released(*connection->inner, [&](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) {
            return success ? qel::engine::commit_connection(engine) : qel::engine::rollback_connection(engine);
          });
      // An error from the commit or rollback is raised from __exit__ itself. When the block had
      // already failed, Python chains the new exception to the one that was being handled.
      if (!outcome) return raise_engine_error(outcome.error());
      // False tells Python not to suppress an exception from the block, so after the rollback the
      // original error carries on to the caller.
      return py::from_bool(false);
    });
  });
}

// ---- maintenance ----

PyObject* set_vec_label_hwm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"table", "value"};
    static const py::Signature kSig{"Connection.set_vec_label_hwm", kNames, 2, 2};
    PyObject* a[2];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      std::string_view table;
      int64_t value = 0;
      // The short circuit reports the first bad argument: if `table` is not a string, `value` is
      // not converted. Both are done before the mutex is taken, as converting can raise.
      if (!py::to_str(a[0], "table", &table) || !py::to_i64(a[1], "value", &value)) return nullptr;
      if (!connection->inner) return closed_database();
      // The interpreter lock stays held here, so `table` can be used as a view into the Python
      // string without a copy. Moving this call to with_engine_released would call for an owned
      // string first.
      return none_or_raise(
          with_connection_held(*connection->inner, [&](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) {
            return qel::engine::raise_vec_label_hwm(engine.meta, *engine.store, table, value);
          }));
    });
  });
}

PyObject* persist_col_indexes(PyObject* self, PyObject* /*unused*/) {
  return released_call(self, [](EngineConnection& engine)
                                 QEL_REQUIRES(engine.mutex()) { return qel::engine::persist_col_indexes(engine); });
}

PyObject* publish_read_models(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      // Unlike the other methods, this one hands over the holder itself instead of the connection
      // it refers to. Locking and raising are left to publish_read_models_call, so its result is
      // returned as it is.
      return publish_read_models_call(connection->inner);
    });
  });
}

template <bool Column>
PyObject* index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Column selects both the name used in argument errors and the probe that is run, so the two
  // have to be changed together. The probe answers a plain bool, and the Python value is made from
  // it afterwards.
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"table"};
    static const py::Signature kSig{Column ? "Connection.col_index_ready" : "Connection.id_index_ready", kNames, 1, 1};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      std::string_view table;
      if (!py::to_str(a[0], "table", &table)) return nullptr;
      if (!connection->inner) return closed_database();
      return py::from_bool(Column ? column_index_ready(*connection->inner, table)
                                  : id_index_ready(*connection->inner, table));
    });
  });
}

// The store's counters, read or reset locked-with-lock-held.
template <class Work>
PyObject* counter_call(PyObject* self, Work&& work) {
  // Covers the borrow and the closed check, but does not lock: each callable passed in takes the
  // engine mutex through with_connection_held. This lets the callable build its Python result
  // after the mutex has been released.
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      if (!connection->inner) return closed_database();
      return work(*connection->inner);
    });
  });
}

PyObject* full_scan_count(PyObject* self, PyObject* /*unused*/) {
  return counter_call(self, [](SharedConnection<LiveConnection>& shared) {
    // The raw number is read under the mutex and converted outside it, because from_u64 creates a
    // Python object.
    return py::from_u64(with_connection_held(
        shared, [](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) { return engine.store->full_scan_count(); }));
  });
}

PyObject* reset_full_scan_count(PyObject* self, PyObject* /*unused*/) {
  return counter_call(self, [](SharedConnection<LiveConnection>& shared) {
    // The callable returns nothing, so None is created separately once the mutex is free. The
    // counter belongs to the store, so a reset is also seen through other handles that share it.
    with_connection_held(
        shared, [](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) { engine.store->reset_full_scan_count(); });
    return py::none();
  });
}

PyObject* cells_visited_count(PyObject* self, PyObject* /*unused*/) {
  return counter_call(self, [](SharedConnection<LiveConnection>& shared) {
    return py::from_u64(with_connection_held(shared, [](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) {
      return engine.store->cells_visited_count();
    }));
  });
}

PyObject* reset_cells_visited_count(PyObject* self, PyObject* /*unused*/) {
  return counter_call(self, [](SharedConnection<LiveConnection>& shared) {
    with_connection_held(shared, [](EngineConnection& engine)
                                     QEL_REQUIRES(engine.mutex()) { engine.store->reset_cells_visited_count(); });
    return py::none();
  });
}

// ---- properties ----

PyObject* is_closed(PyObject* self, void* /*closure*/) {
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      // An emptied handle answers at once without the mutex. Otherwise the store is asked, so a
      // handle that still has its holder can also report True when the store underneath is no
      // longer open.
      if (!connection->inner) return py::from_bool(true);
      return py::from_bool(!with_connection_held(*connection->inner,
                                                 [](EngineConnection& engine)
                                                     QEL_REQUIRES(engine.mutex()) { return engine.store->is_open(); }));
    });
  });
}

PyObject* in_transaction(PyObject* self, void* /*closure*/) {
  return py::guard([&]() -> PyObject* {
    return with_open<false>(self, [&](ConnectionObject* connection) -> PyObject* {
      // A closed handle reports False instead of raising, unlike the methods. On an open one the
      // flag belongs to the shared engine, so a BEGIN issued through one handle also shows as True
      // on another made by share().
      if (!connection->inner) return py::from_bool(false);
      return py::from_bool(with_connection_held(
          *connection->inner, [](EngineConnection& engine) QEL_REQUIRES(engine.mutex()) { return engine.in_txn; }));
    });
  });
}

PyObject* get_row_factory(PyObject* self, void* /*closure*/) {
  // The flag is passed along because the borrow for this attribute is taken inside the helper, not
  // through with_open. There is no closed check, so the factory can still be read after close().
  return read_row_factory(as_connection(self)->flag, as_connection(self)->row_factory);
}

int set_row_factory(PyObject* self, PyObject* value, void* /*closure*/) {
  // The field is passed by address so that the helper can replace the stored reference. CPython
  // calls a setter with a null `value` for `del conn.row_factory`, and that null is passed on
  // unchanged.
  return write_row_factory(as_connection(self)->flag, &as_connection(self)->row_factory, value);
}

// The flags have to agree with each function's C signature: kFast entries take an argument array
// with keyword names, METH_NOARGS entries take a second argument that is unused. In the
// docstrings, the text before the "--" line is what CPython exposes as the signature, so its
// defaults should be kept in step with the required counts in each kSig. The null entry ends the
// table.
PyMethodDef connection_methods[] = {
    {"open", fast(&open_connection<false>), kFast | METH_STATIC,
     "open(path, embed_dim=0)\n--\n\n"
     "Open (or create) the database at `path`, replaying the persisted DDL and\n"
     "loading the column-index sidecar. The whole open runs with the interpreter\n"
     "lock released, because the sidecar decode grows with the corpus (tens of\n"
     "megabytes) and must not block the other Python threads. `embed_dim` is\n"
     "accepted and ignored, so that the signature matches the one callers\n"
     "already use."},
    {"open_read_only", fast(&open_connection<true>), kFast | METH_STATIC,
     "open_read_only(path, embed_dim=0)\n--\n\n"
     "Open an existing store for lock-free read-only access. It takes no\n"
     "advisory lock, so a separate reader process can read committed rows while\n"
     "a writer process holds the store; writes through the returned connection\n"
     "are rejected by the read-only guard. The open runs with the interpreter\n"
     "lock released for the same reason as `open` (every read-only pool slot and\n"
     "every short-lived snapshot reader takes this path)."},
    {"execute", fast(&run<false>), kFast,
     "execute($self, sql, params=None)\n--\n\nExecute one statement and return a Cursor."},
    {"executemany", fast(&run<true>), kFast,
     "executemany($self, sql, seq_of_params)\n--\n\n"
     "Execute one statement once per parameter row and return a Cursor."},
    {"cursor", &cursor, METH_NOARGS, "cursor($self)\n--\n\nA new connection-bound cursor (starts empty)."},
    {"export_built_indexes", &export_built_indexes, METH_NOARGS,
     "export_built_indexes($self)\n--\n\n"
     "Export this connection's built index pairs as an opaque snapshot for\n"
     "`adopt_built_indexes` on a freshly opened reader, sharing the maps (no copy\n"
     "of the postings). Empty while a transaction is open. The interpreter lock\n"
     "is released while waiting for the connection mutex, so that a busy writer\n"
     "never stalls the whole interpreter through this call."},
    {"try_export_built_indexes", &try_export_built_indexes, METH_NOARGS,
     "try_export_built_indexes($self)\n--\n\n"
     "Non-blocking variant of `export_built_indexes`: returns None instead of\n"
     "waiting when the connection mutex is held (a busy writer). Adoption is an\n"
     "accelerator, and a reader that skips it only pays the lazy index build."},
    {"adopt_built_indexes", fast(&adopt_built_indexes), kFast,
     "adopt_built_indexes($self, snapshot)\n--\n\n"
     "Adopt built index pairs from `snapshot` for every table whose stamped\n"
     "write generation and column set match this connection's committed state;\n"
     "mismatches are skipped (the lazy build remains the fallback). The\n"
     "interpreter lock is released while waiting for the (freshly opened,\n"
     "uncontended) connection mutex, for the same reason as in\n"
     "`export_built_indexes`."},
    {"share", &share, METH_NOARGS,
     "share($self)\n--\n\n"
     "Return a new Connection holding another reference to this one's backing\n"
     "store, so that a second open of the same path within the process can\n"
     "borrow the single live store without opening a second pager. The shared\n"
     "handle is a distinct holder: while it lives, an owner's `close()` does not\n"
     "release the file and lock, which are released only when the last holder\n"
     "closes (or is collected)."},
    {"raw_conn", fast(&raw_conn), kFast,
     "raw_conn($self, read_only=False)\n--\n\n"
     "Return an auto-commit raw adapter backed by this connection, enforcing the\n"
     "`read_only` constraint at the adapter layer. It is the surface that the\n"
     "server's direct-access path (used while its daemon is down) calls."},
    {"commit", &commit, METH_NOARGS, "commit($self)\n--\n\nCommit the open write transaction, if any."},
    {"rollback", &rollback, METH_NOARGS, "rollback($self)\n--\n\nRoll back the open write transaction, if any."},
    {"close", &close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the connection; an uncommitted transaction is discarded. The flush\n"
     "and rollback half always runs so that committed data is durable. Then the\n"
     "owner's own reference is given up: if no other holder remains, the file\n"
     "and advisory lock are released now; otherwise the last of the remaining\n"
     "holders releases them at its own close or collection. Idempotent: a second\n"
     "`close()` does nothing."},
    {"set_vec_label_hwm", fast(&set_vec_label_hwm), kFast,
     "set_vec_label_hwm($self, table, value)\n--\n\n"
     "Set `table`'s vec_label high-water mark to the absolute `value` and\n"
     "persist it, so that the next automatically assigned label is `value` + 1.\n"
     "Meant for after a verbatim bulk migration that wrote explicit `vec_label`\n"
     "values, so that a later automatic insert cannot collide with a copied\n"
     "row. Monotonic: a value not greater than the persisted mark changes\n"
     "nothing."},
    {"persist_col_indexes", &persist_col_indexes, METH_NOARGS,
     "persist_col_indexes($self)\n--\n\n"
     "Build the column index of every table with declared indexes and\n"
     "atomically persist the set to the on-disk sidecar, stamped with each\n"
     "table's committed write generation and its tag. Called by the server's\n"
     "periodic maintenance pass; refuses inside an open transaction; does\n"
     "nothing on a read-only connection, nor on a store file that has no id\n"
     "yet (a file of an earlier release before its first write): the\n"
     "sidecar is then left as it is."},
    {"publish_read_models", &publish_read_models, METH_NOARGS,
     "publish_read_models($self)\n--\n\n"
     "Writer-only: build where needed and publish the read models (the column\n"
     "and id index pair and the committed row count) of every table with a\n"
     "column index, so that reader connections adopt them instead of paying\n"
     "per-query scans."},
    {"col_index_ready", fast(&index_ready<true>), kFast,
     "col_index_ready($self, table)\n--\n\nWhether this connection holds a built column index for `table`."},
    {"id_index_ready", fast(&index_ready<false>), kFast,
     "id_index_ready($self, table)\n--\n\nWhether this connection holds a built id index for `table`."},
    {"__enter__", &enter_context, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fast(&exit_context), kFast,
     "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\n"
     "Commit on success and roll back on error, leaving the connection open and\n"
     "reusable, as the `__exit__` of the standard `sqlite3` connection does."},
    {"full_scan_count", &full_scan_count, METH_NOARGS,
     "full_scan_count($self)\n--\n\n"
     "Return the number of whole-tree scans the backing store has issued since\n"
     "the last `reset_full_scan_count` call. It shows whether a COUNT or a point\n"
     "lookup degraded to a full scan that copies payloads."},
    {"reset_full_scan_count", &reset_full_scan_count, METH_NOARGS,
     "reset_full_scan_count($self)\n--\n\n"
     "Reset the whole-tree-scan counter to zero, so that a count taken\n"
     "afterwards reflects only the statements run since."},
    {"cells_visited_count", &cells_visited_count, METH_NOARGS,
     "cells_visited_count($self)\n--\n\n"
     "Return the number of leaf cells the backing store's streaming scans have\n"
     "visited since the last `reset_cells_visited_count` call. It shows whether\n"
     "a query touched a number of cells proportional to its LIMIT (served by an\n"
     "index) or to the whole corpus (a linear column-selective sweep)."},
    {"reset_cells_visited_count", &reset_cells_visited_count, METH_NOARGS,
     "reset_cells_visited_count($self)\n--\n\nReset the cells-visited counter to zero."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only, so assigning to is_closed or in_transaction raises
// AttributeError. The all-null entry marks the end of the table.
PyGetSetDef connection_getset[] = {
    {"is_closed", &is_closed, nullptr,
     "True once this handle has been closed or its backing store file and lock\n"
     "have been released. The server's borrow registry reads it so as not to\n"
     "hand a released connection out again to a later open of the same path; a\n"
     "handle closed by `close()` reports closed without touching the store.",
     nullptr},
    {"in_transaction", &in_transaction, nullptr, "True when an outer BEGIN is open and not yet committed/rolled back.",
     nullptr},
    {"row_factory", &get_row_factory, &set_row_factory, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_new is filled in on purpose: with the inherited object.__new__, Python code could obtain
// an instance whose `flag` and `inner` were never constructed. Real instances come from
// new_connection_object, reached through open, open_read_only and share.
PyType_Slot connection_slots[] = {
    {Py_tp_doc, const_cast<char*>("The sqlite3-shaped connection.\n\n"
                                  "The handle holds the shared backing connection in an optional field so\n"
                                  "that `close()` can give up this owner's own reference deterministically\n"
                                  "(lowering the shared holder count) instead of keeping the store until the\n"
                                  "object is finalised. Once `close()` has taken it, every method raises the\n"
                                  "closed-connection error, as the standard `sqlite3` module does for a\n"
                                  "closed connection.")},
    {Py_tp_new, reinterpret_cast<void*>(qel::py::no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&connection_clear)},
    {Py_tp_methods, connection_methods},
    {Py_tp_getset, connection_getset},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC requires the traverse slot and makes tp_alloc reserve room for the
// collector's header. Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Connection,
// and the immutable flag stops attributes of the type from being replaced. The instance size must
// stay that of ConnectionObject, since its fields are written straight into the allocation.
PyType_Spec connection_spec = {
    "qel_mcp_native.engine.Connection",
    sizeof(ConnectionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    connection_slots,
};

}  // namespace

// Can return null when the type cannot be created, so callers have to check before using it, as
// new_connection_object does.
PyTypeObject* connection_type() { return qel::py::cached_type(&connection_type_slot, &connection_spec); }

}  // namespace qel::bindings::engine
