/*
 * Builds an exception class on first use and keeps it in a process-wide slot. Its base comes from
 * cached_errors_class, which rewrites a failed lookup as a SystemError carrying the original
 * reason. The slot is filled only on success, so a failed creation can be tried again.
 */
#include "bindings/engine/snapshot_fence_error.h"

#include "bindings/py.h"

namespace qel::bindings::engine {
namespace {

constexpr const char kDottedName[] = "qel_mcp_native.engine.SnapshotFenceError";
constexpr const char kDoc[] =
    "A read-only snapshot fence tripped under a concurrent checkpoint; retry the read. Subclasses "
    "qel_mcp.errors.OperationalError so a broad `except OperationalError` still catches it, while new "
    "code matches this exact class structurally.";

PyObject* fence_error_class = nullptr;

}  // namespace

PyObject* cached_errors_class(const char* name) {
  PyObject* cls = py::errors_class(name);  // borrowed
  if (cls != nullptr) return cls;
  // Takes ownership of the exception and clears the indicator, so that str() below runs with no
  // error pending.
  PyObject* pending = PyErr_GetRaisedException();
  py::Ref text = py::Ref::steal(PyObject_Str(pending));
  Py_DECREF(pending);
  // `reason` points into the buffer of `text`, which must therefore live until the message is
  // formatted.
  const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  PyErr_Clear();
  PyErr_Format(PyExc_SystemError, "failed to import exception qel_mcp.errors.%s: %s", name,
               reason != nullptr ? reason : "<unprintable error>");
  return nullptr;
}

PyObject* snapshot_fence_error() {
  if (fence_error_class != nullptr) return fence_error_class;
  PyObject* base = cached_errors_class("OperationalError");  // borrowed
  if (base == nullptr) return nullptr;
  PyObject* created = PyErr_NewExceptionWithDoc(kDottedName, kDoc, base, nullptr);
  if (created == nullptr) {
    PyErr_Clear();
    py::set_internal_error("Failed to initialize new exception type.");
    return nullptr;
  }
  // Importing may have let another thread run this function to the end.
  if (fence_error_class != nullptr) {
    // The class stored first wins, since an `except` clause matches by class identity and two
    // copies would not catch each other.
    Py_DECREF(created);
    return fence_error_class;
  }
  fence_error_class = created;
  return fence_error_class;
}

}  // namespace qel::bindings::engine
