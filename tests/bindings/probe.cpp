// A test-only extension that exposes the binding layer's helpers to pytest,
// so their messages and exception classes can be checked from Python.
#include <Python.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "bindings/py.h"

namespace {

using qel::py::Signature;

// convert(kind, value): runs one converter on `value` under the argument name
// "value" and returns what it produced.
PyObject* probe_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qel::py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"kind", "value"};
    static const Signature kSig{"Probe.convert", kNames, 2, 2};
    PyObject* a[2];
    if (!qel::py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view kind;
    if (!qel::py::to_str(a[0], "kind", &kind)) return nullptr;
    PyObject* value = a[1];
    if (kind == "i64") {
      // Left uninitialized because it is read only after the converter returns true. On false the
      // nullptr goes back to the interpreter, which expects an exception to be set by then.
      int64_t v;
      return qel::py::to_i64(value, "value", &v) ? qel::py::from_i64(v) : nullptr;
    } else if (kind == "u64") {
      uint64_t v;
      return qel::py::to_u64(value, "value", &v) ? qel::py::from_u64(v) : nullptr;
    } else if (kind == "u32") {
      uint32_t v;
      return qel::py::to_u32(value, "value", &v) ? qel::py::from_u64(v) : nullptr;
    } else if (kind == "i32") {
      int32_t v;
      return qel::py::to_i32(value, "value", &v) ? qel::py::from_i64(v) : nullptr;
    } else if (kind == "f64") {
      double v;
      return qel::py::to_f64(value, "value", &v) ? qel::py::from_f64(v) : nullptr;
    } else if (kind == "f32") {
      float v;
      // Widening float to double is exact, so rounding to float precision stays visible to Python:
      // 0.1 held as a float reads back as 0.10000000149011612.
      return qel::py::to_f32(value, "value", &v) ? qel::py::from_f64(v) : nullptr;
    } else if (kind == "strict_bool") {
      bool v;
      return qel::py::to_strict_bool(value, "value", &v) ? qel::py::from_bool(v) : nullptr;
    } else if (kind == "bytes") {
      std::string_view v;
      return qel::py::to_bytes(value, "value", &v) ? qel::py::from_bytes(v) : nullptr;
    } else if (kind == "str") {
      std::string_view v;
      return qel::py::to_str(value, "value", &v) ? qel::py::from_str(v) : nullptr;
    } else if (kind == "optional_u64") {
      std::optional<uint64_t> v;
      // A failed conversion returns nullptr, while an empty optional is a successful result and
      // becomes None.
      if (!qel::py::to_optional(value, "value", &v, qel::py::to_u64)) return nullptr;
      return v ? qel::py::from_u64(*v) : qel::py::none();
    }
    // Reached only when no kind matched, as every branch above returns.
    PyErr_SetString(PyExc_ValueError, "unknown kind");
    return nullptr;
  });
}

// signature(a, b, c=None): returns the matched arguments as a tuple (absent
// ones as None).
PyObject* probe_signature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qel::py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"a", "b", "c"};
    static const Signature kSig{"Probe.signature", kNames, 3, 2};
    PyObject* a[3];
    if (!qel::py::match_args(kSig, args, nargs, kwnames, a)) return nullptr;
    // An absent c leaves a[2] null, which Py_BuildValue would treat as an error, so None takes its
    // place: (1, 2) gives (1, 2, None). The "O" format takes its own references to the arguments.
    return Py_BuildValue("(OOO)", a[0], a[1], a[2] != nullptr ? a[2] : Py_None);
  });
}

// fault(kind): throws a C++ exception through the guard.
PyObject* probe_fault(PyObject*, PyObject* arg) {
  return qel::py::guard([&]() -> PyObject* {
    // The buffer belongs to the str object and must not be freed; an argument that is not a str
    // gives null with the exception already set.
    const char* kind = PyUnicode_AsUTF8(arg);
    if (kind == nullptr) return nullptr;
    if (std::strcmp(kind, "runtime") == 0) throw std::runtime_error("invariant broken: demo");
    if (std::strcmp(kind, "alloc") == 0) throw std::bad_alloc();
    // Any other kind lands here and throws an int, which a handler for std::exception would not
    // catch.
    throw 42;
  });
}

// release_gil(): returns True after running a native loop with the
// interpreter lock released.
PyObject* probe_release_gil(PyObject*, PyObject*) {
  return qel::py::guard([&]() -> PyObject* {
    // PyGILState_Check runs inside the callback, so the result tells whether this thread really
    // lacked the lock there. Only a plain bool leaves the callback; the Python object is built
    // afterwards, because that needs the lock.
    bool released = qel::py::without_gil([] { return PyGILState_Check() == 0; });
    return qel::py::from_bool(released);
  });
}

// The flags tell the interpreter how to call each function, so they must match its parameters. The
// four-parameter functions are cast to PyCFunction by way of void (*)() to avoid a function type
// mismatch warning.
PyMethodDef probe_methods[] = {
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_convert)),
     METH_FASTCALL | METH_KEYWORDS, "convert(kind, value)\n--\n\nRun one converter."},
    {"signature", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_signature)),
     METH_FASTCALL | METH_KEYWORDS, "signature(a, b, c=None)\n--\n\nMatch arguments."},
    {"fault", probe_fault, METH_O, "fault(kind)\n--\n\nThrow through the guard."},
    {"release_gil", probe_release_gil, METH_NOARGS, "release_gil()\n--\n\nRelease the lock."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* closed_class = nullptr;

// Without its own Py_tp_new the type would inherit object's, and calling Closed() would create an
// instance.
PyType_Slot closed_slots[] = {
    {Py_tp_doc, const_cast<char*>("A class without a constructor.")},
    {Py_tp_new, reinterpret_cast<void*>(qel::py::no_constructor_new)},
    {0, nullptr},
};
// The instance size adds no fields to PyObject, and leaving out Py_TPFLAGS_BASETYPE means Python
// code cannot subclass it.
PyType_Spec closed_spec = {"qel_bindings_probe.Closed", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, closed_slots};

// The size -1 declares that the module keeps its state in globals, such as closed_class. The
// method table stays null here because the init function adds the methods.
PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "qel_bindings_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_qel_bindings_probe() {
  return qel::py::guard([]() -> PyObject* {
    // The Ref owns the module until release() hands it to the interpreter, so each early return
    // after a failed step drops the half-built module.
    qel::py::Ref m = qel::py::Ref::steal(PyModule_Create(&probe_def));
    if (!m) return nullptr;
    if (qel::py::add_functions(m.get(), probe_methods) < 0) return nullptr;
    PyTypeObject* closed = qel::py::cached_type(&closed_class, &closed_spec);
    if (closed == nullptr) return nullptr;
    if (qel::py::add_to_module(m.get(), "Closed", reinterpret_cast<PyObject*>(closed)) < 0) return nullptr;
    return m.release();
  });
}
