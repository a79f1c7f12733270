// GraphError: why a graph measure refused its input.
//
// The display text is what Python users read; the bindings turn `kInvalidNode`
// into ValueError, `kOutOfMemory` into MemoryError and `kEmpty` /
// `kDisconnected` into RuntimeError. A Python
// exception raised while converting arguments never reaches the core, so the
// fourth kind the Python layer knows (re-raise a conversion error) lives there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::graph {

class GraphError {
 public:
  enum class Kind { kEmpty, kDisconnected, kInvalidNode, kOutOfMemory };

  // Default-constructible for Result<void, GraphError>; reads as kEmpty.
  GraphError() : GraphError(Kind::kEmpty, {}, 0) {}

  static GraphError empty() { return GraphError(Kind::kEmpty, {}, 0); }
  static GraphError disconnected(uint64_t components) {
    return GraphError(Kind::kDisconnected, {}, components);
  }
  static GraphError invalid_node(std::string detail) {
    return GraphError(Kind::kInvalidNode, std::move(detail), 0);
  }
  // `what` is the whole message: what could not be allocated, and why.
  static GraphError out_of_memory(std::string what) {
    return GraphError(Kind::kOutOfMemory, std::move(what), 0);
  }

  Kind kind() const { return kind_; }
  // For kInvalidNode: the text after "invalid node id: "; for kOutOfMemory:
  // the message.
  const std::string& detail() const { return detail_; }

  std::string message() const {
    switch (kind_) {
      case Kind::kEmpty:
        return "graph is empty";
      case Kind::kDisconnected:
        return "graph has " + std::to_string(components_) +
               " disconnected components; expected 1";
      case Kind::kOutOfMemory:
        return detail_;
      case Kind::kInvalidNode:
        break;
    }
    return "invalid node id: " + detail_;
  }

 private:
  GraphError(Kind kind, std::string detail, uint64_t components)
      : kind_(kind), detail_(std::move(detail)), components_(components) {}

  Kind kind_;
  std::string detail_;
  uint64_t components_;
};

}  // namespace qel::graph
