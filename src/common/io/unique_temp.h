// Replacing a file whole: the new contents are written to a temporary file
// beside the target that no other writer shares, which is then renamed over
// the target. Readers see the old file or the new one, never a mix.
//
// What a crash leaves. The temporary file is made without a name
// (FileOps::create_unnamed, O_TMPFILE), so a writer that dies while writing
// leaves nothing at all: the system frees the file with its last descriptor.
// Only to be renamed does it get a name, the caller's prefix, a dot and 16
// random hex digits, linked exclusively; a writer that dies between that link
// and the rename leaves a file under such a name. Where the file system
// cannot make unnamed files (or cannot link them), the temporary file is
// created under such a name from the start (O_EXCL), and a writer that dies
// before its rename leaves it behind.
//
// Who removes it. Every writer holds an exclusive lock
// (File::try_lock_exclusive, flock) on its temporary file from before the
// file has its name, or, for a file created named, from before it checks that
// the name is still its own, until after the rename; the system drops the
// lock when the writer dies. Each replacement first removes every file of
// its prefix's form in the folder whose lock it can take: their writers are
// gone. So the leftover of a writer that died outlives no replacement that
// began after its death and succeeded, and a writer still at work, in this
// process or another, keeps its file. On a file system without such locks
// nothing is ever swept, and writers write unlocked.
//
// The races. A sweeping writer may open a named writer's file in the moment
// between its creation and its lock, take the lock and remove the name; the
// named writer then finds its name gone (or the lock taken) and starts again
// under a new name. The unnamed file is locked before it has a name, so a
// sweep never takes it. Names are never reused (64 random bits, O_EXCL or an
// exclusive link), so a sweep that removes a name removes only a leftover.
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

// Replaces `target` with a file whose contents `write` writes from offset 0
// (syncing them itself when the caller wants them durable before the
// rename). The temporary file's name is `temp_prefix` + "." + 16 hex digits;
// the prefix names a file in the target's folder. `write` may be called a
// second time, on a fresh file, when an unnamed file turns out not to be
// linkable. On failure the target is untouched and the temporary file gone.
Result<void, ReplaceError> replace_file(FileOps& ops, const std::string& target, const std::string& temp_prefix,
                                        const std::function<Result<void, IoError>(File&)>& write);

}  // namespace qel::io
