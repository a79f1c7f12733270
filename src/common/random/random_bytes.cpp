/*
 * Every draw, random_u64's included, first consults one process-wide source pointer; while that is
 * null, getrandom fills the span piece by piece, and its first refusal hands the part still
 * unfilled to the clock-seeded fallback.
 */
#include "common/random/random_bytes.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qel {

namespace {

std::atomic<RandomSource> test_source{nullptr};

// splitmix64's finaliser: spreads every input bit over the whole word.
uint64_t mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ULL;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

// The fallback: clock, process id and a process-wide counter, mixed.
void fallback_bytes(std::span<uint8_t> out) {
  static std::atomic<uint64_t> counter{0};
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // mix maps distinct inputs to distinct outputs, so two calls in one process that read equal
  // clock values still start from different states, because their counter values differ.
  uint64_t state = mix(now ^ (static_cast<uint64_t>(::getpid()) << 40) ^ mix(counter.fetch_add(1)));
  for (size_t at = 0; at < out.size(); at += sizeof state) {
    state = mix(state);
    // The last copy may be partial: a 20-byte span takes 8, 8 and then 4 bytes.
    std::memcpy(out.data() + at, &state, std::min(sizeof state, out.size() - at));
  }
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  if (RandomSource source = test_source.load(std::memory_order_acquire)) {
    source(out);
    return;
  }
  size_t filled = 0;
  while (filled < out.size()) {
    // Without GRND_NONBLOCK the call could wait for the kernel's pool to be initialised; with it,
    // that case fails and reaches the fallback.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fallback_bytes(out.subspan(filled));
      return;
    }
    filled += static_cast<size_t>(got);
  }
}

uint64_t random_u64() {
  uint8_t bytes[8];
  random_bytes(bytes);
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void set_random_source_for_testing(RandomSource source) { test_source.store(source, std::memory_order_release); }

FixedRandomBytesForTesting::FixedRandomBytesForTesting() {
  // The lambda captures nothing, so it converts to the plain function pointer RandomSource.
  set_random_source_for_testing([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), uint8_t{0x5A}); });
}

FixedRandomBytesForTesting::~FixedRandomBytesForTesting() { set_random_source_for_testing(nullptr); }

}  // namespace qel
