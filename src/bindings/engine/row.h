// The Python class Row: one fetched result row, answering to positions and
// to column names, living on independently of the cursor that made it.
//
// A Row owns its values and a share of its result's column-name list, and
// never changes. It defines no comparison, hash or text of its own, so two
// rows are equal only when they are the same object, a row is hashable, and
// its repr is object's. Indexing goes through the mapping subscript only (no
// sequence slot): an int (or __index__) position, negative from the end, or
// a column name matched byte for byte, the first of duplicates winning.
//
// Rows hold no Python references, so they can take part in no reference
// cycle: the type is not tracked by the garbage collector, and a list of a
// million fetched rows costs the collector nothing. For the same reason the
// type carries no access flag: nothing ever takes a Row exclusively, so a
// shared borrow of it could never be refused.
//
// Thread safety: requires the interpreter lock; the shared name list is
// immutable and reference-counted atomically.
#pragma once

#include <Python.h>

#include <vector>

#include "engine/result_set.h"

namespace qel::bindings::engine {

// The type object, created once per process (a borrowed reference), or
// nullptr with an exception set.
PyTypeObject* row_type();

// A new Row taking `row`; nullptr with the error set (the row is dropped).
PyObject* new_row_object(qel::engine::Row&& row);

// A list of new Rows in order, taking the rows; at the first failure the
// objects made so far and the rows left are released and nullptr returned.
PyObject* rows_to_row_objects(std::vector<qel::engine::Row>&& rows);

inline constexpr const char kRowIndexOutOfRange[] = "row index out of range";
inline constexpr const char kRowIndexType[] = "row index must be an int or a column name";

}  // namespace qel::bindings::engine
