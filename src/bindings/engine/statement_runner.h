// The two statement runners through which Connection, Cursor and RawConn run
// SQL: parameters are converted with the interpreter lock held (conversion
// may run Python code: __index__, __float__, isoformat, iteration), then the
// interpreter lock is released, the connection mutex locked, the statement
// run, the mutex unlocked (its guard lives in an inner scope and dies first),
// the interpreter lock retaken, and only then is an error converted.
//
// `Conn` provides, besides what shared_connection.h asks for,
//   execute(std::string_view sql, BindParams params)
//   executemany(std::string_view sql, ParamRows rows)
// each returning Result<ResultSet, EngineError> and QEL_REQUIRES(mutex()).
//
// REQUIRES: the interpreter lock, and a reference to the holder kept by the
// caller for the whole call.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <utility>

#include "bindings/engine/conversions.h"
#include "bindings/engine/shared_connection.h"
#include "bindings/py.h"
#include "engine/result_set.h"

namespace qel::bindings::engine {

// Released-then-locked: runs `work(connection)` with the interpreter lock
// released and the connection mutex held; returns its result after both are
// back to how they were. `work` must not touch Python; it is a lambda
// QEL_REQUIRES(connection.mutex()) (shared_connection.h).
template <class Conn, class Work>
auto with_connection_released(SharedConnection<Conn>& shared, Work&& work) QEL_EXCLUDES(shared.mutex()) {
  qel::py::AllowThreads allow;
  Conn& connection = shared.connection();
  MutexLock lock(connection.mutex());
  return work.operator()(connection);
}

// Converts `obj` into `Args` with the interpreter lock held, then runs
// `call(connection, args)` released-then-locked; the ResultSet, or nullopt
// with the Python exception set.
template <class Args, class Conn, class Convert, class Call>
std::optional<qel::engine::ResultSet> run_statement(SharedConnection<Conn>& shared, PyObject* obj, Convert convert,
                                                    Call call) {
  Args args;
  if (!convert(obj, &args)) return std::nullopt;
  auto outcome = with_connection_released(shared, [&](Conn& connection) QEL_REQUIRES(connection.mutex()) {
    return call.operator()(connection, std::move(args));
  });
  if (!outcome) {
    raise_engine_error(outcome.error());
    return std::nullopt;
  }
  return std::move(*outcome);
}

// run_execute: `params` become BindParams, then execute runs.
template <class Conn>
std::optional<qel::engine::ResultSet> run_execute(SharedConnection<Conn>& shared, std::string_view sql,
                                                  PyObject* params) {
  return run_statement<BindParams>(shared, params, params_to_bind_params,
                                   [sql](Conn& connection, BindParams bind) QEL_REQUIRES(connection.mutex()) {
                                     return connection.execute(sql, std::move(bind));
                                   });
}

// run_executemany: every row converted before the database is touched.
template <class Conn>
std::optional<qel::engine::ResultSet> run_executemany(SharedConnection<Conn>& shared, std::string_view sql,
                                                      PyObject* seq_of_params) {
  return run_statement<ParamRows>(shared, seq_of_params, seq_of_params_to_rows,
                                  [sql](Conn& connection, ParamRows rows) QEL_REQUIRES(connection.mutex()) {
                                    return connection.executemany(sql, std::move(rows));
                                  });
}

}  // namespace qel::bindings::engine
