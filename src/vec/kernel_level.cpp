#include "vec/kernel_level.h"

#include <atomic>

namespace qel::vec {
namespace {

// Relaxed is enough: the level changes only in tests, between kernel runs.
std::atomic<int>& level_slot() {
  static std::atomic<int> level{static_cast<int>(cpu::simd_level())};
  return level;
}

}  // namespace

cpu::SimdLevel kernel_level() { return static_cast<cpu::SimdLevel>(level_slot().load(std::memory_order_relaxed)); }

bool kernel_level_has_vnni() { return kernel_level() == cpu::SimdLevel::avx512 && cpu::cpu_has_avx512_vnni(); }

bool select_kernels_for_testing(cpu::SimdLevel level) {
  if (!cpu::cpu_runs(level)) return false;
  level_slot().store(static_cast<int>(level), std::memory_order_relaxed);
  return true;
}

}  // namespace qel::vec
