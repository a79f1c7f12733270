// SharedScan: queries in flight on one index share a pass over its rows and
// join it wherever it has got to; each answer must be exactly what a lone
// search gives (labels and distance bits), whoever shared the ranges and
// wherever a query joined.
#include "vec/shared_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "vec/exact_index_core.h"

namespace qel::vec {
namespace {

std::vector<float> random_vector(std::mt19937_64& rng, uint64_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

bool same_answer(const SearchResult& got, const SearchResult& want) {
  if (got.labels != want.labels || got.distances.size() != want.distances.size()) return false;
  // Bit patterns: -0.0 and NaN payloads must match too.
  return want.distances.empty() ||
         std::memcmp(got.distances.data(), want.distances.data(), want.distances.size() * sizeof(float)) == 0;
}

// An index of many ranges, with tied rows, deleted slots and a NaN row, and
// queries whose ks range from 1 to every slot (a whole ordering shows any
// range scored twice or missed).
struct Fixture {
  static constexpr uint64_t kDim = 32;
  ExactIndexCore core{kDim, 0};
  std::vector<std::vector<float>> queries;
  std::vector<uint64_t> ks;
  std::vector<SearchResult> lone;  // core.search of each

  explicit Fixture(uint64_t slots) {
    std::mt19937_64 rng(11);
    std::vector<float> rows;
    std::vector<int64_t> labels;
    std::vector<float> repeated = random_vector(rng, kDim);
    for (uint64_t slot = 0; slot < slots; ++slot) {
      std::vector<float> row = slot % 101 == 0 ? repeated : random_vector(rng, kDim);
      if (slot == slots / 3) row[5] = std::numeric_limits<float>::infinity();  // a NaN row
      rows.insert(rows.end(), row.begin(), row.end());
      labels.push_back(static_cast<int64_t>(slot) * 7 - 3);
    }
    EXPECT_TRUE(core.add_items(rows, labels).ok());
    for (uint64_t slot = 0; slot < slots; slot += 13) EXPECT_TRUE(core.mark_deleted(labels[slot]).ok());
    queries.push_back(repeated);
    queries.push_back(std::vector<float>(kDim, 0.0f));  // ties every slot at 1
    while (queries.size() < 12) queries.push_back(random_vector(rng, kDim));
    const uint64_t choice[] = {10, 1, UINT64_MAX, 100, 10, slots / 2, 3, 10, 1000, 10, 2, 50};
    for (size_t idx = 0; idx < queries.size(); ++idx) {
      ks.push_back(choice[idx]);
      auto found = core.search(queries[idx], ks[idx]);
      EXPECT_TRUE(found.ok());
      lone.push_back(*found);
    }
  }
};

double budget_seconds() {
  const char* text = std::getenv("QEL_STRESS_SECONDS");
  return text != nullptr ? std::atof(text) : 1.0;
}

// Callers that ask again as soon as they have an answer (as a server's
// threads do) keep joining passes that others have started. Every answer
// must be the lone search's, and the run must have seen queries join
// running passes, or it tested nothing.
TEST(SharedScan, QueriesJoiningRunningPassesGetTheAnswersOfALoneSearch) {
  const uint64_t slots = ExactIndexCore::parallel_threshold_slots(Fixture::kDim) * 12 + 9;
  Fixture fixture(slots);
  ASSERT_GT(ExactIndexCore::split_ranges(slots, Fixture::kDim, 8).range_count, 8u);
  SharedScan scan;
  constexpr int kCallers = 6;
  std::atomic<int> wrong{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget_seconds());
  int rounds = 0;
  while (rounds < 3 || (scan.joined_running() < 20 && std::chrono::steady_clock::now() < deadline)) {
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
      callers.emplace_back([&, caller] {
        for (size_t step = 0; step < fixture.queries.size(); ++step) {
          const size_t idx = (step + caller * 5) % fixture.queries.size();
          auto found = scan.search(fixture.core, fixture.queries[idx], fixture.ks[idx]);
          if (!found.ok() || !same_answer(*found, fixture.lone[idx])) wrong.fetch_add(1);
        }
      });
    }
    for (auto& caller : callers) caller.join();
    ++rounds;
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(scan.joined_running(), 0u) << "no query joined a running pass in " << rounds << " rounds";
}

// With a pool of one there are no pool loops: the callers scan for each
// other, the last one on leaving whatever the others still need.
TEST(SharedScan, WithAPoolOfOneTheCallersServeEachOther) {
  const uint64_t slots = ExactIndexCore::parallel_threshold_slots(Fixture::kDim) * 6 + 5;
  Fixture fixture(slots);
  SharedScan scan;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&, caller] {
      tbb::task_arena arena(1);
      arena.execute([&] {
        for (size_t step = 0; step < fixture.queries.size(); ++step) {
          const size_t idx = (step + caller * 3) % fixture.queries.size();
          auto found = scan.search(fixture.core, fixture.queries[idx], fixture.ks[idx]);
          if (!found.ok() || !same_answer(*found, fixture.lone[idx])) wrong.fetch_add(1);
        }
      });
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A lone query, on an index of one range and of many, answers at once with
// the lone search's bits; k = 0 and an empty index select nothing.
TEST(SharedScan, LoneQueriesMatchSearch) {
  for (uint64_t slots :
       {uint64_t{0}, uint64_t{1}, uint64_t{40}, ExactIndexCore::parallel_threshold_slots(Fixture::kDim) * 3 + 1}) {
    SCOPED_TRACE(slots);
    ExactIndexCore core(Fixture::kDim, 0);
    std::mt19937_64 rng(5);
    for (uint64_t slot = 0; slot < slots; ++slot) {
      ASSERT_TRUE(core.add_item(random_vector(rng, Fixture::kDim), static_cast<int64_t>(slot)).ok());
    }
    SharedScan scan;
    const std::vector<float> query = random_vector(rng, Fixture::kDim);
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, UINT64_MAX}) {
      auto found = scan.search(core, query, k);
      auto want = core.search(query, k);
      ASSERT_TRUE(found.ok() && want.ok());
      EXPECT_TRUE(same_answer(*found, *want)) << "k " << k;
    }
    EXPECT_EQ(scan.joined_running(), 0u);
  }
}

}  // namespace
}  // namespace qel::vec
