/*
 * Carries data across the Python/engine boundary in both directions and turns engine errors into
 * raised Python exceptions. Both parameter readers rest on py_to_value: the dict form calls it per
 * entry, while positional parameters and executemany rows reach it through append_items. On
 * failure the Python error is left set and the output may hold the part converted so far, so a
 * caller must discard it. Results and errors travel the other way through value_to_py and the two
 * raise functions, whose nullptr result a caller can return directly.
 */
#include "bindings/engine/conversions.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/engine/snapshot_fence_error.h"
#include "bindings/py.h"

namespace qel::bindings::engine {
namespace {

namespace py = qel::py;

// The view points into UTF-8 storage owned by `text`, so it is valid only while that str lives;
// callers copy it into a std::string at once. On false a Python error is set, which the caller
// must either clear or pass on.
bool utf8_of(PyObject* text, std::string_view* out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return false;
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// Step 8: datetime.datetime and datetime.date as their isoformat text.
// Returns 1 when converted, 0 when the object is neither, -1 on error.
int datetime_to_value(PyObject* obj, Value* out) {
  py::Ref module = py::Ref::steal(PyImport_ImportModule("datetime"));
  if (!module) return -1;
  py::Ref datetime_class = py::Ref::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!datetime_class) return -1;
  py::Ref date_class = py::Ref::steal(PyObject_GetAttrString(module.get(), "date"));
  if (!date_class) return -1;
  py::Ref text;
  int is_datetime = PyObject_IsInstance(obj, datetime_class.get());
  if (is_datetime < 0) return -1;
  if (is_datetime == 1) {
    // The argument replaces the default "T" separator, giving for example "2024-01-02 03:04:05".
    text = py::Ref::steal(PyObject_CallMethod(obj, "isoformat", "s", " "));
  } else {
    int is_date = PyObject_IsInstance(obj, date_class.get());
    // Passes both outcomes straight on: 0 means neither class matched, -1 means the check itself
    // raised.
    if (is_date <= 0) return is_date;
    text = py::Ref::steal(PyObject_CallMethod(obj, "isoformat", nullptr));
  }
  if (!text) return -1;
  // A subclass may override isoformat and return anything, and utf8_of needs a str.
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "isoformat() returned a non-str value of type '%s'", Py_TYPE(text.get())->tp_name);
    return -1;
  }
  std::string_view utf8;
  if (!utf8_of(text.get(), &utf8)) return -1;
  *out = Value::text(std::string(utf8));
  return 1;
}

bool set_unsupported_type(PyObject* obj) {
  py::Ref name = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) return false;
  PyErr_Format(PyExc_RuntimeError, "unsupported bind parameter type: %S", name.get());
  return false;
}

// Converts the items of `iterable` in order and appends them to `out`.
bool append_items(PyObject* iterable, std::vector<Value>* out) {
  // Only an exact tuple takes this path, since a subclass may define its own __iter__; the caller
  // must hold the tuple for the whole loop, because the items are borrowed.
  if (PyTuple_CheckExact(iterable)) {  // immutable: its items stay alive
    Py_ssize_t size = PyTuple_GET_SIZE(iterable);
    out->reserve(out->size() + static_cast<size_t>(size));
    for (Py_ssize_t item_idx = 0; item_idx < size; ++item_idx) {
      // The slot is added before its value is known, so a failed conversion leaves one extra
      // element at the end of `out`.
      if (!py_to_value(PyTuple_GET_ITEM(iterable, item_idx), &out->emplace_back())) return false;
    }
    return true;
  }
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) return false;
  while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
    if (!py_to_value(item.get(), &out->emplace_back())) return false;
  }
  // PyIter_Next gives nullptr both at the end and when the iterator raises; only the error
  // indicator tells the two apart.
  return !PyErr_Occurred();
}

// The class `name` of qel_mcp.errors, imported and looked up now; nullptr
// with the error set when either fails.
py::Ref fresh_errors_class(const char* name) {
  py::Ref module = py::Ref::steal(PyImport_ImportModule("qel_mcp.errors"));
  if (!module) return module;
  return py::Ref::steal(PyObject_GetAttrString(module.get(), name));
}

const char* errors_class_name(EngineError::Kind kind) {
  switch (kind) {
    case EngineError::Kind::Programming: return "ProgrammingError";
    case EngineError::Kind::Integrity: return "IntegrityError";
    case EngineError::Kind::Corrupt: return "DatabaseError";
    // These kinds leave the switch for the shared fallback below. SnapshotFence is listed to
    // complete the switch; raise_engine_error handles it before asking for a name.
    case EngineError::Kind::Operational:
    case EngineError::Kind::Unsupported:
    case EngineError::Kind::Io:
    case EngineError::Kind::SnapshotFence: break;
  }
  return "OperationalError";
}

// `cls(text)` as the exception to raise, or nullptr with the error set.
py::Ref instantiate(PyObject* cls, const std::string& text) {
  py::Ref message = py::Ref::steal(py::from_str(text));
  if (!message) return message;
  py::Ref exception = py::Ref::steal(PyObject_CallOneArg(cls, message.get()));
  // Calling a class can yield any object if it defines __new__, while raise_engine_error needs a
  // real exception instance to raise.
  if (exception && !PyExceptionInstance_Check(exception.get())) {
    PyErr_Format(PyExc_TypeError, "calling %R did not return an exception", cls);
    return py::Ref();
  }
  return exception;
}

}  // namespace

bool py_to_value(PyObject* obj, Value* out) {
  if (obj == Py_None) {
    *out = Value::null();
    return true;
  }
  if (PyBool_Check(obj)) {  // bool cannot be subclassed: this is "exactly bool"
    *out = Value::integer(obj == Py_True ? 1 : 0);
    return true;
  }
  // Tested before the number protocols, so a float subclass that defines __index__ still binds as
  // Real. The stored double is read directly, without calling an overridden __float__.
  if (PyFloat_Check(obj)) {
    *out = Value::real(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  // The integer and the float protocol are asked only of objects that have
  // them: a type without __index__ (and, for the float step, without
  // __float__) would only raise the TypeError that is cleared below, and
  // making that exception is most of the cost of binding a str.
  const PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  const bool has_index = PyLong_Check(obj) || (number != nullptr && number->nb_index != nullptr);
  if (has_index) {
    long long integer = PyLong_AsLongLong(obj);
    // -1 is both a valid value and the error result. Binding -1 sets no error and is kept as an
    // Integer; 2**63 - 1 also fits, while 2**63 overflows and goes on to the float step.
    if (!(integer == -1 && PyErr_Occurred())) {
      *out = Value::integer(static_cast<int64_t>(integer));
      return true;
    }
    // The error must go before the next step: a leftover one would make a valid -1.0 there look
    // like a failure.
    PyErr_Clear();
  }
  // has_index is accepted here too because PyFloat_AsDouble falls back to __index__ when a type
  // has no __float__.
  if (has_index || (number != nullptr && number->nb_float != nullptr)) {
    double real = PyFloat_AsDouble(obj);
    if (!(real == -1.0 && PyErr_Occurred())) {
      *out = Value::real(real);
      return true;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    std::string_view utf8;
    if (utf8_of(obj, &utf8)) {
      *out = Value::text(std::string(utf8));
      return true;
    }
    // A str that cannot be encoded matches none of the later steps, so it ends in the
    // unsupported-type error naming str, not in a UnicodeEncodeError.
    PyErr_Clear();
  }
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    *out = Value::blob(Blob(data, data + PyBytes_GET_SIZE(obj)));
    return true;
  }
  int converted = datetime_to_value(obj, out);
  // 1 becomes true and -1 becomes false with the datetime step's error kept; only 0 reaches the
  // unsupported-type error.
  if (converted != 0) return converted == 1;
  return set_unsupported_type(obj);
}

PyObject* value_to_py(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return py::none();
    case Value::Kind::Integer: return py::from_i64(value.as_integer());
    case Value::Kind::Real: return py::from_f64(value.as_real());
    case Value::Kind::Text: return py::from_str(value.as_text());
    case Value::Kind::Blob: {
      // The bytes object gets its own copy, so it does not depend on the lifetime of `value`. The
      // explicit size keeps embedded zero bytes.
      const Blob& blob = value.as_blob();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blob.data()),
                                       static_cast<Py_ssize_t>(blob.size()));
    }
  }
  py::set_internal_error("value_to_py: unknown value kind");
  return nullptr;
}

bool params_to_bind_params(PyObject* params, BindParams* out) {
  *out = BindParams{};
  if (params == nullptr || params == Py_None) return true;
  if (!PyDict_Check(params)) return append_items(params, &out->positional);
  // Created before the loop, so an empty dict still yields a named map, with no entries, rather
  // than an empty positional list.
  qel::engine::NamedParams& named = out->named.emplace();
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(params, &pos, &borrowed_key, &borrowed_value)) {
    // Converting may run Python code that changes the dict: own both first.
    py::Ref key = py::Ref::borrow(borrowed_key);
    py::Ref item = py::Ref::borrow(borrowed_value);
    std::string_view name;
    if (!py::to_str(key.get(), "params", &name)) return false;
    // The view owns no characters and the map outlives `key`, so the name is copied.
    std::string owned_name(name);
    Value value;
    if (!py_to_value(item.get(), &value)) return false;
    // If two keys give the same text, the later entry wins.
    named.insert_or_assign(std::move(owned_name), std::move(value));
  }
  return true;
}

bool seq_of_params_to_rows(PyObject* seq_of_params, ParamRows* out) {
  out->clear();
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(seq_of_params));
  if (!iterator) return false;
  // `row` owns its reference for the whole pass, which keeps a tuple row alive while append_items
  // reads its borrowed items.
  while (py::Ref row = py::Ref::steal(PyIter_Next(iterator.get()))) {
    if (PyDict_Check(row.get())) {
      raise_programming_error(kDictRowMessage);
      return false;
    }
    if (!append_items(row.get(), &out->emplace_back())) return false;
  }
  return !PyErr_Occurred();
}

PyObject* raise_engine_error(const EngineError& error) {
  const std::string text = error.display();
  py::Ref exception;
  if (error.kind() == EngineError::Kind::SnapshotFence) {
    PyObject* fence_class = snapshot_fence_error();  // borrowed, cached for the process
    if (fence_class != nullptr) exception = instantiate(fence_class, text);
  } else if (py::Ref cls = fresh_errors_class(errors_class_name(error.kind()))) {
    exception = instantiate(cls.get(), text);
  }
  // Reached empty when the class was not found, the call failed or the result was no exception.
  // The secondary error is cleared so that the engine's own text is what the caller sees.
  if (!exception) {
    PyErr_Clear();
    py::set_error(PyExc_RuntimeError, text);
    return nullptr;
  }
  // PyErr_SetRaisedException takes over the reference, hence release() rather than get().
  PyErr_SetRaisedException(exception.release());
  return nullptr;
}

PyObject* raise_programming_error(const char* message) {
  PyObject* cls = cached_errors_class("ProgrammingError");
  // With no class, the lookup's own error is already set and stays in place.
  if (cls != nullptr) py::set_error(cls, message);
  return nullptr;
}

}  // namespace qel::bindings::engine
