// qel_mcp_native.store: the class Store, direct Python access to a page
// store without the SQL engine.
//
// Every method runs with the interpreter lock held from start to end, file
// I/O and syncs included: arguments are converted first (so an argument
// error never touches the store), then the object lock is taken, the native
// operation runs, results that copy store data (scan lists, value bytes) are
// built, and the lock is released before a store error is raised.
//
// The object lock is poisoned when an internal fault (a C++ exception)
// escapes a native operation while it is held: the store may be half way
// through a change, so every later call raises RuntimeError until the object
// is freed. Freeing the object drops the native store, which closes the file
// and releases its lock without committing or rolling back anything.
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/errors.h"
#include "bindings/py.h"
#include "bindings/registry.h"
#include "common/sync/guarded.h"
#include "store/pager.h"
#include "store/store.h"

namespace qel::bindings::store {

namespace {

namespace py = qel::py;
using qel::store::StoreError;

// A store operation may be half done when an allocation fails, so that
// poisons the object too.
using GuardedStore = qel::sync::Guarded<qel::store::Store, qel::Mutex>;

struct StoreObject {
  PyObject_HEAD
  GuardedStore* guarded;
};

PyObject* store_type_slot = nullptr;

constexpr const char* kPoisoned = "store poisoned: a prior operation panicked; reopen the store";

using NativeResult = qel::Result<PyObject*, StoreError>;

// Runs fn(store) under the object lock. `fn` returns a new reference, or
// nullptr with a Python exception set, or a StoreError (raised here after
// the lock is released).
template <class Fn>
PyObject* with_store(PyObject* self, Fn&& fn) {
  GuardedStore& guarded = *reinterpret_cast<StoreObject*>(self)->guarded;
  std::optional<StoreError> error;
  PyObject* result = nullptr;
  const bool usable = guarded.with_exclusive([&](qel::store::Store& store) {
    NativeResult outcome = fn(store);
    if (outcome) {
      result = *outcome;
    } else {
      error = std::move(outcome).error();
    }
  });
  if (!usable) {
    PyErr_SetString(PyExc_RuntimeError, kPoisoned);
    return nullptr;
  }
  if (error) return raise_error(*error);
  return result;
}

NativeResult none_or(const qel::Result<void, StoreError>& outcome) {
  if (!outcome) return outcome.error();
  return py::none();
}

// Builds the (key, value) tuples of a scan straight from the page images:
// each value is copied once, into its bytes object. The tuples are collected
// first and moved into a list of the exact size at the end.
class ListSink final : public qel::store::EntrySink {
 public:
  ListSink() = default;
  ListSink(const ListSink&) = delete;
  ListSink& operator=(const ListSink&) = delete;
  ~ListSink() override {
    for (PyObject* item : items_) Py_DECREF(item);
  }

  bool inline_value(int64_t key, std::span<const uint8_t> value) override {
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size()));
    return bytes != nullptr && push(key, bytes);
  }

  uint8_t* overflow_value(int64_t key, uint64_t length) override {
    if (length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_NoMemory();
      return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (bytes == nullptr || !push(key, bytes)) return nullptr;
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes));
  }

  // The list of every tuple collected; nullptr with an exception set.
  PyObject* take_list() {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items_.size()));
    if (list == nullptr) return nullptr;
    for (size_t idx = 0; idx < items_.size(); ++idx) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(idx), items_[idx]);
    }
    items_.clear();
    return list;
  }

 private:
  // Takes the reference to `value`.
  bool push(int64_t key, PyObject* value) {
    PyObject* key_obj = PyLong_FromLongLong(key);
    if (key_obj == nullptr) {
      Py_DECREF(value);
      return false;
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
      Py_DECREF(key_obj);
      Py_DECREF(value);
      return false;
    }
    PyTuple_SET_ITEM(pair, 0, key_obj);
    PyTuple_SET_ITEM(pair, 1, value);
    // An int and a bytes object can form no cycle: untracked now, as the
    // collector would leave the pair after its first pass, a long scan list
    // costs later collections nothing.
    PyObject_GC_UnTrack(pair);
    items_.push_back(pair);
    return true;
  }

  std::vector<PyObject*> items_;
};

// Holds the one value of a point lookup as a bytes object.
class ValueSink final : public qel::store::EntrySink {
 public:
  ValueSink() = default;
  ValueSink(const ValueSink&) = delete;
  ValueSink& operator=(const ValueSink&) = delete;
  ~ValueSink() override { Py_XDECREF(value_); }

  bool inline_value(int64_t /*key*/, std::span<const uint8_t> value) override {
    value_ =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size()));
    return value_ != nullptr;
  }

  uint8_t* overflow_value(int64_t /*key*/, uint64_t length) override {
    if (length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_NoMemory();
      return nullptr;
    }
    value_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (value_ == nullptr) return nullptr;
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(value_));
  }

  // The value, or None when the key was absent.
  PyObject* take() {
    if (value_ == nullptr) return py::none();
    return std::exchange(value_, nullptr);
  }

 private:
  PyObject* value_ = nullptr;
};

// The result of a sink walk: the sink's object, nullptr when the sink
// stopped (a Python exception is set), or the store error.
template <class Take>
NativeResult finish_walk(const qel::Result<bool, StoreError>& walked, Take&& take) {
  if (!walked) return walked.error();
  if (!*walked) return nullptr;
  return take();
}

PyObject* new_store_object(std::unique_ptr<qel::store::Pager> pager) {
  // Registration created the type before any `open` could run.
  auto* type = reinterpret_cast<PyTypeObject*>(store_type_slot);
  auto guarded = std::make_unique<GuardedStore>(qel::sync::OnAllocationFailure::kPoison, std::move(pager));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<StoreObject*>(self)->guarded = guarded.release();
  return self;
}

void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<StoreObject*>(self)->guarded;
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- methods ----

PyObject* store_open(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"path"};
    static const py::Signature kSig{"Store.open", kNames, 1, 1};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view path;
    if (!py::to_path(a[0], "path", &path)) return nullptr;
    auto pager = qel::store::Pager::open(std::string(path));
    if (!pager) return raise_error(pager.error());
    return new_store_object(std::move(*pager));
  });
}

// Methods that take no argument besides the instance.
template <NativeResult (*Op)(qel::store::Store&)>
PyObject* no_arg_method(PyObject* self, PyObject* /*unused*/) {
  return py::guard([&]() -> PyObject* { return with_store(self, Op); });
}

NativeResult op_create_tree(qel::store::Store& store) {
  auto root = store.create_tree();
  if (!root) return root.error();
  return py::from_u64(*root);
}
NativeResult op_enable_wal_mode(qel::store::Store& store) { return none_or(store.enable_wal_mode()); }
NativeResult op_is_wal_mode(qel::store::Store& store) { return py::from_bool(store.wal_mode()); }
NativeResult op_begin_write(qel::store::Store& store) { return none_or(store.begin_write()); }
NativeResult op_commit(qel::store::Store& store) { return none_or(store.commit()); }
NativeResult op_rollback(qel::store::Store& store) { return none_or(store.rollback()); }
NativeResult op_checkpoint(qel::store::Store& store) { return none_or(store.checkpoint()); }
NativeResult op_db_size(qel::store::Store& store) {
  auto size = store.db_size();
  if (!size) return size.error();
  return py::from_u64(*size);
}
NativeResult op_free_page_count(qel::store::Store& store) {
  auto count = store.free_page_count();
  if (!count) return count.error();
  return py::from_u64(*count);
}
NativeResult op_read_count(qel::store::Store& store) { return py::from_u64(store.read_count()); }
NativeResult op_reset_read_count(qel::store::Store& store) {
  store.reset_read_count();
  return py::none();
}
NativeResult op_full_scan_count(qel::store::Store& store) { return py::from_u64(store.full_scan_count()); }
NativeResult op_reset_full_scan_count(qel::store::Store& store) {
  store.reset_full_scan_count();
  return py::none();
}

PyObject* store_set_cache_pages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"pages"};
    static const py::Signature kSig{"Store.set_cache_pages", kNames, 1, 0};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    std::optional<uint64_t> pages;
    if (!py::to_optional(a[0], "pages", &pages, py::to_u64)) return nullptr;
    return with_store(self, [&](qel::store::Store& store) -> NativeResult {
      store.set_cache_pages(pages);
      return py::none();
    });
  });
}

PyObject* store_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"tree_root", "key", "value"};
    static const py::Signature kSig{"Store.insert", kNames, 3, 3};
    PyObject* a[3];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    uint32_t root;
    int64_t key;
    std::string_view value;
    if (!py::to_u32(a[0], "tree_root", &root) || !py::to_i64(a[1], "key", &key) ||
        !py::to_bytes(a[2], "value", &value)) {
      return nullptr;
    }
    return with_store(self, [&](qel::store::Store& store) -> NativeResult {
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
      return none_or(store.tree(root).insert(key, bytes));
    });
  });
}

// Parses (tree_root, key) for get and delete. The usual call, both by
// position, skips the matching.
bool root_and_key(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, uint32_t* root,
                  int64_t* key) {
  PyObject* a[2];
  if (nargs == 2 && kwnames == nullptr) {
    a[0] = args[0];
    a[1] = args[1];
  } else if (!py::match_args(sig, args, nargs, kwnames, a)) {
    return false;
  }
  return py::to_u32(a[0], "tree_root", root) && py::to_i64(a[1], "key", key);
}

const char* const kRootKeyNames[] = {"tree_root", "key"};

PyObject* store_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature kSig{"Store.get", kRootKeyNames, 2, 2};
    uint32_t root;
    int64_t key;
    if (!root_and_key(kSig, args, nargs, kwnames, &root, &key)) return nullptr;
    return with_store(self, [&](qel::store::Store& store) -> NativeResult {
      ValueSink sink;
      return finish_walk(store.tree(root).get_into(key, sink), [&] { return sink.take(); });
    });
  });
}

PyObject* store_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature kSig{"Store.delete", kRootKeyNames, 2, 2};
    uint32_t root;
    int64_t key;
    if (!root_and_key(kSig, args, nargs, kwnames, &root, &key)) return nullptr;
    return with_store(
        self, [&](qel::store::Store& store) -> NativeResult { return none_or(store.tree(root).delete_key(key)); });
  });
}

const char* const kRootNames[] = {"tree_root"};

template <const py::Signature* Sig, NativeResult (*Op)(qel::store::Store&, uint32_t)>
PyObject* root_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!py::match_args(*Sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t root;
    if (!py::to_u32(a[0], "tree_root", &root)) return nullptr;
    return with_store(self, [&](qel::store::Store& store) { return Op(store, root); });
  });
}

constexpr py::Signature kMaxKeySig{"Store.max_key", kRootNames, 1, 1};
constexpr py::Signature kFullScanSig{"Store.full_scan", kRootNames, 1, 1};
constexpr py::Signature kCheckSig{"Store.check_integrity", kRootNames, 1, 1};

NativeResult op_max_key(qel::store::Store& store, uint32_t root) {
  auto key = store.tree(root).max_key();
  if (!key) return key.error();
  if (!*key) return py::none();
  return py::from_i64(**key);
}
NativeResult op_full_scan(qel::store::Store& store, uint32_t root) {
  ListSink sink;
  return finish_walk(store.tree(root).full_scan_into(sink), [&] { return sink.take_list(); });
}
NativeResult op_check_integrity(qel::store::Store& store, uint32_t root) {
  auto texts = store.check_integrity(root);
  if (!texts) return texts.error();
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts->size())));
  if (!list) return nullptr;
  for (size_t idx = 0; idx < texts->size(); ++idx) {
    PyObject* text = py::from_str((*texts)[idx]);
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(idx), text);
  }
  return list.release();
}

PyObject* store_range_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"tree_root", "lo", "hi"};
    static const py::Signature kSig{"Store.range_scan", kNames, 3, 3};
    PyObject* a[3];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    uint32_t root;
    int64_t lo;
    int64_t hi;
    if (!py::to_u32(a[0], "tree_root", &root) || !py::to_i64(a[1], "lo", &lo) || !py::to_i64(a[2], "hi", &hi)) {
      return nullptr;
    }
    return with_store(self, [&](qel::store::Store& store) -> NativeResult {
      ListSink sink;
      return finish_walk(store.tree(root).range_scan_into(lo, hi, sink), [&] { return sink.take_list(); });
    });
  });
}

#define QEL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef store_methods[] = {
    {"open", QEL_FASTCALL(store_open), kFast | METH_STATIC, "open(path)\n--\n\nOpen or create the store at `path`."},
    {"create_tree", no_arg_method<op_create_tree>, METH_NOARGS,
     "create_tree($self)\n--\n\nCreate a new empty tree and return its fixed root page number."},
    {"enable_wal_mode", no_arg_method<op_enable_wal_mode>, METH_NOARGS,
     "enable_wal_mode($self)\n--\n\nSwitch the store to write-ahead mode (the production write path)."},
    {"is_wal_mode", no_arg_method<op_is_wal_mode>, METH_NOARGS,
     "is_wal_mode($self)\n--\n\nTrue when the store runs in write-ahead mode."},
    {"begin_write", no_arg_method<op_begin_write>, METH_NOARGS, "begin_write($self)\n--\n\nBegin a write transaction."},
    {"commit", no_arg_method<op_commit>, METH_NOARGS, "commit($self)\n--\n\nCommit the open transaction durably."},
    {"rollback", no_arg_method<op_rollback>, METH_NOARGS,
     "rollback($self)\n--\n\nAbort the open transaction, restoring the pre-transaction state."},
    {"checkpoint", no_arg_method<op_checkpoint>, METH_NOARGS,
     "checkpoint($self)\n--\n\nMerge committed write-ahead frames into the main file."},
    {"set_cache_pages", QEL_FASTCALL(store_set_cache_pages), kFast,
     "set_cache_pages($self, pages=None)\n--\n\nSet the page-cache budget in pages (`None` is unbounded)."},
    {"insert", QEL_FASTCALL(store_insert), kFast,
     "insert($self, tree_root, key, value)\n--\n\n"
     "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n\n"
     "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
     "inspects, normalizes, or transforms it."},
    {"get", QEL_FASTCALL(store_get), kFast,
     "get($self, tree_root, key)\n--\n\nThe value bytes for `key`, or `None` when absent."},
    {"delete", QEL_FASTCALL(store_delete), kFast,
     "delete($self, tree_root, key)\n--\n\nRemove `key`. Idempotent when the key is absent."},
    {"max_key", QEL_FASTCALL((root_method<&kMaxKeySig, op_max_key>)), kFast,
     "max_key($self, tree_root)\n--\n\nThe largest key in the tree, or `None` when empty. Cost is tree height."},
    {"full_scan", QEL_FASTCALL((root_method<&kFullScanSig, op_full_scan>)), kFast,
     "full_scan($self, tree_root)\n--\n\nEvery `(key, value)` pair in ascending key order."},
    {"range_scan", QEL_FASTCALL(store_range_scan), kFast,
     "range_scan($self, tree_root, lo, hi)\n--\n\nEvery `(key, value)` pair with `lo <= key <= hi`, ascending."},
    {"check_integrity", QEL_FASTCALL((root_method<&kCheckSig, op_check_integrity>)), kFast,
     "check_integrity($self, tree_root)\n--\n\n"
     "Structural invariants of the tree rooted at `tree_root`. Empty when clean."},
    {"db_size", no_arg_method<op_db_size>, METH_NOARGS,
     "db_size($self)\n--\n\nThe total page count in the store file."},
    {"free_page_count", no_arg_method<op_free_page_count>, METH_NOARGS,
     "free_page_count($self)\n--\n\nThe number of pages currently on the freelist."},
    {"read_count", no_arg_method<op_read_count>, METH_NOARGS,
     "read_count($self)\n--\n\n"
     "The number of page reads since the last reset. Lets a cost assertion show\n"
     "per-insert reads track tree height, not row count."},
    {"reset_read_count", no_arg_method<op_reset_read_count>, METH_NOARGS,
     "reset_read_count($self)\n--\n\nReset the page-read counter to zero."},
    {"full_scan_count", no_arg_method<op_full_scan_count>, METH_NOARGS,
     "full_scan_count($self)\n--\n\n"
     "The number of whole-tree ascending walks since the last reset. Stays at\n"
     "zero across the insert path."},
    {"reset_full_scan_count", no_arg_method<op_reset_full_scan_count>, METH_NOARGS,
     "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_doc, const_cast<char*>("A handle to a paged record store.\n\n"
                                  "Wraps the native store behind a mutex so a host runtime can hold the handle\n"
                                  "across threads. Tree access is by root page number, mirroring the native\n"
                                  "`Store::create_tree` / `Store::tree` seam.")},
    {Py_tp_new, reinterpret_cast<void*>(py::no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, store_methods},
    {0, nullptr},
};

PyType_Spec store_spec = {
    "qel_mcp_native.store.Store", sizeof(StoreObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, store_slots,
};

}  // namespace

int register_module(PyObject* m) {
  PyTypeObject* type = py::cached_type(&store_type_slot, &store_spec);
  if (type == nullptr) return -1;
  return py::add_to_module(m, "Store", reinterpret_cast<PyObject*>(type));
}

}  // namespace qel::bindings::store
