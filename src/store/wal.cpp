#include "store/wal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

namespace qel::store {

namespace {

bool is_short_read(const IoError& err) { return err.kind() == IoKind::UnexpectedEof; }

std::atomic<uint64_t> g_salt_counter{0};

uint32_t derive_salt(const void* local) {
  const uint64_t counter = g_salt_counter.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t t = nanos > 0 ? static_cast<uint64_t>(nanos) * 0x9E3779B97F4A7C15ull : 0;
  uint64_t v = t + counter * 0xD1B54A329E3779B9ull + reinterpret_cast<uintptr_t>(local) +
               (static_cast<uint64_t>(::getpid()) << 17);
  v ^= v >> 30;
  v *= 0xBF58476D1CE4E5B9ull;
  v ^= v >> 27;
  v *= 0x94D049BB133111EBull;
  v ^= v >> 31;
  return static_cast<uint32_t>(v ^ (v >> 32));
}

void build_header(uint8_t* out, uint32_t sequence, uint32_t salt1, uint32_t salt2) {
  put_u32(out, kWalMagic);
  put_u32(out + 4, kWalVersion);
  put_u32(out + 8, kPageSize);
  put_u32(out + 12, sequence);
  put_u32(out + 16, salt1);
  put_u32(out + 20, salt2);
  const WalChecksum sum = wal_checksum({}, out, 24);
  put_u32(out + 24, sum.s0);
  put_u32(out + 28, sum.s1);
}

bool header_valid(const uint8_t* header, uint32_t page_size) {
  if (get_u32(header) != kWalMagic || get_u32(header + 8) != page_size) return false;
  const WalChecksum sum = wal_checksum({}, header, 24);
  return sum.s0 == get_u32(header + 24) && sum.s1 == get_u32(header + 28);
}

struct FrameScan {
  std::vector<std::pair<uint32_t, PageBuf>> committed;  // in log order
  std::vector<uint64_t> committed_offsets;              // each committed frame's offset
  uint64_t end = 0;
  uint64_t committed_end = 0;
  // (end offset, checksum chain) after each commit, the header's seed first.
  std::vector<std::pair<uint64_t, WalChecksum>> commit_chains;
  bool stale_after_end = false;
};

// Walks the frames after a valid header. The end of the file, a short frame,
// a salt or chain mismatch, or a frame for page 0 ends the scan; other read
// errors are returned. A commit naming a page beyond its page count ends it
// too, before that commit.
// From `start` (a commit boundary whose chain is `seed`) when given.
Result<FrameScan, StoreError> scan_frames(File& file, const uint8_t* header, uint32_t page_size,
                                          std::optional<std::pair<uint64_t, WalChecksum>> start = std::nullopt) {
  FrameScan scan;
  const uint32_t salt1 = get_u32(header + 16);
  const uint32_t salt2 = get_u32(header + 20);
  WalChecksum chain{get_u32(header + 24), get_u32(header + 28)};
  std::vector<std::pair<uint32_t, PageBuf>> pending;
  uint32_t pending_max_page = 0;
  const uint64_t stride = kWalFrameHeaderSize + page_size;
  PageBuf frame(stride);
  uint64_t offset = kWalHeaderSize;
  if (start) std::tie(offset, chain) = *start;
  scan.committed_end = offset;
  scan.commit_chains.emplace_back(offset, chain);
  std::vector<uint64_t> pending_offsets;
  for (;; offset += stride) {
    auto read = read_exact_at(file, frame, offset);
    if (!read) {
      if (is_short_read(read.error())) break;
      return read.error();
    }
    const uint32_t page_no = get_u32(frame.data());
    // Page 0 names no page: a frame for it would be copied below the start of
    // the main file.
    if (page_no == 0) break;
    if (get_u32(frame.data() + 8) != salt1 || get_u32(frame.data() + 12) != salt2) {
      // A checkpoint keeps salt-1 and draws a new salt-2.
      scan.stale_after_end = get_u32(frame.data() + 8) == salt1;
      break;
    }
    WalChecksum sum = wal_checksum(chain, frame.data(), 8);
    sum = wal_checksum(sum, frame.data() + kWalFrameHeaderSize, page_size);
    if (sum.s0 != get_u32(frame.data() + 16) || sum.s1 != get_u32(frame.data() + 20)) break;
    chain = sum;
    pending.emplace_back(page_no, PageBuf(frame.begin() + kWalFrameHeaderSize, frame.end()));
    pending_offsets.push_back(offset);
    pending_max_page = std::max(pending_max_page, page_no);
    if (const uint32_t commit_size = get_u32(frame.data() + 4); commit_size != 0) {
      // No commit names a page beyond its own page count: such a frame was
      // not written by a writer of this store, and copying it could grow the
      // main file by terabytes.
      if (pending_max_page > commit_size) break;
      pending_max_page = 0;
      for (auto& entry : pending) scan.committed.push_back(std::move(entry));
      scan.committed_offsets.insert(scan.committed_offsets.end(), pending_offsets.begin(), pending_offsets.end());
      pending.clear();
      pending_offsets.clear();
      scan.committed_end = offset + stride;
      scan.commit_chains.emplace_back(scan.committed_end, chain);
    }
  }
  scan.end = offset;
  return scan;
}

// The latest committed image of every page a scan found, with its frames.
WalTail tail_of(FrameScan scan) {
  WalTail tail;
  for (size_t i = 0; i < scan.committed.size(); ++i) {
    auto& [page_no, image] = scan.committed[i];
    tail.pages[page_no] = std::move(image);
    tail.latest_frame[page_no] = scan.committed_offsets[i];
  }
  tail.end = scan.end;
  tail.committed_end = scan.committed_end;
  tail.commit_chains = std::move(scan.commit_chains);
  tail.stale_after_end = scan.stale_after_end;
  return tail;
}

}  // namespace

std::string wal_path(const std::string& store_path) { return store_path + "-wal"; }

WalChecksum wal_checksum(WalChecksum seed, const uint8_t* data, size_t size) {
  uint32_t s0 = seed.s0;
  uint32_t s1 = seed.s1;
  // Both words of a group from one 64-bit load: the first (big-endian) word
  // is the high half.
  for (size_t group = 0; group + 8 <= size; group += 8) {
    uint64_t pair = 0;
    std::memcpy(&pair, data + group, sizeof(pair));
    if constexpr (std::endian::native == std::endian::little) pair = __builtin_bswap64(pair);
    s0 += static_cast<uint32_t>(pair >> 32) + s1;
    s1 += static_cast<uint32_t>(pair) + s0;
  }
  return {s0, s1};
}

uint32_t mix_salt() {
  const int local = 0;
  return derive_salt(&local);
}

HeaderIdentity read_wal_header(FileOps& ops, const std::string& log_path) {
  HeaderIdentity identity;
  auto file = ops.open(log_path, OpenMode::ReadOnly);
  if (!file) return identity;
  uint8_t header[kWalHeaderSize];
  if (!read_exact_at(**file, header, 0)) return identity;
  if (get_u32(header) != kWalMagic) return identity;
  identity.present = true;
  identity.sequence = get_u32(header + 12);
  identity.salt1 = get_u32(header + 16);
  identity.salt2 = get_u32(header + 20);
  return identity;
}

Result<WalTail, StoreError> read_wal_tail(FileOps& ops, const std::string& log_path, uint32_t page_size) {
  WalTail tail;
  auto file = ops.open(log_path, OpenMode::ReadOnly);
  if (!file) {
    if (file.error().is_not_found()) return tail;
    return file.error();
  }
  uint8_t header[kWalHeaderSize];
  auto read = read_exact_at(**file, header, 0);
  if (!read) {
    if (is_short_read(read.error())) return tail;
    return read.error();
  }
  if (!header_valid(header, page_size)) return tail;
  QEL_ASSIGN_OR_RETURN(FrameScan scan, scan_frames(**file, header, page_size));
  return tail_of(std::move(scan));
}

Result<std::optional<WalTail>, StoreError> read_wal_tail_since(FileOps& ops, const std::string& log_path,
                                                               uint32_t page_size, uint64_t since,
                                                               WalChecksum chain_at_since) {
  auto file = ops.open(log_path, OpenMode::ReadOnly);
  if (!file) {
    if (file.error().is_not_found()) return std::optional<WalTail>();
    return file.error();
  }
  uint8_t header[kWalHeaderSize];
  auto read = read_exact_at(**file, header, 0);
  if (!read) {
    if (is_short_read(read.error())) return std::optional<WalTail>();
    return read.error();
  }
  if (!header_valid(header, page_size)) return std::optional<WalTail>();
  const uint64_t stride = kWalFrameHeaderSize + page_size;
  if (since == kWalHeaderSize) {
    if (!(chain_at_since == WalChecksum{get_u32(header + 24), get_u32(header + 28)})) return std::optional<WalTail>();
  } else {
    // The commit frame that ended at `since` is still in place.
    if (since < kWalHeaderSize + stride || (since - kWalHeaderSize) % stride != 0) return std::optional<WalTail>();
    uint8_t last[kWalFrameHeaderSize];
    auto last_read = read_exact_at(**file, last, since - stride);
    if (!last_read) {
      if (is_short_read(last_read.error())) return std::optional<WalTail>();
      return last_read.error();
    }
    if (get_u32(last + 4) == 0 || get_u32(last + 8) != get_u32(header + 16) ||
        get_u32(last + 12) != get_u32(header + 20) || get_u32(last + 16) != chain_at_since.s0 ||
        get_u32(last + 20) != chain_at_since.s1) {
      return std::optional<WalTail>();
    }
  }
  QEL_ASSIGN_OR_RETURN(FrameScan scan, scan_frames(**file, header, page_size, std::make_pair(since, chain_at_since)));
  return std::optional<WalTail>(tail_of(std::move(scan)));
}

// ---------------------------------------------------------------- Wal

Result<std::unique_ptr<Wal>, StoreError> Wal::create(FileOps& ops, const std::string& store_path) {
  std::string path = wal_path(store_path);
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, ops.open(path, OpenMode::ReadWriteCreate));
  std::unique_ptr<Wal> wal(new Wal(std::move(path), std::move(file)));
  QEL_TRY(wal->start_fresh(ops));
  return wal;
}

Result<void, StoreError> Wal::start_fresh(FileOps& ops) {
  QEL_TRY(truncate_to(0));
  // The directory entry is durable before any valid header is in the file.
  QEL_TRY(sync_parent_dir(ops, path_));
  const int first_local = 0;
  const int second_local = 0;
  salt1_ = derive_salt(&first_local);
  salt2_ = derive_salt(&second_local) + 0x5BD1E995u;
  sequence_ = 0;
  return write_header();
}

Result<std::unique_ptr<Wal>, StoreError> Wal::recover(FileOps& ops, const std::string& store_path) {
  std::string path = wal_path(store_path);
  auto opened = ops.open(path, OpenMode::ReadWrite);
  if (!opened) {
    // Only a log that is not there means there is nothing to recover: a
    // transient error must never make committed frames look absent.
    if (opened.error().is_not_found()) return create(ops, store_path);
    return opened.error();
  }
  std::unique_ptr<Wal> wal(new Wal(std::move(path), std::move(*opened)));
  uint8_t header[kWalHeaderSize];
  auto read = read_exact_at(*wal->file_, header, 0);
  if (!read && !is_short_read(read.error())) return read.error();
  if (!read || !header_valid(header, kPageSize)) {
    QEL_TRY(wal->start_fresh(ops));
    return wal;
  }
  QEL_ASSIGN_OR_RETURN(FrameScan scan, scan_frames(*wal->file_, header, kPageSize));
  QEL_ASSIGN_OR_RETURN(const uint64_t length, wal->file_->length());
  if (!scan.committed.empty()) {
    absl::flat_hash_map<uint32_t, PageBuf> latest;
    for (auto& [page_no, image] : scan.committed) latest[page_no] = std::move(image);
    QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> main, ops.open(store_path, OpenMode::ReadWrite));
    for (const auto& [page_no, image] : latest) QEL_TRY(write_all_at(*main, image, page_offset(page_no)));
    QEL_TRY(sync_file(*main));
  }
  // A new generation, as after a checkpoint (the size found is not known to
  // be durable, so its sync is a full one).
  wal->length_ = length;
  wal->salt1_ = get_u32(header + 16);
  wal->sequence_ = get_u32(header + 12) + 1;
  wal->salt2_ = mix_salt() + wal->sequence_;
  if (scan.end == kWalHeaderSize && length > kWalHeaderSize) {
    // Only frames of earlier generations behind the header: nothing here is
    // valid, and the open writes nothing. The first commit writes the new
    // header and syncs it before its first frame (as after a checkpoint whose
    // header could not be written), so even a header found in the cache but
    // never made durable by a failed sync cannot be met by new frames.
    wal->header_stale_ = true;
    return wal;
  }
  // Valid frames under the header (copied above, or a commit torn by a
  // crash), or nothing at all behind it: the new header is durable before
  // the open returns, so later opens neither repeat the copy nor meet the
  // torn commit, and a commit that failed and could not be cut off durably
  // (its log then shows nothing behind the header) is stale on disk too.
  // Written before any new frame overwrites an old one: under a durable old
  // header a mix of old and new frames could replay an old commit over pages
  // a later one had written.
  QEL_TRY(wal->restart_log());
  return wal;
}

Result<void, StoreError> Wal::write_header() {
  if (!file_) return file_closed_error();
  uint8_t header[kWalHeaderSize];
  build_header(header, sequence_, salt1_, salt2_);
  QEL_TRY(write_at(header, 0));
  running_ = committed_ = WalChecksum{get_u32(header + 24), get_u32(header + 28)};
  committed_end_ = kWalHeaderSize;
  return {};
}

Result<void, StoreError> Wal::restart_log() {
  QEL_TRY(write_header());
  if (length_ > kWalReuseLimit) QEL_TRY(truncate_to(kWalReuseLimit));
  QEL_TRY(sync_log());
  append_offset_ = kWalHeaderSize;
  header_stale_ = false;
  return {};
}

Result<void, StoreError> Wal::write_at(std::span<const uint8_t> data, uint64_t offset) {
  // Counted before the write: a write that fails half-way may still have
  // grown the file.
  length_ = std::max(length_, offset + data.size());
  return write_all_at(*file_, data, offset);
}

Result<void, StoreError> Wal::truncate_to(uint64_t length) {
  cut_pending_ = true;
  QEL_TRY(file_->truncate(length));
  length_ = length;
  return {};
}

Result<void, StoreError> Wal::sync_log() {
  if (!cut_pending_ && length_ <= durable_length_) return file_->sync_data();
  const uint64_t length = length_;
  QEL_TRY(sync_file(*file_));
  durable_length_ = length;
  cut_pending_ = false;
  return {};
}

Result<void, StoreError> Wal::append_frames(std::span<const PageRef> pages, uint32_t commit_size) {
  if (pages.empty()) return {};
  if (!file_) return file_closed_error();
  for (const PageRef& page : pages) {
    if (page.page_no == 0) return StoreError::integrity("wal append: invalid frame for page 0");
  }
  if (broken_) {
    return StoreError::integrity(
        "wal append: the frames of a failed commit could not be cut off the log; "
        "reopen the store");
  }
  if (header_stale_) QEL_TRY(restart_log());
  auto appended = write_and_sync_frames(pages, commit_size);
  if (!appended) {
    // The frames written so far may form a valid commit on disk: readers
    // would adopt it and recovery replay it, although it failed. Cut them
    // off durably before the failure is reported; if even that fails, no
    // further commit may be written behind them.
    if (!discard_uncommitted()) broken_ = true;
    return appended.error();
  }
  for (size_t idx = 0; idx < pages.size(); ++idx) frame_index_[pages[idx].page_no] = frame_count_ + idx;
  frame_count_ += pages.size();
  committed_ = running_;
  committed_end_ = append_offset_;
  return {};
}

Result<void, StoreError> Wal::discard_uncommitted() {
  if (!file_) return file_closed_error();
  QEL_TRY(truncate_to(committed_end_));
  return sync_log();
}

Result<void, StoreError> Wal::write_and_sync_frames(std::span<const PageRef> pages, uint32_t commit_size) {
  const uint64_t end = append_offset_ + pages.size() * uint64_t{kWalFrameSize};
  if (end > length_) file_->reserve(std::max(append_offset_, length_), end - std::max(append_offset_, length_));
  PageBuf frame(kWalFrameSize);
  for (size_t idx = 0; idx < pages.size(); ++idx) {
    const uint32_t page_no = pages[idx].page_no;
    const uint8_t* image = pages[idx].image;
    put_u32(frame.data(), page_no);
    put_u32(frame.data() + 4, idx + 1 == pages.size() ? commit_size : 0);
    put_u32(frame.data() + 8, salt1_);
    put_u32(frame.data() + 12, salt2_);
    std::memcpy(frame.data() + kWalFrameHeaderSize, image, kPageSize);
    WalChecksum sum = wal_checksum(running_, frame.data(), 8);
    sum = wal_checksum(sum, image, kPageSize);
    put_u32(frame.data() + 16, sum.s0);
    put_u32(frame.data() + 20, sum.s1);
    QEL_TRY(write_at(frame, append_offset_));
    append_offset_ += kWalFrameSize;
    running_ = sum;
  }
  return sync_log();
}

void Wal::reset_to_committed() {
  append_offset_ = committed_end_;
  running_ = committed_;
}

Result<PageBuf, StoreError> Wal::read_frame(uint32_t page_no) {
  auto found = frame_index_.find(page_no);
  if (found == frame_index_.end()) return PageBuf{};
  if (!file_) return file_closed_error();
  PageBuf frame(kWalFrameSize);
  QEL_TRY(read_exact_at(*file_, frame, kWalHeaderSize + found->second * kWalFrameSize));
  return PageBuf(frame.begin() + kWalFrameHeaderSize, frame.end());
}

Result<void, StoreError> Wal::checkpoint(File& main) {
  if (frame_index_.empty()) return {};
  if (!file_) return file_closed_error();
  QEL_TRY(sync_log());
  PageBuf frame(kWalFrameSize);
  for (const auto& [page_no, frame_no] : frame_index_) {
    QEL_TRY(read_exact_at(*file_, frame, kWalHeaderSize + frame_no * kWalFrameSize));
    QEL_TRY(write_all_at(main, std::span<const uint8_t>(frame).subspan(kWalFrameHeaderSize), page_offset(page_no)));
  }
  QEL_TRY(sync_file(main));
  // The main file now holds every committed page: the old frames are no
  // longer needed, whatever happens to the log below.
  sequence_ += 1;
  salt2_ = mix_salt() + sequence_;
  frame_index_.clear();
  frame_count_ = 0;
  append_offset_ = kWalHeaderSize;
  committed_end_ = kWalHeaderSize;
  header_stale_ = true;
  return restart_log();
}

}  // namespace qel::store
