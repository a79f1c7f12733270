// Pager: owner of one store file, its page cache and its write transaction.
//
// Everything above the pager (freelist, B-trees, the native store) sees pages
// only through it: counted reads (`read_page`, or `visit_page` for a look at
// the cached image), uncounted scan reads, whole page writes, in-place edits
// (`edit_page`) and header-field writes. Writes land in the page cache as
// dirty pages; their checksum is stamped before their bytes leave the cache
// (a copy handed out, a commit), and nothing reaches the disk until `commit`.
//
// Transactions, rollback-journal mode (see journal.h for the file layout):
//   idle --begin_write--> open --commit/rollback--> idle
//   begin_write  takes the page count (the smaller of the header's and the
//                file's length in pages). Pages already dirty from writes
//                made outside a transaction are journaled at this point, so
//                they commit atomically with the rest.
//   page writes  the first one takes the journal: the one kept open from the
//                last transaction (count 0 durable), else a new file (header,
//                directory sync). Before the first change of a page that
//                existed at begin, its committed image is read from the main
//                file (not the cache) and kept in the journal's record list.
//   commit       raises the header's commit counter, then records+trailer,
//                sync, count at 12, sync (commit point), dirty pages into the
//                main file, sync, count 0 at 12, sync (permanent). The journal
//                stays open for the next transaction. Nothing dirty: no I/O.
//                A commit never writes a page above the page count. On
//                failure the transaction is rolled back and the commit's
//                error returned, so no later write can silently join it;
//                once the count 0 is being written the commit stands, and a
//                failure after that is reported without any undo.
//   rollback     drops dirty pages and puts the before-images back as clean
//                cached pages. If the commit point may already be on disk (a
//                failed commit), the before-images are first written back into
//                the main file, synced, the file truncated to its begin-time
//                length and synced, and the journal's count zeroed and synced,
//                exactly as replay would; if that fails the journal stays for
//                the next open and the transaction stays open, still marked
//                failed.
//   close        removes the kept journal (its count is 0).
//
// Transactions, write-ahead-log mode (see wal.h for the file layout):
//   begin_write  only marks the transaction open.
//   page writes  only make pages dirty in the cache.
//   commit       appends the dirty pages as frames (the last one carrying
//                the page count) and syncs the log once; the commit is
//                durable from that sync. When the log then holds 1000 frames
//                or more it is checkpointed; a failed checkpoint does not
//                fail the durable commit and is retried at the next commit.
//                A failed append resets the log's append position and
//                running checksum and leaves the transaction open.
//   rollback     forgets the torn frames and the dirty pages.
//   reads        take a page's latest committed frame, else the main file.
// `enable_wal_mode` switches for good, outside any transaction: the log is
// created first, then the committed page 1 (read from disk, never the
// cache's possibly uncommitted image) gets version bytes 2, and a store id
// if the file has none, through a one-page journal commit, so a torn header
// write is undone at the next open (which replays a hot journal before it
// looks at byte 18).
//
// Read-only pagers (`open_read_only`) take no lock, never write a file, and
// read through a captured snapshot guarded by fences (see snapshot.h). The
// snapshot state has its own mutex, taken after the cache and transaction
// mutexes and before the file mutex, so a refresh cannot race a page load.
//
// Open: take the flock-based exclusive lock, create and format a new file
// (three pages with a fresh store id, committed through the journal), or run
// crash recovery: a hot journal is replayed before page 1 is read. No open
// writes the store itself: a store whose header has no store id yet gets one
// in its first commit that writes anything (page 1 is rewritten by that
// commit anyway; the switch to the log is such a commit), and a read-only
// pager never writes one. Until that commit stands, `store_id` reports none.
// Recovery never touches the files of something that is not a store: the
// main file must begin with the store's magic before a journal is replayed
// or a log recovered. A store whose header says write-ahead-log mode first
// gets its old log's committed frames copied into the main file; the log's
// file is then kept for the new writer under a new generation (see wal.h).
//
// Thread safety: every method may be called from any thread. Four mutexes,
// always taken in the order cache -> transaction -> snapshot -> file, each
// held through an RAII guard, so a failed operation leaves them usable. Each
// member names the mutex that guards it and each *_locked helper the one it
// needs, so Clang's lock analysis checks every access. Callers serialise
// whole transactions (one writer thread at a time drives begin/commit).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "store/io.h"
#include "store/journal.h"
#include "store/page_cache.h"
#include "store/page_format.h"
#include "store/snapshot.h"
#include "store/store_error.h"
#include "store/wal.h"

namespace qel::store {

// The pager's transaction state; guarded by the transaction mutex.
struct TxnState {
  // The running transaction's journal, from its first page write on.
  std::unique_ptr<Journal> journal;
  // The journal file kept open between transactions, its count durably 0.
  std::unique_ptr<Journal> idle_journal;
  std::unique_ptr<Wal> wal;
  uint32_t begin_page_count = 0;
  bool in_txn = false;
  bool wal_mode = false;
  // A commit failed and its automatic rollback could not restore the main
  // file: only rollback (or close) is allowed until that succeeds.
  bool failed = false;
};

class Pager {
 public:
  // Opens or creates the store file at `path` for reading and writing under
  // the exclusive lock, creating and formatting it when empty and replaying a
  // hot journal otherwise. `ops` must outlive the pager.
  static Result<std::unique_ptr<Pager>, StoreError> open(const std::string& path);
  static Result<std::unique_ptr<Pager>, StoreError> open(const std::string& path, FileOps& ops);

  // Opens an existing store for reading only: no lock, no file is ever
  // written, reads come from a snapshot captured now (see snapshot.h).
  static Result<std::unique_ptr<Pager>, StoreError> open_read_only(const std::string& path);
  static Result<std::unique_ptr<Pager>, StoreError> open_read_only(const std::string& path, FileOps& ops);

  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Releases the lock and the file handle. An open transaction is not ended:
  // the next open decides from what is on disk. A second close succeeds.
  Result<void, StoreError> close();
  bool is_open();

  const std::string& path() const { return path_; }
  uint32_t page_size() const { return kPageSize; }
  // The file operations every file of this store goes through.
  FileOps& file_ops() const { return ops_; }
  // The store id of the committed header (at the snapshot, for a read-only
  // pager); all zero when the file has none yet, even while the commit that
  // gives it one is under way.
  Result<StoreId, StoreError> store_id();
  // The open main file's status (fstat of the descriptor, not the path).
  Result<io::FileStatus, StoreError> file_status();
  bool read_only() const { return read_only_; }

  // ---- pages (see page_cache.h) ----

  // Counted read of page `page_no` (1..page count); returns a copy.
  Result<PageBuf, StoreError> read_page(uint32_t page_no);
  // Counted read like read_page that hands `visit` the cached image instead
  // of a copy. `visit` runs under the cache lock: it must not call the pager,
  // and the view is gone once it returns. The checksum bytes of a page
  // changed in the open transaction may be stale in the view.
  template <class Visit>
  Result<void, StoreError> visit_page(uint32_t page_no, Visit&& visit) {
    page_reads_.fetch_add(1);
    MutexLock cache_lock(cache_mu_);
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> image, counted_image_locked(page_no));
    visit(image);
    return {};
  }
  // What a walk of visit_pages may do besides reading, under the walk's hold
  // of the cache lock.
  class Walk {
   public:
    // Starts loading the first `bytes` (at most a page) of `page_no`'s image
    // into the processor's caches when the page is cached; nothing otherwise.
    // A chain of pages is otherwise one memory stall per page, each begun
    // only once the link to it is read. Not a read: nothing is counted,
    // loaded from the file or reordered in the cache.
    void prefetch(uint32_t page_no, size_t bytes) const { cache_.prefetch(page_no, bytes); }
    // The header's page count, the bound every read of the walk checks.
    uint32_t page_count() const { return cache_.page_count(); }
    // The cached image of `page_no`, a page of the walk, to change in place
    // as edit_page would, when that needs no journal work: the page is
    // already dirty (any before-image due was taken at its first change) and
    // no failed commit awaits its rollback. The page becomes the youngest,
    // its checksum due for stamping. Empty otherwise, changing nothing: the
    // caller then goes through edit_page. Like edit_page, for the writer.
    std::span<uint8_t> edit_if_dirty(uint32_t page_no) const {
      if (failed_.load(std::memory_order_acquire)) return {};
      return cache_.edit_if_dirty(page_no);
    }

   private:
    friend class Pager;
    Walk(PageCache& cache, const std::atomic<bool>& failed) : cache_(cache), failed_(failed) {}
    PageCache& cache_;
    const std::atomic<bool>& failed_;
  };
  // A walk of counted reads under one hold of the cache lock: from `first`,
  // `step` gets each page's number and cached image (as visit_page hands
  // it), and the Walk when it takes a third argument, and returns the
  // next page to read, none to stop. Each page is one counted read, exactly
  // as a visit_page per page would count it, also the read that fails; the
  // first failing read ends the walk with its error. `step` runs under the
  // cache lock and must not call the pager.
  template <class Step>
  Result<void, StoreError> visit_pages(uint32_t first, Step&& step) {
    uint64_t reads = 0;
    Result<void, StoreError> result = [&]() -> Result<void, StoreError> {
      MutexLock cache_lock(cache_mu_);
      const Walk walk(cache_, failed_flag_);
      for (std::optional<uint32_t> page_no = first; page_no;) {
        ++reads;
        QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> image, counted_image_locked(*page_no));
        if constexpr (std::is_invocable_v<Step&, uint32_t, std::span<const uint8_t>, const Walk&>) {
          page_no = step(*page_no, image, walk);
        } else {
          page_no = step(*page_no, image);
        }
      }
      return {};
    }();
    page_reads_.fetch_add(reads);
    return result;
  }
  // Changes page `page_no` (1..page count) in place, as write_page would
  // with the changed image: its before-image is journaled first and it
  // becomes dirty. `edit` gets the whole cached image; it runs under the
  // cache lock, must not call the pager and must not fail. Not a counted
  // read.
  template <class Edit>
  Result<void, StoreError> edit_page(uint32_t page_no, Edit&& edit) {
    if (page_no == 0) {
      auto count = db_size();
      return StoreError::page_out_of_bounds(0, count ? *count : 0);
    }
    QEL_TRY(record_before_image(page_no));
    MutexLock cache_lock(cache_mu_);
    QEL_ASSIGN_OR_RETURN(const uint32_t count, cached_page_count_locked());
    if (page_no > count) return StoreError::page_out_of_bounds(page_no, count);
    QEL_TRY(ensure_present(page_no));
    edit(cache_.edit(page_no));
    cache_.evict_to_budget(std::nullopt);
    return {};
  }
  // Replaces the whole image of page `page_no` (1..page count) as write_page
  // would, but lets `fill` write it straight into the cache's buffer: `fill`
  // gets kPageSize bytes of unspecified content and must set every usable
  // byte. It runs under the cache lock and must not call the pager. No read
  // of the page's old image (beyond the before-image a journal needs). The
  // checksum is stamped at once, while the bytes are hot: a page written
  // whole is seldom changed again before the commit.
  template <class Fill>
  Result<void, StoreError> overwrite_page(uint32_t page_no, Fill&& fill) {
    if (page_no == 0) {
      auto count = db_size();
      return StoreError::page_out_of_bounds(0, count ? *count : 0);
    }
    QEL_TRY(record_before_image(page_no));
    MutexLock cache_lock(cache_mu_);
    if (!cache_.contains(page_no)) cache_.put_dirty_blank(page_no);
    fill(cache_.edit(page_no));
    cache_.stamp_now(page_no);
    cache_.evict_to_budget(std::nullopt);
    return {};
  }
  // Uncounted read for bulk scans: a page that is not cached is not cached.
  Result<PageBuf, StoreError> read_page_for_scan(uint32_t page_no);
  // The read of read_page_for_scan without its copy of a cached page:
  // `visit` gets the cached image under the cache lock (so it must not call
  // the pager, and the view is gone once it returns), or the page read from
  // the file, outside the lock.
  template <class Visit>
  Result<void, StoreError> visit_page_for_scan(uint32_t page_no, Visit&& visit) {
    {
      MutexLock cache_lock(cache_mu_);
      QEL_ASSIGN_OR_RETURN(const uint32_t count, cached_page_count_locked());
      if (page_no < 1 || page_no > count) return StoreError::page_out_of_bounds(page_no, count);
      if (cache_.contains(page_no)) {
        visit(std::span<const uint8_t>(cache_.image(page_no)));
        return {};
      }
    }
    QEL_ASSIGN_OR_RETURN(const PageBuf image, load_page(page_no));
    visit(std::span<const uint8_t>(image));
    return {};
  }
  // One page of a batched scan read: its image (kPageSize bytes owned by
  // the batch), or the error its read met, or neither when the page was
  // cached (it is read in place with visit_page_for_scan when needed).
  struct ScanPage {
    const uint8_t* image = nullptr;
    std::optional<StoreError> error;
    // The checksum computed from `image` right after its read, while its
    // bytes were still in the processor's caches (checked later).
    std::optional<uint32_t> computed_crc;
  };
  class ScanBatch {
   public:
    ScanBatch() = default;
    ScanBatch(ScanBatch&& other) noexcept;
    ScanBatch& operator=(ScanBatch&& other) noexcept;
    ScanBatch(const ScanBatch&) = delete;
    ScanBatch& operator=(const ScanBatch&) = delete;
    ~ScanBatch();

    std::vector<ScanPage> pages;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    // A buffer of `pages` page images, kept by the batch: a slot of the
    // page cache for one page of a batch read into cache slots.
    uint8_t* add_buffer(size_t pages);
    const uint8_t* keep_copy(std::span<const uint8_t> image);
    // Read into slots of the page cache (see read_pages_into_cache_slots).
    bool in_cache_slots() const { return slot_owner_ != nullptr; }

   private:
    friend class Pager;
    void release_slots();
    // The pager whose cache the slots below come from; null for a batch
    // of heap buffers.
    Pager* slot_owner_ = nullptr;
    // Slots holding this batch's images, and slots taken but not used.
    std::vector<uint8_t*> slots_;
    std::vector<uint8_t*> spare_slots_;
  };
  // Uncounted reads of several pages for walks that know them ahead: each
  // page not cached as read_page_for_scan gives it (or fails it), but the
  // pages that come from the main file are read together, each run of consecutive
  // pages in one read, under one check of a read-only pager's fences before
  // and one after the batch (the checks a single read makes, for every page
  // of the batch). Each page carries its own result, so that a walk which
  // turns out not to need a page never sees what its read met.
  ScanBatch read_pages_for_scan(std::span<const uint32_t> page_nos);
  // read_pages_for_scan for pages that counted reads may ask for next:
  // the images come in slots of the page cache's own memory, so that a
  // page offered to the cache (offer_read_ahead) joins it without a copy.
  // The pages are still read, checked and handed out exactly as
  // read_pages_for_scan does; nothing enters the cache here. The batch
  // gives its slots back when it goes, so it must not outlive the pager.
  ScanBatch read_pages_into_cache_slots(std::span<const uint32_t> page_nos);
  // Offers images read ahead by read_pages_for_scan (batch.pages[i] is page
  // page_nos[i]) to the counted reads that follow: while offered, a read
  // that misses the cache takes a page's image from here, once, instead of
  // reading the file (a page whose read ahead failed is read as usual).
  // Nothing else changes: the page enters the cache when and as the read
  // would have put it there. The batch must outlive the offer; one offer at
  // a time, withdrawn by withdraw_read_ahead. The cache slots of a batch
  // read with read_pages_into_cache_slots pass to the offer: a page taken
  // from one keeps its slot in the cache; the rest go back at the
  // withdrawal.
  void offer_read_ahead(ScanBatch& batch, std::span<const uint32_t> page_nos);
  void withdraw_read_ahead();
  // Sums the big-endian u16 at `count_offset` of every page of a chain linked
  // by the big-endian u32 at `link_offset`, from `first_page` until a 0 link.
  // Uncounted and uncached. A chain longer than the page count is a loop.
  Result<uint64_t, StoreError> sum_leaf_chain_cells(uint32_t first_page, size_t count_offset, size_t link_offset);
  // Stores a whole page image (kPageSize bytes) as dirty.
  Result<void, StoreError> write_page(uint32_t page_no, std::span<const uint8_t> data);
  // Big-endian u32 of page 1 at `offset` (28 page count, 32 freelist head,
  // 36 freelist count); uncounted.
  Result<uint32_t, StoreError> read_header_u32(size_t offset);
  Result<void, StoreError> write_header_u32(size_t offset, uint32_t value);
  // Grows the store by one zero-filled page; returns its number.
  Result<uint32_t, StoreError> append_page();
  // Grows the store by one page whose image `fill(page_no, image)` writes
  // straight into the cache's buffer, as overwrite_page's fill does (every
  // usable byte; the buffer may hold another page's old bytes), with no
  // zero fill first; returns its number. `fill` runs under the cache lock
  // and must not call the pager. The checksum is stamped at once unless
  // `stamp_now` is false (then when the bytes leave the cache).
  template <class Fill>
  Result<uint32_t, StoreError> append_page_filled(Fill&& fill, bool stamp_now = true) {
    QEL_TRY(record_before_image(1));
    QEL_ASSIGN_OR_RETURN(const uint32_t count, read_header_u32(kHeaderPageCountOffset));
    if (count == UINT32_MAX) {
      return StoreError::integrity("append_page: page count " + std::to_string(count) + " cannot grow");
    }
    const uint32_t page_no = count + 1;
    MutexLock cache_lock(cache_mu_);
    QEL_TRY(ensure_present(1));
    fill(page_no, cache_.put_dirty_blank(page_no));
    if (stamp_now) cache_.stamp_now(page_no);
    put_u32(cache_.edit(1).data() + kHeaderPageCountOffset, page_no);
    cache_.evict_to_budget(std::nullopt);
    return page_no;
  }
  // The header's page count.
  Result<uint32_t, StoreError> db_size() { return read_header_u32(kHeaderPageCountOffset); }

  // Page budget of the cache (none = unbounded); evicts down to it.
  void set_cache_pages(std::optional<uint64_t> budget);
  size_t cached_page_count();
  size_t dirty_page_count();

  // ---- transactions ----

  Result<void, StoreError> begin_write();
  Result<void, StoreError> commit();
  Result<void, StoreError> rollback();
  // Copies committed log frames into the main file; nothing in journal mode.
  Result<void, StoreError> checkpoint();
  bool in_txn();
  bool wal_mode();
  // Switches a journal-mode store to the write-ahead log, for good. Refused
  // inside a transaction and on a read-only pager; nothing in log mode.
  Result<void, StoreError> enable_wal_mode();
  // Committed frames in the log; none without a log.
  std::optional<uint64_t> wal_frame_count();

  // ---- read-only snapshots ----

  // Passes when the snapshot's fences hold (always on a read-write pager);
  // SnapshotFence when a checkpoint (or a journal commit) invalidated it.
  Result<void, StoreError> check_snapshot_fence();
  // Captures the writer's newest commit; true when the snapshot moved (the
  // pages it changed, or all of them, leave the cache). Callers must not run
  // page loads of this pager concurrently with it.
  Result<bool, StoreError> refresh_ro_snapshot();
  // After a refresh that moved within one log generation (no checkpoint in
  // between, the frames up to the previous snapshot's last commit read the
  // same): every page that got a committed frame since the previous
  // snapshot. Any page outside it reads the same in both snapshots. None
  // when that is not known (a checkpoint, a withdrawn commit, journal mode,
  // a refresh that did not move, after forget_refresh_changes).
  std::optional<absl::flat_hash_set<uint32_t>> pages_written_by_refresh();
  // The previous snapshot's image of a page (see pages_written_by_refresh):
  // its log image, or the main file's read under the snapshot's fences (a
  // checkpoint copying meanwhile gives SnapshotFence). Pages not written
  // read as they read now. Integrity when the changes are not known or the
  // page lay beyond the previous snapshot's file.
  Result<PageBuf, StoreError> read_page_before_refresh(uint32_t page_no);
  // Frees the previous snapshot's images.
  void forget_refresh_changes();

  // ---- file queries ----

  // Main file length / 8192.
  Result<uint32_t, StoreError> file_page_count();
  Result<uint64_t, StoreError> file_length();

  // ---- counters (lock-free) ----

  uint64_t page_reads() const { return page_reads_.load(); }
  void reset_page_reads() { page_reads_.store(0); }
  uint64_t full_scans() const { return full_scans_.load(); }
  void add_full_scan() { full_scans_.fetch_add(1); }
  void reset_full_scans() { full_scans_.store(0); }
  uint64_t cells_visited() const { return cells_visited_.load(); }
  void add_cells_visited(uint64_t count) { cells_visited_.fetch_add(count); }
  void reset_cells_visited() { cells_visited_.store(0); }

 private:
  Pager(std::string path, FileOps& ops, std::unique_ptr<File> file, bool read_only = false);

  // The adopted snapshot of a read-only pager.
  struct RoState {
    std::string wal_path;
    HeaderIdentity identity;
    uint64_t main_length = 0;
    absl::flat_hash_map<uint32_t, PageBuf> tail;
    uint64_t tail_end = 0;
    uint64_t committed_end = 0;
    // The header's commit counter in the main file at capture.
    uint32_t commit_counter = 0;
    // The log's checksum chain at committed_end.
    WalChecksum committed_chain;
  };
  // The previous snapshot, kept by a refresh that knows what it changed.
  struct RefreshChanges {
    absl::flat_hash_map<uint32_t, PageBuf> tail;
    absl::flat_hash_set<uint32_t> written;
    uint64_t committed_end = 0;
    uint64_t main_length = 0;
  };
  // The commit counter of page 1 as the main file holds it now.
  Result<uint32_t, StoreError> read_commit_counter();
  // Page 1's write version (journal or log mode) as the main file holds it
  // now; takes the file mutex.
  Result<uint8_t, StoreError> read_write_version();
  // Commit body; `raise_counter` is false only for a new file's formatting.
  Result<void, StoreError> commit_impl(bool raise_counter);
  // REQUIRES: snap_mu_ held; takes the file mutex.
  Result<void, StoreError> check_fence_locked() QEL_REQUIRES(snap_mu_);
  // Fences after a main-file read of `page_no`. REQUIRES: snap_mu_ held.
  Result<void, StoreError> check_after_read_locked(uint32_t page_no, const PageBuf& image) QEL_REQUIRES(snap_mu_);
  // The same fences after one read of several main-file pages.
  Result<void, StoreError> check_after_read_locked(std::span<const PageRef> pages) QEL_REQUIRES(snap_mu_);
  // The same with the frames written since `since` looked at.
  Result<void, StoreError> check_after_read_since_locked(std::span<const PageRef> pages, uint64_t since)
      QEL_REQUIRES(snap_mu_);
  // Adopts a whole captured snapshot (refresh_ro_snapshot's result).
  Result<bool, StoreError> adopt_snapshot_locked(ReadSnapshot snap, uint32_t counter, bool journal_mode)
      QEL_REQUIRES(cache_mu_, snap_mu_);
  // Adopts the frames an incremental capture found past the held snapshot's
  // (same log generation, same main file): they are the refresh's changes.
  bool adopt_incremental_locked(ReadSnapshot snap) QEL_REQUIRES(cache_mu_, snap_mu_);
  // Reads a page from the main file. Takes the file mutex.
  Result<PageBuf, StoreError> read_main_page(uint32_t page_no);

  Result<void, StoreError> init_new_file();
  // Sets store_id_due_ when page 1 is a store's header without a store id.
  Result<void, StoreError> note_store_id_due();
  // Puts a fresh store id into page 1 (in the open transaction) unless the
  // cached page 1 has one.
  Result<void, StoreError> write_store_id();
  Result<void, StoreError> recover_on_open();
  Result<void, StoreError> load_wal_state();

  // REQUIRES: cache_mu_ held.
  Result<void, StoreError> ensure_present(uint32_t page_no) QEL_REQUIRES(cache_mu_);
  // ensure_present, handing back the cached image (one lookup on a hit).
  // The view lasts until the cache changes. REQUIRES: cache_mu_ held.
  Result<std::span<const uint8_t>, StoreError> present_locked(uint32_t page_no) QEL_REQUIRES(cache_mu_);
  // Reads and verifies a page from disk. REQUIRES: cache_mu_ held, or the
  // image is not going into the cache; takes the file mutex inside.
  Result<PageBuf, StoreError> load_page(uint32_t page_no);
  // load_page for several pages (distinct, within the page count, none of
  // them cached) with the main-file reads batched as read_pages_for_scan
  // says; batch.pages[i] (sized by the caller) gets page_nos[i]. Same
  // locking as load_page.
  void load_pages(std::span<const uint32_t> page_nos, ScanBatch& batch);
  // read_pages_for_scan and read_pages_into_cache_slots.
  ScanBatch read_pages(std::span<const uint32_t> page_nos, bool into_cache_slots);
  // Returns cache slots taken for a batch. Takes the cache mutex.
  void give_back_slots(std::span<uint8_t* const> slots);
  // The main-file part of load_pages: reads `page_nos` (ascending) into
  // their slots, one read per run of consecutive pages. Takes the file mutex.
  void read_main_pages(std::span<const uint32_t> page_nos, std::span<ScanPage*> out, ScanBatch& batch);
  // REQUIRES: cache_mu_ held.
  Result<uint32_t, StoreError> cached_page_count_locked() QEL_REQUIRES(cache_mu_);
  // The image a counted read of `page_no` sees: the page within the page
  // count, brought into the cache and touched. A page already cached (the
  // usual case of a walk) is found inline, without the general path's
  // results. The view lasts until the cache changes. REQUIRES: cache_mu_
  // held.
  Result<std::span<const uint8_t>, StoreError> counted_image_locked(uint32_t page_no) QEL_REQUIRES(cache_mu_) {
    if (const uint8_t* header = cache_.header();
        header != nullptr && page_no >= 1 && page_no <= get_u32(header + kHeaderPageCountOffset)) {
      if (PageCache::Entry* entry = cache_.find(page_no)) {
        cache_.touch(*entry);
        return std::span<const uint8_t>(PageCache::bytes_of(*entry));
      }
    }
    return counted_image_slow_locked(page_no);
  }
  Result<std::span<const uint8_t>, StoreError> counted_image_slow_locked(uint32_t page_no) QEL_REQUIRES(cache_mu_);
  // Captures the committed image of `page_no` into the journal when a
  // journal-mode transaction that began with that page is open. Takes the
  // transaction and file mutexes; REQUIRES: cache_mu_ not held.
  Result<void, StoreError> record_before_image(uint32_t page_no);
  // REQUIRES: txn_mu_ held, cache_mu_ not held.
  Result<void, StoreError> journal_page_locked(uint32_t page_no) QEL_REQUIRES(txn_mu_);
  // Writes the journal's before-images back into the main file, syncs,
  // truncates to the begin-time length, deletes the journal and syncs the
  // directory. REQUIRES: txn_mu_ held.
  Result<void, StoreError> restore_main_file_locked() QEL_REQUIRES(txn_mu_);
  // Rollback body. REQUIRES: txn_mu_ held via `txn_lock`; releases it on
  // every path. Clang's analysis cannot follow a lock released through a
  // reference to its holder, hence no analysis of this one function.
  Result<void, StoreError> rollback_locked(MutexLock& txn_lock) QEL_NO_THREAD_SAFETY_ANALYSIS;
  // Journal commit of `pages` (ascending page numbers): steps 1 to 8 of the
  // file comment of journal.h. `final_reached` tells whether the commit
  // stands whatever the result: past that point nothing may be undone.
  // REQUIRES: txn_mu_ held.
  Result<void, StoreError> commit_journal_locked(std::span<const PageRef> pages, bool* final_reached)
      QEL_REQUIRES(txn_mu_);
  // Gives the transaction its journal: the kept one, else a new file.
  // REQUIRES: txn_mu_ held.
  Result<void, StoreError> take_journal_locked() QEL_REQUIRES(txn_mu_);
  // Keeps the transaction's journal, its records forgotten, for the next
  // transaction. REQUIRES: txn_mu_ held, the count on disk durably 0.
  void idle_journal_locked() QEL_REQUIRES(txn_mu_);
  // Closes and removes the kept journal, if any. REQUIRES: txn_mu_ held.
  void drop_idle_journal_locked() QEL_REQUIRES(txn_mu_);
  // The main file's durability sync after writes up to `end_written` into a
  // file of `length_before` bytes. REQUIRES: file_mu_ held, file open.
  Result<void, StoreError> sync_main_locked(uint64_t length_before, uint64_t end_written) QEL_REQUIRES(file_mu_);
  // REQUIRES: txn_mu_ held. Fails when a failed commit awaits its rollback.
  Result<void, StoreError> check_not_failed_locked(const char* op) QEL_REQUIRES(txn_mu_);

  const std::string path_;
  FileOps& ops_;
  const bool read_only_ = false;

  Mutex cache_mu_;
  PageCache cache_ QEL_GUARDED_BY(cache_mu_);
  // The images offered by offer_read_ahead, by page.
  absl::flat_hash_map<uint32_t, const uint8_t*> read_ahead_ QEL_GUARDED_BY(cache_mu_);
  // The cache slots among them, owned by the offer until a read adopts one.
  absl::flat_hash_set<const uint8_t*> read_ahead_slots_ QEL_GUARDED_BY(cache_mu_);

  Mutex txn_mu_;
  TxnState txn_ QEL_GUARDED_BY(txn_mu_);
  // txn_.in_txn, readable without txn_mu_: `in_txn` runs on every write.
  // Stored only together with txn_.in_txn, under txn_mu_.
  std::atomic<bool> in_txn_flag_{false};
  void set_in_txn(bool value) QEL_REQUIRES(txn_mu_) {
    txn_.in_txn = value;
    in_txn_flag_.store(value, std::memory_order_release);
  }
  // txn_.failed, readable without txn_mu_ by a walk's edit_if_dirty. Stored
  // only together with txn_.failed, under txn_mu_.
  std::atomic<bool> failed_flag_{false};
  void set_failed(bool value) QEL_REQUIRES(txn_mu_) {
    txn_.failed = value;
    failed_flag_.store(value, std::memory_order_release);
  }

  Mutex snap_mu_;
  std::optional<RoState> ro_ QEL_GUARDED_BY(snap_mu_);
  std::optional<RefreshChanges> changes_ QEL_GUARDED_BY(snap_mu_);

  Mutex file_mu_;
  std::unique_ptr<File> file_ QEL_GUARDED_BY(file_mu_);
  bool locked_ QEL_GUARDED_BY(file_mu_) = false;
  // The main file's length is known durable (a full sync since the last
  // change of length); unknown at open.
  bool main_size_durable_ QEL_GUARDED_BY(file_mu_) = false;

  // The store's file has no store id yet: the next commit that writes any
  // page (or the switch to the log) writes one too. Cleared once such a
  // commit stands. Only the writer (who serialises commits) stores it.
  std::atomic<bool> store_id_due_{false};

  std::atomic<uint64_t> page_reads_{0};
  std::atomic<uint64_t> full_scans_{0};
  std::atomic<uint64_t> cells_visited_{0};
};

}  // namespace qel::store
