#pragma once

#include <Python.h>

namespace qel::bindings::engine {

// The exception class qel_mcp_native.engine.SnapshotFenceError, a subclass of
// qel_mcp.errors.OperationalError, created on first use and kept for the
// process (a borrowed reference). On failure returns nullptr with the
// internal-error exception set.
PyObject* snapshot_fence_error();

}  // namespace qel::bindings::engine
