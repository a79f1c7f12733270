#include "store/pager.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qel::store {

namespace {

// Bytes written before the system is asked to start writing them out.
constexpr uint64_t kWritebackBytes = uint64_t{32} << 20;
// Pages a leaf-chain walk reads ahead of the one it needs.
constexpr size_t kChainReadAhead = 32;

// Writes pages (ascending page numbers) into the main file: one gathered
// write per run of consecutive pages (cut every kWritebackBytes), with the
// growth of the file reserved first. `length` is the file's length before
// the writes. After every kWritebackBytes the range written since the last
// hint is handed to start_writeback: a commit of a large transaction then
// has the disk busy while it still copies pages, instead of leaving every
// byte to the sync, and its dirty pages stay few enough not to be throttled
// by the system's dirty limits (measured: commits of 1.6 GB took 1.0 to 3.3 s,
// median 1.3 s, against 1.0 to 4.8 s, median 2.1 s, on a busy machine). The
// durability sync after the writes is the same either way.
Result<void, StoreError> write_page_runs(File& file, std::span<const PageRef> pages, uint64_t length) {
  if (pages.empty()) return {};
  const uint64_t end = page_offset(pages.back().page_no) + kPageSize;
  if (end > length) file.reserve(length, end - length);
  std::vector<std::span<const uint8_t>> run;
  uint64_t hint_from = page_offset(pages.front().page_no);
  uint64_t unhinted = 0;
  for (size_t idx = 0; idx < pages.size(); ++idx) {
    run.emplace_back(pages[idx].image, kPageSize);
    unhinted += kPageSize;
    const bool run_ends = idx + 1 == pages.size() || pages[idx + 1].page_no != pages[idx].page_no + 1;
    if (!run_ends && unhinted < kWritebackBytes) continue;
    QEL_TRY(write_all_gather_at(file, run, page_offset(pages[idx + 1 - run.size()].page_no)));
    run.clear();
    if (unhinted >= kWritebackBytes) {
      const uint64_t written_end = page_offset(pages[idx].page_no) + kPageSize;
      file.start_writeback(hint_from, written_end - hint_from);
      hint_from = written_end;
      unhinted = 0;
    }
  }
  return {};
}

}  // namespace

Pager::Pager(std::string path, FileOps& ops, std::unique_ptr<File> file, bool read_only)
    : path_(std::move(path)), ops_(ops), read_only_(read_only), file_(std::move(file)), locked_(!read_only) {}

Pager::~Pager() {
  // Closing the handle releases the lock.
  MutexLock txn_lock(txn_mu_);
  drop_idle_journal_locked();
}

void Pager::drop_idle_journal_locked() {
  // The kept journal holds count 0 durably: removing it needs no directory
  // sync (should the removal be lost, the next open deletes it).
  if (!txn_.idle_journal) return;
  txn_.idle_journal->close();
  (void)ops_.remove(txn_.idle_journal->path());
  txn_.idle_journal.reset();
}

Result<std::unique_ptr<Pager>, StoreError> Pager::open(const std::string& path) { return open(path, FileOps::posix()); }

Result<std::unique_ptr<Pager>, StoreError> Pager::open(const std::string& path, FileOps& ops) {
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, ops.open(path, OpenMode::ReadWriteCreate));
  auto locked = file->try_lock_exclusive();
  if (!locked) {
    const IoError& io = locked.error();
    return StoreError::io_custom(io.kind(), std::string(kLockedPrefix) + io.message());
  }
  QEL_ASSIGN_OR_RETURN(const uint64_t length, file->length());
  std::unique_ptr<Pager> pager(new Pager(path, ops, std::move(file)));
  if (length == 0) {
    QEL_TRY(pager->init_new_file());
    return pager;
  }
  QEL_TRY(pager->recover_on_open());
  QEL_TRY(pager->read_page(1));
  QEL_TRY(pager->load_wal_state());
  QEL_TRY(pager->note_store_id_due());
  return pager;
}

Result<std::unique_ptr<Pager>, StoreError> Pager::open_read_only(const std::string& path) {
  return open_read_only(path, FileOps::posix());
}

Result<std::unique_ptr<Pager>, StoreError> Pager::open_read_only(const std::string& path, FileOps& ops) {
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, ops.open(path, OpenMode::ReadOnly));
  QEL_ASSIGN_OR_RETURN(const uint64_t length, file->length());
  if (length == 0) return StoreError::integrity("open_read_only: store file is empty");
  File* handle = file.get();
  const std::string log_path = wal_path(path);
  QEL_ASSIGN_OR_RETURN(ReadSnapshot snap,
                       capture_ro_snapshot(ops, log_path, kPageSize, [handle] { return handle->length(); }));
  std::unique_ptr<Pager> pager(new Pager(path, ops, std::move(file), /*read_only=*/true));
  {
    // Not shared yet; the lock is for the analysis.
    MutexLock snap_lock(pager->snap_mu_);
    const WalChecksum chain = snap.commit_chains.empty() ? WalChecksum{} : snap.commit_chains.back().second;
    pager->ro_ = RoState{
        log_path, snap.identity, snap.main_length, std::move(snap.tail), snap.tail_end, snap.committed_end, 0, chain};
  }
  auto counter = pager->read_commit_counter();
  if (!counter) {
    (void)pager->close();
    return counter.error();
  }
  {
    MutexLock snap_lock(pager->snap_mu_);
    pager->ro_->commit_counter = *counter;
  }
  auto first = pager->read_page(1);
  if (!first) {
    (void)pager->close();
    return first.error();
  }
  return pager;
}

Result<void, StoreError> Pager::init_new_file() {
  QEL_TRY(write_page(1, new_header_page(new_store_id())));
  const PageBuf zeros(kPageSize, 0);
  QEL_TRY(write_page(kReservedPage, zeros));
  QEL_TRY(write_page(kMetaRootPage, zeros));
  if (in_txn()) return {};
  QEL_TRY(begin_write());
  return commit_impl(/*raise_counter=*/false);
}

Result<void, StoreError> Pager::note_store_id_due() {
  MutexLock cache_lock(cache_mu_);
  QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> header, present_locked(1));
  StoreId id{};
  std::memcpy(id.data(), header.data() + kHeaderStoreIdOffset, id.size());
  // Someone else's file opened by mistake is never written to.
  store_id_due_.store(has_file_magic(header.data()) && !store_id_present(id), std::memory_order_relaxed);
  return {};
}

Result<void, StoreError> Pager::write_store_id() {
  {
    MutexLock cache_lock(cache_mu_);
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> header, present_locked(1));
    StoreId id{};
    std::memcpy(id.data(), header.data() + kHeaderStoreIdOffset, id.size());
    // An earlier try of this transaction's commit (a failed log append
    // keeps the transaction) wrote one already.
    if (store_id_present(id)) return {};
  }
  const StoreId id = new_store_id();
  return edit_page(
      1, [&](std::span<uint8_t> image) { std::memcpy(image.data() + kHeaderStoreIdOffset, id.data(), id.size()); });
}

Result<StoreId, StoreError> Pager::store_id() {
  // While one is due, the id in the cached page 1 (if any) is one a commit
  // is still trying to write: should that commit fail and be rolled back,
  // the next one draws another, and whoever had taken this one would name a
  // store that never existed.
  if (store_id_due_.load(std::memory_order_relaxed)) return StoreId{};
  MutexLock cache_lock(cache_mu_);
  if (cache_.header() == nullptr) QEL_TRY(ensure_present(1));
  StoreId id{};
  std::memcpy(id.data(), cache_.header() + kHeaderStoreIdOffset, id.size());
  return id;
}

Result<io::FileStatus, StoreError> Pager::file_status() {
  MutexLock file_lock(file_mu_);
  if (!file_) return file_closed_error();
  QEL_ASSIGN_OR_RETURN(io::FileStatus status, file_->status());
  return status;
}

Result<void, StoreError> Pager::recover_on_open() {
  uint8_t head[kHeaderReadVersionOffset] = {};
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    auto read = read_exact_at(*file_, head, 0);
    if (!read) {
      if (read.error().kind() == IoKind::UnexpectedEof) return {};  // too short: page 1 will fail
      return read.error();
    }
  }
  // A file that is not a store (someone else's database opened by mistake)
  // must never have a "journal" written into it or a log deleted beside it.
  if (!has_file_magic(head)) return {};
  // A hot journal first, whatever byte 18 says: the switch to log mode
  // writes page 1 under a journal, so a crash inside it can leave a torn
  // page 1 whose byte 18 already reads 2. In log mode no journal is made.
  QEL_TRY(replay_journal(ops_, path_, journal_path(path_)));
  QEL_ASSIGN_OR_RETURN(const uint8_t version, read_write_version());
  if (version != kVersionWal) return {};
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<Wal> wal, Wal::recover(ops_, path_));
  // A page 1 recovered from the log may have taken the store out of log
  // mode: then no log is kept.
  QEL_ASSIGN_OR_RETURN(const uint8_t recovered, read_write_version());
  if (recovered != kVersionWal) {
    wal->close();
    auto removed = ops_.remove(wal->path());
    if (!removed && !removed.error().is_not_found()) return removed.error();
    return sync_parent_dir(ops_, wal->path());
  }
  MutexLock txn_lock(txn_mu_);
  txn_.wal = std::move(wal);
  return {};
}

Result<void, StoreError> Pager::load_wal_state() {
  QEL_ASSIGN_OR_RETURN(const uint8_t version, read_write_version());
  if (version != kVersionWal) return {};
  MutexLock txn_lock(txn_mu_);
  if (!txn_.wal) {
    QEL_ASSIGN_OR_RETURN(txn_.wal, Wal::create(ops_, path_));
  }
  txn_.wal_mode = true;
  return {};
}

Result<void, StoreError> Pager::close() {
  {
    // The log is closed here; its file and committed frames stay on disk for
    // the next open to recover.
    MutexLock txn_lock(txn_mu_);
    if (txn_.wal) txn_.wal->close();
    txn_.wal.reset();
    drop_idle_journal_locked();
  }
  MutexLock file_lock(file_mu_);
  if (file_ && locked_) {
    QEL_TRY(file_->unlock());
    locked_ = false;
  }
  file_.reset();
  return {};
}

bool Pager::is_open() {
  MutexLock file_lock(file_mu_);
  return file_ != nullptr;
}

// ---------------------------------------------------------------- pages

Result<PageBuf, StoreError> Pager::read_main_page(uint32_t page_no) {
  PageBuf image(kPageSize);
  MutexLock file_lock(file_mu_);
  if (!file_) return file_closed_error();
  QEL_TRY(read_exact_at(*file_, image, page_offset(page_no)));
  return image;
}

Result<PageBuf, StoreError> Pager::load_page(uint32_t page_no) {
  if (read_only_) {
    MutexLock snap_lock(snap_mu_);
    if (!ro_) {
      QEL_ASSIGN_OR_RETURN(PageBuf image, read_main_page(page_no));
      QEL_TRY(verify_checksum(page_no, image.data()));
      return image;
    }
    auto captured = ro_->tail.find(page_no);
    if (captured != ro_->tail.end()) {
      QEL_TRY(verify_checksum(page_no, captured->second.data()));
      return captured->second;
    }
    QEL_TRY(check_fence_locked());
    QEL_ASSIGN_OR_RETURN(PageBuf image, read_main_page(page_no));
    // Before the checksum: a page torn against a checkpoint's copy is a
    // fence to retry, not damage.
    QEL_TRY(check_after_read_locked(page_no, image));
    QEL_TRY(verify_checksum(page_no, image.data()));
    return image;
  }
  {
    // The write-ahead log, when there is one, holds the newest committed
    // image of the pages it has frames for.
    MutexLock txn_lock(txn_mu_);
    if (txn_.wal) {
      QEL_ASSIGN_OR_RETURN(PageBuf image, txn_.wal->read_frame(page_no));
      if (!image.empty()) {
        QEL_TRY(verify_checksum(page_no, image.data()));
        return image;
      }
    }
  }
  QEL_ASSIGN_OR_RETURN(PageBuf image, read_main_page(page_no));
  QEL_TRY(verify_checksum(page_no, image.data()));
  return image;
}

Result<void, StoreError> Pager::ensure_present(uint32_t page_no) {
  QEL_TRY(present_locked(page_no));
  return {};
}

Result<std::span<const uint8_t>, StoreError> Pager::present_locked(uint32_t page_no) {
  if (PageCache::Entry* entry = cache_.find(page_no)) {
    cache_.touch(*entry);
    return std::span<const uint8_t>(PageCache::bytes_of(*entry));
  }
  if (auto offered = read_ahead_.find(page_no); offered != read_ahead_.end()) {
    const uint8_t* image = offered->second;
    read_ahead_.erase(offered);
    if (read_ahead_slots_.erase(image) > 0) {
      // A slot of the cache's own memory: it joins the cache as it is.
      cache_.adopt_clean(page_no, const_cast<uint8_t*>(image));
    } else {
      cache_.insert_clean(page_no, std::span<const uint8_t>(image, kPageSize));
    }
  } else {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, load_page(page_no));
    cache_.insert_clean(page_no, image);
  }
  return cache_.view(page_no);
}

void Pager::offer_read_ahead(ScanBatch& batch, std::span<const uint32_t> page_nos) {
  MutexLock cache_lock(cache_mu_);
  read_ahead_.clear();
  for (const uint8_t* slot : read_ahead_slots_) cache_.give_back_slot(const_cast<uint8_t*>(slot));
  read_ahead_slots_.clear();
  for (size_t idx = 0; idx < page_nos.size(); ++idx) {
    if (batch.pages[idx].image != nullptr) read_ahead_.emplace(page_nos[idx], batch.pages[idx].image);
  }
  if (batch.slot_owner_ == this) {
    read_ahead_slots_.reserve(batch.slots_.size());
    for (uint8_t* slot : batch.slots_) read_ahead_slots_.insert(slot);
    batch.slots_.clear();
  }
}

void Pager::withdraw_read_ahead() {
  MutexLock cache_lock(cache_mu_);
  read_ahead_.clear();
  for (const uint8_t* slot : read_ahead_slots_) cache_.give_back_slot(const_cast<uint8_t*>(slot));
  read_ahead_slots_.clear();
}

void Pager::give_back_slots(std::span<uint8_t* const> slots) {
  MutexLock cache_lock(cache_mu_);
  for (uint8_t* slot : slots) cache_.give_back_slot(slot);
}

Result<std::span<const uint8_t>, StoreError> Pager::counted_image_slow_locked(uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const uint32_t count, cached_page_count_locked());
  if (page_no < 1 || page_no > count) return StoreError::page_out_of_bounds(page_no, count);
  return present_locked(page_no);
}

Result<uint32_t, StoreError> Pager::cached_page_count_locked() {
  // Page 1 is pinned: once loaded it stays, and its bytes are at hand
  // without a lookup.
  if (const uint8_t* header = cache_.header()) return get_u32(header + kHeaderPageCountOffset);
  QEL_TRY(ensure_present(1));
  return get_u32(cache_.header() + kHeaderPageCountOffset);
}

Result<PageBuf, StoreError> Pager::read_page(uint32_t page_no) {
  page_reads_.fetch_add(1);
  MutexLock cache_lock(cache_mu_);
  QEL_ASSIGN_OR_RETURN(const uint32_t count, cached_page_count_locked());
  if (page_no < 1 || page_no > count) return StoreError::page_out_of_bounds(page_no, count);
  QEL_TRY(ensure_present(page_no));
  const std::span<const uint8_t> image = cache_.image(page_no);
  return PageBuf(image.begin(), image.end());
}

Result<PageBuf, StoreError> Pager::read_page_for_scan(uint32_t page_no) {
  {
    MutexLock cache_lock(cache_mu_);
    QEL_ASSIGN_OR_RETURN(const uint32_t count, cached_page_count_locked());
    if (page_no < 1 || page_no > count) return StoreError::page_out_of_bounds(page_no, count);
    if (cache_.contains(page_no)) {
      const std::span<const uint8_t> image = cache_.image(page_no);
      return PageBuf(image.begin(), image.end());
    }
  }
  return load_page(page_no);
}

Pager::ScanBatch::ScanBatch(ScanBatch&& other) noexcept
    : pages(std::move(other.pages)),
      buffers(std::move(other.buffers)),
      slot_owner_(std::exchange(other.slot_owner_, nullptr)),
      slots_(std::move(other.slots_)),
      spare_slots_(std::move(other.spare_slots_)) {
  other.slots_.clear();
  other.spare_slots_.clear();
}

Pager::ScanBatch& Pager::ScanBatch::operator=(ScanBatch&& other) noexcept {
  if (this != &other) {
    release_slots();
    pages = std::move(other.pages);
    buffers = std::move(other.buffers);
    slot_owner_ = std::exchange(other.slot_owner_, nullptr);
    slots_ = std::move(other.slots_);
    spare_slots_ = std::move(other.spare_slots_);
    other.slots_.clear();
    other.spare_slots_.clear();
  }
  return *this;
}

Pager::ScanBatch::~ScanBatch() { release_slots(); }

void Pager::ScanBatch::release_slots() {
  if (slot_owner_ != nullptr) {
    slots_.insert(slots_.end(), spare_slots_.begin(), spare_slots_.end());
    if (!slots_.empty()) slot_owner_->give_back_slots(slots_);
  }
  slots_.clear();
  spare_slots_.clear();
  slot_owner_ = nullptr;
}

uint8_t* Pager::ScanBatch::add_buffer(size_t pages) {
  if (pages == 1 && !spare_slots_.empty()) {
    slots_.push_back(spare_slots_.back());
    spare_slots_.pop_back();
    return slots_.back();
  }
  buffers.push_back(std::make_unique_for_overwrite<uint8_t[]>(pages * kPageSize));
  return buffers.back().get();
}

const uint8_t* Pager::ScanBatch::keep_copy(std::span<const uint8_t> image) {
  uint8_t* copy = add_buffer(1);
  std::copy(image.begin(), image.end(), copy);
  return copy;
}

Pager::ScanBatch Pager::read_pages_for_scan(std::span<const uint32_t> page_nos) { return read_pages(page_nos, false); }

Pager::ScanBatch Pager::read_pages_into_cache_slots(std::span<const uint32_t> page_nos) {
  return read_pages(page_nos, true);
}

Pager::ScanBatch Pager::read_pages(std::span<const uint32_t> page_nos, bool into_cache_slots) {
  ScanBatch batch;
  batch.pages.resize(page_nos.size());
  std::vector<uint32_t> missing;
  std::vector<size_t> missing_at;
  {
    MutexLock cache_lock(cache_mu_);
    auto count = cached_page_count_locked();
    for (size_t idx = 0; idx < page_nos.size(); ++idx) {
      const uint32_t page_no = page_nos[idx];
      if (!count) {
        batch.pages[idx].error = count.error();
      } else if (page_no < 1 || page_no > *count) {
        batch.pages[idx].error = StoreError::page_out_of_bounds(page_no, *count);
      } else if (!cache_.contains(page_no)) {
        missing.push_back(page_no);
        missing_at.push_back(idx);
      }
    }
  }
  if (missing.empty()) return batch;
  // A page asked twice is loaded once.
  std::vector<uint32_t> unique = missing;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  ScanBatch loaded;
  loaded.pages.resize(unique.size());
  if (into_cache_slots) {
    loaded.slot_owner_ = this;
    loaded.spare_slots_.reserve(unique.size());
    loaded.slots_.reserve(unique.size());
    MutexLock cache_lock(cache_mu_);
    for (size_t idx = 0; idx < unique.size(); ++idx) loaded.spare_slots_.push_back(cache_.take_slot());
  }
  load_pages(unique, loaded);
  for (size_t idx = 0; idx < missing.size(); ++idx) {
    const size_t at = std::lower_bound(unique.begin(), unique.end(), missing[idx]) - unique.begin();
    batch.pages[missing_at[idx]] = loaded.pages[at];
  }
  for (auto& buffer : loaded.buffers) batch.buffers.push_back(std::move(buffer));
  if (into_cache_slots) {
    batch.slot_owner_ = this;
    batch.slots_ = std::move(loaded.slots_);
    loaded.slots_.clear();
  }
  return batch;
}

void Pager::read_main_pages(std::span<const uint32_t> page_nos, std::span<ScanPage*> out, ScanBatch& batch) {
  MutexLock file_lock(file_mu_);
  auto read_one = [&](size_t idx, uint8_t* image) QEL_REQUIRES(file_mu_) {
    if (auto read = read_exact_at(*file_, std::span<uint8_t>(image, kPageSize), page_offset(page_nos[idx])); !read) {
      out[idx]->error = StoreError(read.error());
    } else {
      out[idx]->image = image;
      out[idx]->computed_crc = page_checksum(image);
    }
  };
  for (size_t first = 0; first < page_nos.size();) {
    size_t end = first + 1;
    while (end < page_nos.size() && page_nos[end] == page_nos[end - 1] + 1) ++end;
    if (!file_) {
      for (size_t idx = first; idx < end; ++idx) out[idx]->error = file_closed_error();
      first = end;
      continue;
    }
    if (end - first > 1 && !batch.in_cache_slots()) {
      uint8_t* run = batch.add_buffer(end - first);
      if (read_exact_at(*file_, std::span<uint8_t>(run, (end - first) * kPageSize), page_offset(page_nos[first]))) {
        for (size_t idx = first; idx < end; ++idx) {
          out[idx]->image = run + (idx - first) * kPageSize;
          out[idx]->computed_crc = page_checksum(out[idx]->image);
        }
        first = end;
        continue;
      }
      // A run that did not read whole (its end past the file's): each page
      // on its own, with its own result.
      for (size_t idx = first; idx < end; ++idx) read_one(idx, run + (idx - first) * kPageSize);
      first = end;
      continue;
    }
    for (size_t idx = first; idx < end; ++idx) read_one(idx, batch.add_buffer(1));
    first = end;
  }
}

void Pager::load_pages(std::span<const uint32_t> page_nos, ScanBatch& batch) {
  std::span<ScanPage> out(batch.pages);
  std::vector<uint32_t> main;
  std::vector<ScanPage*> main_out;
  auto verify_all = [&] {
    for (size_t idx = 0; idx < page_nos.size(); ++idx) {
      ScanPage& page = out[idx];
      if (page.error) continue;
      auto checked = page.computed_crc ? verify_checksum_value(page_nos[idx], page.image, *page.computed_crc)
                                       : verify_checksum(page_nos[idx], page.image);
      if (!checked) {
        page.image = nullptr;
        page.error = checked.error();
      }
    }
  };
  if (read_only_) {
    MutexLock snap_lock(snap_mu_);
    for (size_t idx = 0; idx < page_nos.size(); ++idx) {
      if (ro_) {
        if (auto captured = ro_->tail.find(page_nos[idx]); captured != ro_->tail.end()) {
          out[idx].image = batch.keep_copy(captured->second);
          continue;
        }
      }
      main.push_back(page_nos[idx]);
      main_out.push_back(&out[idx]);
    }
    if (main.empty() || !ro_) {
      read_main_pages(main, main_out, batch);
      verify_all();
      return;
    }
    auto fail_main = [&](const StoreError& error) {
      for (ScanPage* page : main_out) {
        page->image = nullptr;
        page->error = error;
      }
    };
    if (auto fence = check_fence_locked(); !fence) {
      fail_main(fence.error());
      return verify_all();
    }
    read_main_pages(main, main_out, batch);
    // The fences after the read, for the batch: as after each page's read,
    // and before any checksum (a page torn against a checkpoint's copy is a
    // fence to retry, not damage).
    std::vector<PageRef> read;
    for (size_t idx = 0; idx < main.size(); ++idx) {
      if (!main_out[idx]->error) read.push_back({main[idx], main_out[idx]->image});
    }
    if (auto fence = check_after_read_locked(read); !fence) fail_main(fence.error());
    return verify_all();
  }
  {
    MutexLock txn_lock(txn_mu_);
    for (size_t idx = 0; idx < page_nos.size(); ++idx) {
      if (txn_.wal) {
        auto frame = txn_.wal->read_frame(page_nos[idx]);
        if (!frame) {
          out[idx].error = frame.error();
          continue;
        }
        if (!frame->empty()) {
          out[idx].image = batch.keep_copy(*frame);
          continue;
        }
      }
      main.push_back(page_nos[idx]);
      main_out.push_back(&out[idx]);
    }
  }
  read_main_pages(main, main_out, batch);
  verify_all();
}

Result<uint64_t, StoreError> Pager::sum_leaf_chain_cells(uint32_t first_page, size_t count_offset, size_t link_offset) {
  if (count_offset + 2 > kUsableSize || link_offset + 4 > kUsableSize) {
    return StoreError::integrity("sum_leaf_chain_cells: field offset beyond the page");
  }
  MutexLock cache_lock(cache_mu_);
  QEL_ASSIGN_OR_RETURN(const uint32_t count, cached_page_count_locked());
  uint64_t sum = 0;
  uint64_t steps = 0;
  // The pages read ahead, not cached when they were read: window[i] holds
  // page window_first + i (null for a page that was cached then).
  uint32_t window_first = 0;
  std::vector<uint32_t> window_pages;
  ScanBatch loaded;
  std::vector<const ScanPage*> window;
  PageBuf single;
  for (uint32_t page_no = first_page; page_no != 0;) {
    if (page_no > count) return StoreError::page_out_of_bounds(page_no, count);
    // A damaged sibling link can close a loop; no chain visits more pages
    // than the store holds.
    if (++steps > count) {
      return StoreError::integrity("sum_leaf_chain_cells: chain from page " + std::to_string(first_page) +
                                   " is longer than db_size=" + std::to_string(count));
    }
    const uint8_t* image;
    if (PageCache::Entry* entry = cache_.find(page_no)) {
      image = entry->image.data();
    } else {
      if (page_no < window_first || page_no >= window_first + window.size()) {
        // Leaves written in key order sit mostly one after the other in the
        // file: the pages from here on are read ahead together.
        window_first = page_no;
        window_pages.clear();
        for (uint32_t ahead = page_no; ahead <= count && window_pages.size() < kChainReadAhead; ++ahead) {
          if (ahead == page_no || !cache_.contains(ahead)) window_pages.push_back(ahead);
          if (ahead == UINT32_MAX) break;
        }
        window.assign(window_pages.back() - page_no + 1, nullptr);
        loaded = ScanBatch();
        loaded.pages.resize(window_pages.size());
        load_pages(window_pages, loaded);
        for (size_t idx = 0; idx < window_pages.size(); ++idx) window[window_pages[idx] - page_no] = &loaded.pages[idx];
      }
      const ScanPage* page = window[page_no - window_first];
      if (page == nullptr) {
        // Cached when the window was read (the walk holds the cache lock,
        // so it still is); kept for safety.
        QEL_ASSIGN_OR_RETURN(single, load_page(page_no));
        image = single.data();
      } else if (page->error) {
        return *page->error;
      } else {
        image = page->image;
      }
    }
    sum += get_u16(image + count_offset);
    page_no = get_u32(image + link_offset);
  }
  return sum;
}

Result<void, StoreError> Pager::write_page(uint32_t page_no, std::span<const uint8_t> data) {
  if (data.size() != kPageSize) {
    return StoreError::integrity("write_page: data length " + std::to_string(data.size()) + " != page_size " +
                                 std::to_string(kPageSize));
  }
  if (page_no == 0) {
    auto count = db_size();
    return StoreError::page_out_of_bounds(0, count ? *count : 0);
  }
  QEL_TRY(record_before_image(page_no));
  MutexLock cache_lock(cache_mu_);
  cache_.put_dirty_copy(page_no, data);
  return {};
}

Result<uint32_t, StoreError> Pager::read_header_u32(size_t offset) {
  if (offset + 4 > kUsableSize) {
    return StoreError::integrity("read_header_u32: offset " + std::to_string(offset) + " beyond the header");
  }
  MutexLock cache_lock(cache_mu_);
  if (cache_.header() == nullptr) QEL_TRY(ensure_present(1));
  return get_u32(cache_.header() + offset);
}

Result<void, StoreError> Pager::write_header_u32(size_t offset, uint32_t value) {
  if (offset + 4 > kUsableSize) {
    return StoreError::integrity("write_header_u32: offset " + std::to_string(offset) + " beyond the header");
  }
  QEL_TRY(record_before_image(1));
  MutexLock cache_lock(cache_mu_);
  QEL_TRY(ensure_present(1));
  put_u32(cache_.edit(1).data() + offset, value);
  cache_.evict_to_budget(std::nullopt);
  return {};
}

Result<uint32_t, StoreError> Pager::append_page() {
  // A zero page is seldom committed as it is (a split or a new tree writes
  // it whole next): its checksum waits for its bytes to leave the cache.
  return append_page_filled(
      [](uint32_t /*page_no*/, std::span<uint8_t> image) { std::fill(image.begin(), image.end(), uint8_t{0}); },
      /*stamp_now=*/false);
}

void Pager::set_cache_pages(std::optional<uint64_t> budget) {
  MutexLock cache_lock(cache_mu_);
  cache_.set_budget(budget);
}

size_t Pager::cached_page_count() {
  MutexLock cache_lock(cache_mu_);
  return cache_.size();
}

size_t Pager::dirty_page_count() {
  MutexLock cache_lock(cache_mu_);
  return cache_.dirty_count();
}

// ---------------------------------------------------------- transactions

Result<void, StoreError> Pager::check_not_failed_locked(const char* op) {
  if (txn_.failed) return StoreError::integrity(std::string(op) + ": a failed commit must be rolled back first");
  return {};
}

Result<void, StoreError> Pager::journal_page_locked(uint32_t page_no) {
  if (txn_.journal->contains(page_no)) return {};  // first image per transaction wins
  PageBuf image(kPageSize);
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    QEL_TRY(read_exact_at(*file_, image, page_offset(page_no)));
  }
  txn_.journal->record(page_no, image);
  return {};
}

Result<void, StoreError> Pager::record_before_image(uint32_t page_no) {
  MutexLock txn_lock(txn_mu_);
  QEL_TRY(check_not_failed_locked("write_page"));
  if (!txn_.in_txn || txn_.wal_mode) return {};
  if (!txn_.journal) {
    // The transaction's first page write: the journal is taken now. If that
    // fails the write fails and the transaction stays open, still clean.
    QEL_TRY(take_journal_locked());
  }
  if (page_no > txn_.begin_page_count) return {};
  return journal_page_locked(page_no);
}

Result<void, StoreError> Pager::begin_write() {
  if (read_only_) return StoreError::read_only("begin_write");
  uint32_t count;
  std::vector<uint32_t> already_dirty;
  {
    MutexLock cache_lock(cache_mu_);
    QEL_TRY(ensure_present(1));
    count = get_u32(cache_.view(1).data() + kHeaderPageCountOffset);
    already_dirty = cache_.dirty_page_numbers();
  }
  MutexLock txn_lock(txn_mu_);
  if (txn_.in_txn) return StoreError::integrity("begin_write: a transaction is already open");
  if (txn_.wal_mode) {
    set_in_txn(true);
    txn_.begin_page_count = count;
    return {};
  }
  // Page 1 may be dirty: a page appended outside a transaction counts in
  // its header but has nothing committed on disk to journal or restore.
  uint64_t file_pages;
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    QEL_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
    file_pages = length / kPageSize;
  }
  count = static_cast<uint32_t>(std::min<uint64_t>(count, file_pages));
  set_in_txn(true);
  txn_.begin_page_count = count;

  // The journal is made at the first page write (a transaction that writes
  // nothing costs no I/O), or now when pages dirtied outside any transaction
  // join this commit: their committed images are journaled too, so a crash
  // while they are written is undone.
  if (already_dirty.empty()) return {};
  // A failed begin leaves no transaction open: writes made after it must not
  // silently join a transaction that has no journal to undo it.
  auto abandon = [&](StoreError err) QEL_REQUIRES(txn_mu_) -> Result<void, StoreError> {
    idle_journal_locked();  // nothing of it reached the disk
    set_in_txn(false);
    return err;
  };
  if (auto taken = take_journal_locked(); !taken) {
    set_in_txn(false);
    return taken.error();
  }
  for (uint32_t page_no : already_dirty) {
    if (page_no > count) continue;  // nothing committed to save
    auto saved = journal_page_locked(page_no);
    if (!saved) return abandon(saved.error());
  }
  return {};
}

Result<void, StoreError> Pager::take_journal_locked() {
  if (txn_.idle_journal) {
    txn_.journal = std::move(txn_.idle_journal);
    return {};
  }
  QEL_ASSIGN_OR_RETURN(txn_.journal, Journal::create(ops_, path_));
  return {};
}

void Pager::idle_journal_locked() {
  if (!txn_.journal) return;
  txn_.journal->clear_records();
  txn_.idle_journal = std::move(txn_.journal);
}

Result<void, StoreError> Pager::sync_main_locked(uint64_t length_before, uint64_t end_written) {
  // Within a durable size, the data-only flush is complete.
  if (main_size_durable_ && end_written <= length_before) return file_->sync_data();
  QEL_TRY(sync_file(*file_));
  main_size_durable_ = true;
  return {};
}

Result<void, StoreError> Pager::commit_journal_locked(std::span<const PageRef> pages, bool* final_reached) {
  *final_reached = false;
  Journal* journal = txn_.journal.get();
  if (journal != nullptr) {
    QEL_TRY(journal->write_records());
    QEL_TRY(journal->sync());
    QEL_TRY(journal->write_count());
    QEL_TRY(journal->sync());
  }
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    QEL_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
    QEL_TRY(write_page_runs(*file_, pages, length));
    const uint64_t end = pages.empty() ? 0 : page_offset(pages.back().page_no) + kPageSize;
    QEL_TRY(sync_main_locked(length, end));
  }
  if (journal != nullptr) {
    // From the zero write on, no before-image may be written: if the zero
    // reached the disk, a crash in the middle of such an undo would have no
    // journal to repair it. A failure here is reported, but the commit
    // stands (and the journal is dropped: see commit()).
    *final_reached = true;
    QEL_TRY(journal->write_zero_count());
    QEL_TRY(journal->sync());
  }
  return {};
}

Result<void, StoreError> Pager::commit() { return commit_impl(/*raise_counter=*/true); }

Result<void, StoreError> Pager::commit_impl(bool raise_counter) {
  const bool id_due = raise_counter && store_id_due_.load(std::memory_order_relaxed);
  if (raise_counter) {
    bool writing = false;
    bool journal_commit = false;
    {
      MutexLock txn_lock(txn_mu_);
      writing = txn_.in_txn && !txn_.failed;
      journal_commit = writing && !txn_.wal_mode;
    }
    if ((journal_commit || (writing && id_due)) && dirty_page_count() > 0) {
      // Readers without a lock tell commits apart by this counter (see
      // snapshot.h); page 1 is journaled and written like any changed page.
      if (journal_commit) {
        QEL_ASSIGN_OR_RETURN(const uint32_t counter, read_header_u32(kHeaderCommitCounterOffset));
        QEL_TRY(write_header_u32(kHeaderCommitCounterOffset, counter + 1));
      }
      // A file without a store id gets one from its first commit that
      // writes: never from an open, which must leave a file it then refuses
      // (or only reads) as it was.
      if (id_due) QEL_TRY(write_store_id());
    }
  }
  // Views of the dirty images: they stay put until the commit ends, since
  // only the writer (who is here) changes or drops dirty pages.
  std::vector<PageRef> pages;
  {
    MutexLock cache_lock(cache_mu_);
    pages = cache_.dirty_images();
  }
  QEL_ASSIGN_OR_RETURN(const uint32_t count, read_header_u32(kHeaderPageCountOffset));
  MutexLock txn_lock(txn_mu_);
  if (!txn_.in_txn) return StoreError::integrity("commit: no transaction is open");
  QEL_TRY(check_not_failed_locked("commit"));
  if (txn_.wal_mode) {
    if (!pages.empty()) {
      if (!txn_.wal) return StoreError::integrity("commit: WAL mode without a writer");
      for (const PageRef& page : pages) {
        if (page.page_no > count) {
          return StoreError::integrity("commit: page " + std::to_string(page.page_no) + " is beyond the page count " +
                                       std::to_string(count));
        }
      }
      auto appended = txn_.wal->append_frames(pages, count);
      if (!appended) {
        txn_.wal->reset_to_committed();
        return appended.error();
      }
    }
    // The commit is durable once the log is synced. A checkpoint that fails
    // here changes nothing the commit promised: it is retried next time.
    if (txn_.wal && txn_.wal->frame_count() >= kWalAutoCheckpointFrames) {
      MutexLock file_lock(file_mu_);
      if (file_) (void)txn_.wal->checkpoint(*file_);
    }
    if (id_due && !pages.empty()) store_id_due_.store(false, std::memory_order_relaxed);
    set_in_txn(false);
    txn_lock.unlock();
    MutexLock cache_lock(cache_mu_);
    cache_.clear_dirty();
    return {};
  }

  if (pages.empty()) {
    // Nothing changed: no I/O. A journal taken for a write that then failed
    // still holds count 0 on disk.
    idle_journal_locked();
    set_in_txn(false);
    return {};
  }
  Result<void, StoreError> done;
  for (const PageRef& page : pages) {
    if (page.page_no > count) {
      done = StoreError::integrity("commit: page " + std::to_string(page.page_no) + " is beyond the page count " +
                                   std::to_string(count));
      break;
    }
  }
  bool final_reached = false;
  if (done) done = commit_journal_locked(pages, &final_reached);
  if (!done && !final_reached) {
    StoreError err = std::move(done).error();
    (void)rollback_locked(txn_lock);  // on failure it leaves the transaction marked failed
    return err;
  }
  // Committed, even when the last step (making the zero count durable)
  // failed: that error is reported, the data is the new state. A journal
  // whose zero may not be on disk is not reused: it is removed (which ends
  // the commit as well, as far as it gets), and the next transaction
  // creates a new one.
  if (id_due) store_id_due_.store(false, std::memory_order_relaxed);
  if (done) {
    idle_journal_locked();
  } else {
    txn_.journal->close();
    (void)ops_.remove(txn_.journal->path());
    txn_.journal.reset();
  }
  set_in_txn(false);
  txn_lock.unlock();
  MutexLock cache_lock(cache_mu_);
  cache_.clear_dirty();
  return done;
}

Result<void, StoreError> Pager::restore_main_file_locked() {
  Journal& journal = *txn_.journal;
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    for (const Journal::Record& rec : journal.records()) {
      QEL_TRY(write_all_at(*file_, rec.image, page_offset(rec.page_no)));
    }
    QEL_TRY(sync_file(*file_));
    QEL_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
    const uint64_t begin_length = uint64_t{txn_.begin_page_count} * kPageSize;
    if (length > begin_length) {
      // Durable before the journal goes: else a power cut could keep the
      // appended pages past the restored count with no journal to cut them.
      main_size_durable_ = false;
      QEL_TRY(file_->truncate(begin_length));
      QEL_TRY(sync_file(*file_));
      main_size_durable_ = true;
    }
  }
  // The main file is back in its committed state, durably: the journal is
  // no longer hot.
  QEL_TRY(journal.write_zero_count());
  return journal.sync();
}

Result<void, StoreError> Pager::rollback_locked(MutexLock& txn_lock) {
  if (!txn_.in_txn) {
    txn_lock.unlock();
    return {};
  }
  if (txn_.wal_mode) {
    if (txn_.wal) txn_.wal->reset_to_committed();
    set_in_txn(false);
    txn_lock.unlock();
    MutexLock cache_lock(cache_mu_);
    cache_.drop_dirty();
    return {};
  }
  // Once the record count may be on disk the journal is hot and the main file
  // may hold some of the new pages: put the committed images back on disk
  // before the cache forgets the new ones. If that fails the journal stays
  // for the next open to replay, and the transaction stays open (failed) so
  // the cache keeps agreeing with what a reader of this pager expects.
  const bool hot = txn_.journal && txn_.journal->commit_point_attempted();
  if (hot) {
    auto restored = restore_main_file_locked();
    if (!restored) {
      set_failed(true);
      txn_lock.unlock();
      return restored.error();
    }
  }
  std::vector<Journal::Record> records;
  const bool had_journal = txn_.journal != nullptr;
  if (txn_.journal) {
    records = txn_.journal->records();
    // The count on disk is 0: it was never written, or the undo above
    // zeroed it durably.
    idle_journal_locked();
  }
  const uint32_t begin_page_count = txn_.begin_page_count;
  set_in_txn(false);
  set_failed(false);
  txn_lock.unlock();

  {
    MutexLock cache_lock(cache_mu_);
    cache_.drop_dirty();
    for (const Journal::Record& rec : records) cache_.insert_clean_no_evict(rec.page_no, rec.image);
  }
  // Without a journal the transaction wrote nothing: no file work.
  if (hot || !had_journal) return {};
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    QEL_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
    const uint64_t begin_length = uint64_t{begin_page_count} * kPageSize;
    if (length > begin_length) {
      main_size_durable_ = false;
      QEL_TRY(file_->truncate(begin_length));
    }
  }
  return {};
}

Result<void, StoreError> Pager::rollback() {
  MutexLock txn_lock(txn_mu_);
  return rollback_locked(txn_lock);
}

Result<void, StoreError> Pager::checkpoint() {
  // A reader copies nothing into the main file: reporting success would tell
  // its caller that the log was folded in when it was not.
  if (read_only_) return StoreError::read_only("checkpoint");
  MutexLock txn_lock(txn_mu_);
  if (!txn_.wal) return {};  // journal mode: the main file is always current
  MutexLock file_lock(file_mu_);
  if (!file_) return file_closed_error();
  return txn_.wal->checkpoint(*file_);
}

std::optional<uint64_t> Pager::wal_frame_count() {
  MutexLock txn_lock(txn_mu_);
  if (!txn_.wal) return std::nullopt;
  return txn_.wal->frame_count();
}

Result<void, StoreError> Pager::enable_wal_mode() {
  // A reader switching the store would truncate the live writer's log.
  if (read_only_) return StoreError::read_only("enable_wal_mode");
  {
    MutexLock txn_lock(txn_mu_);
    if (txn_.wal_mode) return {};
    if (txn_.in_txn) return StoreError::integrity("enable_wal_mode: a transaction is open");
    QEL_TRY(check_not_failed_locked("enable_wal_mode"));
  }
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<Wal> wal, Wal::create(ops_, path_));
  // The committed header, not the cached one: a write made outside a
  // transaction may have changed page 1 without committing it.
  PageBuf header;
  {
    MutexLock file_lock(file_mu_);
    if (!file_) return file_closed_error();
    header.resize(kPageSize);
    QEL_TRY(read_exact_at(*file_, header, 0));
  }
  QEL_TRY(verify_checksum(1, header.data()));
  const PageBuf before = header;
  std::optional<StoreError> switch_error;
  header[kHeaderWriteVersionOffset] = kVersionWal;
  header[kHeaderReadVersionOffset] = kVersionWal;
  // The switch commits page 1, so it is the commit that gives a file
  // without a store id its id, like any other commit that writes.
  std::optional<StoreId> given;
  if (store_id_due_.load(std::memory_order_relaxed)) {
    given = new_store_id();
    std::memcpy(header.data() + kHeaderStoreIdOffset, given->data(), given->size());
  }
  stamp_checksum(header.data());
  {
    // Page 1 is rewritten in place, so it goes through a one-page journal
    // commit: a torn write of the header page would lose the whole store.
    MutexLock txn_lock(txn_mu_);
    if (txn_.in_txn) return StoreError::integrity("enable_wal_mode: a transaction is open");
    QEL_TRY(take_journal_locked());
    txn_.journal->record(1, before);
    set_in_txn(true);
    txn_.begin_page_count = get_u32(before.data() + kHeaderPageCountOffset);
    const PageRef header_ref{1, header.data()};
    bool final_reached = false;
    auto written = commit_journal_locked({&header_ref, 1}, &final_reached);
    if (!written && final_reached) {
      // The new header is in place and the journal's zero count written:
      // the switch stands and only its durability step failed, which is
      // reported.
      switch_error = std::move(written).error();
    } else if (!written) {
      // Put the committed page 1 back exactly as a replay would; if even
      // that fails, the journal stays for the next open and the pager
      // refuses further work until a rollback.
      if (txn_.journal->commit_point_attempted()) {
        auto restored = restore_main_file_locked();
        if (!restored) {
          set_failed(true);
          return written.error();
        }
      }
      idle_journal_locked();
      set_in_txn(false);
      return written.error();
    }
    // Log mode makes no journal: the file goes (a leftover with count 0
    // would only be deleted by the next open).
    std::unique_ptr<Journal> done = std::move(txn_.journal);
    txn_.idle_journal.reset();
    done->close();
    (void)ops_.remove(done->path());
    set_in_txn(false);
  }
  if (given) store_id_due_.store(false, std::memory_order_relaxed);
  {
    MutexLock cache_lock(cache_mu_);
    if (cache_.is_dirty(1)) {
      // The pending change still commits, now carrying the new mode and the
      // id: without it, that commit would take the id off the file again.
      const std::span<uint8_t> pending = cache_.edit(1);
      pending[kHeaderWriteVersionOffset] = kVersionWal;
      pending[kHeaderReadVersionOffset] = kVersionWal;
      if (given) std::memcpy(pending.data() + kHeaderStoreIdOffset, given->data(), given->size());
    } else {
      cache_.insert_clean_no_evict(1, header);
    }
  }
  MutexLock txn_lock(txn_mu_);
  txn_.wal = std::move(wal);
  txn_.wal_mode = true;
  if (switch_error) return *std::move(switch_error);
  return {};
}

// ------------------------------------------------------ read-only snapshots

Result<uint32_t, StoreError> Pager::read_commit_counter() {
  uint8_t counter[4];
  MutexLock file_lock(file_mu_);
  if (!file_) return file_closed_error();
  QEL_TRY(read_exact_at(*file_, counter, kHeaderCommitCounterOffset));
  return get_u32(counter);
}

Result<uint8_t, StoreError> Pager::read_write_version() {
  uint8_t version = 0;
  MutexLock file_lock(file_mu_);
  if (!file_) return file_closed_error();
  QEL_TRY(read_exact_at(*file_, std::span<uint8_t>(&version, 1), kHeaderWriteVersionOffset));
  return version;
}

Result<void, StoreError> Pager::check_fence_locked() {
  QEL_ASSIGN_OR_RETURN(const uint64_t length, file_length());
  if (length != ro_->main_length) return StoreError::snapshot_fence(kFenceSizeText);
  QEL_ASSIGN_OR_RETURN(const uint32_t counter, read_commit_counter());
  if (counter != ro_->commit_counter) return StoreError::snapshot_fence(kFenceCommitText);
  const HeaderIdentity identity = read_wal_header(ops_, ro_->wal_path);
  if (!(identity == ro_->identity)) return StoreError::snapshot_fence(kFenceGenerationText);
  // Also with a log: a log left by a switch that never completed sits beside
  // a store that still commits through its journal.
  if (journal_is_hot(ops_, journal_path(path_))) return StoreError::snapshot_fence(kFenceHotJournalText);
  return {};
}

Result<void, StoreError> Pager::check_after_read_locked(uint32_t page_no, const PageBuf& image) {
  const PageRef page{page_no, image.data()};
  return check_after_read_locked(std::span<const PageRef>(&page, 1));
}

Result<void, StoreError> Pager::check_after_read_locked(std::span<const PageRef> pages) {
  return check_after_read_since_locked(pages, ro_->committed_end);
}

Result<void, StoreError> Pager::check_after_read_since_locked(std::span<const PageRef> pages, uint64_t since) {
  QEL_ASSIGN_OR_RETURN(const uint64_t length, file_length());
  if (length != ro_->main_length) return StoreError::snapshot_fence(kFenceSizeText);
  QEL_ASSIGN_OR_RETURN(const uint32_t counter, read_commit_counter());
  if (counter != ro_->commit_counter) return StoreError::snapshot_fence(kFenceCommitText);
  if (journal_is_hot(ops_, journal_path(path_))) return StoreError::snapshot_fence(kFenceHotJournalText);
  if (newer_frame_may_match_any(ops_, ro_->wal_path, ro_->identity, since, pages)) {
    return StoreError::snapshot_fence(kFencePageText);
  }
  // Last: while the header is unchanged, the frames scanned above were all
  // still in the log (a checkpoint rewrites the header before any of them
  // changes).
  const HeaderIdentity identity = read_wal_header(ops_, ro_->wal_path);
  if (!(identity == ro_->identity)) return StoreError::snapshot_fence(kFenceGenerationText);
  return {};
}

Result<void, StoreError> Pager::check_snapshot_fence() {
  MutexLock snap_lock(snap_mu_);
  if (!ro_) return {};
  return check_fence_locked();
}

Result<bool, StoreError> Pager::refresh_ro_snapshot() {
  if (!read_only_) return StoreError::integrity("refresh_ro_snapshot: pager is not read-only");
  std::string log_path;
  std::optional<CaptureBase> base;
  {
    MutexLock snap_lock(snap_mu_);
    if (!ro_) return StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence");
    log_path = ro_->wal_path;
    if (ro_->identity.present) base = CaptureBase{ro_->identity, ro_->committed_end, ro_->committed_chain};
  }
  const LengthSource length = [this] { return file_length(); };
  // A first pass continues the held snapshot's log when it can; when the
  // main file moved meanwhile, a second captures the whole log.
  for (int pass = 0;; ++pass) {
    const CaptureBase* from = pass == 0 && base ? &*base : nullptr;
    QEL_ASSIGN_OR_RETURN(ReadSnapshot snap, capture_ro_snapshot(ops_, log_path, kPageSize, length, {}, from));
    QEL_ASSIGN_OR_RETURN(const uint32_t counter, read_commit_counter());
    QEL_ASSIGN_OR_RETURN(const uint8_t version, read_write_version());
    const bool journal_mode = version == kVersionJournal;
    MutexLock cache_lock(cache_mu_);
    MutexLock snap_lock(snap_mu_);
    changes_.reset();
    if (!snap.incremental) return adopt_snapshot_locked(std::move(snap), counter, journal_mode);
    if (snap.main_length == ro_->main_length && counter == ro_->commit_counter && snap.identity == ro_->identity &&
        !journal_mode && snap.committed_end >= ro_->committed_end) {
      return adopt_incremental_locked(std::move(snap));
    }
  }
}

bool Pager::adopt_incremental_locked(ReadSnapshot snap) {
  if (snap.committed_end == ro_->committed_end) return false;
  RefreshChanges changes;
  changes.committed_end = ro_->committed_end;
  changes.main_length = ro_->main_length;
  for (auto& [page_no, image] : snap.tail) {
    changes.written.insert(page_no);
    cache_.erase(page_no);
    auto held = ro_->tail.find(page_no);
    if (held == ro_->tail.end()) {
      ro_->tail.emplace(page_no, std::move(image));
    } else {
      changes.tail.emplace(page_no, std::exchange(held->second, std::move(image)));
    }
  }
  ro_->committed_chain = snap.commit_chains.back().second;
  ro_->tail_end = snap.tail_end;
  ro_->committed_end = snap.committed_end;
  changes_ = std::move(changes);
  return true;
}

namespace {

// Whether a capture's commits include one ending at `end` with checksum
// chain `chain` (the commits are in log order).
bool chains_through(const std::vector<std::pair<uint64_t, WalChecksum>>& commit_chains, uint64_t end,
                    const WalChecksum& chain) {
  auto at = std::lower_bound(commit_chains.begin(), commit_chains.end(), end,
                             [](const auto& entry, uint64_t offset) { return entry.first < offset; });
  return at != commit_chains.end() && at->first == end && at->second == chain;
}

}  // namespace

Result<bool, StoreError> Pager::adopt_snapshot_locked(ReadSnapshot snap, uint32_t counter, bool journal_mode) {
  const bool same_generation =
      snap.main_length == ro_->main_length && snap.identity == ro_->identity && counter == ro_->commit_counter;
  // Compared by the end of the last commit: valid frames past it may be a
  // torn commit that the writer later overwrites with fewer frames. Under
  // one log header the writer only appends, except that it cuts off a
  // commit whose sync failed and writes its next commits over it. So when
  // the log in the same generation is shorter, or no longer holds this
  // reader's last commit (no commit ends where it ended with the same
  // checksum chain), the reader had adopted a withdrawn commit: the new
  // snapshot is adopted whole and the caller told to retry what it read.
  std::optional<StoreError> withdrawn;
  if (same_generation && snap.committed_end < ro_->committed_end) {
    withdrawn = StoreError::snapshot_fence("refresh_ro_snapshot: captured tail " + std::to_string(snap.committed_end) +
                                           " behind adopted tail " + std::to_string(ro_->committed_end));
  } else if (same_generation && snap.identity.present && ro_->committed_end > kWalHeaderSize &&
             !chains_through(snap.commit_chains, ro_->committed_end, ro_->committed_chain)) {
    withdrawn = StoreError::snapshot_fence("refresh_ro_snapshot: the commit ending at " +
                                           std::to_string(ro_->committed_end) + " was replaced");
  }
  // Without a log, a commit shows only in the main file. A rollback-journal
  // commit raises the header's commit counter, so an unchanged counter and
  // length mean nothing moved. A log-mode store without a log (a writer's
  // recovery between removing the old log and creating the new one) may have
  // had frames copied in with the counter unchanged: always moved.
  const bool no_log =
      !snap.identity.present && !ro_->identity.present && snap.tail.empty() && ro_->tail.empty() && !journal_mode;
  if (same_generation && !no_log && !withdrawn && snap.tail == ro_->tail) return false;
  // What changed is known when the log kept its generation and the frames up
  // to the old snapshot's last commit still chain to the same checksum: then
  // every change since lies in frames past that point.
  WalChecksum new_chain;
  if (!snap.commit_chains.empty()) new_chain = snap.commit_chains.back().second;
  if (same_generation && !withdrawn && snap.identity.present && ro_->identity.present && !journal_mode) {
    if (chains_through(snap.commit_chains, ro_->committed_end, ro_->committed_chain)) {
      RefreshChanges changes;
      changes.committed_end = ro_->committed_end;
      changes.main_length = ro_->main_length;
      for (const auto& [page_no, offset] : snap.latest_frame) {
        if (offset >= ro_->committed_end) changes.written.insert(page_no);
      }
      changes_ = std::move(changes);
    }
  }
  if (!same_generation || no_log || withdrawn) {
    cache_.clear();
  } else {
    // Both ways: a page of the old tail missing from the new one belonged
    // to a withdrawn commit.
    for (const auto& [page_no, image] : snap.tail) {
      auto old = ro_->tail.find(page_no);
      if (old == ro_->tail.end() || old->second != image) cache_.erase(page_no);
    }
    for (const auto& [page_no, image] : ro_->tail) {
      if (!snap.tail.contains(page_no)) cache_.erase(page_no);
    }
  }
  if (changes_) changes_->tail = std::move(ro_->tail);
  ro_->tail = std::move(snap.tail);
  ro_->committed_chain = new_chain;
  ro_->tail_end = snap.tail_end;
  ro_->committed_end = snap.committed_end;
  ro_->identity = snap.identity;
  ro_->main_length = snap.main_length;
  ro_->commit_counter = counter;
  if (withdrawn) return *std::move(withdrawn);
  return true;
}

std::optional<absl::flat_hash_set<uint32_t>> Pager::pages_written_by_refresh() {
  MutexLock snap_lock(snap_mu_);
  if (!changes_) return std::nullopt;
  return changes_->written;
}

Result<PageBuf, StoreError> Pager::read_page_before_refresh(uint32_t page_no) {
  {
    MutexLock snap_lock(snap_mu_);
    if (!changes_ || !ro_) {
      return StoreError::integrity("read_page_before_refresh: the refresh's changes are not known");
    }
    if (changes_->written.contains(page_no)) {
      if (auto held = changes_->tail.find(page_no); held != changes_->tail.end()) {
        QEL_TRY(verify_checksum(page_no, held->second.data()));
        return held->second;
      }
      if (page_no < 1 || page_offset(page_no) + kPageSize > changes_->main_length) {
        return StoreError::integrity("read_page_before_refresh: page " + std::to_string(page_no) +
                                     " lay beyond the previous snapshot's file");
      }
      // The main file still holds the previous image unless a checkpoint is
      // copying a frame written since over it: the fences say which.
      QEL_TRY(check_fence_locked());
      QEL_ASSIGN_OR_RETURN(PageBuf image, read_main_page(page_no));
      const PageRef page{page_no, image.data()};
      QEL_TRY(check_after_read_since_locked(std::span<const PageRef>(&page, 1), changes_->committed_end));
      QEL_TRY(verify_checksum(page_no, image.data()));
      return image;
    }
  }
  return read_page_for_scan(page_no);
}

void Pager::forget_refresh_changes() {
  std::optional<RefreshChanges> dropped;
  {
    MutexLock snap_lock(snap_mu_);
    dropped = std::move(changes_);
    changes_.reset();
  }
}

bool Pager::in_txn() { return in_txn_flag_.load(std::memory_order_acquire); }

bool Pager::wal_mode() {
  MutexLock txn_lock(txn_mu_);
  return txn_.wal_mode;
}

// ----------------------------------------------------------- file queries

Result<uint32_t, StoreError> Pager::file_page_count() {
  QEL_ASSIGN_OR_RETURN(const uint64_t length, file_length());
  return static_cast<uint32_t>(length / kPageSize);
}

Result<uint64_t, StoreError> Pager::file_length() {
  MutexLock file_lock(file_mu_);
  if (!file_) return file_closed_error();
  return file_->length();
}

}  // namespace qel::store
