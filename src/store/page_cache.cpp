#include "store/page_cache.h"

#include <algorithm>

namespace qel::store {

void PageCache::restamp(Entry& entry) {
  entry.tick = ++tick_;
  if (!entry.in_clean) return;
  // The new tick is the largest, so the node moves to the end without a
  // new allocation.
  CleanSet::node_type node = clean_.extract(entry.lru);
  node.value().first = entry.tick;
  entry.lru = clean_.insert(clean_.end(), std::move(node));
}

void PageCache::add_candidate(uint32_t page_no, Entry& entry) {
  if (!budget_ || entry.in_clean || dirty_.contains(page_no) || pinned_.contains(page_no)) return;
  entry.lru = clean_.emplace(entry.tick, page_no).first;
  entry.in_clean = true;
}

void PageCache::drop_candidate(Entry& entry) {
  if (!entry.in_clean) return;
  clean_.erase(entry.lru);
  entry.in_clean = false;
}

PageCache::Entry& PageCache::entry_for(uint32_t page_no) {
  if (auto it = pages_.find(page_no); it != pages_.end()) return it->second;
  PageSlot slot(slab_);
  Entry& entry = pages_[page_no];
  entry.image = std::move(slot);
  return entry;
}

void PageCache::insert_clean(uint32_t page_no, std::span<const uint8_t> image) {
  insert_clean_no_evict(page_no, image);
  evict_to_budget(page_no);
}

void PageCache::insert_clean_no_evict(uint32_t page_no, std::span<const uint8_t> image) {
  if (page_no == 1) header_ = nullptr;
  Entry& entry = entry_for(page_no);
  std::copy(image.begin(), image.end(), entry.image.data());
  entry.checksum_stale = false;
  restamp(entry);
  add_candidate(page_no, entry);
}

void PageCache::adopt_clean(uint32_t page_no, uint8_t* slot) {
  if (auto it = pages_.find(page_no); it != pages_.end()) {
    // Not the case of a read that missed; kept sound all the same.
    PageSlot adopted(slab_, slot);
    insert_clean(page_no, std::span<const uint8_t>(slot, kPageSize));
    return;
  }
  PageSlot adopted(slab_, slot);
  if (page_no == 1) header_ = nullptr;
  Entry& entry = pages_[page_no];
  entry.image = std::move(adopted);
  entry.checksum_stale = false;
  restamp(entry);
  add_candidate(page_no, entry);
  evict_to_budget(page_no);
}

void PageCache::put_dirty(uint32_t page_no, std::span<const uint8_t> image) {
  std::copy(image.begin(), image.end(), put_dirty_blank(page_no).begin());
}

std::span<uint8_t> PageCache::put_dirty_blank(uint32_t page_no) {
  if (page_no == 1) header_ = nullptr;
  Entry& entry = entry_for(page_no);
  drop_candidate(entry);
  entry.tick = ++tick_;
  entry.checksum_stale = true;
  dirty_.insert(page_no);
  const std::span<uint8_t> bytes = bytes_of(entry);
  evict_to_budget(std::nullopt);
  return bytes;
}

void PageCache::put_dirty_copy(uint32_t page_no, std::span<const uint8_t> image) {
  if (!pages_.contains(page_no)) {
    put_dirty(page_no, image);
    return;
  }
  std::copy(image.begin(), image.end(), edit(page_no).begin());
  evict_to_budget(std::nullopt);
}

std::vector<PageRef> PageCache::dirty_images() {
  std::vector<PageRef> out;
  out.reserve(dirty_.size());
  for (uint32_t page_no : dirty_) out.push_back({page_no, image(page_no).data()});
  std::sort(out.begin(), out.end(), [](const PageRef& a, const PageRef& b) { return a.page_no < b.page_no; });
  return out;
}

std::vector<uint32_t> PageCache::dirty_page_numbers() const {
  return std::vector<uint32_t>(dirty_.begin(), dirty_.end());
}

void PageCache::clear_dirty() {
  const absl::flat_hash_set<uint32_t> was_dirty = std::move(dirty_);
  dirty_.clear();
  if (!budget_) return;
  // A big transaction leaves many pages to become candidates at once: in
  // tick order each lands next to the previous one (mostly at the end), so
  // the hinted insert is constant time instead of a descent per page.
  std::vector<std::pair<uint64_t, uint32_t>> joining;
  joining.reserve(was_dirty.size());
  for (uint32_t page_no : was_dirty) {
    const Entry& entry = pages_.at(page_no);
    if (!entry.in_clean && !pinned_.contains(page_no)) joining.emplace_back(entry.tick, page_no);
  }
  std::sort(joining.begin(), joining.end());
  auto hint = clean_.end();
  for (const auto& key : joining) {
    Entry& entry = pages_.at(key.second);
    entry.lru = clean_.emplace_hint(hint, key);
    entry.in_clean = true;
    hint = std::next(entry.lru);
  }
}

void PageCache::drop_dirty() {
  if (dirty_.contains(1)) header_ = nullptr;
  for (uint32_t page_no : dirty_) pages_.erase(page_no);
  dirty_.clear();
}

void PageCache::mark_clean(uint32_t page_no) {
  if (!dirty_.erase(page_no)) return;
  if (auto it = pages_.find(page_no); it != pages_.end()) add_candidate(page_no, it->second);
}

void PageCache::erase(uint32_t page_no) {
  if (page_no == 1) header_ = nullptr;
  if (auto it = pages_.find(page_no); it != pages_.end()) {
    drop_candidate(it->second);
    pages_.erase(it);
  }
  dirty_.erase(page_no);
}

void PageCache::set_budget(std::optional<uint64_t> budget) {
  const bool had_budget = budget_.has_value();
  budget_ = budget;
  if (!budget_) {
    clean_.clear();
    for (auto& [page_no, entry] : pages_) entry.in_clean = false;
  } else if (!had_budget) {
    for (auto& [page_no, entry] : pages_) add_candidate(page_no, entry);
  }
  evict_to_budget(std::nullopt);
}

// Removes the oldest candidates (smallest tick first), skipping `spare`,
// until the cache is down to the budget or no candidate is left: the cache
// may stay above its budget when only dirty and pinned pages remain.
void PageCache::evict_to_budget(std::optional<uint32_t> spare) {
  if (!budget_ || pages_.size() <= *budget_) return;
  uint64_t excess = pages_.size() - *budget_;
  auto it = clean_.begin();
  while (excess > 0 && it != clean_.end()) {
    ++eviction_steps_;
    const uint32_t page_no = it->second;
    if (spare && *spare == page_no) {
      ++it;
      continue;
    }
    it = clean_.erase(it);
    pages_.erase(page_no);
    --excess;
  }
}

}  // namespace qel::store
