#include "engine/exec/rowid_order.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qel::engine {
namespace {

// Every variant this processor runs against std::is_sorted: lists of every
// length around the eight-pair step, a single descent at each position
// (equal neighbours still ascend), signed values, and each list ending at
// a mapping's last slot so a variant that reads past it faults.
TEST(RowidOrder, EveryVariantAgreesWithIsSorted) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(mapped) + page, page, PROT_NONE), 0);
  int64_t* const end = static_cast<int64_t*>(mapped) + page / sizeof(int64_t);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const RowidsAscendingKernel& kernel : rowids_ascending_kernels()) {
    SCOPED_TRACE(kernel.name);
    for (size_t count = 0; count <= 27; ++count) {
      int64_t* const rowids = end - count;
      for (size_t at = 0; at < std::max<size_t>(count, 1); ++at) {  // at 0: no descent, else from at - 1 to at
        // From -3 the list crosses zero (an unsigned compare sees a descent
        // there); from the minimum its descent is the maximum before it.
        for (const int64_t base : {int64_t{-3}, kMin}) {
          for (size_t i = 0; i < count; ++i) rowids[i] = base + static_cast<int64_t>(i / 2);  // pairs of equals
          if (at > 0) rowids[at - 1] = base == kMin ? kMax : rowids[at] + 1;
          const bool expected = std::is_sorted(rowids, rowids + count);
          EXPECT_EQ(kernel.fn(rowids, count), expected)
              << "count " << count << " descent at " << at << " base " << base;
        }
      }
    }
  }
  munmap(mapped, 2 * page);
}

}  // namespace
}  // namespace qel::engine
