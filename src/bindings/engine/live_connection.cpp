/*
 * Forwards statements to the engine's free functions and turns engine outcomes into Python objects
 * or raised errors. The index checks keep the interpreter lock and only look things up under the
 * connection mutex, while publication gives that lock up for the engine call and converts the
 * outcome once it is held again. The row_factory pair works on a slot the caller owns, guarded by
 * the caller's borrow flag.
 */
#include "bindings/engine/live_connection.h"

#include <utility>

#include "bindings/py.h"
#include "engine/connection/dispatcher.h"
#include "engine/connection/executemany.h"
#include "engine/state/read_models.h"

namespace qel::bindings::engine {

Result<void, qel::store::StoreError> LiveConnection::close_store() { return engine->store->close(); }

Result<qel::engine::ResultSet, EngineError> LiveConnection::execute(std::string_view sql, BindParams params) {
  return qel::engine::execute(*engine, sql, std::move(params));
}

Result<qel::engine::ResultSet, EngineError> LiveConnection::executemany(std::string_view sql, ParamRows rows) {
  return qel::engine::executemany(*engine, sql, std::move(rows));
}

PyObject* none_or_raise(const Result<void, EngineError>& outcome) {
  if (!outcome) return raise_engine_error(outcome.error());
  return qel::py::none();
}

namespace {

template <class Map>
bool built_in(const Map& indexes, std::string_view table) {
  auto found = indexes.find(std::string(table));
  // An entry whose `built` is false answers the same as no entry; the end test comes first because
  // the end iterator must not be dereferenced.
  return found != indexes.end() && found->second.built;
}

}  // namespace

bool column_index_ready(SharedConnection<LiveConnection>& shared, std::string_view table) {
  return with_connection_held(shared, [&](qel::engine::EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
    return built_in(connection.col_indexes, table);
  });
}

bool id_index_ready(SharedConnection<LiveConnection>& shared, std::string_view table) {
  return with_connection_held(shared, [&](qel::engine::EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
    return built_in(connection.id_indexes, table);
  });
}

PyObject* publish_read_models_call(const LiveHolder& holder) {
  // Keeps the shared connection alive while the interpreter lock is released, whatever happens to
  // `holder` meanwhile.
  LiveHolder call_ref = holder.share();
  Result<void, EngineError> outcome =
      with_engine_released(*call_ref, [](qel::engine::EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
        return qel::engine::publish_read_models(connection);
      });
  call_ref.release();
  return none_or_raise(outcome);
}

PyObject* read_row_factory(BorrowFlag& flag, PyObject* stored) {
  SharedBorrow borrow(flag);
  if (!borrow.ok()) return nullptr;
  // The caller gets a new reference, taken while the borrow still keeps a writer from replacing
  // the object.
  return Py_NewRef(stored != nullptr ? stored : Py_None);
}

int write_row_factory(BorrowFlag& flag, PyObject** stored, PyObject* value) {
  // CPython passes a null value for `del obj.row_factory`; refusing it here leaves the slot
  // untouched.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  PyObject* old = nullptr;
  {
    ExclusiveBorrow borrow(flag);
    if (!borrow.ok()) return -1;
    // The slot's reference moves to `old` with no count change. Storing the object already there
    // takes its count from n to n+1, then back to n at the Py_XDECREF.
    old = *stored;
    *stored = value == Py_None ? nullptr : Py_NewRef(value);
  }
  Py_XDECREF(old);
  return 0;
}

}  // namespace qel::bindings::engine
