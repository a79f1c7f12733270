// The Python class qel_mcp_native.vec.ExactIndex: one ExactIndexCore behind
// one reader-writer lock per object.
//
// Sharing. knn_query, save_index and the read-only short methods
// (get_current_count, get_ids_list, get_items, get_max_elements) take the
// object's lock shared, so threads querying one index run side by side;
// add_items, mark_deleted, unmark_deleted and resize_index take it
// exclusively. See common/sync/guarded.h for why that keeps every result equal to
// one of a serial order of the calls. The knn_query calls in flight on one index share the
// passes over the rows (shared_scan.h, query_batcher.h); the answers are the same bits.
//
// Lock order. add_items, knn_query and save_index convert and copy all their
// arguments first, then release the interpreter lock, then take the object's
// lock, and give the lock back before they retake the interpreter lock: a
// long call never holds the object's lock while waiting for the interpreter
// lock, so the short methods, which take the object's lock while holding the
// interpreter lock, cannot deadlock against them. load and __new__ take no
// lock.
//
// Poisoning. A C++ exception other than an allocation failure escaping while
// the lock is held (in either mode) means the core may be half-changed or
// broken; the object is then marked poisoned and every later call that takes
// the lock raises the internal-error exception instead of using it.
#include <Python.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/errors.h"
#include "bindings/py.h"
#include "bindings/vec/arrays.h"
#include "bindings/vec/exact_index_type.h"
#include "common/sync/guarded.h"
#include "vec/exact_index_core.h"
#include "vec/index_file.h"
#include "vec/query_batcher.h"
#include "vec/shared_scan.h"

namespace qel::bindings::vec {
namespace {

using qel::vec::ExactIndexCore;
using qel::vec::VecError;

using Guarded = qel::sync::Guarded<ExactIndexCore>;

// One knn_query.
struct QueryRequest {
  std::span<const float> vector;
  uint64_t k;
  std::optional<Result<qel::vec::SearchResult, VecError>> found;
  bool usable = false;  // false: the object was poisoned
};

struct IndexState {
  explicit IndexState(ExactIndexCore&& core) : guarded(qel::sync::OnAllocationFailure::kKeepUsable, std::move(core)) {}

  Guarded guarded;
  qel::vec::QueryBatcher<QueryRequest> batcher;
  qel::vec::SharedScan scan;
};

struct ExactIndexObject {
  PyObject_HEAD
  IndexState* state;
  uint64_t dim;  // copy of the core's dim, read without the lock
};

PyObject* exact_index_type_slot = nullptr;

ExactIndexObject* self_of(PyObject* self) { return reinterpret_cast<ExactIndexObject*>(self); }

constexpr const char* kPoisoned = "ExactIndex is unusable: an internal error occurred while it was being changed";

// Runs fn(core) under the object's lock, held exclusively, with the
// interpreter lock released around both the wait and the work: the object's
// lock is taken after the interpreter lock is released and given back before
// it is retaken. False when poisoned.
template <class Fn>
bool with_core_released(Guarded& guarded, Fn&& fn) {
  py::AllowThreads allow;
  return guarded.with_exclusive(std::forward<Fn>(fn));
}

// The same with the object's lock shared (the long reads).
template <class Fn>
bool with_core_shared_released(Guarded& guarded, Fn&& fn) {
  py::AllowThreads allow;
  return guarded.with_shared(std::forward<Fn>(fn));
}

// Exclusive and shared while holding the interpreter lock (the short methods).
template <class Fn>
bool with_core(Guarded& guarded, Fn&& fn) {
  return guarded.with_exclusive(std::forward<Fn>(fn));
}

template <class Fn>
bool with_core_shared(Guarded& guarded, Fn&& fn) {
  return guarded.with_shared(std::forward<Fn>(fn));
}

PyObject* raise_poisoned() {
  py::set_internal_error(kPoisoned);
  return nullptr;
}

PyObject* new_object(PyTypeObject* type, ExactIndexCore&& core) {
  const uint64_t dim = core.dim();
  auto state = std::make_unique<IndexState>(std::move(core));
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  self_of(obj)->state = state.release();
  self_of(obj)->dim = dim;
  return obj;
}

// tp_new receives a tuple and a dict; match them like the FASTCALL methods.
bool match_tuple_args(const py::Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  std::vector<PyObject*> flat(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + PyTuple_GET_SIZE(args));
  py::Ref kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = py::Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t idx = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), idx++, key);
      flat.push_back(value);
    }
  }
  return py::match_args(sig, flat.data(), PyTuple_GET_SIZE(args), kwnames.get(), out);
}

// ---------------------------------------------------------------------------

PyObject* exact_index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"dim", "max_elements"};
    static const py::Signature sig{"ExactIndex", names, 2, 2};
    PyObject* argv[2];
    if (!match_tuple_args(sig, args, kwargs, argv)) return nullptr;
    uint64_t dim = 0;
    uint64_t max_elements = 0;
    if (!py::to_u64(argv[0], "dim", &dim) || !py::to_u64(argv[1], "max_elements", &max_elements)) {
      return nullptr;
    }
    return new_object(type, ExactIndexCore(dim, max_elements));
  });
}

void exact_index_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete self_of(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* exact_index_load(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"path", "max_elements"};
    static const py::Signature sig{"load", names, 2, 2};
    PyObject* argv[2];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    std::string_view path;
    uint64_t max_elements = 0;
    if (!py::to_str(argv[0], "path", &path) || !py::to_u64(argv[1], "max_elements", &max_elements)) {
      return nullptr;
    }
    PyTypeObject* type = exact_index_type();
    if (type == nullptr) return nullptr;
    // Deliberately with the interpreter lock held, file reading included.
    auto loaded = qel::vec::read_index_file(std::string(path), max_elements);
    if (!loaded) return raise_error(loaded.error(), PyExc_RuntimeError);
    return new_object(type, std::move(*loaded));
  });
}

PyObject* exact_index_add_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"vecs", "labels"};
    static const py::Signature sig{"add_items", names, 2, 2};
    PyObject* argv[2];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* vecs = require_float32_array(argv[0], "vecs");
    if (vecs == nullptr) return nullptr;
    std::vector<int64_t> labels;
    if (!to_label_list(argv[1], "labels", &labels)) return nullptr;
    Rows rows;
    if (!extract_vectors(vecs, self_of(self)->dim, &rows)) return nullptr;
    if (rows.count != labels.size()) {
      PyErr_Format(PyExc_ValueError, "%llu vectors for %zu labels", static_cast<unsigned long long>(rows.count),
                   labels.size());
      return nullptr;
    }
    std::optional<VecError> failure;
    const bool usable = with_core_released(self_of(self)->state->guarded, [&](ExactIndexCore& core) {
      auto added = core.add_items(rows.span(), labels);
      if (!added) failure = std::move(added).error();
    });
    if (!usable) return raise_poisoned();
    if (failure) return raise_error(*failure, PyExc_RuntimeError);
    return py::none();
  });
}

// Answers one knn_query with the interpreter lock released, sharing the
// pass over the rows with the other queries on the index where that pays;
// the answers are bit for bit what single searches give. Rows that stream
// from memory go through the shared scan, which a query joins at once
// wherever its pass has got to (holding the lock shared for the whole wait,
// so the index cannot change under a pass). Cached rows go through the
// batcher, whose batches wait a moment for the callers of the last one,
// only where one pass serves several queries for less than their own
// passes (SharedScan::batches_pay); otherwise each call searches at once,
// side by side with the others, on the pool. A lone query runs at once
// either way.
void search(IndexState& state, QueryRequest& request) {
  py::AllowThreads allow;
  bool batched = false;
  request.usable = state.guarded.with_shared([&](const ExactIndexCore& core) {
    if (qel::vec::SharedScan::streams_from_memory(core)) {
      request.found.emplace(state.scan.search(core, request.vector, request.k));
    } else if (qel::vec::SharedScan::batches_pay(core)) {
      batched = true;
    } else {
      request.found.emplace(core.search(request.vector, request.k));
    }
  });
  if (!batched || !request.usable) return;
  state.batcher.submit(request, [&](std::span<QueryRequest* const> batch) {
    bool usable = false;
    if (batch.size() == 1) {
      usable = state.guarded.with_shared(
          [&](const ExactIndexCore& core) { batch[0]->found.emplace(core.search(batch[0]->vector, batch[0]->k)); });
    } else {
      std::vector<qel::vec::BatchQuery> queries;
      queries.reserve(batch.size());
      for (const QueryRequest* request : batch) queries.push_back({request->vector, request->k});
      usable = state.guarded.with_shared([&](const ExactIndexCore& core) {
        auto answers = core.search_batch(queries);
        for (size_t idx = 0; idx < batch.size(); ++idx) {
          if (answers) {
            batch[idx]->found.emplace(std::move((*answers)[idx]));
          } else {
            batch[idx]->found.emplace(answers.error());
          }
        }
      });
    }
    for (QueryRequest* request : batch) request->usable = usable;
  });
}

PyObject* exact_index_knn_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"vec", "k"};
    static const py::Signature sig{"knn_query", names, 2, 2};
    PyObject* argv[2];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* vec = require_float32_array(argv[0], "vec");
    if (vec == nullptr) return nullptr;
    uint64_t k = 0;
    if (!py::to_u64(argv[1], "k", &k)) return nullptr;
    Rows rows;
    if (!extract_vectors(vec, self_of(self)->dim, &rows)) return nullptr;
    if (rows.count != 1) {
      PyErr_SetString(PyExc_ValueError, "knn_query expects exactly one query vector");
      return nullptr;
    }
    QueryRequest request{rows.span(), k, std::nullopt, false};
    search(*self_of(self)->state, request);
    if (!request.usable) return raise_poisoned();
    auto& found = request.found;
    if (!*found) return raise_error(found->error(), PyExc_RuntimeError);
    py::Ref labels = py::Ref::steal(new_row_array_i64((*found)->labels));
    if (!labels) return nullptr;
    py::Ref distances = py::Ref::steal(new_row_array_f32((*found)->distances));
    if (!distances) return nullptr;
    return PyTuple_Pack(2, labels.get(), distances.get());
  });
}

// mark_deleted and unmark_deleted: one label, one core call, RuntimeError.
template <Result<void, VecError> (ExactIndexCore::*Op)(int64_t)>
PyObject* label_operation(const char* qualname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"label"};
    const py::Signature sig{qualname, names, 1, 1};
    PyObject* argv[1];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    int64_t label = 0;
    if (!py::to_i64(argv[0], "label", &label)) return nullptr;
    std::optional<VecError> failure;
    const bool usable = with_core(self_of(self)->state->guarded, [&](ExactIndexCore& core) {
      auto done = (core.*Op)(label);
      if (!done) failure = std::move(done).error();
    });
    if (!usable) return raise_poisoned();
    if (failure) return raise_error(*failure, PyExc_RuntimeError);
    return py::none();
  });
}

PyObject* exact_index_mark_deleted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return label_operation<&ExactIndexCore::mark_deleted>("mark_deleted", self, args, nargs, kwnames);
}

PyObject* exact_index_unmark_deleted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return label_operation<&ExactIndexCore::unmark_deleted>("unmark_deleted", self, args, nargs, kwnames);
}

bool no_args(const char* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const py::Signature sig{qualname, nullptr, 0, 0};
  return py::match_args(sig, args, nargs, kwnames, nullptr);
}

PyObject* exact_index_get_current_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    if (!no_args("get_current_count", args, nargs, kwnames)) return nullptr;
    uint64_t count = 0;
    if (!with_core_shared(self_of(self)->state->guarded,
                          [&](const ExactIndexCore& core) { count = core.get_current_count(); })) {
      return raise_poisoned();
    }
    return py::from_u64(count);
  });
}

PyObject* exact_index_get_max_elements(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    if (!no_args("get_max_elements", args, nargs, kwnames)) return nullptr;
    uint64_t max_elements = 0;
    if (!with_core_shared(self_of(self)->state->guarded,
                          [&](const ExactIndexCore& core) { max_elements = core.get_max_elements(); })) {
      return raise_poisoned();
    }
    return py::from_u64(max_elements);
  });
}

PyObject* exact_index_get_ids_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    if (!no_args("get_ids_list", args, nargs, kwnames)) return nullptr;
    std::vector<int64_t> labels;
    if (!with_core_shared(self_of(self)->state->guarded,
                          [&](const ExactIndexCore& core) { labels = core.get_ids_list(); })) {
      return raise_poisoned();
    }
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
    if (!list) return nullptr;
    for (size_t idx = 0; idx < labels.size(); ++idx) {
      PyObject* item = py::from_i64(labels[idx]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(idx), item);
    }
    return list.release();
  });
}

PyObject* exact_index_get_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"labels"};
    static const py::Signature sig{"get_items", names, 1, 1};
    PyObject* argv[1];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    std::vector<int64_t> labels;
    if (!to_label_list(argv[0], "labels", &labels)) return nullptr;
    std::optional<Result<std::vector<float>, VecError>> rows;
    if (!with_core_shared(self_of(self)->state->guarded,
                          [&](const ExactIndexCore& core) { rows.emplace(core.get_items(labels)); })) {
      return raise_poisoned();
    }
    if (!*rows) return raise_error(rows->error(), PyExc_RuntimeError);
    const uint64_t dim = self_of(self)->dim;
    const std::vector<float>& values = **rows;
    py::Ref outer = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
    if (!outer) return nullptr;
    for (size_t row = 0; row < labels.size(); ++row) {
      PyObject* inner = PyList_New(static_cast<Py_ssize_t>(dim));
      if (inner == nullptr) return nullptr;
      PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(row), inner);
      for (uint64_t col = 0; col < dim; ++col) {
        PyObject* value = PyFloat_FromDouble(static_cast<double>(values[row * dim + col]));
        if (value == nullptr) return nullptr;
        PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(col), value);
      }
    }
    return outer.release();
  });
}

PyObject* exact_index_resize_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"new_size"};
    static const py::Signature sig{"resize_index", names, 1, 1};
    PyObject* argv[1];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    uint64_t new_size = 0;
    if (!py::to_u64(argv[0], "new_size", &new_size)) return nullptr;
    std::optional<VecError> failure;
    if (!with_core(self_of(self)->state->guarded, [&](ExactIndexCore& core) {
          auto done = core.resize_index(new_size);
          if (!done) failure = std::move(done).error();
        })) {
      return raise_poisoned();
    }
    if (failure) return raise_error(*failure, PyExc_ValueError);
    return py::none();
  });
}

PyObject* exact_index_save_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const names[] = {"path"};
    static const py::Signature sig{"save_index", names, 1, 1};
    PyObject* argv[1];
    if (!py::match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    std::string_view path_view;
    if (!py::to_str(argv[0], "path", &path_view)) return nullptr;
    const std::string path(path_view);
    std::optional<VecError> failure;
    const bool usable = with_core_shared_released(self_of(self)->state->guarded, [&](const ExactIndexCore& core) {
      auto written = qel::vec::write_index_file(core, path);
      if (!written) failure = std::move(written).error();
    });
    if (!usable) return raise_poisoned();
    if (failure) return raise_error(*failure, PyExc_RuntimeError);
    return py::none();
  });
}

#define QEL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef exact_index_methods[] = {
    {"load", QEL_FASTCALL(exact_index_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(path, max_elements)\n--\n\n"},
    {"add_items", QEL_FASTCALL(exact_index_add_items), METH_FASTCALL | METH_KEYWORDS,
     "add_items($self, vecs, labels)\n--\n\n"},
    {"knn_query", QEL_FASTCALL(exact_index_knn_query), METH_FASTCALL | METH_KEYWORDS,
     "knn_query($self, vec, k)\n--\n\n"},
    {"mark_deleted", QEL_FASTCALL(exact_index_mark_deleted), METH_FASTCALL | METH_KEYWORDS,
     "mark_deleted($self, label)\n--\n\n"
     "Raises on a missing label AND on a label that is already deleted \u2014\n"
     "callers distinguish \"freshly hidden\" from \"was already hidden\" by\n"
     "catching RuntimeError, so the double-delete raise is load-bearing."},
    {"unmark_deleted", QEL_FASTCALL(exact_index_unmark_deleted), METH_FASTCALL | METH_KEYWORDS,
     "unmark_deleted($self, label)\n--\n\n"
     "Raises on a missing label AND on a label that is not deleted \u2014 the\n"
     "refill path treats that raise as \"nothing to restore\"."},
    {"get_current_count", QEL_FASTCALL(exact_index_get_current_count), METH_FASTCALL | METH_KEYWORDS,
     "get_current_count($self)\n--\n\n"
     "Count of occupied slots, INCLUDING mark_deleted ones (parity with the\n"
     "previous ANN library's element counting, which the swap accounting\n"
     "relies on)."},
    {"get_ids_list", QEL_FASTCALL(exact_index_get_ids_list), METH_FASTCALL | METH_KEYWORDS,
     "get_ids_list($self)\n--\n\n"},
    {"get_items", QEL_FASTCALL(exact_index_get_items), METH_FASTCALL | METH_KEYWORDS,
     "get_items($self, labels)\n--\n\n"
     "Vectors for the given labels, in order. Raises on any missing label \u2014\n"
     "callers use that raise as the \"standby lacks labels\" signal."},
    {"get_max_elements", QEL_FASTCALL(exact_index_get_max_elements), METH_FASTCALL | METH_KEYWORDS,
     "get_max_elements($self)\n--\n\n"},
    {"resize_index", QEL_FASTCALL(exact_index_resize_index), METH_FASTCALL | METH_KEYWORDS,
     "resize_index($self, new_size)\n--\n\n"},
    {"save_index", QEL_FASTCALL(exact_index_save_index), METH_FASTCALL | METH_KEYWORDS,
     "save_index($self, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot exact_index_slots[] = {
    {Py_tp_doc, const_cast<char*>("ExactIndex(dim, max_elements)\n--\n\n"
                                  "Exact cosine index with the ANN-shaped surface the storage layer calls.")},
    {Py_tp_new, reinterpret_cast<void*>(exact_index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(exact_index_dealloc)},
    {Py_tp_methods, exact_index_methods},
    {0, nullptr},
};

PyType_Spec exact_index_spec = {
    "qel_mcp_native.vec.ExactIndex",
    sizeof(ExactIndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    exact_index_slots,
};

}  // namespace

PyTypeObject* exact_index_type() { return py::cached_type(&exact_index_type_slot, &exact_index_spec); }

}  // namespace qel::bindings::vec
