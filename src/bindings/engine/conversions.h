// The conversions every engine class uses: Python objects into Values and
// statement parameters, Values back into Python objects, and EngineErrors
// into the exceptions of the host's `qel_mcp.errors`.
//
// py_to_value tries, in order, and the first test that succeeds decides; a
// failure inside a test (also one raised by the object's own __index__ or
// __float__) is discarded and the next test is tried:
//   1. None -> Null
//   2. exactly bool -> Integer 1 or 0 (never a float, never a subclass)
//   3. float or a subclass -> Real
//   4. the integer protocol (int, subclasses, __index__) into 64 bits -> Integer
//   5. the float protocol (__float__, else __index__) -> Real; so 2**63 binds
//      as a Real and 10**400 (too large for a float) falls through
//   6. str (or subclass) that encodes as UTF-8 -> Text (a lone surrogate
//      falls through)
//   7. bytes (or subclass) -> Blob, a copy; bytearray and memoryview are not
//      accepted
//   8. `datetime` is imported at each use: a datetime.datetime (tested first:
//      every datetime is a date) -> Text of isoformat(" "); a datetime.date ->
//      Text of isoformat(). Errors of this step are raised, not discarded.
//   9. anything else -> RuntimeError "unsupported bind parameter type: " and
//      the type's __name__ (an error reading it is raised instead).
//
// Every function requires the interpreter lock; those returning bool or
// PyObject* report failure as false or nullptr with a Python exception set.
#pragma once

#include <Python.h>

#include <vector>

#include "common/value.h"
#include "engine/engine_error.h"
#include "engine/eval/binding.h"

namespace qel::bindings::engine {

using qel::engine::BindParams;
using qel::engine::EngineError;

// Parameter rows of executemany: positional only.
using ParamRows = std::vector<std::vector<Value>>;

bool py_to_value(PyObject* obj, Value* out);

// A new Python object: None, int, float, str or bytes.
PyObject* value_to_py(const Value& value);

// A statement's `params`: absent or None -> empty positional list; a dict (or
// subclass) -> named map, keys must be str; any other iterable -> positional
// list in iteration order (a str binds its characters). The first error
// stops the conversion.
bool params_to_bind_params(PyObject* params, BindParams* out);

// executemany's `seq_of_params`: every row converted before anything runs. A
// dict row (or subclass) is refused with qel_mcp.errors.ProgrammingError
// "executemany: parameter rows must be sequences, not dict": binding its keys
// as values would silently store the keys. A row that is not iterable raises
// TypeError.
bool seq_of_params_to_rows(PyObject* seq_of_params, ParamRows* out);
inline constexpr const char kDictRowMessage[] = "executemany: parameter rows must be sequences, not dict";

// Raises the exception for `error` and returns nullptr. SnapshotFence ->
// SnapshotFenceError; otherwise `qel_mcp.errors` is imported and its class
// looked up anew at every call (Programming -> ProgrammingError, Integrity ->
// IntegrityError, Corrupt -> DatabaseError, Operational, Unsupported and Io
// -> OperationalError) and called with the display text. Never fails in its
// own right: any failure on that path degrades to RuntimeError with the
// display text.
PyObject* raise_engine_error(const EngineError& error);

// Raises qel_mcp.errors.ProgrammingError with `message` (the class cached
// once found) and returns nullptr. When the class cannot be found, raises the
// internal-error exception "failed to import exception
// qel_mcp.errors.ProgrammingError: <reason>"; the next call looks again.
PyObject* raise_programming_error(const char* message);

inline constexpr const char kClosedDatabase[] = "Cannot operate on a closed database.";
inline constexpr const char kClosedCursor[] = "Cannot operate on a closed cursor.";

}  // namespace qel::bindings::engine
