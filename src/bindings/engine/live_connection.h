// The real connection behind the engine's Python handles, and the pieces the
// handle classes (Connection, RawConn, IndexSnapshot) share.
//
// LiveConnection is what the holder (shared_connection.h) keeps: the opened
// EngineConnection, whose own mutex guards it, with the members the holder,
// the statement runners and Cursor call on it.
//
// Lock disciplines, as every handle uses them (shared_connection.h):
//   - released-then-locked (with_connection_released, statement_runner.h):
//     statements, export, adoption, publication, refresh, and whatever syncs
//     or writes files: commit, rollback, persist_col_indexes, close, so that
//     other Python threads run on while the engine works;
//   - locked-with-lock-held (with_connection_held below): short calls that
//     run C++ only while the mutex is held and convert their outcome after
//     it is unlocked.
//
// Requires the interpreter lock unless stated otherwise.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>
#include <vector>

#include "bindings/engine/borrow_flag.h"
#include "bindings/engine/conversions.h"
#include "bindings/engine/cursor.h"
#include "bindings/engine/shared_connection.h"
#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"
#include "engine/state/snapshots.h"
#include "store/store_error.h"

namespace qel::bindings::engine {

struct LiveConnection {
  // Set at the open, never null, never replaced.
  std::unique_ptr<qel::engine::EngineConnection> engine;

  Mutex& mutex() const QEL_RETURN_CAPABILITY(engine->mutex()) { return engine->mutex(); }
  // Releases the store's file and lock; idempotent.
  Result<void, qel::store::StoreError> close_store() QEL_REQUIRES(mutex());
  // The dispatcher's statement entry points.
  Result<qel::engine::ResultSet, EngineError> execute(std::string_view sql, BindParams params) QEL_REQUIRES(mutex());
  Result<qel::engine::ResultSet, EngineError> executemany(std::string_view sql, ParamRows rows) QEL_REQUIRES(mutex());
};

using LiveHolder = HolderRef<LiveConnection>;
using LiveCursor = CursorClass<LiveConnection>;

// Locked-with-lock-held: runs `work(engine)` with the connection mutex held
// and the interpreter lock kept; `work` must not touch Python and is a lambda
// `[](EngineConnection& engine) QEL_REQUIRES(engine.mutex())`. The mutex is
// unlocked before the result is returned.
template <class Work>
auto with_connection_held(SharedConnection<LiveConnection>& shared, Work&& work) QEL_EXCLUDES(shared.mutex()) {
  qel::engine::EngineConnection& engine = *shared.connection().engine;
  MutexLock lock(engine.mutex());
  return work.operator()(engine);
}

// Released-then-locked around one engine call on `shared`; `work` as for
// with_connection_held.
template <class Work>
auto with_engine_released(SharedConnection<LiveConnection>& shared, Work&& work) QEL_EXCLUDES(shared.mutex()) {
  return with_connection_released(
      shared, [&](LiveConnection& live) QEL_REQUIRES(live.mutex()) { return work.operator()(*live.engine); });
}

// Raises `outcome`'s error or returns None; for engine calls answering nothing.
PyObject* none_or_raise(const Result<void, EngineError>& outcome);

// col_index_ready / id_index_ready: whether the connection holds a built
// column (id) index for `table`, by exact name; locked-with-lock-held.
bool column_index_ready(SharedConnection<LiveConnection>& shared, std::string_view table) QEL_EXCLUDES(shared.mutex());
bool id_index_ready(SharedConnection<LiveConnection>& shared, std::string_view table) QEL_EXCLUDES(shared.mutex());

// publish_read_models through a reference of its own for the call,
// released-then-locked; None or the raised error.
PyObject* publish_read_models_call(const LiveHolder& holder);

// The row_factory attribute of Connection and RawConn: stored, returned,
// never applied. Reading shares `flag` and gives None when `stored` is null.
// Writing takes `flag` exclusively and stores any object (None stores
// nothing); the old object is dropped after the borrow is given back, since
// its __del__ may use the handle. Deleting raises AttributeError "can't
// delete attribute".
PyObject* read_row_factory(BorrowFlag& flag, PyObject* stored);
int write_row_factory(BorrowFlag& flag, PyObject** stored, PyObject* value);

// Method table helpers for METH_FASTCALL | METH_KEYWORDS entry points.
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fast(FastFn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }

// ---- the classes (type objects created once per process, borrowed) ----

PyTypeObject* connection_type();
PyTypeObject* raw_conn_type();
PyTypeObject* index_snapshot_type();

// new_raw_conn_object: a RawConn holding `holder`, no row_factory, and its
// own read-only flag. On failure the reference is given back and nullptr
// returned with the error set.
PyObject* new_raw_conn_object(LiveHolder&& holder, bool read_only);

// new_index_snapshot_object: an IndexSnapshot owning `entries`; nullptr with
// the error set (the entries dropped) when it cannot be made.
PyObject* new_index_snapshot_object(std::vector<qel::engine::ExportedTableIndexes>&& entries);

// A copy of `snapshot`'s entries (the maps shared, not copied), taken
// under a shared borrow of it. REQUIRES: `snapshot` is an IndexSnapshot.
// False with the borrow refusal raised.
bool copy_snapshot_entries(PyObject* snapshot, std::vector<qel::engine::ExportedTableIndexes>* out);

}  // namespace qel::bindings::engine
