// The one place where the cores' errors become Python exceptions: which
// exception class carries each kind, and that the text is the error's
// display text, unchanged.
//
//   StoreError   Io -> OSError; SnapshotFence -> qel_mcp.errors.OperationalError;
//                every other kind -> qel_mcp.errors.DatabaseError
//                (RuntimeError when the host's errors module is missing)
//   VecError     out of memory -> MemoryError; otherwise the class the
//                operation names (RuntimeError unless it says otherwise)
//   HdError      OutOfMemory -> MemoryError; otherwise ValueError
//   ProjectionFault  SystemError: the module itself is broken
//   GraphError   InvalidNode -> ValueError; OutOfMemory -> MemoryError;
//                Empty, Disconnected -> RuntimeError
//   GnmError     OutOfMemory -> MemoryError; InvalidArgument -> ValueError
//   EmbedError   out of memory -> MemoryError; otherwise the class the
//                operation names (RuntimeError unless it says otherwise)
//
// The engine's EngineError maps onto the DB-API classes next to its
// connection and cursor types (bindings/engine/conversions.h).
//
// Each function sets the exception and returns nullptr, so a method can end
// with `return raise_error(error);`. All require the interpreter lock.
#pragma once

#include <Python.h>

#include "embed/embed_error.h"
#include "graph/generators.h"
#include "graph/graph_error.h"
#include "hd/hd_error.h"
#include "hd/projection.h"
#include "hd/projection_table.h"
#include "store/store_error.h"
#include "vec/vec_error.h"

namespace qel::bindings {

PyObject* raise_error(const qel::store::StoreError& error);
PyObject* raise_error(const qel::vec::VecError& error, PyObject* type = PyExc_RuntimeError);
PyObject* raise_error(const qel::hd::HdError& error);
PyObject* raise_error(const qel::hd::ProjectionFault& fault);
PyObject* raise_error(const qel::hd::ProjectError& error);
PyObject* raise_error(const qel::graph::GraphError& error);
PyObject* raise_error(const qel::graph::GnmError& error);
PyObject* raise_error(const qel::embed::EmbedError& error, PyObject* type = PyExc_RuntimeError);

}  // namespace qel::bindings
