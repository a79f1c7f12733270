/*
 * Puts the engine's Python classes into a module under their public names. A static table pairs
 * each name with a function that fetches its class, and one loop walks it, returning -1 at the
 * first failure.
 */
#include <Python.h>

#include "bindings/engine/live_connection.h"
#include "bindings/engine/row.h"
#include "bindings/engine/snapshot_fence_error.h"
#include "bindings/py.h"
#include "bindings/registry.h"

namespace qel::bindings::engine {

int register_module(PyObject* m) {
  struct Entry {
    const char* name;
    PyObject* (*make)();
  };
  // Holding functions rather than objects delays creation until the loop runs, and the lambdas
  // cast the differing getter results to one pointer type.
  static const Entry kEntries[] = {
      {"Connection", [] { return reinterpret_cast<PyObject*>(connection_type()); }},
      {"Cursor", [] { return reinterpret_cast<PyObject*>(LiveCursor::type()); }},
      {"Row", [] { return reinterpret_cast<PyObject*>(row_type()); }},
      {"RawConn", [] { return reinterpret_cast<PyObject*>(raw_conn_type()); }},
      {"IndexSnapshot", [] { return reinterpret_cast<PyObject*>(index_snapshot_type()); }},
      {"SnapshotFenceError", [] { return snapshot_fence_error(); }},
  };
  for (const Entry& entry : kEntries) {
    PyObject* obj = entry.make();  // borrowed, kept for the process
    // Entries added before a failure stay in `m`; nothing is undone here.
    if (obj == nullptr || py::add_to_module(m, entry.name, obj) < 0) return -1;
  }
  return 0;
}

}  // namespace qel::bindings::engine
