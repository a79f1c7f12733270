/*
 * Reads the system's real-time clock, unless a test has installed a replacement function through
 * an atomic pointer.
 */
#include "common/clock/wall_clock.h"

#include <time.h>

#include <atomic>

namespace qel {

namespace {

std::atomic<WallClock> test_clock{nullptr};

}  // namespace

int64_t wall_clock_ns() {
  if (WallClock clock = test_clock.load(std::memory_order_acquire)) return clock();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Widened before multiplying, so the product is 64-bit; 2 s and 5 ns give 2'000'000'005.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void set_wall_clock_for_testing(WallClock clock) { test_clock.store(clock, std::memory_order_release); }

}  // namespace qel
