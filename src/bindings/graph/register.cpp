// The `graph` submodule: nine functions over undirected graphs given as CSR
// arrays, and the G(n, m) generator.
//
// Every CSR function follows one shape: convert the arguments in parameter
// order (the first failure raises), check contiguity (indptr first), make the
// function's own checks, then either
//   - validate and copy the arrays with the interpreter lock held and compute
//     on the copies without it (betweenness, clustering, shortest paths), or
//   - compute on the caller's arrays in place without the lock
//     (components, is_connected, self-loops), the core reading every value
//     once and checking it, so a concurrent writer cannot cause a bad read.
// The lock is retaken to build the result. `answer` never releases it.
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/errors.h"
#include "bindings/graph/csr_arrays.h"
#include "bindings/graph/node_ids.h"
#include "bindings/numpy.h"
#include "bindings/py.h"
#include "bindings/registry.h"
#include "graph/centrality.h"
#include "graph/clustering.h"
#include "graph/connectivity.h"
#include "graph/csr.h"
#include "graph/generators.h"
#include "graph/shortest.h"

namespace qel::bindings::graph {
namespace {

namespace core = qel::graph;

// The three CSR arguments (and an optional fourth) after conversion.
struct CsrArgs {
  // Each field keeps its NumPy array alive through a reference, and view() points straight into
  // those arrays. A CsrArgs therefore has to outlive every view taken from it, including while a
  // kernel runs without the interpreter lock.
  Int64Array indptr;
  Int64Array indices;
  uint64_t n_nodes = 0;

  // Nothing is copied, and the spans know no strides: they run over PyArray_SIZE consecutive
  // elements from the data pointer. Element values may be read through the view only after
  // check_contiguous has succeeded; the sizes are right even before that.
  core::CsrView view() const { return {indptr.span(), indices.span(), n_nodes}; }
};

// The order in these tables is the positional order of the Python signature. parse_csr depends on
// it: slots 0 to 2 have to be the CSR arguments and slot 3 the fourth one, if there is one.
constexpr const char* kCsrNames[] = {"indptr", "indices", "n_nodes"};
constexpr const char* kBetweennessNames[] = {"indptr", "indices", "n_nodes", "normalized"};
constexpr const char* kSampledNames[] = {"indptr", "indices", "n_nodes", "n_sources"};
constexpr const char* kGnmNames[] = {"n", "m", "seed"};

// Matches and converts indptr, indices, n_nodes; `extra` receives the fourth
// argument (borrowed, or nullptr when absent) for signatures that have one.
bool parse_csr(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, CsrArgs* out,
               PyObject** extra = nullptr) {
  // Four slots cover the longest signature used with this helper. They start as nullptr so that an
  // omitted optional argument can be told from a given one.
  PyObject* values[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!py::match_args(sig, args, nargs, kwnames, values)) return false;
  // The conversions run one after another and stop at the first failure, so with several bad
  // arguments the caller sees the error of the earliest. On failure `out` may be partly filled and
  // is not to be used.
  if (!to_int64_array(values[0], "indptr", &out->indptr)) return false;
  if (!to_int64_array(values[1], "indices", &out->indices)) return false;
  if (!py::to_u64(values[2], "n_nodes", &out->n_nodes)) return false;
  // The fourth value is handed over unconverted. The calling function converts it itself, after
  // the first three, which keeps errors in parameter order.
  if (extra != nullptr) *extra = values[3];
  return true;
}

// Allocates a one-dimensional array and copies length * element_size bytes into it, so the result
// does not depend on how long `data` lives. element_size has to be the item size of `type`: three
// NPY_FLOAT64 values with sizeof(double) copy 24 bytes. Returns a new reference, or nullptr with
// an exception set.
PyObject* new_array(NPY_TYPES type, size_t length, const void* data, size_t element_size) {
  npy_intp dims[1] = {static_cast<npy_intp>(length)};
  PyObject* array = PyArray_SimpleNew(1, dims, type);
  if (array == nullptr) return nullptr;
  // An empty vector may report a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), data, length * element_size);
  }
  return array;
}

// --- answer ---------------------------------------------------------------

PyObject* answer(PyObject*, PyObject*) { return PyLong_FromLong(42); }

// --- betweenness_centrality -------------------------------------------------

PyObject* betweenness_centrality(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The whole body sits inside the guard because the copies and strings made here can throw, and a
  // C++ exception must not travel into the interpreter's C code.
  return py::guard([&]() -> PyObject* {
    // Four names, of which the first three are required; `normalized` may be left out.
    static const py::Signature sig{"betweenness_centrality", kBetweennessNames, 4, 3};
    CsrArgs csr;
    PyObject* normalized_arg = nullptr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr, &normalized_arg)) return nullptr;
    // This default stands when the argument is omitted; to_normalized runs only on a value that
    // was given.
    bool normalized = true;
    if (normalized_arg != nullptr && !to_normalized(normalized_arg, "normalized", &normalized)) {
      return nullptr;
    }
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    // Only sizes are compared here, so this can run on the caller's arrays before anything is
    // copied: n_nodes = 3 needs an indptr of 4 entries. The message takes n + 1 from a helper as
    // text, because n_nodes + 1 in uint64_t would wrap to 0 for the largest value.
    if (!core::indptr_length_matches(csr.view())) {
      py::set_error(PyExc_ValueError, "indptr length " + std::to_string(csr.indptr.span().size()) +
                                          " does not match n_nodes + 1 = " + core::n_plus_one_text(csr.n_nodes));
      return nullptr;
    }
    // Entry values have not been checked yet at this point. The kernel works on this private copy,
    // and an error it finds comes back in `values`, so what it checked cannot change while it
    // computes.
    const OwnedCsr owned = copy_csr(csr.indptr, csr.indices, csr.n_nodes);
    auto values = py::without_gil([&] { return core::betweenness_centrality(owned.view(), normalized); });
    if (!values.ok()) return raise_error(values.error());
    // The PyArray calls below go through NumPy's C API table, which has to be loaded before the
    // first of them.
    if (!py::ensure_numpy()) return nullptr;
    const size_t n = values->size();
    // The Ref takes over the new reference, so the early returns below free the array without
    // further code.
    py::Ref centrality = py::Ref::steal(new_array(NPY_FLOAT64, n, values->data(), sizeof(double)));
    if (!centrality) return nullptr;
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    py::Ref node_indices = py::Ref::steal(PyArray_SimpleNew(1, dims, NPY_INT64));
    if (!node_indices) return nullptr;
    auto* ids = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(node_indices.get())));
    // Value i belongs to CSR row i, so for n = 3 the index array is 0, 1, 2.
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(i);
    // PyTuple_Pack takes references of its own, so both Refs still drop theirs on return and the
    // tuple ends up as the sole owner.
    return PyTuple_Pack(2, centrality.get(), node_indices.get());
  });
}

// --- average_clustering -----------------------------------------------------

PyObject* average_clustering(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature sig{"average_clustering", kCsrNames, 3, 3};
    CsrArgs csr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr)) return nullptr;
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    // Validation reads the caller's arrays and the copy follows while the lock is still held, so
    // the copy contains the values that passed. Releasing the lock between the two steps would let
    // another thread change an entry after its check. Invalid input also fails before the cost of
    // a copy.
    auto valid = core::validate_csr(csr.view());
    if (!valid.ok()) return raise_error(valid.error());
    const OwnedCsr owned = copy_csr(csr.indptr, csr.indices, csr.n_nodes);
    // The kernel returns a plain double and has no way to report a bad graph, which is why
    // validation has to come first.
    const double value = py::without_gil([&] { return core::average_clustering(owned.view()); });
    return PyFloat_FromDouble(value);
  });
}

// --- connected_components / is_connected / selfloop_edges ------------------

PyObject* connected_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature sig{"connected_components", kCsrNames, 3, 3};
    CsrArgs csr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr)) return nullptr;
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    // The array headers are read here, with the lock held. The lambda below then uses only raw
    // pointers and sizes, and `csr` keeps the memory behind them alive until the function returns.
    const core::CsrView view = csr.view();
    auto components = py::without_gil([&] { return core::connected_components(view); });
    if (!components.ok()) return raise_error(components.error());
    // Components come flattened: `nodes` holds all members back to back and `offsets` has count +
    // 1 boundaries. Offsets 0, 3, 5 describe two components, nodes[0] to nodes[2] and nodes[3] to
    // nodes[4].
    const uint64_t count = components->count();
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (uint64_t c = 0; c < count; ++c) {
      const uint64_t first = components->offsets[c];
      const uint64_t last = components->offsets[c + 1];
      PyObject* members = PyList_New(static_cast<Py_ssize_t>(last - first));
      if (members == nullptr) return nullptr;
      // The outer list takes over the inner one before it is filled, so a failure in the loop
      // below releases everything through `list`. Slots not yet filled are null, which list
      // deallocation accepts.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), members);
      for (uint64_t i = first; i < last; ++i) {
        // node_id_object returns a new reference and PyList_SET_ITEM steals it, so no extra count
        // is needed or left over.
        PyObject* node = node_id_object(components->nodes[i]);
        if (node == nullptr) return nullptr;
        PyList_SET_ITEM(members, static_cast<Py_ssize_t>(i - first), node);
      }
    }
    // Ownership passes to the interpreter; without release() the Ref would free the finished list
    // on the way out.
    return list.release();
  });
}

PyObject* is_connected(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature sig{"is_connected", kCsrNames, 3, 3};
    CsrArgs csr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr)) return nullptr;
    // This test comes before the contiguity check, so with n_nodes == 0 even strided arrays give
    // this ValueError and not the TypeError. It also means the comparison with 1 below never has
    // to give a meaning to zero components.
    if (csr.n_nodes == 0) {
      PyErr_SetString(PyExc_ValueError, "Connectivity is undefined for the null graph.");
      return nullptr;
    }
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    const core::CsrView view = csr.view();
    // Only the number of components is needed, so no member lists are built. Two nodes without an
    // edge count as 2 and give False.
    auto count = py::without_gil([&] { return core::component_count(view); });
    if (!count.ok()) return raise_error(count.error());
    return PyBool_FromLong(*count == 1);
  });
}

PyObject* selfloop_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature sig{"selfloop_edges", kCsrNames, 3, 3};
    CsrArgs csr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr)) return nullptr;
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    const core::CsrView view = csr.view();
    auto loops = py::without_gil([&] { return core::selfloop_edges(view); });
    if (!loops.ok()) return raise_error(loops.error());
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(loops->size())));
    if (!list) return nullptr;
    // `loops` holds one node id per self-loop, and each id u becomes the tuple (u, u).
    for (size_t i = 0; i < loops->size(); ++i) {
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) return nullptr;
      // Handing the empty tuple to the list first means that a failed id lookup below needs no
      // cleanup of its own.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
      PyObject* node = node_id_object((*loops)[i]);
      if (node == nullptr) return nullptr;
      // Both tuple slots hold the same int object and each PyTuple_SET_ITEM steals a reference.
      // node_id_object supplied one, and this adds the second; without it the object would be
      // freed too early.
      Py_INCREF(node);
      PyTuple_SET_ITEM(pair, 0, node);
      PyTuple_SET_ITEM(pair, 1, node);
    }
    return list.release();
  });
}

// --- gnm_random_graph -------------------------------------------------------

PyObject* gnm_random_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature sig{"gnm_random_graph", kGnmNames, 3, 3};
    PyObject* values[3] = {nullptr, nullptr, nullptr};
    if (!py::match_args(sig, args, nargs, kwnames, values)) return nullptr;
    uint64_t n = 0, m = 0, seed = 0;
    // The short-circuit keeps the conversions in the order n, m, seed, so the first bad argument
    // is the one reported.
    if (!py::to_u64(values[0], "n", &n) || !py::to_u64(values[1], "m", &m) || !py::to_u64(values[2], "seed", &seed)) {
      return nullptr;
    }
    // The generator needs no copied input: it gets three integers and touches no Python object, so
    // it can run without the lock.
    auto edges = py::without_gil([&] { return core::gnm_random_graph(n, m, seed); });
    if (!edges.ok()) return raise_error(edges.error());
    // Each node id appears about 2m / n times: small ids come from the
    // process-wide cache, and when larger ids repeat, one int object per
    // distinct id, shared by every occurrence, saves most of the allocations
    // (ints are immutable, so sharing is invisible).
    const bool share_ids = n > kCachedNodeIds && n <= 4 * m;
    // One slot per id past the process-wide cache, or none when sharing does not pay. The
    // condition n <= 4 * m means an id appears at least half a time on average. With n = 100000
    // and m = 25000 it just holds and gives 100000 - 65536 = 34464 slots; with m = 24999 the
    // vector stays empty.
    std::vector<PyObject*> id_objects(share_ids ? n - kCachedNodeIds : 0, nullptr);
    // Each filled slot owns one reference to its int, apart from those the lists own. This
    // destructor drops them on every way out, including the failure returns below. It has to be
    // declared after `id_objects` so that it runs before the vector is destroyed; slots of ids
    // that never occurred are still null.
    struct ReleaseIds {
      std::vector<PyObject*>& objects;
      ~ReleaseIds() {
        for (PyObject* obj : objects) Py_XDECREF(obj);
      }
    } release_ids{id_objects};
    // Returns a new reference, or nullptr with an exception set. Small ids, and all ids when
    // sharing is off, go to node_id_object. Otherwise the int is made on first use and found again
    // by its offset past the cache: id 70000 uses slot 4464.
    auto id_object = [&](uint32_t id) -> PyObject* {
      if (id < kCachedNodeIds || !share_ids) return node_id_object(id);
      PyObject*& slot = id_objects[id - kCachedNodeIds];
      if (slot == nullptr) {
        slot = PyLong_FromUnsignedLong(id);
        if (slot == nullptr) return nullptr;
      }
      // The slot keeps the reference from creation, and this one goes to the caller, whose
      // PyList_SET_ITEM steals it.
      Py_INCREF(slot);
      return slot;
    };
    // With both lists held by Refs, a failure while filling the second also releases the first.
    py::Ref lists[2];
    // The u side is built first and both lists keep the generator's order, so edge i is
    // (lists[0][i], lists[1][i]).
    const std::vector<uint32_t>* sides[2] = {&edges->u, &edges->v};
    for (int side = 0; side < 2; ++side) {
      const std::vector<uint32_t>& nodes = *sides[side];
      lists[side] = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
      if (!lists[side]) return nullptr;
      for (size_t i = 0; i < nodes.size(); ++i) {
        PyObject* node = id_object(nodes[i]);
        if (node == nullptr) return nullptr;
        PyList_SET_ITEM(lists[side].get(), static_cast<Py_ssize_t>(i), node);
      }
    }
    return PyTuple_Pack(2, lists[0].get(), lists[1].get());
  });
}

// --- average shortest path lengths ---------------------------------------

PyObject* average_shortest_path_length(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const py::Signature sig{"average_shortest_path_length", kCsrNames, 3, 3};
    CsrArgs csr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr)) return nullptr;
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    auto valid = core::validate_csr(csr.view());
    if (!valid.ok()) return raise_error(valid.error());
    const OwnedCsr owned = copy_csr(csr.indptr, csr.indices, csr.n_nodes);
    auto value = py::without_gil([&] { return core::average_shortest_path_length(owned.view()); });
    // Unlike average_clustering, this kernel can still report an error after the CSR passed
    // validation, so its result has to be checked as well.
    if (!value.ok()) return raise_error(value.error());
    return PyFloat_FromDouble(*value);
  });
}

PyObject* average_shortest_path_length_sampled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    // All four arguments are required here, so `sources_arg` is converted below without a null
    // test, unlike `normalized` in betweenness_centrality.
    static const py::Signature sig{"average_shortest_path_length_sampled", kSampledNames, 4, 4};
    CsrArgs csr;
    PyObject* sources_arg = nullptr;
    if (!parse_csr(sig, args, nargs, kwnames, &csr, &sources_arg)) return nullptr;
    uint64_t n_sources = 0;
    // Conversion of the fourth argument comes before the contiguity check: given a strided array
    // and a bad n_sources, the caller sees the n_sources error.
    if (!py::to_u64(sources_arg, "n_sources", &n_sources)) return nullptr;
    if (!check_contiguous(csr.indptr, csr.indices)) return nullptr;
    auto valid = core::validate_csr(csr.view());
    if (!valid.ok()) return raise_error(valid.error());
    const OwnedCsr owned = copy_csr(csr.indptr, csr.indices, csr.n_nodes);
    // n_sources is passed on without a range check; 0 and counts above the component size are
    // valid input with the results given in the docstring below.
    auto value = py::without_gil([&] { return core::average_shortest_path_length_sampled(owned.view(), n_sources); });
    if (!value.ok()) return raise_error(value.error());
    return PyFloat_FromDouble(*value);
  });
}

// --- registration -----------------------------------------------------------

#define QEL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The interpreter's function objects keep pointers to these entries, so the table needs static
// storage. The flags tell it the real C signature behind the cast and have to match the function:
// METH_NOARGS takes two parameters, the fastcall form four. The part of each docstring before "--"
// is read as the text signature, and the entry of nulls ends the table.
PyMethodDef kFunctions[] = {
    {"answer", answer, METH_NOARGS,
     "answer()\n--\n\n"
     "Wiring probe. Returns the integer 42.\n\n"
     "A caller's smoke test uses it to prove that the graph submodule is mounted\n"
     "and that the registration indirection puts a live callable on it."},
    {"betweenness_centrality", QEL_FASTCALL(betweenness_centrality), METH_FASTCALL | METH_KEYWORDS,
     "betweenness_centrality(indptr, indices, n_nodes, normalized=True)\n--\n\n"
     "Betweenness centrality of every node of an undirected graph given as CSR.\n\n"
     "Returns (centrality, node_indices): centrality is a float64 array and\n"
     "node_indices an int64 array. Builds an undirected graph from the CSR\n"
     "buffers (an entry (r, c) is an edge when c >= r; repeated entries are\n"
     "parallel edges, each a separate shortest path), runs Brandes' 2001 kernel\n"
     "with the interpreter lock released, and returns the centrality values plus\n"
     "an explicit CSR-row-index array so that the caller can map each value back\n"
     "to its node identifier without assuming that insertion order and CSR row\n"
     "order coincide.\n\n"
     "THE MEASURE IS UNWEIGHTED: the weight data that the host's CSR export\n"
     "writes beside indptr and indices is dropped at the call boundary.\n\n"
     "normalized=True divides by (n-1)(n-2) for n >= 3; normalized=False halves\n"
     "the ordered-pair counts. Raises ValueError when the length of indptr is\n"
     "not n_nodes + 1 or an entry is not a node id."},
    {"average_clustering", QEL_FASTCALL(average_clustering), METH_FASTCALL | METH_KEYWORDS,
     "average_clustering(indptr, indices, n_nodes)\n--\n\n"
     "Local Watts-Strogatz average clustering coefficient of a CSR graph.\n\n"
     "Returns 0.0 on empty graphs and raises ValueError when the length of\n"
     "indptr is not n_nodes + 1 (or the CSR is otherwise invalid). Rows are\n"
     "taken as they stand: on sorted symmetric rows of a simple graph the result\n"
     "is the usual average clustering coefficient. The arrays are copied into\n"
     "owned buffers before the interpreter lock is released, so that the\n"
     "caller's process stays responsive while the kernel runs on large graphs."},
    {"connected_components", QEL_FASTCALL(connected_components), METH_FASTCALL | METH_KEYWORDS,
     "connected_components(indptr, indices, n_nodes)\n--\n\n"
     "Connected components of an undirected CSR graph, as a list of sorted\n"
     "node-id lists ordered by their smallest id; an empty list for\n"
     "n_nodes == 0. An entry (r, c) is an edge when c >= r."},
    {"is_connected", QEL_FASTCALL(is_connected), METH_FASTCALL | METH_KEYWORDS,
     "is_connected(indptr, indices, n_nodes)\n--\n\n"
     "True if and only if the graph has exactly one connected component.\n\n"
     "Raises ValueError for n_nodes == 0."},
    {"selfloop_edges", QEL_FASTCALL(selfloop_edges), METH_FASTCALL | METH_KEYWORDS,
     "selfloop_edges(indptr, indices, n_nodes)\n--\n\n"
     "All (u, u) self-loop edges present in the CSR adjacency, each yielded once\n"
     "per row of u, not once per occurrence in the neighbour list. Needs no\n"
     "graph object: the information is direct in the CSR."},
    {"gnm_random_graph", QEL_FASTCALL(gnm_random_graph), METH_FASTCALL | METH_KEYWORDS,
     "gnm_random_graph(n, m, seed)\n--\n\n"
     "Generate an undirected G(n, m) Erd\xc5\x91s-R\xc3\xa9nyi random graph.\n\n"
     "Returns the pair of node-index lists (u_list, v_list), both of length m;\n"
     "each undirected edge (u, v) contributes u to u_list and v to v_list. The\n"
     "same (n, m, seed) always gives the same edges in the same order.\n\n"
     "Raises ValueError when n == 0 or m > n(n-1)/2 (the undirected maximum)."},
    {"average_shortest_path_length", QEL_FASTCALL(average_shortest_path_length), METH_FASTCALL | METH_KEYWORDS,
     "average_shortest_path_length(indptr, indices, n_nodes)\n--\n\n"
     "Average shortest path length (in edges) of the largest connected component.\n\n"
     "Builds an undirected graph from the CSR buffers (every entry is an edge),\n"
     "takes its largest connected component and returns the average shortest\n"
     "path length on that component, computing without the interpreter lock so\n"
     "that the caller's other Python threads stay responsive on inputs of 2000\n"
     "nodes and more. Returns 0.0 when the component has fewer than two nodes."},
    {"average_shortest_path_length_sampled", QEL_FASTCALL(average_shortest_path_length_sampled),
     METH_FASTCALL | METH_KEYWORDS,
     "average_shortest_path_length_sampled(indptr, indices, n_nodes, n_sources)\n--\n\n"
     "Bounded-memory estimate of the average shortest path length over the\n"
     "largest connected component.\n\n"
     "Fully deterministic: breadth-first searches from n_sources landmarks chosen\n"
     "at an even stride over the component's sorted node ids, no random numbers.\n"
     "n_sources >= the component's size gives the exact all-pairs value;\n"
     "n_sources == 0 gives 0.0."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QEL_FASTCALL

}  // namespace

int register_module(PyObject* m) { return py::add_functions(m, kFunctions); }

}  // namespace qel::bindings::graph
