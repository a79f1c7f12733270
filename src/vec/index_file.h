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
// Write order. The image goes to a temporary file beside the target
// (common/io/unique_temp.h): a file without a name while it is written, then
// named after the whole target name, ".tmp-vecidx.qel-" and 16 random hex
// digits (idx/main.vec -> idx/main.vec.tmp-vecidx.qel-3f09c1e27a6b5d84), and
// renamed over it. The writer writes the magic, a CRC placeholder and the
// payload, patches the CRC in, syncs the file (data and metadata), names it
// and renames it over the target. No two writers (threads or processes,
// saving to one target or to targets sharing a stem) ever write the same
// temporary file, and the target is always the old file or one complete new
// one. An error leaves no temporary file; a crash leaves at most one, under
// a name no load takes for the index, which the next save of that target
// removes once its writer is gone; a save of another target, even one
// sharing the stem, never touches it. Earlier releases named theirs after
// the stem alone (idx/main.tmp-vecidx.3f09c1e27a6b5d84, for main.vec and
// main.idx alike), the older of them without a lock; a save removes such a
// file only once it has gone unmodified for an hour. The directory is not synced.
//
// Long names. When the target's name leaves no room within the folder's limit
// on names (pathconf's _PC_NAME_MAX; 255 bytes when the system does not say)
// for the 32 bytes the temporary name adds to it, as for names of 224 bytes
// and more under 255, the prefix is shortened instead: the name's first bytes,
// cut back to the start of a UTF-8 character, then ".tmp-vecidx~" and 32 hex
// digits, the first 128 bits of the SHA-256 of the whole name; as many first
// bytes are kept as leave room for those and the 21 bytes of ".qel-" and the
// random digits (190 under 255). Such a prefix ends in a hex digit and a
// whole-name one in ".tmp-vecidx", so the two never meet, and two long names
// share one only if their digests do: every name the folder takes saves (where
// its limit holds the shortened form's own 65 bytes), and a save still sweeps
// only its own target's files. A name that fits keeps the whole-name prefix,
// which a saver of a release before the shortened form, running beside this
// one, shares with it. The stem's prefix is kept for every name: earlier
// releases saved long names too while its form fit (main.vec up to 231 bytes).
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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/io/file_ops.h"
#include "common/io/unique_temp.h"
#include "common/result.h"
#include "vec/exact_index_core.h"
#include "vec/vec_error.h"

namespace qel::vec {

// The names of the temporary files of a save of `target`, of this release
// and of earlier ones, in a folder whose names are at most `name_max` bytes
// long; none when `target` names no file.
std::optional<io::TempNames> temporary_names_for(const std::string& target, size_t name_max);

// Errors carry the operating system's text: "<message> (os error <code>)".
// Every file operation goes through `ops` (tests pass a crash simulator).
Result<void, VecError> write_index_file(const ExactIndexCore& core, const std::string& path,
                                        io::FileOps& ops = io::FileOps::posix());

// A new core with max(max_elements, slot count) as its capacity figure.
Result<ExactIndexCore, VecError> read_index_file(const std::string& path, uint64_t max_elements);

}  // namespace qel::vec
