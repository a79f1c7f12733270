// Store and Tree: the native operations on one open store file.
//
// `Store` owns the `Pager` and adds two things of its own:
//  - a per-tree cache of entry counts (root page -> count) that a count miss
//    fills by walking the leaf headers, that inserts and deletes keep exact
//    but never create, and that follows transactions: `begin_write` saves a
//    copy, `rollback` puts it back (or empties the cache), `commit` drops it;
//  - the autocommit rule: a write (insert, delete, create_tree) made while no
//    transaction is open runs as its own transaction.
//
// Autocommit order: begin, tree step, commit. The transaction is begun
// before the step touches a page, so the journal holds the before-images of
// every page the step changes, and a step or commit that fails is rolled
// back: no half-done change stays dirty in the cache to join a later commit,
// and the entry count is adjusted only once the commit succeeded. Writes on
// a read-only store are refused before any page is touched.
//
// A failed write step inside an explicit transaction marks the transaction
// failed: the pages it dirtied stay in the cache, so `commit` refuses until
// `rollback` discards them. A transaction is never committed half-done.
//
// Thread safety: a Store serves one caller at a time (the engine holds it
// behind a mutex, the Python class behind its object lock). The count cache
// and its saved copy have locks of their own, never held together and never
// held while the pager is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "store/btree/cursor.h"
#include "store/pager.h"
#include "store/store_error.h"

namespace qel::store {

class Tree;

class Store {
 public:
  explicit Store(std::unique_ptr<Pager> pager);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Pager& pager() { return *pager_; }

  // A handle on the tree rooted at `root`; reads nothing.
  Tree tree(uint32_t root);
  // Appends a page (never a freelist page) holding an empty leaf.
  Result<uint32_t, StoreError> create_tree();

  Result<void, StoreError> begin_write();
  Result<void, StoreError> commit();
  Result<void, StoreError> rollback();
  // Commits pages made dirty outside any transaction; nothing inside one.
  Result<void, StoreError> flush();
  Result<void, StoreError> checkpoint();
  Result<void, StoreError> enable_wal_mode();
  void set_cache_pages(std::optional<uint64_t> budget);
  Result<void, StoreError> close();
  bool is_open();
  Result<bool, StoreError> refresh_ro_snapshot();
  Result<void, StoreError> check_snapshot_fence();

  Result<uint32_t, StoreError> db_size();
  Result<uint32_t, StoreError> free_page_count();
  // Whole-file check of the tree at `root`; pages 2 and 3 (less the root
  // itself) are the other known roots.
  Result<std::vector<std::string>, StoreError> check_integrity(uint32_t root);

  bool in_txn() { return pager_->in_txn(); }
  bool wal_mode() { return pager_->wal_mode(); }
  uint64_t full_scan_count() const { return pager_->full_scans(); }
  void reset_full_scan_count() { pager_->reset_full_scans(); }
  uint64_t cells_visited_count() const { return pager_->cells_visited(); }
  void reset_cells_visited_count() { pager_->reset_cells_visited(); }
  void add_cells_visited(uint64_t amount) { pager_->add_cells_visited(amount); }
  uint64_t read_count() const { return pager_->page_reads(); }
  void reset_read_count() { pager_->reset_page_reads(); }

 private:
  friend class Tree;
  using CountMap = absl::flat_hash_map<uint32_t, uint64_t>;

  // Runs `step` under the autocommit rule (see the file comment); `on_success`
  // runs once the change is committed or has joined the open transaction.
  template <class T, class Step>
  Result<T, StoreError> write(Step&& step);

  void adjust_entry_count(uint32_t root, int64_t delta);
  std::optional<uint64_t> cached_count(uint32_t root);
  void store_count(uint32_t root, uint64_t count);

  std::unique_ptr<Pager> pager_;

  Mutex counts_mu_;
  CountMap entry_counts_ QEL_GUARDED_BY(counts_mu_);
  // Whether entry_counts_ holds any count, readable without counts_mu_: an
  // insert or delete with no count cached (the usual case) then takes no
  // lock to adjust one. Stored under counts_mu_ after every change.
  std::atomic<bool> counts_present_{false};
  void note_counts() QEL_REQUIRES(counts_mu_) {
    counts_present_.store(!entry_counts_.empty(), std::memory_order_release);
  }

  Mutex saved_mu_;
  std::optional<CountMap> saved_entry_counts_ QEL_GUARDED_BY(saved_mu_);

  // A write step of the open explicit transaction failed part-way.
  bool txn_failed_ = false;
};

// One B+tree of the store, named by its root page number (which never
// changes). Every operation builds a fresh descent.
class Tree {
 public:
  Tree(Store& store, uint32_t root) : store_(store), root_(root) {}
  uint32_t root() const { return root_; }

  Result<void, StoreError> insert(int64_t key, std::span<const uint8_t> value);
  // Removes `key` when present; an absent key still commits (autocommit).
  Result<void, StoreError> delete_key(int64_t key);
  Result<std::optional<Bytes>, StoreError> get(int64_t key);
  // `keys` ascending, repeats allowed.
  Result<std::vector<KeyValue>, StoreError> get_many(std::span<const int64_t> keys);
  Result<std::optional<int64_t>, StoreError> max_key();
  Result<std::vector<KeyValue>, StoreError> full_scan();
  Result<std::vector<KeyValue>, StoreError> range_scan(int64_t lo, int64_t hi);
  Result<uint64_t, StoreError> entry_count();
  // get / full_scan / range_scan / get_many handing each entry to `sink`
  // instead of copying it into a list; false when the sink stopped the walk.
  Result<bool, StoreError> get_into(int64_t key, EntrySink& sink);
  Result<bool, StoreError> full_scan_into(EntrySink& sink);
  Result<bool, StoreError> range_scan_into(int64_t lo, int64_t hi, EntrySink& sink);
  Result<bool, StoreError> get_many_into(std::span<const int64_t> keys, EntrySink& sink);

 private:
  Store& store_;
  uint32_t root_;
};

}  // namespace qel::store
