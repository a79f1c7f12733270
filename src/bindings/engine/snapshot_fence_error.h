// The host classes the engine bindings keep for the process: the exception
// SnapshotFenceError they create, and the `qel_mcp.errors` classes cached
// once found (ProgrammingError of the closed-handle errors, OperationalError
// as SnapshotFenceError's base). Engine errors themselves look their class
// up anew at each conversion (conversions.h).
#pragma once

#include <Python.h>

namespace qel::bindings::engine {

// The exception class qel_mcp_native.engine.SnapshotFenceError, a subclass of
// qel_mcp.errors.OperationalError, created on first use and kept for the
// process (a borrowed reference). On failure returns nullptr with the
// internal-error exception set.
PyObject* snapshot_fence_error();

// The class `name` of qel_mcp.errors, cached once found (a borrowed
// reference). On failure returns nullptr with the internal-error exception
// "failed to import exception qel_mcp.errors.<name>: <reason>"; a failed
// lookup is not cached, so the next call tries again.
PyObject* cached_errors_class(const char* name);

}  // namespace qel::bindings::engine
