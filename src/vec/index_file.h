// The exact-vec index file: one self-contained, checksummed image of an
// ExactIndexCore.
//
// Layout (integers little-endian, floats IEEE-754 binary32 little-endian;
// c = slot count, d = dimension):
//
//   offset        size    field
//   0             8       magic "MVECIDX1"
//   8             4       CRC-32 (IEEE, as zlib) of every byte from offset 12 on
//   12            8       d
//   20            8       c, soft-deleted slots included
//   28            8c      labels, signed 64-bit, slot order
//   28 + 8c       c       deletion marks, one byte per slot (1 deleted, 0 live)
//   28 + 9c       4dc     rows, row-major in slot order, as stored
//
// The payload (offset 12 on) is exactly 16 + 9c + 4dc bytes; no padding, no
// trailer. Rows are already normalised and are read back unchanged.
//
// Write order. The image goes to a temporary file beside the target: the
// target's extension replaced by "tmp-vecidx" (idx/main.vec and idx/main both
// use idx/main.tmp-vecidx). The writer creates/truncates it, writes the magic,
// a CRC placeholder and the payload, patches the CRC in, syncs the file (data
// and metadata), closes it and renames it over the target. A crash or error
// before the rename leaves the old target intact; the directory is not synced.
//
// Because two different targets can share one temporary file, every save
// holds a process-wide lock keyed by the temporary file's (directory-resolved)
// path from the create to the rename; otherwise one index's bytes, with a
// valid checksum, could be renamed under the other's name.
//
// Read order. Checks run in this order: magic (and length >= 12), CRC,
// payload >= 16, exact payload length; a file is only accepted once all
// pass. A well-formed file (magic right, header length equal to the file's
// size) is streamed straight into the new core, its CRC computed on the way
// and checked before the core is handed out; every other file is read whole
// and checked in the order above before any field is parsed, so each error
// is the first failing check.
// Duplicate labels are allowed (a file may carry them): every slot is kept and
// the label's lookup names its last slot.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "vec/exact_index_core.h"
#include "vec/vec_error.h"

namespace qel::vec {

// The temporary file a save of `target` writes before renaming it.
std::string temporary_path_for(const std::string& target);

// Errors carry the operating system's text: "<message> (os error <code>)".
Result<void, VecError> write_index_file(const ExactIndexCore& core, const std::string& path);

// A new core with max(max_elements, slot count) as its capacity figure.
Result<ExactIndexCore, VecError> read_index_file(const std::string& path, uint64_t max_elements);

// "<strerror text> (os error <code>)".
std::string os_error_text(int error_code);

}  // namespace qel::vec
