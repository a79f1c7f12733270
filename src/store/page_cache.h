// PageCache: the pager's map of page images, clean and dirty.
//
// Not thread-safe: the pager guards it with its cache mutex.
//
// Invariants:
//  (1) every page number in `dirty` has an image in `pages`; a dirty page is
//      never evicted (it exists nowhere else until commit);
//  (2) pinned pages ({1}, the header) are never evicted, so the page count is
//      always at hand after the first access;
//  (3) every image is exactly kPageSize bytes, in a slot of the cache's own
//      slab (see page_slab.h), where it stays until its page leaves the
//      cache: pointers and views into it survive rehashes; a dirty image's checksum is
//      stamped lazily, before its bytes leave the cache through `image`
//      (copies, commits), so a page changed many times in one transaction
//      is checksummed once; `view` may show a stale checksum;
//  (4) ticks are unique and grow: eviction removes the oldest clean pages;
//  (5) while a budget is set, `clean_` holds exactly the pages that eviction
//      may remove (neither dirty nor pinned), ordered by (tick, page), and
//      each such entry keeps its position in `lru`; without a budget it is
//      empty, so an unbounded cache pays nothing for it. A pass then starts at the oldest candidate and
//      touches only what it removes (plus the spared page), instead of
//      collecting and sorting every page at each insertion: a transaction
//      whose dirty pages overflow the budget would otherwise pay a full sort
//      per inserted page.
// Iteration order of the maps is arbitrary; nothing may depend on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "store/page_format.h"
#include "store/page_slab.h"

namespace qel::store {

class PageCache {
  using CleanSet = std::set<std::pair<uint64_t, uint32_t>>;  // (tick, page)

 public:
  struct Entry {
    PageSlot image;
    uint64_t tick = 0;
    bool checksum_stale = false;  // bytes 8188..8191 not yet stamped
    bool in_clean = false;        // `lru` is valid
    CleanSet::iterator lru;
  };

  PageCache() { pinned_.insert(1); }
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  bool contains(uint32_t page_no) const { return pages_.contains(page_no); }
  // The entry of `page_no`, or null: one lookup for a read that then
  // touches and views it. Valid until the next change of the cache.
  Entry* find(uint32_t page_no) {
    auto it = pages_.find(page_no);
    return it == pages_.end() ? nullptr : &it->second;
  }
  // The bytes of the cached page 1 (the header), or null when it is not
  // cached: kept at hand so that a read takes the page count without a
  // lookup. The image bytes stay where they are when the map rehashes; the
  // pointer is dropped whenever page 1's image is replaced or removed.
  const uint8_t* header() {
    if (header_ == nullptr) {
      if (Entry* entry = find(1)) header_ = entry->image.data();
    }
    return header_;
  }
  // The header's page count. REQUIRES: page 1 is cached.
  uint32_t page_count() { return get_u32(header() + kHeaderPageCountOffset); }
  // The image with its checksum stamped. REQUIRES: contains(page_no).
  std::span<const uint8_t> image(uint32_t page_no) {
    Entry& entry = pages_.at(page_no);
    if (entry.checksum_stale) {
      stamp_checksum(entry.image.data());
      entry.checksum_stale = false;
    }
    return bytes_of(entry);
  }
  // The image as it is: the checksum bytes of a dirty page may be stale.
  // REQUIRES: contains(page_no).
  std::span<const uint8_t> view(uint32_t page_no) const { return bytes_of(pages_.at(page_no)); }
  static std::span<uint8_t> bytes_of(const Entry& entry) { return {entry.image.data(), kPageSize}; }
  // The image to change in place: the page becomes dirty and the youngest,
  // its checksum due for stamping. REQUIRES: contains(page_no).
  std::span<uint8_t> edit(uint32_t page_no) {
    Entry& entry = pages_.at(page_no);
    drop_candidate(entry);
    entry.tick = ++tick_;
    entry.checksum_stale = true;
    dirty_.insert(page_no);
    return bytes_of(entry);
  }
  // edit of a page that is already dirty; empty, changing nothing, when the
  // page is not.
  std::span<uint8_t> edit_if_dirty(uint32_t page_no) {
    if (!dirty_.contains(page_no)) return {};
    Entry& entry = pages_.at(page_no);  // (1): a dirty page is cached
    entry.tick = ++tick_;               // never a candidate: nothing to drop
    entry.checksum_stale = true;
    return bytes_of(entry);
  }
  // Stamps the checksum of a page now. For a page just written whole (and
  // seldom again in the transaction), while its bytes are still in the
  // processor's caches: a commit of many such pages would otherwise read
  // them all back from memory once for the checksums, then once more to
  // write them. REQUIRES: contains(page_no).
  void stamp_now(uint32_t page_no) {
    Entry& entry = pages_.at(page_no);
    stamp_checksum(entry.image.data());
    entry.checksum_stale = false;
  }
  // Asks the processor to start loading the first `bytes` of the cached
  // image of `page_no` (nothing when it is not cached). Changes nothing.
  void prefetch(uint32_t page_no, size_t bytes) const {
    const auto it = pages_.find(page_no);
    if (it == pages_.end()) return;
    const uint8_t* image = it->second.image.data();
    const size_t end = std::min<size_t>(bytes, kPageSize);
    for (size_t offset = 0; offset < end; offset += kCacheLine) __builtin_prefetch(image + offset);
  }
  // Marks a use: the page becomes the youngest.
  void touch(uint32_t page_no) { restamp(pages_.at(page_no)); }
  void touch(Entry& entry) { restamp(entry); }

  // Inserts (a copy of) an image read from disk as a clean page, then evicts
  // down to the budget, never evicting `page_no` itself.
  void insert_clean(uint32_t page_no, std::span<const uint8_t> image);
  // insert_clean of an image already in `slot`, a slot of this cache's
  // slab taken with take_slot: the cache keeps the slot, no copy is made.
  void adopt_clean(uint32_t page_no, uint8_t* slot);
  // A slot of the cache's slab for an image that may join the cache later
  // through adopt_clean; give_back_slot returns one that does not.
  uint8_t* take_slot() { return slab_.take(); }
  void give_back_slot(uint8_t* slot) { slab_.give_back(slot); }
  // Inserts a clean page without an eviction pass (rollback's restore).
  void insert_clean_no_evict(uint32_t page_no, std::span<const uint8_t> image);
  // Stores a copy of `image` as dirty, in the page's current buffer when it
  // has one, then evicts as put_dirty does.
  void put_dirty_copy(uint32_t page_no, std::span<const uint8_t> image);
  // Stores (a copy of) the image as dirty (checksum due for stamping), then
  // evicts down to the budget sparing nothing (dirty pages are never
  // candidates anyway).
  void put_dirty(uint32_t page_no, std::span<const uint8_t> image);
  // put_dirty of an image the caller writes whole through the span it gets
  // back: kPageSize bytes of unspecified content.
  std::span<uint8_t> put_dirty_blank(uint32_t page_no);

  bool is_dirty(uint32_t page_no) const { return dirty_.contains(page_no); }
  // The dirty pages, checksums stamped, by ascending page number. The images
  // stay where they are until a page is written, dropped or forgotten again
  // (a rehash moves an entry, not its image bytes).
  std::vector<PageRef> dirty_images();
  std::vector<uint32_t> dirty_page_numbers() const;
  // Commit: the dirty images stay as clean pages.
  void clear_dirty();
  // Rollback: dirty images are dropped, the next read loads from disk.
  void drop_dirty();
  // Removes `page_no` from the dirty set only (used when a page was written
  // to disk outside a commit).
  void mark_clean(uint32_t page_no);
  // Forgets one page, clean or dirty, pinned or not (a read-only snapshot
  // refresh found a newer image of it).
  void erase(uint32_t page_no);
  // Forgets every page (a read-only snapshot moved to a new generation).
  void clear() {
    header_ = nullptr;
    pages_.clear();
    dirty_.clear();
    clean_.clear();
  }

  void set_budget(std::optional<uint64_t> budget);
  std::optional<uint64_t> budget() const { return budget_; }
  void evict_to_budget(std::optional<uint32_t> spare);

  size_t size() const { return pages_.size(); }
  size_t dirty_count() const { return dirty_.size(); }
  uint64_t tick() const { return tick_; }
  // Pages examined by eviction passes so far (removed or skipped as the
  // spared page): the work eviction does, for tests of its cost.
  uint64_t eviction_steps() const { return eviction_steps_; }

 private:
  // Gives the entry a new tick, keeping its place among the candidates.
  void restamp(Entry& entry);
  // The entry of `page_no`, made with an image slot of unspecified content
  // when the page is not cached. Nothing changes when it throws.
  Entry& entry_for(uint32_t page_no);

  static constexpr size_t kCacheLine = 64;
  // Makes the page a candidate if it is neither dirty nor pinned.
  void add_candidate(uint32_t page_no, Entry& entry);
  void drop_candidate(Entry& entry);

  std::optional<uint64_t> budget_;
  // Declared before the map so that it outlives every slot.
  PageSlab slab_;
  absl::flat_hash_map<uint32_t, Entry> pages_;
  absl::flat_hash_set<uint32_t> dirty_;
  absl::flat_hash_set<uint32_t> pinned_;
  CleanSet clean_;
  uint64_t tick_ = 0;
  uint64_t eviction_steps_ = 0;
  const uint8_t* header_ = nullptr;  // see header()
};

}  // namespace qel::store
