#include "store/snapshot.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "store/journal.h"

namespace qel::store {

Result<ReadSnapshot, StoreError> capture_ro_snapshot(FileOps& ops, const std::string& log_path, uint32_t page_size,
                                                     const LengthSource& main_length, const CaptureSleep& sleep,
                                                     const CaptureBase* base) {
  struct Seen {
    uint64_t log_length = 0;
    uint64_t tail_end = 0;
    HeaderIdentity identity;
  };
  std::optional<Seen> previous;  // the previous attempt, when it was consistent
  for (int attempt = 0; attempt < kSnapshotCaptureAttempts; ++attempt) {
    const HeaderIdentity h1 = read_wal_header(ops, log_path);
    std::optional<WalTail> since;
    if (base != nullptr && h1.present && h1 == base->identity) {
      QEL_ASSIGN_OR_RETURN(since, read_wal_tail_since(ops, log_path, page_size, base->since, base->chain));
    }
    const bool incremental = since.has_value();
    if (!since) {
      QEL_ASSIGN_OR_RETURN(WalTail whole, read_wal_tail(ops, log_path, page_size));
      since = std::move(whole);
    }
    WalTail& tail = *since;
    QEL_ASSIGN_OR_RETURN(const uint64_t main, main_length());
    auto size = ops.file_size(log_path);
    // In a log reused in place, a frame of an earlier generation right after
    // the valid ones ends the current generation: the stale frames behind it
    // are not a commit being appended.
    const uint64_t log_length = tail.stale_after_end ? tail.end : (size ? *size : 0);
    const HeaderIdentity h2 = read_wal_header(ops, log_path);
    const bool consistent = h1 == h2;
    if (consistent) {
      const uint64_t beyond = log_length > tail.end ? log_length - tail.end : 0;
      const bool accepted = log_length <= kWalHeaderSize || (tail.end >= kWalHeaderSize && beyond < kWalFrameSize) ||
                            (previous && previous->log_length == log_length && previous->tail_end == tail.end &&
                             previous->identity == h2);
      if (accepted) {
        ReadSnapshot snap;
        snap.identity = h2;
        snap.tail = std::move(tail.pages);
        snap.main_length = main;
        snap.tail_end = tail.end;
        snap.committed_end = tail.committed_end;
        snap.latest_frame = std::move(tail.latest_frame);
        snap.commit_chains = std::move(tail.commit_chains);
        snap.incremental = incremental;
        return snap;
      }
      previous = Seen{log_length, tail.end, h2};
    } else {
      previous.reset();
    }
    const uint64_t micros = static_cast<uint64_t>(attempt + 1) * 150;
    if (sleep) {
      sleep(micros);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(micros));
    }
  }
  return StoreError::integrity(kCaptureTornText);
}

bool journal_is_hot(FileOps& ops, const std::string& journal_path) {
  auto file = ops.open(journal_path, OpenMode::ReadOnly);
  if (!file) return !file.error().is_not_found();
  uint8_t header[kJournalHeaderSize];
  auto read = read_exact_at(**file, header, 0);
  if (!read) return false;  // shorter than its header: never reached its commit point
  return get_u32(header + kJournalCountOffset) != 0;
}

bool newer_frame_may_match(FileOps& ops, const std::string& log_path, const HeaderIdentity& identity,
                           uint64_t committed_end, uint32_t page_no, const PageBuf& image) {
  const PageRef page{page_no, image.data()};
  return newer_frame_may_match_any(ops, log_path, identity, committed_end, std::span<const PageRef>(&page, 1));
}

bool newer_frame_may_match_any(FileOps& ops, const std::string& log_path, const HeaderIdentity& identity,
                               uint64_t committed_end, std::span<const PageRef> pages) {
  if (!identity.present || pages.empty()) return false;
  auto file = ops.open(log_path, OpenMode::ReadOnly);
  if (!file) return true;  // the log went away: a checkpoint or a reopen finished
  absl::flat_hash_map<uint32_t, const uint8_t*> images;
  images.reserve(pages.size());
  for (const PageRef& page : pages) images.emplace(page.page_no, page.image);
  uint8_t header[kWalFrameHeaderSize];
  for (uint64_t offset = std::max(committed_end, kWalHeaderSize);; offset += kWalFrameSize) {
    auto read = read_exact_at(**file, header, offset);
    if (!read) return read.error().kind() != IoKind::UnexpectedEof;
    // The generation's frames are written in order from the header on: a
    // frame with other salts is one of an earlier generation left in the
    // reused file, and no frame of this one lies behind it.
    if (get_u32(header + 8) != identity.salt1 || get_u32(header + 12) != identity.salt2) return false;
    auto found = images.find(get_u32(header));
    if (found == images.end()) continue;
    const uint8_t* image = found->second;
    const uint32_t image_crc = get_u32(image + kChecksumOffset);
    if (page_checksum(image) != image_crc) return true;  // torn against a copy in progress
    uint8_t crc[4];
    if (!read_exact_at(**file, crc, offset + kWalFrameHeaderSize + kChecksumOffset)) return true;
    if (get_u32(crc) == image_crc) return true;
  }
}

}  // namespace qel::store
