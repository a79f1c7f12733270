// The binding layer: the small set of helpers every Python-facing file uses
// on top of the CPython C API.
//
// What it fixes for the whole module:
//  - Entry points are METH_FASTCALL | METH_KEYWORDS functions whose body runs
//    inside `guard`, which turns any C++ exception that escapes into the
//    internal-error exception (SystemError) instead of a crash.
//  - Arguments are matched by `match_args` (positional or keyword) with the
//    TypeError texts Python functions use, naming "Class.method".
//  - Converters (`to_i64`, `to_u32`, `to_bytes`, ...) report a TypeError as
//    "argument '<name>': <reason>" with the original error as __cause__, and
//    let OverflowError pass unchanged.
//  - `AllowThreads` releases the interpreter lock for a scope.
//  - Classes have no constructor unless they define one (`no_constructor_new`),
//    cannot be subclassed, and carry no instance dict or weak references.
//  - `errors_class` finds the host's `qel_mcp.errors` classes on first use.
//
// Thread-safety: everything here requires the interpreter lock, except what
// runs inside an AllowThreads scope (which must not touch Python objects).
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel::py {

// ---------------------------------------------------------------------------
// References

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Faults and exceptions

// Raises the internal-error exception (SystemError) with `message`.
void set_internal_error(std::string_view message);

// Raises `type` with `message` (exactly one argument, the text).
void set_error(PyObject* type, std::string_view message);

// Raises `type(message)` and chains the exception that was pending as its
// __cause__ (and __context__).
void raise_from_pending(PyObject* type, std::string_view message);

// Turns the C++ exception being handled into a Python exception, unless one
// is already set. Call only from a catch block.
void translate_current_exception();

// Runs `body` (returning PyObject* or int) and converts any C++ exception
// that escapes it into the internal-error exception: the failure value is
// nullptr for pointers and -1 for ints.
template <class Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return R(-1);
    }
  }
}

// Releases the interpreter lock for its lifetime. Nothing inside the scope
// may touch a Python object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` with the interpreter lock released and returns its result.
// `work` must not throw Python-facing state; C++ exceptions propagate after
// the lock is retaken.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
  AllowThreads allow;
  return work();
}

// The class `name` of the host's `qel_mcp.errors` module, imported on first
// use and kept for the process (a borrowed reference). On failure returns
// nullptr with the import or attribute error set; a later call tries again.
PyObject* errors_class(const char* name);

// ---------------------------------------------------------------------------
// Argument matching

// A callable's parameters: `qualname` as it appears in messages
// ("Store.insert"), the parameter names in order (excluding self) and how
// many leading parameters are required. Define one as a static constant.
struct Signature {
  const char* qualname;
  const char* const* names;
  int count;
  int required;
};

// Matches FASTCALL arguments to `sig`: on success `out[i]` holds the borrowed
// argument for parameter i, or nullptr when it was not given. Missing,
// surplus, unexpected or repeated arguments raise TypeError and return false.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// ---------------------------------------------------------------------------
// Argument conversion. Each returns false with a Python exception set.
// A TypeError is reported as "argument '<name>': <reason>" chained to the
// original; OverflowError passes unchanged.

// An int (bool included) or an object with __index__, as a signed 64-bit value.
bool to_i64(PyObject* obj, const char* name, int64_t* out);
// As an unsigned 64-bit value (negative values raise OverflowError).
bool to_u64(PyObject* obj, const char* name, uint64_t* out);
// As an unsigned 64-bit value narrowed to 32 bits; 2^32 or more raises
// OverflowError "out of range integral type conversion attempted".
bool to_u32(PyObject* obj, const char* name, uint32_t* out);
// As a signed 64-bit value narrowed to 32 bits (same narrowing error).
bool to_i32(PyObject* obj, const char* name, int32_t* out);
// As an unsigned 64-bit value narrowed to size_t.
bool to_usize(PyObject* obj, const char* name, size_t* out);
// A Python float (or int, or an object with __float__) as a double.
bool to_f64(PyObject* obj, const char* name, double* out);
// As a double narrowed to float.
bool to_f32(PyObject* obj, const char* name, float* out);
// Any object, by its truth value.
bool to_bool(PyObject* obj, const char* name, bool* out);
// A bool exactly (True or False); anything else is a TypeError.
bool to_strict_bool(PyObject* obj, const char* name, bool* out);
// A `bytes` object (or subclass); the view borrows the object's buffer.
bool to_bytes(PyObject* obj, const char* name, std::string_view* out);
// A `str` object (or subclass) as UTF-8; the view borrows the object's cache.
bool to_str(PyObject* obj, const char* name, std::string_view* out);
// A `str` file path: as to_str, and a NUL inside raises ValueError
// "embedded null character" (as Python's open() does) before any file is
// looked at.
bool to_path(PyObject* obj, const char* name, std::string_view* out);

// Optional forms: an absent argument (nullptr) or None gives std::nullopt.
template <class T, class Convert>
bool to_optional(PyObject* obj, const char* name, std::optional<T>* out, Convert convert) {
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!convert(obj, name, &value)) return false;
  *out = std::move(value);
  return true;
}

// Rewrites a pending TypeError as "argument '<name>': <text>" chained to it;
// any other pending exception is left as it is. Returns false for chaining.
bool annotate_argument_error(const char* name);

// ---------------------------------------------------------------------------
// Result construction (new references; nullptr with an exception on failure)

inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* from_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* from_i64(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* from_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* from_f64(double v) { return PyFloat_FromDouble(v); }
inline PyObject* from_bytes(std::string_view v) {
  return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
inline PyObject* from_str(std::string_view v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

// ---------------------------------------------------------------------------
// Modules, functions and classes

// Adds `obj` to module `m` under `name`: appends the name to m.__all__
// (created as an empty list on first use), then sets the attribute. Steals
// nothing: `obj` stays owned by the caller. Returns 0 or -1.
int add_to_module(PyObject* m, const char* name, PyObject* obj);

// Creates each function of the null-terminated `defs` as a built-in bound to
// `m` and adds it with add_to_module, in order. The first failure stops and
// returns -1. `defs` must outlive the module (a static table).
int add_functions(PyObject* m, PyMethodDef* defs);

// tp_new for classes without a constructor: calling the class raises
// TypeError "No constructor defined for <class name>".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Creates a heap type from `spec`, once per process: the first successful
// result is kept in `*slot` and returned on every later call (a borrowed
// reference), so a registration retried after a failed import reuses it.
// Use Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE (not subclassable) and
// without Py_TPFLAGS_HAVE_GC unless the type holds Python references.
PyTypeObject* cached_type(PyObject** slot, PyType_Spec* spec);

}  // namespace qel::py
