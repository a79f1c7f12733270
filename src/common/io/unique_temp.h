// A temporary file that no other writer shares: the file a save writes in
// full before renaming it over its target.
//
// The name is the caller's prefix, a dot and 16 random hex digits; the file
// is created exclusively (O_EXCL), so a name another writer, in this process
// or another, has just taken is never opened twice: the next name is tried.
// Two writers saving into one folder at once thus never write into or rename
// each other's half-written file. The caller removes the file when its save
// fails after the creation.
#pragma once

#include <memory>
#include <string>

#include "common/io/file_ops.h"

namespace qel::io {

// Creates `prefix` + "." + 16 hex digits through `ops`; `*name` gets the
// path. Fails with the creation's error (for EEXIST only after 64 names).
Result<std::unique_ptr<File>, IoError> create_unique_temporary(FileOps& ops, const std::string& prefix,
                                                               std::string* name);

}  // namespace qel::io
