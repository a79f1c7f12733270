/*
 * Turns the core libraries' errors into pending Python exceptions through one overload set,
 * selected by the error's static type. Most overloads read the error's kind to choose a class; the
 * variant overload unwraps its content and calls back into the set. Only store errors look up
 * classes in the host's Python module, so only they have a fallback.
 */
#include "bindings/errors.h"

#include <string>
#include <variant>

#include "bindings/py.h"

namespace qel::bindings {

PyObject* raise_error(const qel::store::StoreError& error) {
  using Kind = qel::store::StoreError::Kind;
  const std::string message = error.display();
  // Handled before the lookup, so an I/O error needs nothing from the host's module.
  if (error.kind() == Kind::Io) {
    py::set_error(PyExc_OSError, message);
    return nullptr;
  }
  PyObject* cls = py::errors_class(error.kind() == Kind::SnapshotFence ? "OperationalError" : "DatabaseError");
  if (cls == nullptr) {
    // The host's error module is missing: keep the store's message.
    PyErr_Clear();
    // A snapshot fence also ends here as RuntimeError, so a handler for OperationalError does not
    // see it.
    py::set_error(PyExc_RuntimeError, message);
    return nullptr;
  }
  py::set_error(cls, message);
  return nullptr;
}

PyObject* raise_error(const qel::vec::VecError& error, PyObject* type) {
  py::set_error(error.is_out_of_memory() ? PyExc_MemoryError : type, error.display());
  return nullptr;
}

PyObject* raise_error(const qel::hd::HdError& error) {
  const bool memory = error.kind() == qel::hd::HdError::Kind::OutOfMemory;
  py::set_error(memory ? PyExc_MemoryError : PyExc_ValueError, error.display());
  return nullptr;
}

PyObject* raise_error(const qel::hd::ProjectionFault& fault) {
  py::set_internal_error(fault.display());
  return nullptr;
}

PyObject* raise_error(const qel::hd::ProjectError& error) {
  // The generic lambda is instantiated for each alternative, so the compiler picks the overload
  // and no kind test is needed here.
  return std::visit([](const auto& alternative) { return raise_error(alternative); }, error);
}

PyObject* raise_error(const qel::graph::GraphError& error) {
  using Kind = qel::graph::GraphError::Kind;
  // The last branch takes every kind not named before it, so a newly added kind becomes
  // RuntimeError unless it is listed.
  PyObject* type = error.kind() == Kind::InvalidNode   ? PyExc_ValueError
                   : error.kind() == Kind::OutOfMemory ? PyExc_MemoryError
                                                       : PyExc_RuntimeError;
  py::set_error(type, error.display());
  return nullptr;
}

PyObject* raise_error(const qel::graph::GnmError& error) {
  const bool memory = error.kind() == qel::graph::GnmError::Kind::OutOfMemory;
  py::set_error(memory ? PyExc_MemoryError : PyExc_ValueError, error.display());
  return nullptr;
}

PyObject* raise_error(const qel::embed::EmbedError& error, PyObject* type) {
  py::set_error(error.is_out_of_memory() ? PyExc_MemoryError : type, error.display());
  return nullptr;
}

}  // namespace qel::bindings
