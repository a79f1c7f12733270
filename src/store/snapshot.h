// Read-only snapshots: how a process that holds no lock reads a store while
// another process writes it.
//
// A reader captures, without any lock, the committed tail of the writer's
// log (every page's latest committed frame, see wal.h), the main file's
// length and the identity of the log header (sequence and salts). Pages in
// the captured tail are served from memory; every other page comes from the
// main file, guarded by fences:
//   before the read  the main file's length and the log header's identity
//                    are those of the snapshot (a finished checkpoint changes
//                    the identity, and the length when it grew the file);
//   after the read   the same two again, and no frame for that page has been
//                    appended since the snapshot's last commit: a checkpoint
//                    that is still copying could have put a newer commit's
//                    image there while the old header is still in place. The
//                    writer writes the new header before it truncates the
//                    log or overwrites its frames, so while the identity
//                    holds the frames are there.
// Plain appends change neither length nor identity; a new frame for the very
// page being read trips the post-read check only when the image read from
// the main file could be that frame's (same page checksum), which a
// checkpoint in progress is the only way to produce.
// A store in rollback-journal mode has no log: readers refuse while a hot
// journal exists (a commit is overwriting main-file pages), and every read
// also checks the header's commit counter against the one captured with the
// snapshot: a whole commit landing between two reads (or between a cached
// page and a new read) changes it. The writer writes page 1 first, so a page
// read after any page of a commit reached the file is always followed by a
// counter read that sees the new value. The journal is
// checked with a log present too, since a switch to log mode that never
// completed can leave a log beside a store that still uses its journal.
//
// The capture retries when the log is torn (a writer appending): at most 8
// attempts, sleeping 150, 300, ... 1200 microseconds in between; an attempt
// is accepted when its two header reads agree and either the log has no
// frames, the valid frames reach to within one frame of the end of the file
// (or of the first frame of an earlier generation left in a reused log),
// or the previous attempt saw exactly the same log (stable garbage at the
// end, such as a torn commit that was never retried).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "store/io.h"
#include "store/page_format.h"
#include "store/store_error.h"
#include "store/wal.h"

namespace qel::store {

inline constexpr int kSnapshotCaptureAttempts = 8;
inline constexpr const char* kCaptureTornText = "read-only snapshot capture: WAL kept tearing across bounded retries";
inline constexpr const char* kFenceSizeText =
    "read-only snapshot invalidated: main file size changed under a concurrent checkpoint";
inline constexpr const char* kFenceGenerationText =
    "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint";
inline constexpr const char* kFencePageText =
    "read-only snapshot invalidated: page changed under a concurrent checkpoint";
inline constexpr const char* kFenceCommitText =
    "read-only snapshot invalidated: a rollback-journal commit changed the store";
inline constexpr const char* kFenceHotJournalText =
    "read-only snapshot invalidated: a rollback-journal commit is in progress";

struct ReadSnapshot {
  HeaderIdentity identity;
  absl::flat_hash_map<uint32_t, PageBuf> tail;
  uint64_t main_length = 0;
  // End of the valid frames (0 without a valid log header).
  uint64_t tail_end = 0;
  // End of the last commit frame; what a later capture must not fall behind.
  uint64_t committed_end = 0;
  // The log offset of each tail image's frame, and the checksum chain after
  // each commit (see WalTail).
  absl::flat_hash_map<uint32_t, uint64_t> latest_frame;
  std::vector<std::pair<uint64_t, WalChecksum>> commit_chains;
  // The tail holds only the frames past the base's `since` (see below).
  bool incremental = false;
};

// An earlier capture a new one may continue: its header identity, its last
// commit's end and the checksum chain there.
struct CaptureBase {
  HeaderIdentity identity;
  uint64_t since = 0;
  WalChecksum chain;
};

using LengthSource = std::function<Result<uint64_t, StoreError>()>;
// Sleeps between capture attempts; tests replace it to stay deterministic.
using CaptureSleep = std::function<void(uint64_t micros)>;

// With a base whose identity the log still has and whose frames it still
// holds, only the frames past them are read (an incremental snapshot).
Result<ReadSnapshot, StoreError> capture_ro_snapshot(FileOps& ops, const std::string& log_path, uint32_t page_size,
                                                     const LengthSource& main_length, const CaptureSleep& sleep = {},
                                                     const CaptureBase* base = nullptr);

// True when the rollback journal beside the store is hot (record count
// non-zero): its commit may be overwriting main-file pages right now.
bool journal_is_hot(FileOps& ops, const std::string& journal_path);

// The post-read check of a main-file page (see the file comment): scans the
// frame headers written since `committed_end` under the snapshot's salts and
// reports whether one names `page_no` with a page checksum equal to the one
// of `image` (or `image` fails its own checksum). Read errors count as a hit.
bool newer_frame_may_match(FileOps& ops, const std::string& log_path, const HeaderIdentity& identity,
                           uint64_t committed_end, uint32_t page_no, const PageBuf& image);
// The same check for several pages read together: true when it would be
// true for any one of them. One pass over the new frames.
bool newer_frame_may_match_any(FileOps& ops, const std::string& log_path, const HeaderIdentity& identity,
                               uint64_t committed_end, std::span<const PageRef> pages);

}  // namespace qel::store
