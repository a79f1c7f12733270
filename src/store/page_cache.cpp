#include "store/page_cache.h"

#include <algorithm>

namespace qel::store {

void PageCache::insert_clean(uint32_t page_no, PageBuf image) {
  insert_clean_no_evict(page_no, std::move(image));
  evict_to_budget(page_no);
}

void PageCache::insert_clean_no_evict(uint32_t page_no, PageBuf image) {
  Entry& entry = pages_[page_no];
  entry.image = std::move(image);
  entry.tick = ++tick_;
}

void PageCache::put_dirty(uint32_t page_no, PageBuf image) {
  stamp_checksum(image.data());
  Entry& entry = pages_[page_no];
  entry.image = std::move(image);
  entry.tick = ++tick_;
  dirty_.insert(page_no);
  evict_to_budget(std::nullopt);
}

std::vector<std::pair<uint32_t, PageBuf>> PageCache::dirty_pages() const {
  std::vector<std::pair<uint32_t, PageBuf>> out;
  out.reserve(dirty_.size());
  for (uint32_t page_no : dirty_) out.emplace_back(page_no, pages_.at(page_no).image);
  return out;
}

std::vector<uint32_t> PageCache::dirty_page_numbers() const {
  return std::vector<uint32_t>(dirty_.begin(), dirty_.end());
}

void PageCache::drop_dirty() {
  for (uint32_t page_no : dirty_) pages_.erase(page_no);
  dirty_.clear();
}

void PageCache::set_budget(std::optional<uint64_t> budget) {
  budget_ = budget;
  evict_to_budget(std::nullopt);
}

void PageCache::evict_to_budget(std::optional<uint32_t> spare) {
  if (!budget_ || pages_.size() <= *budget_) return;
  std::vector<std::pair<uint64_t, uint32_t>> candidates;  // (tick, page)
  for (const auto& [page_no, entry] : pages_) {
    if (dirty_.contains(page_no) || pinned_.contains(page_no)) continue;
    if (spare && *spare == page_no) continue;
    candidates.emplace_back(entry.tick, page_no);
  }
  std::sort(candidates.begin(), candidates.end());
  const uint64_t excess = pages_.size() - *budget_;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(excess, candidates.size()));
  for (size_t idx = 0; idx < count; ++idx) pages_.erase(candidates[idx].second);
}

}  // namespace qel::store
