// A test-only extension, qel_engine_probe, that exposes the engine binding
// pieces to pytest before the engine connection exists: the conversions, the
// error mapping, Row, and Cursor over a scripted connection that stands where
// the engine connection will plug in. The scripted connection can hold a real
// page store, so tests see the store file's lock taken and released.
//
// Scripts understood by `execute` (the SQL text):
//   "echo"            one row of the bound values; columns p0.. or the sorted names
//   "rows N"          N rows (i, "r<i>") under the columns a, b
//   "dup"             one row (1, 2) under the columns a, a
//   "dml N [LABEL]"   no columns, rowcount N, lastrowid LABEL
//   "error KIND MSG"  the EngineError of that kind (Operational, Unsupported,
//                     Programming, Integrity, Corrupt, Io, SnapshotFence)
//   "sleep MS"        sleeps MS milliseconds (the interpreter lock is released)
//   "throw"           an internal fault (a C++ exception) under the mutex
// `executemany` with "echo" returns the converted rows under c0.., rowcount
// the number of rows.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bindings/engine/conversions.h"
#include "bindings/engine/cursor.h"
#include "bindings/engine/row.h"
#include "bindings/engine/shared_connection.h"
#include "bindings/engine/snapshot_fence_error.h"
#include "bindings/py.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "engine/engine_error.h"
#include "engine/result_set.h"
#include "store/pager.h"
#include "store/store.h"

namespace {

namespace py = qel::py;
using qel::Result;
using qel::Value;
using qel::bindings::engine::BindParams;
using qel::bindings::engine::CursorClass;
using qel::bindings::engine::HolderRef;
using qel::bindings::engine::ParamRows;
using qel::engine::EngineError;
using qel::engine::ResultSet;

std::atomic<int64_t> store_closes{0};
std::atomic<int64_t> drops{0};
std::atomic<int64_t> bad_drops{0};  // dropped after zero or several store closes

// Counts the store closes of one connection and reports at the drop.
struct Tracker {
  int64_t closes = 0;
  ~Tracker() {
    drops.fetch_add(1);
    if (closes != 1) bad_drops.fetch_add(1);
  }
};

struct ScriptedConnection {
  // On the heap, so that the connection can be moved into its holder.
  std::unique_ptr<qel::Mutex> lock = std::make_unique<qel::Mutex>();
  std::unique_ptr<Tracker> tracker = std::make_unique<Tracker>();
  std::unique_ptr<qel::store::Store> store;  // present when opened on a path

  qel::Mutex& mutex() const QEL_RETURN_CAPABILITY(*lock) { return *lock; }

  Result<void, qel::store::StoreError> close_store() {
    ++tracker->closes;
    store_closes.fetch_add(1);
    if (store) return store->close();
    return {};
  }

  Result<ResultSet, EngineError> execute(std::string_view sql, BindParams params) {
    std::istringstream words{std::string(sql)};
    std::string verb;
    words >> verb;
    if (verb == "echo") {
      std::vector<std::string> names;
      std::vector<Value> values;
      if (params.named) {
        std::vector<std::pair<std::string, Value>> entries(params.named->begin(), params.named->end());
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [name, value] : entries) {
          names.push_back(name);
          values.push_back(std::move(value));
        }
      } else {
        for (size_t idx = 0; idx < params.positional.size(); ++idx) names.push_back("p" + std::to_string(idx));
        values = std::move(params.positional);
      }
      std::vector<std::vector<Value>> rows;
      rows.push_back(std::move(values));
      return qel::engine::rows_result(std::move(names), std::move(rows));
    }
    if (verb == "rows") {
      int64_t count = 0;
      words >> count;
      std::vector<std::vector<Value>> rows;
      for (int64_t idx = 0; idx < count; ++idx) {
        rows.push_back({Value::integer(idx), Value::text("r" + std::to_string(idx))});
      }
      return qel::engine::rows_result({"a", "b"}, std::move(rows));
    }
    if (verb == "dup") {
      std::vector<std::vector<Value>> rows;
      rows.push_back({Value::integer(1), Value::integer(2)});
      return qel::engine::rows_result({"a", "a"}, std::move(rows));
    }
    if (verb == "dml") {
      int64_t affected = 0;
      words >> affected;
      std::optional<int64_t> label;
      if (int64_t value = 0; words >> value) label = value;
      return qel::engine::dml_result(label, affected);
    }
    if (verb == "error") {
      std::string kind;
      words >> kind;
      std::string message;
      std::getline(words >> std::ws, message);
      if (kind == "Unsupported") return EngineError::unsupported(message);
      if (kind == "Programming") return EngineError::programming(message);
      if (kind == "Integrity") return EngineError::integrity(message);
      if (kind == "Corrupt") return EngineError::corrupt(message, qel::engine::CorruptionKind::Integrity);
      if (kind == "Io") return EngineError::io(message);
      if (kind == "SnapshotFence") return EngineError::snapshot_fence(message);
      return EngineError::operational(message);
    }
    if (verb == "sleep") {
      int64_t millis = 0;
      words >> millis;
      std::this_thread::sleep_for(std::chrono::milliseconds(millis));
      return qel::engine::rows_result({"slept"}, {{Value::integer(millis)}});
    }
    if (verb == "throw") throw std::runtime_error("scripted connection: internal fault");
    return EngineError::operational("scripted connection: unknown script: " + std::string(sql));
  }

  Result<ResultSet, EngineError> executemany(std::string_view sql, ParamRows rows) {
    if (sql != "echo") return EngineError::operational("scripted connection: unknown script: " + std::string(sql));
    std::vector<std::string> names;
    for (size_t idx = 0; idx < (rows.empty() ? 0 : rows.front().size()); ++idx) {
      names.push_back("c" + std::to_string(idx));
    }
    const auto count = static_cast<int64_t>(rows.size());
    ResultSet result = qel::engine::rows_result(std::move(names), std::move(rows));
    result.rowcount = count;
    return result;
  }
};

using Cursor = CursorClass<ScriptedConnection>;

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyCFunction fast(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

bool check_cursor(PyObject* obj) {
  PyTypeObject* type = Cursor::type();
  if (type == nullptr) return false;
  if (Py_TYPE(obj) == type) return true;
  PyErr_SetString(PyExc_TypeError, "expected a Cursor");
  return false;
}

// open(path=None): a fresh cursor on a new holder (count 1), as
// Connection.cursor would make one; with a path the holder owns a real store.
PyObject* probe_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"path"};
    static const py::Signature kSig{"open", kNames, 1, 0};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    std::unique_ptr<qel::store::Store> store;
    if (a[0] != nullptr && a[0] != Py_None) {
      std::string_view path;
      if (!py::to_str(a[0], "path", &path)) return nullptr;
      auto pager = qel::store::Pager::open(std::string(path));
      if (!pager) {
        return qel::bindings::engine::raise_engine_error(qel::engine::store_error_to_engine_error(pager.error()));
      }
      store = std::make_unique<qel::store::Store>(std::move(*pager));
    }
    ScriptedConnection connection;  // only now: its tracker counts holders that existed
    connection.store = std::move(store);
    return Cursor::create(qel::engine::empty_result(), HolderRef<ScriptedConnection>::create(std::move(connection)));
  });
}

// share(cursor): a new empty cursor holding another reference to its holder.
PyObject* probe_share(PyObject*, PyObject* cursor) {
  return py::guard([&]() -> PyObject* {
    if (!check_cursor(cursor)) return nullptr;
    HolderRef<ScriptedConnection>& holder = Cursor::holder_of(cursor);
    if (!holder) return qel::bindings::engine::raise_programming_error(qel::bindings::engine::kClosedCursor);
    return Cursor::create(qel::engine::empty_result(), holder.share());
  });
}

// holder_count(cursor): the holder's count, or None once the cursor is closed.
PyObject* probe_holder_count(PyObject*, PyObject* cursor) {
  return py::guard([&]() -> PyObject* {
    if (!check_cursor(cursor)) return nullptr;
    HolderRef<ScriptedConnection>& holder = Cursor::holder_of(cursor);
    return holder ? py::from_u64(holder->count()) : py::none();
  });
}

PyObject* probe_stats(PyObject*, PyObject*) {
  return Py_BuildValue("{s:L,s:L,s:L}", "store_closes", static_cast<long long>(store_closes.load()), "drops",
                       static_cast<long long>(drops.load()), "bad_drops", static_cast<long long>(bad_drops.load()));
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "Null";
    case Value::Kind::Integer: return "Integer";
    case Value::Kind::Real: return "Real";
    case Value::Kind::Text: return "Text";
    case Value::Kind::Blob: return "Blob";
  }
  return "?";
}

// to_value(obj): (kind name, the value converted back to Python).
PyObject* probe_to_value(PyObject*, PyObject* obj) {
  return py::guard([&]() -> PyObject* {
    Value value;
    if (!qel::bindings::engine::py_to_value(obj, &value)) return nullptr;
    py::Ref back = py::Ref::steal(qel::bindings::engine::value_to_py(value));
    if (!back) return nullptr;
    return Py_BuildValue("(sO)", kind_name(value.kind()), back.get());
  });
}

PyObject* values_to_list(const std::vector<Value>& values) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Value& value : values) {
    py::Ref item = py::Ref::steal(qel::bindings::engine::value_to_py(value));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// bind(params=<absent>): ("positional", [values]) or ("named", {name: value}).
PyObject* probe_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"params"};
    static const py::Signature kSig{"bind", kNames, 1, 0};
    PyObject* a[1];
    if (!py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    BindParams params;
    if (!qel::bindings::engine::params_to_bind_params(a[0], &params)) return nullptr;
    if (!params.named) {
      py::Ref list = py::Ref::steal(values_to_list(params.positional));
      return list ? Py_BuildValue("(sO)", "positional", list.get()) : nullptr;
    }
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, value] : *params.named) {
      py::Ref item = py::Ref::steal(qel::bindings::engine::value_to_py(value));
      if (!item || PyDict_SetItemString(dict.get(), name.c_str(), item.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(sO)", "named", dict.get());
  });
}

// rows(seq_of_params): the converted parameter rows as lists.
PyObject* probe_rows(PyObject*, PyObject* seq) {
  return py::guard([&]() -> PyObject* {
    ParamRows rows;
    if (!qel::bindings::engine::seq_of_params_to_rows(seq, &rows)) return nullptr;
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::vector<Value>& row : rows) {
      py::Ref items = py::Ref::steal(values_to_list(row));
      if (!items || PyList_Append(list.get(), items.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// closed_error(which): raises the closed-database or closed-cursor error.
PyObject* probe_closed_error(PyObject*, PyObject* which) {
  return py::guard([&]() -> PyObject* {
    std::string_view name;
    if (!py::to_str(which, "which", &name)) return nullptr;
    return qel::bindings::engine::raise_programming_error(name == "database" ? qel::bindings::engine::kClosedDatabase
                                                                             : qel::bindings::engine::kClosedCursor);
  });
}

PyObject* probe_fence_class(PyObject*, PyObject*) {
  PyObject* cls = qel::bindings::engine::snapshot_fence_error();
  return cls == nullptr ? nullptr : Py_NewRef(cls);
}

PyMethodDef probe_methods[] = {
    {"open", fast(probe_open), kFast, "open(path=None)\n--\n\nA fresh cursor on a new scripted holder."},
    {"share", probe_share, METH_O, "share(cursor)\n--\n\nA new cursor sharing the holder."},
    {"holder_count", probe_holder_count, METH_O, "holder_count(cursor)\n--\n\nThe holder's count."},
    {"stats", probe_stats, METH_NOARGS, "stats()\n--\n\nStore closes and holder drops so far."},
    {"to_value", probe_to_value, METH_O, "to_value(obj)\n--\n\n(kind, value back in Python)."},
    {"bind", fast(probe_bind), kFast, "bind(params=None)\n--\n\nConvert statement parameters."},
    {"rows", probe_rows, METH_O, "rows(seq_of_params)\n--\n\nConvert executemany rows."},
    {"closed_error", probe_closed_error, METH_O, "closed_error(which)\n--\n\nRaise a closed-handle error."},
    {"fence_class", probe_fence_class, METH_NOARGS, "fence_class()\n--\n\nThe SnapshotFenceError class."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "qel_engine_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_qel_engine_probe() {
  return py::guard([]() -> PyObject* {
    py::Ref m = py::Ref::steal(PyModule_Create(&probe_def));
    if (!m) return nullptr;
    if (py::add_functions(m.get(), probe_methods) < 0) return nullptr;
    PyTypeObject* cursor = Cursor::type();
    PyTypeObject* row = qel::bindings::engine::row_type();
    if (cursor == nullptr || row == nullptr) return nullptr;
    if (py::add_to_module(m.get(), "Cursor", reinterpret_cast<PyObject*>(cursor)) < 0) return nullptr;
    if (py::add_to_module(m.get(), "Row", reinterpret_cast<PyObject*>(row)) < 0) return nullptr;
    return m.release();
  });
}
