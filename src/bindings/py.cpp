/*
 * Turns Python call arguments into C++ values and C++ failures into Python exceptions, and builds
 * the modules and types that expose the bindings. A call's raw arguments go through match_args,
 * which fills an array of borrowed pointers; the converters then read those pointers one by one. A
 * converter that meets a TypeError passes it to annotate_argument_error, which adds the parameter
 * name. Two caches outlive a call: the class table inside errors_class and the slot a caller hands
 * to cached_type. Both rely on the interpreter lock instead of a mutex.
 */
#include "bindings/py.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace qel::py {

void set_error(PyObject* type, std::string_view message) {
  // Decoding with "replace" turns invalid UTF-8, possible in a what() text, into replacement
  // characters; strict decoding would raise UnicodeDecodeError in place of the requested type.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // The decoder's own exception stays pending, so the caller still returns with an error set.
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void set_internal_error(std::string_view message) { set_error(PyExc_SystemError, message); }

void raise_from_pending(PyObject* type, std::string_view message) {
  // This takes ownership of the pending exception and clears the indicator, so set_error starts
  // from a clean state.
  PyObject* cause = PyErr_GetRaisedException();  // may be null
  set_error(type, message);
  if (cause == nullptr) return;
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) {  // building the new exception failed: keep the cause
    PyErr_SetRaisedException(cause);
    return;
  }
  // Both setters below steal a reference and only one is owned here, so a second is needed;
  // without it the exception would be released once too often.
  Py_INCREF(cause);
  PyException_SetCause(raised, cause);    // steals one reference
  PyException_SetContext(raised, cause);  // steals the other
  PyErr_SetRaisedException(raised);
}

void translate_current_exception() {
  // A Python error set before the C++ throw is more specific than anything derived from the C++
  // exception, so it wins.
  if (PyErr_Occurred()) return;
  try {
    // Rethrowing lets the handlers below sort the exception by type. With no exception being
    // handled, a bare throw ends the process.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("internal error: unknown C++ exception");
  }
}

PyObject* errors_class(const char* name) {
  // One slot per class name; the number of distinct classes is small and fixed.
  struct Slot {
    // The pointer is stored, not a copy of the text, so callers must pass a name that lives as
    // long as the process, such as a string literal.
    const char* name;
    PyObject* cls;
  };
  static Slot slots[16] = {};
  for (Slot& slot : slots) {
    if (slot.name != nullptr && std::strcmp(slot.name, name) == 0) return slot.cls;
  }
  Ref module = Ref::steal(PyImport_ImportModule("qel_mcp.errors"));
  if (!module) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), name));
  if (!cls) return nullptr;
  // The import may have released the interpreter lock; look again before storing.
  for (Slot& slot : slots) {
    // Another thread may have filled the slot meanwhile; its class is returned and the reference
    // just obtained is dropped by Ref.
    if (slot.name != nullptr && std::strcmp(slot.name, name) == 0) return slot.cls;
  }
  for (Slot& slot : slots) {
    if (slot.name == nullptr) {
      slot.name = name;
      slot.cls = cls.release();
      return slot.cls;
    }
  }
  // Reached when a seventeenth distinct name is asked for, since slots are not freed.
  set_internal_error("errors_class: too many distinct exception classes");
  return nullptr;
}

// ---------------------------------------------------------------------------

namespace {

const char* plural(Py_ssize_t n) { return n == 1 ? "" : "s"; }

int find_param(const Signature& sig, PyObject* keyword) {
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.names[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Null means "not given" to both the duplicate check and the missing count below, so every entry
  // is cleared first.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  // This must precede the copy: out has room for sig.count entries, and a surplus argument would
  // be written past its end.
  if (nargs > sig.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", sig.qualname, sig.count,
                 plural(sig.count), nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    int index = find_param(sig, keyword);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.qualname, keyword);
      return false;
    }
    // Catches a parameter given both by position and by keyword, as in f(1, a=2) where a is the
    // first parameter.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname, sig.names[index]);
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order: with nargs 2, the first
    // keyword's value is args[2].
    out[index] = args[nargs + k];
  }
  int missing = 0;
  for (int i = 0; i < sig.required; ++i) missing += out[i] == nullptr ? 1 : 0;
  if (missing > 0) {
    std::string names;
    int seen = 0;
    for (int i = 0; i < sig.required; ++i) {
      if (out[i] != nullptr) continue;
      ++seen;
      // Joins the names as Python does: two missing give 'a' and 'b'; three give 'a', 'b', and
      // 'c', with ", " before the second and ", and " before the third.
      if (seen > 1) names += (seen == missing) ? (missing > 2 ? ", and " : " and ") : ", ";
      names += "'";
      names += sig.names[i];
      names += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", sig.qualname, missing,
                 plural(missing), names.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

bool annotate_argument_error(const char* name) {
  // An exception must be pending on entry. OverflowError, ValueError and other non-TypeErrors
  // leave here untouched.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // The exception is taken off the indicator because str() can run Python code, which must not
  // start with an error pending.
  PyObject* original = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(original));
  if (!text) {
    Py_DECREF(original);
    return false;
  }
  PyErr_SetRaisedException(original);
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return false;
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetObject(PyExc_TypeError, message.get());
  PyObject* raised = PyErr_GetRaisedException();
  Py_INCREF(cause);
  PyException_SetCause(raised, cause);
  PyException_SetContext(raised, cause);
  PyErr_SetRaisedException(raised);
  return false;
}

namespace {

void set_type_error_for(const char* name, const char* expected, PyObject* obj) {
  // The bare message is raised first and then wrapped, so the caller sees "argument 'key':
  // expected bytes, got 'str'" with the unprefixed text as its cause.
  PyErr_Format(PyExc_TypeError, "expected %s, got '%s'", expected, Py_TYPE(obj)->tp_name);
  annotate_argument_error(name);
}

void set_narrowing_error() { PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// The integer value of `obj` (via __index__), or null with TypeError annotated.
Ref index_of(PyObject* obj, const char* name) {
  // A float has no __index__, so 1.0 is refused with TypeError rather than truncated.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) annotate_argument_error(name);
  return index;
}

// The value of an exact int that CPython stores in one digit (below 2^30 in
// magnitude, as nearly every key and page number is), read without a call:
// the full conversion gives the same value for it.
inline bool compact_int(PyObject* obj, int64_t* out) {
  // bool and int subclasses fail this exact check and take the slower path through index_of.
  // Returning false sets no exception.
  if (!PyLong_CheckExact(obj)) return false;
  const auto* number = reinterpret_cast<const PyLongObject*>(obj);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  *out = static_cast<int64_t>(PyUnstable_Long_CompactValue(number));
  return true;
}

}  // namespace

bool to_i64(PyObject* obj, const char* name, int64_t* out) {
  if (compact_int(obj, out)) return true;
  Ref index = index_of(obj, name);
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  // -1 is both a valid value and the failure marker, so the error indicator decides. An int of
  // 2^63 or more ends here with OverflowError.
  if (value == -1 && PyErr_Occurred()) {
    annotate_argument_error(name);
    return false;
  }
  *out = static_cast<int64_t>(value);
  return true;
}

bool to_u64(PyObject* obj, const char* name, uint64_t* out) {
  // A small negative int falls through on purpose: the full conversion below raises the
  // OverflowError for it.
  if (int64_t small; compact_int(obj, &small) && small >= 0) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  Ref index = index_of(obj, name);
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is a legitimate value equal to the failure marker, hence the second test.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    annotate_argument_error(name);
    return false;
  }
  *out = static_cast<uint64_t>(value);
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  uint64_t wide = 0;
  if (!to_u64(obj, name, &wide)) return false;
  // 4294967295 passes and 4294967296 does not; negative input has already failed in to_u64.
  if (wide > UINT32_MAX) {
    set_narrowing_error();
    return false;
  }
  *out = static_cast<uint32_t>(wide);
  return true;
}

bool to_i32(PyObject* obj, const char* name, int32_t* out) {
  int64_t wide = 0;
  if (!to_i64(obj, name, &wide)) return false;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    set_narrowing_error();
    return false;
  }
  *out = static_cast<int32_t>(wide);
  return true;
}

bool to_usize(PyObject* obj, const char* name, size_t* out) {
  uint64_t wide = 0;
  if (!to_u64(obj, name, &wide)) return false;
  // Can be true only where size_t is narrower than 64 bits.
  if (wide > SIZE_MAX) {
    set_narrowing_error();
    return false;
  }
  *out = static_cast<size_t>(wide);
  return true;
}

bool to_f64(PyObject* obj, const char* name, double* out) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    annotate_argument_error(name);
    return false;
  }
  *out = value;
  return true;
}

bool to_f32(PyObject* obj, const char* name, float* out) {
  double value = 0;
  if (!to_f64(obj, name, &value)) return false;
  *out = static_cast<float>(value);
  return true;
}

bool to_bool(PyObject* obj, const char* name, bool* out) {
  // This may call the object's __bool__ or __len__, which can raise.
  int truth = PyObject_IsTrue(obj);
  if (truth < 0) {
    annotate_argument_error(name);
    return false;
  }
  *out = truth != 0;
  return true;
}

bool to_strict_bool(PyObject* obj, const char* name, bool* out) {
  if (!PyBool_Check(obj)) {
    set_type_error_for(name, "bool", obj);
    return false;
  }
  *out = obj == Py_True;
  return true;
}

bool to_bytes(PyObject* obj, const char* name, std::string_view* out) {
  // bytearray and memoryview are refused. The view handed out stays valid only while the bytes
  // object is alive, and may contain NUL bytes.
  if (!PyBytes_Check(obj)) {
    set_type_error_for(name, "bytes", obj);
    return false;
  }
  *out = std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

bool to_str(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    set_type_error_for(name, "str", obj);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {  // lone surrogates cannot be encoded
    // The failure is a UnicodeEncodeError, a kind of ValueError, so it passes through without the
    // argument prefix.
    annotate_argument_error(name);
    return false;
  }
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool to_path(PyObject* obj, const char* name, std::string_view* out) {
  if (!to_str(obj, name, out)) return false;
  // C file functions stop at the first NUL and would open a shorter path than the one given. On
  // this failure out already holds the view, so callers must go by the return value.
  if (out->find('\0') != std::string_view::npos) {
    set_error(PyExc_ValueError, "embedded null character");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

int add_to_module(PyObject* m, const char* name, PyObject* obj) {
  PyObject* dict = PyModule_GetDict(m);  // borrowed
  if (dict == nullptr) return -1;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  Ref created;
  if (all == nullptr) {
    created = Ref::steal(PyList_New(0));
    if (!created) return -1;
    // The dict takes its own reference, which keeps the list alive after created releases its own.
    if (PyDict_SetItemString(dict, "__all__", created.get()) < 0) return -1;
    all = created.get();
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  Ref entry = Ref::steal(PyUnicode_FromString(name));
  if (!entry || PyList_Append(all, entry.get()) < 0) return -1;
  // Takes a new reference, unlike PyModule_AddObject, which steals on success; callers keep
  // releasing theirs.
  return PyModule_AddObjectRef(m, name, obj);
}

int add_functions(PyObject* m, PyMethodDef* defs) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(m));
  if (!module_name) return -1;
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    // Passing m makes the module the first argument of each C function, and the name becomes the
    // function's __module__.
    Ref function = Ref::steal(PyCFunction_NewEx(def, m, module_name.get()));
    if (!function || add_to_module(m, def->ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  // _PyType_Name gives the part of the type's name after the last dot.
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

PyTypeObject* cached_type(PyObject** slot, PyType_Spec* spec) {
  if (*slot != nullptr) return reinterpret_cast<PyTypeObject*>(*slot);
  PyObject* type = PyType_FromSpec(spec);
  // The slot stays null on failure, so a later call tries again.
  if (type == nullptr) return nullptr;
  *slot = type;
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace qel::py
