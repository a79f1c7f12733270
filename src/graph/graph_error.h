// GraphError: why a graph measure refused its input.
//
// The display text is what Python users read; the bindings turn `InvalidNode`
// into ValueError, `OutOfMemory` into MemoryError and `Empty` /
// `Disconnected` into RuntimeError. A Python
// exception raised while converting arguments never reaches the core, so the
// fourth kind the Python layer knows (re-raise a conversion error) lives there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::graph {

class GraphError {
 public:
  enum class Kind : uint8_t { Empty, Disconnected, InvalidNode, OutOfMemory };

  // Default-constructible for Result<void, GraphError>; reads as Empty.
  GraphError() : GraphError(Kind::Empty, {}, 0) {}

  static GraphError empty() { return GraphError(Kind::Empty, {}, 0); }
  static GraphError disconnected(uint64_t components) { return GraphError(Kind::Disconnected, {}, components); }
  static GraphError invalid_node(std::string detail) { return GraphError(Kind::InvalidNode, std::move(detail), 0); }
  // `what` is the whole message: what could not be allocated, and why.
  static GraphError out_of_memory(std::string what) { return GraphError(Kind::OutOfMemory, std::move(what), 0); }

  Kind kind() const { return kind_; }

  // The message without the kind's prefix: for InvalidNode the text after
  // "invalid node id: "; the other kinds have no prefix.
  std::string message() const {
    switch (kind_) {
      case Kind::Empty: return "graph is empty";
      case Kind::Disconnected:
        return "graph has " + std::to_string(components_) + " disconnected components; expected 1";
      case Kind::OutOfMemory:
      case Kind::InvalidNode: break;
    }
    return detail_;
  }

  // The text users see.
  std::string display() const { return kind_ == Kind::InvalidNode ? "invalid node id: " + detail_ : message(); }

 private:
  GraphError(Kind kind, std::string detail, uint64_t components)
      : kind_(kind), detail_(std::move(detail)), components_(components) {}

  Kind kind_;
  std::string detail_;
  uint64_t components_;
};

}  // namespace qel::graph
