/*
 * Splits a store path once, at construction, into the components that equality and hashing later
 * read, and compares read model keys field by field.
 */
#include "engine/path_key.h"

namespace qel::engine {

PathKey::PathKey(std::string_view path) : path_(path) {
  absolute_ = !path.empty() && path.front() == '/';
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(at, end - at);
    // Only a "." that opens a relative path is a component of its own.
    bool leading_dot = component == "." && !absolute_ && components_.empty() && at == 0;
    if (!component.empty() && (component != "." || leading_dot)) {
      components_.emplace_back(component);
    }
    // For the last component end is path.size(), so this passes the size and ends the loop;
    // "/a//./b/" yields a and b.
    at = end + 1;
  }
}

bool read_model_key_eq(const ReadModelKey& a, const ReadModelKey& b) {
  return a.store_path == b.store_path && a.table == b.table && a.generation == b.generation;
}

}  // namespace qel::engine
