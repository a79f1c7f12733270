// The Python class IndexSnapshot: an opaque, immutable list of exported
// index entries that Connection.export_built_indexes makes and
// Connection.adopt_built_indexes reads.
//
// The entries share the exporter's column, id and ordered maps by count, so
// a snapshot is cheap and outlives its exporter. The list never changes
// after creation; adoption copies it (the entries, not their maps) under a
// shared borrow and works on the copy with the interpreter lock released, so
// one snapshot may be adopted by any number of connections, from any thread.
//
// The class is declared without a module of its own: its dotted name is
// "builtins.IndexSnapshot", so `__module__` is "builtins" and creating the
// type warns about nothing. It holds no Python references (no GC tracking).
#include <new>
#include <utility>
#include <vector>

#include "bindings/engine/borrow_flag.h"
#include "bindings/engine/live_connection.h"
#include "bindings/py.h"

namespace qel::bindings::engine {
namespace {

using qel::engine::ExportedTableIndexes;

struct SnapshotObject {
  PyObject_HEAD
  BorrowFlag flag;
  std::vector<ExportedTableIndexes> entries;
};

SnapshotObject* as_snapshot(PyObject* self) { return reinterpret_cast<SnapshotObject*>(self); }

void snapshot_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  SnapshotObject* snapshot = as_snapshot(self);
  snapshot->entries.~vector();
  snapshot->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot snapshot_slots[] = {
    {Py_tp_doc, const_cast<char*>("Opaque transferable snapshot of built index pairs (see\n"
                                  "`Connection.export_built_indexes` / `Connection.adopt_built_indexes`).")},
    {Py_tp_new, reinterpret_cast<void*>(qel::py::no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&snapshot_dealloc)},
    {0, nullptr},
};

PyType_Spec snapshot_spec = {
    "builtins.IndexSnapshot", sizeof(SnapshotObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, snapshot_slots,
};

PyObject* snapshot_type_slot = nullptr;

}  // namespace

PyTypeObject* index_snapshot_type() { return qel::py::cached_type(&snapshot_type_slot, &snapshot_spec); }

PyObject* new_index_snapshot_object(std::vector<ExportedTableIndexes>&& entries) {
  std::vector<ExportedTableIndexes> owned = std::move(entries);
  PyTypeObject* type = index_snapshot_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  SnapshotObject* snapshot = as_snapshot(self);
  new (&snapshot->flag) BorrowFlag();
  new (&snapshot->entries) std::vector<ExportedTableIndexes>(std::move(owned));
  return self;
}

bool copy_snapshot_entries(PyObject* snapshot, std::vector<ExportedTableIndexes>* out) {
  SharedBorrow borrow(as_snapshot(snapshot)->flag);
  if (!borrow.ok()) return false;
  *out = as_snapshot(snapshot)->entries;
  return true;
}

}  // namespace qel::bindings::engine
