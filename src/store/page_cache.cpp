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
  entry.checksum_stale = false;
}

void PageCache::put_dirty(uint32_t page_no, PageBuf image) {
  Entry& entry = pages_[page_no];
  entry.image = std::move(image);
  entry.tick = ++tick_;
  entry.checksum_stale = true;
  dirty_.insert(page_no);
  evict_to_budget(std::nullopt);
}

void PageCache::put_dirty_copy(uint32_t page_no, std::span<const uint8_t> image) {
  if (!pages_.contains(page_no)) {
    put_dirty(page_no, PageBuf(image.begin(), image.end()));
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
