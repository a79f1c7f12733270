// Write-ahead log: commits append page frames; checkpoints copy them back.
//
// File "<store path>-wal", the SQLite write-ahead-log layout with big-endian
// checksums and a fixed 8192-byte page. All integers are big-endian u32.
//   header, 32 bytes at 0:
//     0 magic 0x377F0683   4 version 3007000   8 page size 8192
//     12 checkpoint sequence   16 salt-1   20 salt-2   24,28 checksum of 0..23
//   frame i at 32 + i*8216: a 24-byte frame header and the page
//     0 page number (1-based, never 0)   4 commit size (page count on the
//     last frame of a commit, else 0)   8,12 salts of the header
//     16,20 checksum, chained: seeded by the previous frame's checksum (the
//     header's for frame 0) over frame-header bytes 0..7 and the page.
// A frame is valid when its salts match the header and the chain matches; a
// commit is a run of valid frames ending in one with a non-zero commit size,
// and it names no page beyond that size (the scan stops before a commit that
// does, and at a frame for page 0: neither names a page of this store).
//
// Commit (`append_frames`): one positional write per frame at the append
// offset, then one sync of the log. Only after the sync do the frame index,
// frame count, committed end and committed checksum move. On failure the
// frames already written may form a valid commit on disk (its sync failed,
// not its writes), which readers would adopt and recovery replay: the log is
// cut back to the committed end and synced before the error is reported. If
// that fails too, the Wal refuses every later append (reopen the store). The
// caller then resets the append offset and running checksum to the committed
// ones (`reset_to_committed`).
//
// Checkpoint, in this order:
//   1. sync the log          (every frame it copies is durable first)
//   2. copy each page's latest frame into the main file
//   3. sync the main file    (from here the log's frames are redundant)
//   4. new sequence and salt-2; the in-memory state starts a new generation
//   5. write the new header  (readers see the new generation ...)
//   6. cut the file back to kWalReuseLimit when it grew beyond it
//   7. sync the log          (... before any frame of the old one changes)
// The log is reused in place: the new generation's frames overwrite the old
// ones from offset 32, so the file keeps its size and blocks and a commit's
// sync inside the durable size is a data-only flush (`sync_log`). Frames of
// an older generation past the new ones are never read: they carry other
// salts, and every scan stops at the first frame whose salts or chain do not
// match the header. Writing the header before any old frame changes is what
// lets a read-only snapshot tell a checkpoint that is still copying from one
// that finished: while the old header is in place the old frames are still
// in the file. The header is durable before the first new frame is written:
// otherwise a power loss could keep the old header over a mix of old frames
// and new ones, and recovery would copy an old commit over the newer pages
// the checkpoint had put into the main file. If step 5, 6 or 7 fails, the
// main file already holds everything, so the in-memory state stays in the
// new generation and is marked stale: the next append first redoes them, so
// no frame is ever written under salts that differ from the durable header.
//
// Recovery at a writer's open (`Wal::recover`) keeps the log's file:
//   - valid frames under the header (commits left behind, a torn commit):
//     the committed ones are copied into the main file, which is synced;
//     then the log starts a new generation as a checkpoint does (steps 4 to
//     7: new sequence and salt-2, new header, cut back, sync of the log), so
//     the old frames are durably stale before the open returns;
//   - no valid frame, only frames of earlier generations behind the header
//     (the usual state after a checkpoint or an earlier open): the open
//     writes and syncs nothing, and the first commit writes and syncs the
//     new generation's header before its first frame, as after a checkpoint
//     that failed at step 5, 6 or 7;
//   - nothing behind the header: a new generation at once, as in the first
//     case (a commit that failed and could not be cut off durably may still
//     lie behind it on disk);
//   - a missing log, or one whose header is short or invalid: made afresh.
// Only a missing log means "nothing to recover"; any other I/O error fails
// the open and keeps the log. Recovery is idempotent: a crash inside it
// leaves either the old header over the old frames (the next open repeats
// the copy) or the new one (the main file already holds them).
// A log is created (or emptied) with its directory entry synced before its
// header is written, so a log with a valid header has a durable entry: an
// open reuses it with no directory operation at all.
//
// Thread safety: a Wal is used under the pager's transaction mutex. The free
// functions touch only files and may run anywhere, including in processes
// that do not hold the store's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "store/io.h"
#include "store/page_format.h"
#include "store/store_error.h"

namespace qel::store {

inline constexpr uint32_t kWalMagic = 0x377F0683;
inline constexpr uint32_t kWalVersion = 3007000;
inline constexpr uint64_t kWalHeaderSize = 32;
inline constexpr uint64_t kWalFrameHeaderSize = 24;
inline constexpr uint64_t kWalFrameSize = kWalFrameHeaderSize + kPageSize;  // 8216
// A commit that brings the log to this many frames checkpoints it.
inline constexpr uint64_t kWalAutoCheckpointFrames = 1000;
// A checkpoint keeps the log's file for the next generation up to this size
// (twice the automatic checkpoint's log, about 16 MiB) and cuts a bigger one,
// grown by an unusually large transaction, back to it.
inline constexpr uint64_t kWalReuseLimit = kWalHeaderSize + 2 * kWalAutoCheckpointFrames * kWalFrameSize;

std::string wal_path(const std::string& store_path);

// The running value of the log's checksum chain.
struct WalChecksum {
  uint32_t s0 = 0;
  uint32_t s1 = 0;
  bool operator==(const WalChecksum&) const = default;
};

// Continues `seed` over `size` bytes (a multiple of 8) as big-endian words.
WalChecksum wal_checksum(WalChecksum seed, const uint8_t* data, size_t size);

// One salt derivation: clock, a process-wide counter, a stack address and the
// process id through the SplitMix64 finalizer.
uint32_t mix_salt();

// The generation of a log as readers see it: its header's sequence and salts,
// or absent when there is no readable header with the magic.
struct HeaderIdentity {
  bool present = false;
  uint32_t sequence = 0;
  uint32_t salt1 = 0;
  uint32_t salt2 = 0;
  bool operator==(const HeaderIdentity& other) const {
    if (present != other.present) return false;
    return !present || (sequence == other.sequence && salt1 == other.salt1 && salt2 == other.salt2);
  }
};

// Reads the header's identity; any failure gives an absent identity.
HeaderIdentity read_wal_header(FileOps& ops, const std::string& log_path);

// The committed frames of a log, as the frame scan finds them.
struct WalTail {
  // Latest committed image of every page with a committed frame.
  absl::flat_hash_map<uint32_t, PageBuf> pages;
  // The log offset of each of those images' frames.
  absl::flat_hash_map<uint32_t, uint64_t> latest_frame;
  // Offset just past the last valid frame (0 when the header is not valid).
  uint64_t end = 0;
  // Offset just past the last commit frame (0 when the header is not valid,
  // 32 when no commit is complete).
  uint64_t committed_end = 0;
  // (offset just past a commit frame, the checksum chain there) for every
  // commit in log order, after (header size, the header's seed). Two scans
  // of one generation that agree on the chain at an offset read the same
  // frames up to it.
  std::vector<std::pair<uint64_t, WalChecksum>> commit_chains;
  // The scan ended at a whole frame carrying the header's salt-1 and another
  // salt-2: a frame of an earlier generation left in the reused file, so the
  // current generation's frames end at `end` however long the file is.
  bool stale_after_end = false;
};

// Scans the log for committed frames. A missing log, one that cannot be
// opened, or one whose header is short or not valid gives an empty tail. Any
// other read error is returned: a reader must never take a log it could not
// read for an empty one.
Result<WalTail, StoreError> read_wal_tail(FileOps& ops, const std::string& log_path, uint32_t page_size);
// The committed frames past `since`, an earlier scan's commit boundary whose
// checksum chain was `chain_at_since`: `pages`, `latest_frame` and
// `commit_chains` cover only those frames (the chains from `since` on), the
// offsets are the file's. None when the log no longer continues that scan
// (missing, another header, or the commit frame ending at `since` changed):
// the caller then reads the whole tail. Under one header the writer only
// appends, except that it may cut off a commit whose sync failed and write
// over it: either the frame ending at `since` is then gone or no longer
// chains to `chain_at_since`, or the cut lay past `since`.
Result<std::optional<WalTail>, StoreError> read_wal_tail_since(FileOps& ops, const std::string& log_path,
                                                               uint32_t page_size, uint64_t since,
                                                               WalChecksum chain_at_since);

class Wal {
 public:
  // Creates (or empties) the log, syncs the directory, then writes a header
  // with fresh salts and sequence 0.
  static Result<std::unique_ptr<Wal>, StoreError> create(FileOps& ops, const std::string& store_path);
  // The log of a store in log mode at its writer's open: the committed frames
  // left behind go into the main file, and the log is kept for this writer
  // under a new generation (see the file comment).
  static Result<std::unique_ptr<Wal>, StoreError> recover(FileOps& ops, const std::string& store_path);

  const std::string& path() const { return path_; }
  uint64_t frame_count() const { return frame_count_; }
  uint64_t append_offset() const { return append_offset_; }
  uint64_t committed_end() const { return committed_end_; }
  uint32_t sequence() const { return sequence_; }
  uint32_t salt1() const { return salt1_; }
  uint32_t salt2() const { return salt2_; }
  // True while the header on disk may not be the one in memory (a checkpoint
  // failed after it moved to a new generation, or an open left the header of
  // a log without valid frames for the first commit to replace).
  bool header_stale() const { return header_stale_; }

  // Writes the 32-byte header from the in-memory sequence and salts. On
  // success the running and committed checksums restart from it.
  Result<void, StoreError> write_header();

  // Appends one commit: a frame per page, the last carrying `commit_size`,
  // then one sync. Pages must be kPageSize bytes with page numbers >= 1.
  Result<void, StoreError> append_frames(std::span<const PageRef> pages, uint32_t commit_size);
  // Forgets frames written since the last commit.
  void reset_to_committed();

  // The page's latest committed frame; an empty buffer when it has none.
  Result<PageBuf, StoreError> read_frame(uint32_t page_no);

  // Copies every page's latest committed frame into `main` and starts a new
  // generation (see the file comment for the order).
  Result<void, StoreError> checkpoint(File& main);

  void close() { file_.reset(); }

 private:
  Wal(std::string path, std::unique_ptr<File> file) : path_(std::move(path)), file_(std::move(file)) {}

  // Empties the log, syncs its directory and writes a header with fresh
  // salts and sequence 0.
  Result<void, StoreError> start_fresh(FileOps& ops);
  // Rewrites the header, cuts an oversized log back and syncs it.
  Result<void, StoreError> restart_log();
  // Syncs the log: a data-only flush while every write lies inside the size
  // made durable by the last full sync and nothing was cut, else a full one.
  Result<void, StoreError> sync_log();
  Result<void, StoreError> write_at(std::span<const uint8_t> data, uint64_t offset);
  Result<void, StoreError> truncate_to(uint64_t length);
  // The frame writes and the sync of one commit.
  Result<void, StoreError> write_and_sync_frames(std::span<const PageRef> pages, uint32_t commit_size);
  // Cuts the log back to the committed end, durably.
  Result<void, StoreError> discard_uncommitted();

  std::string path_;
  std::unique_ptr<File> file_;
  absl::flat_hash_map<uint32_t, uint64_t> frame_index_;
  uint64_t append_offset_ = kWalHeaderSize;
  uint64_t frame_count_ = 0;
  uint64_t committed_end_ = kWalHeaderSize;
  uint32_t salt1_ = 0;
  uint32_t salt2_ = 0;
  uint32_t sequence_ = 0;
  WalChecksum running_;
  WalChecksum committed_;
  bool header_stale_ = false;
  // The file's length as far as this Wal has written or cut it, the length
  // the last full sync made durable, and whether a cut is not yet synced.
  uint64_t length_ = 0;
  uint64_t durable_length_ = 0;
  bool cut_pending_ = false;
  // The frames of a failed commit could not be cut off: no more appends.
  bool broken_ = false;
};

}  // namespace qel::store
