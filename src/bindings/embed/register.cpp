// qel_mcp_native.embed: the Python class Embedder over BertEmbedder.
//
// Both construction and encode run with the interpreter lock released; only
// argument conversion, the pooling-text check and building the result list
// hold it. The native embedder never sees a Python object, so a worker
// thread can never touch interpreter state.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/errors.h"
#include "bindings/py.h"
#include "bindings/registry.h"
#include "embed/embedder.h"

namespace qel::bindings::embed {

namespace {

namespace py = qel::py;
using qel::embed::BertEmbedder;
using qel::embed::EmbedError;
using qel::embed::PoolingMode;

struct EmbedderObject {
  PyObject_HEAD
  BertEmbedder* embedder;  // owned; never null once constructed
};

PyObject* g_embedder_type = nullptr;

constexpr const char kEmbedderDoc[] =
    "Embedder(model_id=None, revision=None, pool=None)\n"
    "--\n"
    "\n"
    "BERT embedder for BAAI/bge-small-en-v1.5 with 384-dimensional,\n"
    "L2-normalised output.\n"
    "\n"
    "Constructed eagerly: weights load from the HF cache in `__new__`. If\n"
    "`QEL_MCP_EMBED_OFFLINE=1` is set, construction fails loudly when any\n"
    "required file is missing rather than triggering a silent network download.\n"
    "\n"
    "The class's `module` attribute attributes it to `qel_mcp_native.embed` in\n"
    "the generated type-stub (.pyi) file, whose generator derives the parent and\n"
    "child relations of modules from these dotted names, so that a single stub\n"
    "file can describe the submodule tree used at run time.";

constexpr const char kEncodeDoc[] =
    "encode($self, text)\n"
    "--\n"
    "\n"
    "Encode a single text string to a 384-dim L2-normalized vector.\n"
    "\n"
    "The GIL is released for the duration of the BERT forward pass so that\n"
    "concurrent socket clients dispatched via `asyncio.to_thread` can run\n"
    "their inference in parallel.\n"
    "\n"
    "`BertEmbedder::encode` is native code that holds no Python objects, which\n"
    "makes releasing the lock safe.";

// An optional str argument copied out while the lock is held.
bool to_optional_text(PyObject* obj, const char* name, std::optional<std::string>* out) {
  return py::to_optional<std::string>(obj, name, out, [](PyObject* value, const char* arg, std::string* text) {
    std::string_view view;
    if (!py::to_str(value, arg, &view)) return false;
    *text = std::string(view);
    return true;
  });
}

PyObject* embedder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"model_id", "revision", "pool"};
    static const py::Signature sig{"Embedder", kNames, 3, 0};
    // Flatten the tuple/dict call into the FASTCALL form match_args takes.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> flat;
    for (Py_ssize_t idx = 0; idx < nargs; ++idx) flat.push_back(PyTuple_GET_ITEM(args, idx));
    py::Ref kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      kwnames = py::Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
      if (!kwnames) return nullptr;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0, slot = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), slot++, key);
        flat.push_back(value);
      }
    }
    PyObject* values[3];
    if (!py::match_args(sig, flat.data(), nargs, kwnames.get(), values)) return nullptr;

    std::optional<std::string> model_id, revision, pool_text;
    if (!to_optional_text(values[0], "model_id", &model_id)) return nullptr;
    if (!to_optional_text(values[1], "revision", &revision)) return nullptr;
    // Both become components of cache paths: a NUL would cut the path short
    // at the operating system, so refuse it before any file is looked at, as
    // Python's open() does.
    for (const auto* text : {&model_id, &revision}) {
      if (*text && (*text)->find('\0') != std::string::npos) {
        py::set_error(PyExc_ValueError, "embedded null character");
        return nullptr;
      }
    }
    if (!to_optional_text(values[2], "pool", &pool_text)) return nullptr;

    std::optional<PoolingMode> pooling;
    if (pool_text) {
      auto parsed = qel::embed::parse_pooling_mode(*pool_text);
      if (!parsed) return raise_error(parsed.error(), PyExc_ValueError);
      pooling = *parsed;
    }

    auto built = py::without_gil([&] { return BertEmbedder::create(model_id, revision, pooling); });
    if (!built) return raise_error(built.error());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<EmbedderObject*>(self)->embedder = std::move(built).value().release();
    return self;
  });
}

void embedder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the embedder only signals its workers; it never joins them.
  delete reinterpret_cast<EmbedderObject*>(self)->embedder;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* embedder_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"text"};
    static const py::Signature sig{"Embedder.encode", kNames, 1, 1};
    PyObject* values[1];
    if (!py::match_args(sig, args, nargs, kwnames, values)) return nullptr;
    std::string_view view;
    if (!py::to_str(values[0], "text", &view)) return nullptr;
    const std::string text(view);
    // Keep the object alive across the unlocked section whatever other
    // threads do with their references.
    py::Ref keep = py::Ref::borrow(self);
    const BertEmbedder* embedder = reinterpret_cast<EmbedderObject*>(self)->embedder;
    auto encoded = py::without_gil([&] { return embedder->encode_in_pool(text); });
    if (!encoded) return raise_error(encoded.error());
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(encoded->size())));
    if (!list) return nullptr;
    for (std::size_t idx = 0; idx < encoded->size(); ++idx) {
      PyObject* item = PyFloat_FromDouble(static_cast<double>((*encoded)[idx]));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(idx), item);
    }
    return list.release();
  });
}

PyMethodDef kEmbedderMethods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(embedder_encode)),
     METH_FASTCALL | METH_KEYWORDS, kEncodeDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kEmbedderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(embedder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(embedder_dealloc)},
    {Py_tp_methods, kEmbedderMethods},
    {Py_tp_doc, const_cast<char*>(kEmbedderDoc)},
    {0, nullptr},
};

PyType_Spec kEmbedderSpec = {
    "qel_mcp_native.embed.Embedder", sizeof(EmbedderObject), 0, Py_TPFLAGS_DEFAULT, kEmbedderSlots,
};

}  // namespace

int register_module(PyObject* m) {
  return py::guard([&]() -> int {
    PyTypeObject* type = py::cached_type(&g_embedder_type, &kEmbedderSpec);
    if (type == nullptr) return -1;
    return py::add_to_module(m, "Embedder", reinterpret_cast<PyObject*>(type));
  });
}

}  // namespace qel::bindings::embed
