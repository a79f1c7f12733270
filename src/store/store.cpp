/*
 * Puts transactions and cached entry counts on top of the pager, and gives trees their reads and
 * writes. Tree changes go through Store::write, which joins the open transaction or wraps the step
 * in one of its own; reads go straight to the tree functions. Counts are kept per root page,
 * filled by a walk over the leaves and then adjusted as entries come and go. begin_write saves a
 * copy of them so that rollback can put them back. The live counts and the saved copy have
 * separate mutexes, and no method here holds both at once.
 */
#include "store/store.h"

#include <limits>
#include <utility>

#include "store/btree/delete.h"
#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store/file_check.h"

namespace qel::store {

Store::Store(std::unique_ptr<Pager> pager) : pager_(std::move(pager)) {}

Tree Store::tree(uint32_t root) { return Tree(*this, root); }

// Runs `step` as one write. Outside a transaction it begins one, commits on success and rolls back
// on failure, so a single operation takes effect whole or not at all. Inside one it leaves commit
// and rollback to the caller.
template <class T, class Step>
Result<T, StoreError> Store::write(Step&& step) {
  if (pager_->read_only()) return StoreError::read_only("begin_write");
  if (pager_->in_txn()) {
    auto result = step();
    // The step may have changed some pages before it failed, and it cannot be undone alone. The
    // flag makes commit() refuse until the whole transaction is rolled back.
    if (!result) txn_failed_ = true;
    return result;
  }
  QEL_TRY(pager_->begin_write());
  auto result = step();
  if (!result) {
    // The step's own error is what the caller needs; a rollback that fails
    // too leaves the pager's failed-commit state to the next rollback.
    (void)pager_->rollback();
    return result;
  }
  if (auto committed = pager_->commit(); !committed) {
    // A failed commit may have ended the transaction already, so the rollback depends on whether
    // it is still open.
    if (pager_->in_txn()) (void)pager_->rollback();
    return committed.error();
  }
  return result;
}

// Appending the page and formatting it are one step, so a failure between the two is undone or
// marks the caller's transaction as failed. The page number returned is the new tree's root.
Result<uint32_t, StoreError> Store::create_tree() {
  return write<uint32_t>([&]() -> Result<uint32_t, StoreError> {
    QEL_ASSIGN_OR_RETURN(const uint32_t page_no, pager_->append_page());
    QEL_TRY(write_empty_leaf(*pager_, page_no));
    return page_no;
  });
}

Result<void, StoreError> Store::begin_write() {
  if (pager_->read_only()) return StoreError::read_only("begin_write");
  QEL_TRY(pager_->begin_write());
  txn_failed_ = false;
  // Copied under one mutex and stored under the other, so that the two are not nested. The
  // transactions Store::write opens for itself need no copy: their counts change after the commit
  // has succeeded.
  CountMap copy;
  {
    MutexLock lock(counts_mu_);
    copy = entry_counts_;
  }
  MutexLock lock(saved_mu_);
  saved_entry_counts_ = std::move(copy);
  return {};
}

Result<void, StoreError> Store::commit() {
  // The transaction stays open here, with its saved counts, so rollback() can still restore both.
  if (txn_failed_ && pager_->in_txn()) {
    return StoreError::integrity("commit: a write of this transaction failed; roll it back");
  }
  if (auto committed = pager_->commit(); !committed) {
    // If the transaction is still open, the saved counts are kept for the rollback that has to
    // follow.
    if (!pager_->in_txn()) {
      // The pager ended the transaction itself: undone (a journal commit
      // that failed before its commit point), or standing with only its last
      // durability step failed. Neither the saved counts nor the live ones
      // are known to hold: drop both, a count walks its tree again.
      {
        MutexLock lock(saved_mu_);
        saved_entry_counts_.reset();
      }
      MutexLock lock(counts_mu_);
      entry_counts_.clear();
      note_counts();
    }
    return committed.error();
  }
  MutexLock lock(saved_mu_);
  saved_entry_counts_.reset();
  return {};
}

Result<void, StoreError> Store::rollback() {
  std::optional<CountMap> saved;
  {
    MutexLock lock(saved_mu_);
    saved = std::exchange(saved_entry_counts_, std::nullopt);
  }
  {
    MutexLock lock(counts_mu_);
    // Without a saved copy nothing tells which live counts include undone changes, so all are
    // dropped and counted again on demand.
    if (saved) {
      entry_counts_ = std::move(*saved);
    } else {
      entry_counts_.clear();
    }
    note_counts();
  }
  QEL_TRY(pager_->rollback());
  // Reached when the pager's rollback succeeded. After a failed one the flag keeps its value, so a
  // broken transaction still cannot be committed.
  txn_failed_ = false;
  return {};
}

// Commits an empty transaction. If one is already open it returns success at once and leaves that
// one uncommitted.
Result<void, StoreError> Store::flush() {
  if (pager_->read_only()) return StoreError::read_only("begin_write");
  if (pager_->in_txn()) return {};
  QEL_TRY(pager_->begin_write());
  return pager_->commit();
}

Result<void, StoreError> Store::checkpoint() { return pager_->checkpoint(); }

Result<void, StoreError> Store::enable_wal_mode() {
  if (pager_->wal_mode()) return {};
  return pager_->enable_wal_mode();
}

void Store::set_cache_pages(std::optional<uint64_t> budget) { pager_->set_cache_pages(budget); }

Result<void, StoreError> Store::close() { return pager_->close(); }

bool Store::is_open() { return pager_->is_open(); }

Result<bool, StoreError> Store::refresh_ro_snapshot() {
  auto moved = pager_->refresh_ro_snapshot();
  // A fence from the refresh itself comes with the new snapshot adopted (a
  // withdrawn commit): the counts of the old one are gone too.
  const bool adopted = moved ? *moved : moved.error().kind() == StoreError::Kind::SnapshotFence;
  if (adopted) {
    MutexLock lock(counts_mu_);
    entry_counts_.clear();
    note_counts();
  }
  // The caller gets the refresh's own result, so a fence error is still reported after the counts
  // were dropped.
  return moved;
}

Result<void, StoreError> Store::check_snapshot_fence() { return pager_->check_snapshot_fence(); }

Result<uint32_t, StoreError> Store::db_size() { return pager_->read_header_u32(kHeaderPageCountOffset); }

Result<uint32_t, StoreError> Store::free_page_count() { return pager_->read_header_u32(kHeaderFreelistCountOffset); }

Result<std::vector<std::string>, StoreError> Store::check_integrity(uint32_t root) {
  std::vector<uint32_t> others;
  for (const uint32_t known : {kReservedPage, kMetaRootPage}) {
    // The root under check is left out of the list: checking kMetaRootPage passes just
    // kReservedPage as the other.
    if (known != root) others.push_back(known);
  }
  return check_file_integrity(*pager_, root, others);
}

// Applies a change to a cached count, holding it within 0 and the largest uint64_t instead of
// wrapping. A root without a cached count is left alone, as a later entry_count walks the tree and
// sees the change there.
void Store::adjust_entry_count(uint32_t root, int64_t delta) {
  // Nothing cached: no count to adjust (as the lookup below would find).
  if (!counts_present_.load(std::memory_order_acquire)) return;
  MutexLock lock(counts_mu_);
  auto found = entry_counts_.find(root);
  if (found == entry_counts_.end()) return;
  uint64_t& count = found->second;
  if (delta < 0) {
    // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
    // after it: -1 gives 0 + 1 = 1, and the minimum gives 2^63.
    const uint64_t down = static_cast<uint64_t>(-(delta + 1)) + 1;
    count = count > down ? count - down : 0;
  } else {
    const uint64_t up = static_cast<uint64_t>(delta);
    // Compares against the room left before adding, since the sum itself could wrap.
    count = count > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max() : count + up;
  }
}

std::optional<uint64_t> Store::cached_count(uint32_t root) {
  MutexLock lock(counts_mu_);
  auto found = entry_counts_.find(root);
  if (found == entry_counts_.end()) return std::nullopt;
  return found->second;
}

void Store::store_count(uint32_t root, uint64_t count) {
  MutexLock lock(counts_mu_);
  entry_counts_[root] = count;
  note_counts();
}

// ---- Tree ----

Result<void, StoreError> Tree::insert(int64_t key, std::span<const uint8_t> value) {
  Pager& pager = *store_.pager_;
  // A failed write returns here, before the count is touched. A successful one that added no entry
  // leaves the count as it is.
  QEL_ASSIGN_OR_RETURN(const bool added, store_.write<bool>([&] { return tree_insert(pager, root_, key, value); }));
  if (added) store_.adjust_entry_count(root_, 1);
  return {};
}

Result<void, StoreError> Tree::delete_key(int64_t key) {
  Pager& pager = *store_.pager_;
  QEL_ASSIGN_OR_RETURN(const bool removed, store_.write<bool>([&] { return tree_delete(pager, root_, key); }));
  if (removed) store_.adjust_entry_count(root_, -1);
  return {};
}

Result<std::optional<Bytes>, StoreError> Tree::get(int64_t key) { return tree_get(*store_.pager_, root_, key); }

Result<std::vector<KeyValue>, StoreError> Tree::get_many(std::span<const int64_t> keys) {
  return tree_get_many(*store_.pager_, root_, keys);
}

Result<std::optional<int64_t>, StoreError> Tree::max_key() { return tree_max_key(*store_.pager_, root_); }

Result<std::vector<KeyValue>, StoreError> Tree::full_scan() { return tree_full_scan(*store_.pager_, root_); }

Result<std::vector<KeyValue>, StoreError> Tree::range_scan(int64_t lo, int64_t hi) {
  return tree_range_scan(*store_.pager_, root_, lo, hi);
}

Result<bool, StoreError> Tree::get_many_into(std::span<const int64_t> keys, EntrySink& sink) {
  return tree_get_many_into(*store_.pager_, root_, keys, sink);
}

Result<bool, StoreError> Tree::get_into(int64_t key, EntrySink& sink) {
  return tree_get_into(*store_.pager_, root_, key, sink);
}

Result<bool, StoreError> Tree::full_scan_into(EntrySink& sink) {
  return tree_full_scan_into(*store_.pager_, root_, sink);
}

Result<bool, StoreError> Tree::range_scan_into(int64_t lo, int64_t hi, EntrySink& sink) {
  return tree_range_scan_into(*store_.pager_, root_, lo, hi, sink);
}

// Answers from the cache when it can. Otherwise it finds the leftmost leaf and sums the cell
// counts along the chain of right pointers, then caches the sum for later calls and for
// adjust_entry_count to keep current.
Result<uint64_t, StoreError> Tree::entry_count() {
  if (auto cached = store_.cached_count(root_)) return *cached;
  Pager& pager = *store_.pager_;
  QEL_ASSIGN_OR_RETURN(const uint32_t first_leaf, leftmost_leaf(pager, root_));
  uint64_t count = 0;
  // Page number 0 stands for no leaf; the count then stays 0 and is cached like any other.
  if (first_leaf != 0) {
    QEL_ASSIGN_OR_RETURN(count, pager.sum_leaf_chain_cells(first_leaf, kCellCountOffset, kRightPointerOffset));
  }
  store_.store_count(root_, count);
  return count;
}

}  // namespace qel::store
