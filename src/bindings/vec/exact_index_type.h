// The type object of qel_mcp_native.vec.ExactIndex, created once per process
// on first use (a borrowed reference; nullptr with an exception set).
#pragma once

#include <Python.h>

namespace qel::bindings::vec {

PyTypeObject* exact_index_type();

}  // namespace qel::bindings::vec
