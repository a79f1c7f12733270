// qel_mcp_native.hd: the sixteen hyperdimensional-computing functions.
//
// Each function matches its arguments, converts them (see arguments.h for the
// order), runs the core operation and builds a bytes, list or float result.
// HdError becomes ValueError with its text (MemoryError for OutOfMemory); a
// broken projection table (or any escaping C++ exception) becomes the
// internal-error exception.
// project, bsc_bundle and fhrr_bundle run their operation without the
// interpreter lock, on data that needs none: immutable bytes kept alive by a
// reference, copies, or a copy of the caller's 384 floats taken before the
// lock is released.
#include <algorithm>
#include <array>
#include <variant>

#include "bindings/errors.h"
#include "bindings/hd/arguments.h"
#include "bindings/py.h"
#include "bindings/registry.h"
#include "hd/bsc.h"
#include "hd/fhrr.h"
#include "hd/projection.h"
#include "hd/sparse.h"

namespace qel::bindings::hd {
namespace {

namespace core = qel::hd;

// Copies the vector into a new Python bytes object, so the C++ buffer may go away afterwards.
// Returns nullptr with an exception set if the allocation fails.
PyObject* bytes_result(const core::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// This overload takes the outcome of an operation that can fail: an HdError turns into the pending
// Python exception and nullptr, a value goes on to the overload above.
PyObject* bytes_result(const Result<core::Bytes, core::HdError>& result) {
  if (!result) return raise_error(result.error());
  return bytes_result(*result);
}

// Builds a list with the indices in the order given. If an int cannot be created, the Ref frees
// the partly filled list; on success release() passes it to the caller.
PyObject* index_list_result(const core::SparseVector& indices) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(indices.size())));
  if (!list) return nullptr;
  for (size_t pos = 0; pos < indices.size(); ++pos) {
    PyObject* value = PyLong_FromLong(indices[pos]);
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(pos), value);
  }
  return list.release();
}

// Only reinterprets the characters as unsigned bytes. The view owns nothing, so the Python object
// behind it has to stay alive while it is used; the caller's argument references ensure that for
// the length of the call.
core::ByteView byte_view(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Every parameter of every hd function is required.
#define QEL_HD_SIGNATURE(fn, ...)                                                                        \
  static const char* const fn##_names[] = {__VA_ARGS__};                                                 \
  static const py::Signature fn##_signature = {#fn, fn##_names, static_cast<int>(std::size(fn##_names)), \
                                               static_cast<int>(std::size(fn##_names))}

// Each line defines a name table and a signature, here project_names and project_signature. The
// table size serves as both the total and the required count, so bsc_bundle gets 2 and 2. The
// order of the names is the order in which the functions below index `arg`.
QEL_HD_SIGNATURE(project, "emb");
QEL_HD_SIGNATURE(bsc_bind, "a", "b");
QEL_HD_SIGNATURE(bsc_bundle, "bound_hvs", "d");
QEL_HD_SIGNATURE(bsc_permute, "hv", "shift");
QEL_HD_SIGNATURE(bsc_hamming, "a", "b");
QEL_HD_SIGNATURE(bsc_cosine_packed, "a", "b");
QEL_HD_SIGNATURE(fhrr_bind, "a", "b");
QEL_HD_SIGNATURE(fhrr_unbind, "bound", "key");
QEL_HD_SIGNATURE(fhrr_bundle, "hvs");
QEL_HD_SIGNATURE(fhrr_permute, "hv", "shift");
QEL_HD_SIGNATURE(fhrr_similarity, "a", "b");
QEL_HD_SIGNATURE(sparse_bind, "a", "b");
QEL_HD_SIGNATURE(sparse_unbind, "bound", "key");
QEL_HD_SIGNATURE(sparse_bundle, "hvs");
QEL_HD_SIGNATURE(sparse_permute, "hv", "shift");
QEL_HD_SIGNATURE(sparse_similarity, "a", "b");

// --- project -----------------------------------------------------------------

PyObject* project(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    // The slots have no initial value and may be read only after match_args has succeeded.
    PyObject* arg[1];
    if (!py::match_args(project_signature, args, nargs, kwnames, arg)) return nullptr;
    std::span<const float> emb;
    // On success `emb` still points into the caller's array, which is why the lock may not be
    // released before the copy below.
    if (!to_float32_vector(arg[0], "emb", &emb)) return nullptr;
    // Another thread may write into the array once the lock is released;
    // checking and projecting a private copy keeps the two consistent. Any
    // other length is refused on its size alone and never read.
    std::array<float, core::kEmbeddingDim> copy;
    if (emb.size() == copy.size()) {
      std::copy(emb.begin(), emb.end(), copy.begin());
      // Redirects the span to the local array. `copy` is declared outside the lambda and so
      // outlives the unlocked call that reads it.
      emb = copy;
    }
    auto result = py::without_gil([&] { return core::project(emb); });
    if (!result) return raise_error(result.error());
    return bytes_result(*result);
  });
}

// --- packed bit vectors -----------------------------------------------------

// Two `bytes` arguments, converted in order.
bool two_bytes(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               core::ByteView* first, core::ByteView* second) {
  PyObject* arg[2];
  if (!py::match_args(sig, args, nargs, kwnames, arg)) return false;
  std::string_view a, b;
  // The parameter names come from the signature, so the same helper reports `a` and `b` for a bind
  // and `bound` and `key` for an unbind. The short-circuit leaves the error of the first bad
  // argument in place.
  if (!py::to_bytes(arg[0], sig.names[0], &a) || !py::to_bytes(arg[1], sig.names[1], &b)) {
    return false;
  }
  *first = byte_view(a);
  *second = byte_view(b);
  return true;
}

// A `bytes` vector and an int64 shift.
bool bytes_and_shift(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     core::ByteView* hv, int64_t* shift) {
  // The names `hv` and `shift` are fixed in the conversions below, so this helper suits only
  // signatures with exactly these two parameters in this order.
  PyObject* arg[2];
  if (!py::match_args(sig, args, nargs, kwnames, arg)) return false;
  std::string_view bytes;
  if (!py::to_bytes(arg[0], "hv", &bytes) || !py::to_i64(arg[1], "shift", shift)) return false;
  *hv = byte_view(bytes);
  return true;
}

PyObject* bsc_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView a, b;
    if (!two_bytes(bsc_bind_signature, args, nargs, kwnames, &a, &b)) return nullptr;
    // The operation runs with the lock held, on views into the caller's bytes objects, without
    // copying the input.
    return bytes_result(core::bsc_bind(a, b));
  });
}

PyObject* bsc_bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!py::match_args(bsc_bundle_signature, args, nargs, kwnames, arg)) return nullptr;
    uint64_t d = 0;
    // Both kinds are checked before any list item is converted: with a bad item in the list and a
    // bad `d`, the error is about `d`.
    if (!check_list(arg[0], "bound_hvs") || !py::to_u64(arg[1], "d", &d)) return nullptr;
    // Has to stay outside the lambda below. It owns the memory behind the views, and its
    // destructor drops Python references, which needs the lock held.
    ByteVectors vectors;
    if (!vectors.convert(arg[0])) return nullptr;
    // A result larger than any bytes object can only come from an empty list.
    if (d % 8 == 0 && d / 8 > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      // The condition compares the d / 8 result bytes with the largest Python object size. With a
      // 32-bit Py_ssize_t that limit is 2^31 - 1, so d = 2^34 asks for 2^31 bytes, one too many. A
      // `d` that is not a multiple of 8 is not judged here and goes on to the operation.
      return raise_error(core::HdError::BundleTooLarge(d));
    }
    auto result = py::without_gil([&] { return core::bsc_bundle(vectors.views(), d); });
    return bytes_result(result);
  });
}

PyObject* bsc_permute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView hv;
    int64_t shift = 0;
    if (!bytes_and_shift(bsc_permute_signature, args, nargs, kwnames, &hv, &shift)) return nullptr;
    // The shift is passed on as a signed 64-bit value, without being reduced to the vector's
    // length here.
    return bytes_result(core::bsc_permute(hv, shift));
  });
}

PyObject* bsc_hamming(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView a, b;
    if (!two_bytes(bsc_hamming_signature, args, nargs, kwnames, &a, &b)) return nullptr;
    // The operation yields a number and not a Result, so there is no HdError to translate.
    return PyFloat_FromDouble(core::bsc_hamming(a, b));
  });
}

PyObject* bsc_cosine_packed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView a, b;
    if (!two_bytes(bsc_cosine_packed_signature, args, nargs, kwnames, &a, &b)) return nullptr;
    return PyFloat_FromDouble(core::bsc_cosine_packed(a, b));
  });
}

// --- phase vectors ------------------------------------------------------------

PyObject* fhrr_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView a, b;
    if (!two_bytes(fhrr_bind_signature, args, nargs, kwnames, &a, &b)) return nullptr;
    return bytes_result(core::fhrr_bind(a, b));
  });
}

PyObject* fhrr_unbind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView bound, key;
    if (!two_bytes(fhrr_unbind_signature, args, nargs, kwnames, &bound, &key)) return nullptr;
    // The operands are passed in signature order, the bound vector first and the key second;
    // swapping them would exchange their roles.
    return bytes_result(core::fhrr_unbind(bound, key));
  });
}

PyObject* fhrr_bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!py::match_args(fhrr_bundle_signature, args, nargs, kwnames, arg)) return nullptr;
    // Checked apart from the contents so that a wrong kind of argument is reported with the
    // parameter name; errors from convert() do not carry it.
    if (!check_list(arg[0], "hvs")) return nullptr;
    ByteVectors vectors;
    if (!vectors.convert(arg[0])) return nullptr;
    // There is no dimension parameter as in bsc_bundle, so an empty list reaches the operation as
    // an empty span, and its outcome is decided there. `vectors` stays in scope until the lock is
    // held again, as its references require.
    auto result = py::without_gil([&] { return core::fhrr_bundle(vectors.views()); });
    return bytes_result(result);
  });
}

PyObject* fhrr_permute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView hv;
    int64_t shift = 0;
    if (!bytes_and_shift(fhrr_permute_signature, args, nargs, kwnames, &hv, &shift)) return nullptr;
    return bytes_result(core::fhrr_permute(hv, shift));
  });
}

PyObject* fhrr_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::ByteView a, b;
    if (!two_bytes(fhrr_similarity_signature, args, nargs, kwnames, &a, &b)) return nullptr;
    return PyFloat_FromDouble(core::fhrr_similarity(a, b));
  });
}

// --- sparse index sets ----------------------------------------------------------

// Two index lists: both checked to be lists, then the first converted
// entirely before the second.
bool two_index_lists(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     core::SparseVector* first, core::SparseVector* second) {
  PyObject* arg[2];
  if (!py::match_args(sig, args, nargs, kwnames, arg)) return false;
  // Checking both kinds first decides which error wins: for a = [70000] and b = None the caller
  // gets the TypeError about `b`, not the OverflowError for 70000.
  if (!check_list(arg[0], sig.names[0]) || !check_list(arg[1], sig.names[1])) return false;
  // Each list is copied completely, so Python code run by an element of the second list cannot
  // change what was taken from the first.
  return to_index_list(arg[0], first) && to_index_list(arg[1], second);
}

PyObject* sparse_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::SparseVector a, b;
    if (!two_index_lists(sparse_bind_signature, args, nargs, kwnames, &a, &b)) return nullptr;
    // The indices reach the operation as the caller gave them: conversion checks the range 0 to
    // 65535 but neither sorts nor removes duplicates. The lock stays held throughout.
    return index_list_result(core::sparse_bind(a, b));
  });
}

PyObject* sparse_unbind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::SparseVector bound, key;
    if (!two_index_lists(sparse_unbind_signature, args, nargs, kwnames, &bound, &key)) {
      return nullptr;
    }
    // As with the dense unbind, the first list is the bound vector and the second the key.
    return index_list_result(core::sparse_unbind(bound, key));
  });
}

PyObject* sparse_bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!py::match_args(sparse_bundle_signature, args, nargs, kwnames, arg)) return nullptr;
    if (!check_list(arg[0], "hvs")) return nullptr;
    std::vector<core::SparseVector> vectors;
    // The whole nested list is converted before the operation starts, so a bad element in the last
    // vector still means that nothing was computed.
    if (!to_index_lists(arg[0], &vectors)) return nullptr;
    return index_list_result(core::sparse_bundle(vectors));
  });
}

PyObject* sparse_permute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!py::match_args(sparse_permute_signature, args, nargs, kwnames, arg)) return nullptr;
    int64_t shift = 0;
    // The shift is converted before the elements of `hv` are looked at, so a bad shift is reported
    // ahead of a bad index.
    if (!check_list(arg[0], "hv") || !py::to_i64(arg[1], "shift", &shift)) return nullptr;
    core::SparseVector hv;
    if (!to_index_list(arg[0], &hv)) return nullptr;
    return index_list_result(core::sparse_permute(hv, shift));
  });
}

PyObject* sparse_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    core::SparseVector a, b;
    if (!two_index_lists(sparse_similarity_signature, args, nargs, kwnames, &a, &b)) {
      return nullptr;
    }
    // Returns a plain float; the two vectors are local copies and are freed on return.
    return PyFloat_FromDouble(core::sparse_similarity(a, b));
  });
}

// The documentation of each function is its text signature alone, so Python
// reports the parameters and __doc__ is None.
// The formatter would take `#fn` at a line's start for a directive.
// clang-format off
#define QEL_HD_FUNCTION(fn, params)                                                       \
  {                                                                                       \
    #fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),                 \
        METH_FASTCALL | METH_KEYWORDS, #fn "(" params ")\n--\n\n"                         \
  }
// clang-format on

PyMethodDef functions[] = {
    QEL_HD_FUNCTION(project, "emb"),
    QEL_HD_FUNCTION(bsc_bind, "a, b"),
    QEL_HD_FUNCTION(bsc_bundle, "bound_hvs, d"),
    QEL_HD_FUNCTION(bsc_permute, "hv, shift"),
    QEL_HD_FUNCTION(bsc_hamming, "a, b"),
    QEL_HD_FUNCTION(bsc_cosine_packed, "a, b"),
    QEL_HD_FUNCTION(fhrr_bind, "a, b"),
    QEL_HD_FUNCTION(fhrr_unbind, "bound, key"),
    QEL_HD_FUNCTION(fhrr_bundle, "hvs"),
    QEL_HD_FUNCTION(fhrr_permute, "hv, shift"),
    QEL_HD_FUNCTION(fhrr_similarity, "a, b"),
    QEL_HD_FUNCTION(sparse_bind, "a, b"),
    QEL_HD_FUNCTION(sparse_unbind, "bound, key"),
    QEL_HD_FUNCTION(sparse_bundle, "hvs"),
    QEL_HD_FUNCTION(sparse_permute, "hv, shift"),
    QEL_HD_FUNCTION(sparse_similarity, "a, b"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Function objects keep pointing into `functions` after this call, which is why that table is a
// namespace-scope array and not a local one. Its entry of nulls marks the end, so new functions
// have to be added above it.
int register_module(PyObject* m) { return py::add_functions(m, functions); }

}  // namespace qel::bindings::hd
