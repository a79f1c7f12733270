// Replacing a file whole: the new contents are written to a temporary file
// beside the target that no other writer shares, which is then renamed over
// the target. Readers see the old file or the new one, never a mix.
//
// Names. A temporary file is named after its target: the caller's prefix,
// which belongs to that one target, then ".qel-" and 16 random hex digits
// (records.colindex.tmp.qel-3f09c1e27a6b5d84). Earlier releases named theirs
// an earlier prefix, a dot and 16 hex digits; the release just before this
// one locked them as this one does, older ones never did. Since an upgrade
// may run such a release beside this one, the two forms must never be taken
// for each other. They are not: in a name of this form the 17th
// character from the end is the marker's '-', never the dot that form has
// there, whatever the prefixes; and no two targets share a prefix, so a name
// of this form says which target it serves. A name is its prefix and 21
// bytes more (kTempNameTail), and the folder's limit on names holds for it
// as for any other: a caller whose targets' names may leave no room for
// those bytes gives such targets shorter prefixes, still each its own (the
// vector index: vec/index_file.h, "Long names").
//
// What a crash leaves. The temporary file is made without a name
// (FileOps::create_unnamed, O_TMPFILE), so a writer that dies while writing
// leaves nothing at all: the system frees the file with its last descriptor.
// Only to be renamed does it get its name, linked exclusively; a writer that
// dies between that link and the rename leaves a file under that name. Where
// the file system cannot make unnamed files (or cannot link them), the
// temporary file is created under its name from the start (O_EXCL), and a
// writer that dies before its rename leaves it behind.
//
// Who removes it. Every writer holds an exclusive lock
// (File::try_lock_exclusive, flock) on its temporary file from before the
// file has its name, or, for a file created named, from before it checks that
// the name is still its own, until after the rename; the system drops the
// lock when the writer dies. Each replacement first sweeps the target's
// folder, and removes a file only when its writer is provably gone:
//   1. a file of this form and of the target's own prefix whose lock it can
//      take: its writer held that lock until it renamed or died;
//   2. a file of the earlier form and of the target's earlier prefix that
//      nobody has modified for an hour or more (its mtime against
//      common/clock/wall_clock.h) and whose lock it can take: its writer
//      may be of a release that never locked, so a free lock proves
//      nothing and its age must tell; a writer at work writes its file from
//      its creation to its rename without such a pause. An
//      earlier prefix may be shared by targets whose names differ only in
//      their extension; such a file is abandoned whichever target it served.
// Every other file stays: another target's, one of the earlier form still
// being written, any other name. So the leftover of a writer that died
// outlives no replacement that began after its death (for the earlier form,
// an hour after its last write) and succeeded, and a writer still at work,
// in this process or another, of this release or an earlier one, keeps its
// file. On a file system without such locks nothing is ever swept, and
// writers write unlocked.
//
// The races. A sweeping writer may open a named writer's file in the moment
// between its creation and its lock, take the lock and remove the name; the
// named writer then finds its name gone (or the lock taken) and starts again
// under a new name. The unnamed file is locked before it has a name, so a
// sweep never takes it. Names are never reused (64 random bits, O_EXCL or an
// exclusive link), so a sweep that removes a name removes only a leftover.
// A file of the earlier form is judged by its age before its removal; its
// writer, silent for an hour, would have to write again in between.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/io/file_ops.h"

namespace qel::io {

// Where a replacement failed: creating or writing the temporary file, or
// putting it in the target's place (naming it and the rename).
struct ReplaceError {
  enum class Step : uint8_t { Write, Rename };
  Step step;
  IoError error;
};

// The names of one target's temporary files, each a path in the target's
// folder: files of this release are `prefix` + ".qel-" + 16 hex digits, and
// no other target may have the same prefix; files of earlier releases were
// `earlier_prefix` + "." + 16 hex digits (empty: none to sweep).
struct TempNames {
  std::string prefix;
  std::string earlier_prefix;
};

// How many bytes a temporary file's name adds to its prefix (".qel-" and 16
// hex digits): a caller whose prefix would make names longer than the
// folder's limit must choose a shorter one.
inline constexpr size_t kTempNameTail = 21;

// Replaces `target` with a file whose contents `write` writes from offset 0
// (syncing them itself when the caller wants them durable before the
// rename), under a temporary name of `names`. `write` may be called a second
// time, on a fresh file, when an unnamed file turns out not to be linkable.
// On failure the target is untouched and the temporary file gone.
Result<void, ReplaceError> replace_file(FileOps& ops, const std::string& target, const TempNames& names,
                                        const std::function<Result<void, IoError>(File&)>& write);

}  // namespace qel::io
