// PageCache's eviction on its own: the victims against a plain model that
// collects and sorts every candidate at each pass, and the cost of a pass
// while dirty pages hold the cache above its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "store/page_cache.h"

namespace qel::store {
namespace {

PageBuf page_of(uint32_t seed) { return PageBuf(kPageSize, static_cast<uint8_t>(seed)); }

// The eviction rules written out directly: candidates are the pages neither
// dirty nor pinned (page 1) nor spared, removed oldest tick first until the
// cache is down to the budget or none is left.
struct Model {
  std::optional<uint64_t> budget;
  std::map<uint32_t, uint64_t> pages;  // page -> tick
  std::set<uint32_t> dirty;
  uint64_t tick = 0;

  void stamp(uint32_t page_no) { pages[page_no] = ++tick; }
  void evict(std::optional<uint32_t> spare) {
    if (!budget || pages.size() <= *budget) return;
    std::vector<std::pair<uint64_t, uint32_t>> candidates;
    for (const auto& [page_no, page_tick] : pages) {
      if (dirty.contains(page_no) || page_no == 1 || spare == page_no) continue;
      candidates.emplace_back(page_tick, page_no);
    }
    std::sort(candidates.begin(), candidates.end());
    const size_t count = std::min<size_t>(pages.size() - *budget, candidates.size());
    for (size_t idx = 0; idx < count; ++idx) pages.erase(candidates[idx].second);
  }
};

std::set<uint32_t> resident(const PageCache& cache, uint32_t max_page) {
  std::set<uint32_t> out;
  for (uint32_t page_no = 1; page_no <= max_page; ++page_no) {
    if (cache.contains(page_no)) out.insert(page_no);
  }
  return out;
}

TEST(PageCacheEvictionTest, RandomOperationsEvictExactlyTheModelsVictims) {
  constexpr uint32_t kMaxPage = 40;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    PageCache cache;
    Model model;
    for (int step = 0; step < 3000; ++step) {
      const uint32_t page_no = 1 + pick(kMaxPage);
      switch (pick(12)) {
        case 0:
        case 1:
        case 2:  // a counted read: a hit is a use, a miss loads the page
          if (cache.contains(page_no)) {
            cache.touch(page_no);
            model.stamp(page_no);
          } else {
            cache.insert_clean(page_no, page_of(page_no));
            model.stamp(page_no);
            model.evict(page_no);
          }
          break;
        case 3:
        case 4:  // a whole-page write
          cache.put_dirty_copy(page_no, page_of(page_no + 1));
          model.stamp(page_no);
          model.dirty.insert(page_no);
          model.evict(std::nullopt);
          break;
        case 5:  // an appended page
          cache.put_dirty(page_no, page_of(0));
          model.stamp(page_no);
          model.dirty.insert(page_no);
          model.evict(std::nullopt);
          break;
        case 6:  // a header field write: edit page 1, then a pass
          if (!cache.contains(1)) break;
          cache.edit(1);
          cache.evict_to_budget(std::nullopt);
          model.stamp(1);
          model.dirty.insert(1);
          model.evict(std::nullopt);
          break;
        case 7:  // commit
          cache.clear_dirty();
          model.dirty.clear();
          break;
        case 8: {  // rollback with before-images restored, no pass
          cache.drop_dirty();
          for (uint32_t dirty_page : model.dirty) model.pages.erase(dirty_page);
          model.dirty.clear();
          for (uint32_t restored : {page_no, 1 + pick(kMaxPage)}) {
            cache.insert_clean_no_evict(restored, page_of(restored));
            model.stamp(restored);
          }
          break;
        }
        case 9:  // a page written outside a commit, or forgotten
          if (pick(2) == 0) {
            cache.mark_clean(page_no);
            model.dirty.erase(page_no);
          } else {
            cache.erase(page_no);
            model.pages.erase(page_no);
            model.dirty.erase(page_no);
          }
          break;
        case 10: {  // a budget change, unbounded now and then
          const std::optional<uint64_t> budget = pick(4) == 0 ? std::nullopt : std::optional<uint64_t>(pick(12));
          cache.set_budget(budget);
          model.budget = budget;
          model.evict(std::nullopt);
          break;
        }
        default:  // a snapshot moved on
          if (pick(20) != 0) break;
          cache.clear();
          model.pages.clear();
          model.dirty.clear();
          break;
      }
      std::set<uint32_t> expected;
      for (const auto& [resident_page, page_tick] : model.pages) expected.insert(resident_page);
      ASSERT_EQ(resident(cache, kMaxPage), expected) << "step " << step;
      ASSERT_EQ(cache.dirty_count(), model.dirty.size());
      ASSERT_EQ(cache.tick(), model.tick);
    }
  }
}

// A transaction that dirties many more pages than the budget, reading a
// clean page and using the cached ones between writes: every insertion is
// above the budget, so each one runs a pass. A pass that looked at every
// cached page would take about kPages^2 / 2 steps here.
TEST(PageCacheEvictionTest, PassesAboveTheBudgetCostAboutOneStepPerRemovedPage) {
  constexpr uint32_t kPages = 50000;
  constexpr uint64_t kBudget = 16;
  PageCache cache;
  cache.set_budget(kBudget);
  cache.insert_clean(1, page_of(1));
  for (uint32_t page_no = 2; page_no <= kPages; page_no += 2) {
    cache.put_dirty(page_no, page_of(page_no));
    cache.insert_clean(page_no + 1, page_of(page_no + 1));  // spared now, evicted by the next write
    cache.touch(page_no);
    cache.touch(1);
  }
  // Each write removes the page read before it, each read skips itself.
  EXPECT_LE(cache.eviction_steps(), uint64_t{2} * kPages);
  EXPECT_EQ(cache.dirty_count(), kPages / 2);
  EXPECT_EQ(cache.size(), kPages / 2 + 2);  // page 1, the dirty pages, the last read
  EXPECT_TRUE(cache.contains(kPages + 1));

  // After commit the next insertion shrinks the cache to its budget at once,
  // oldest first: only the youngest pages stay besides page 1.
  cache.clear_dirty();
  const uint64_t before = cache.eviction_steps();
  cache.insert_clean(kPages + 3, page_of(0));
  EXPECT_EQ(cache.size(), kBudget);
  EXPECT_LE(cache.eviction_steps() - before, uint64_t{kPages});
  EXPECT_TRUE(cache.contains(1));
  EXPECT_TRUE(cache.contains(kPages + 3));
  EXPECT_TRUE(cache.contains(kPages + 1));
  EXPECT_TRUE(cache.contains(kPages));
  EXPECT_FALSE(cache.contains(2));
}

}  // namespace
}  // namespace qel::store
