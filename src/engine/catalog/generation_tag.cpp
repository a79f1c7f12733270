#include "engine/catalog/generation_tag.h"

#include <pthread.h>

#include <atomic>

#include "common/random/random_bytes.h"

namespace qel::engine {

namespace {

// 0: no start taken yet in this process.
constinit std::atomic<uint64_t> tag_start{0};
constinit std::atomic<uint64_t> tag_draws{0};
// Whether the child handler is in place; without it every tag comes from
// the system's generator.
constinit std::atomic<bool> fork_handler_registered{false};
constinit std::atomic<bool> fork_handler_failure_simulated{false};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the fork handler must store without a lock");

// In the child, where only the forking thread runs: the next draw takes a
// start of its own.
void forget_start_in_child() {
  if (fork_handler_failure_simulated.load(std::memory_order_relaxed)) return;  // as if never registered
  tag_start.store(0, std::memory_order_relaxed);
  tag_draws.store(0, std::memory_order_relaxed);
}

bool register_fork_handler() noexcept {
  const bool registered = ::pthread_atfork(nullptr, nullptr, forget_start_in_child) == 0;
  fork_handler_registered.store(registered, std::memory_order_release);
  return registered;
}

// Registered at load, before any connection can raise a generation.
[[maybe_unused]] const bool fork_handler_at_load = register_fork_handler();

uint64_t nonzero_random() {
  for (;;) {
    if (const uint64_t value = random_u64(); value != 0) return value;
  }
}

uint64_t current_start() {
  uint64_t start = tag_start.load(std::memory_order_relaxed);
  if (start != 0) return start;
  // Several first draws may race here: one start wins, and the counter keeps
  // their draws apart whichever start each saw first.
  const uint64_t fresh = nonzero_random();
  if (tag_start.compare_exchange_strong(start, fresh, std::memory_order_relaxed)) return fresh;
  return start;
}

}  // namespace

uint64_t new_generation_tag() {
  if (!fork_handler_registered.load(std::memory_order_acquire) ||
      fork_handler_failure_simulated.load(std::memory_order_relaxed)) {
    return nonzero_random();
  }
  uint64_t value = current_start() + 0x9E3779B97F4A7C15ULL * (tag_draws.fetch_add(1, std::memory_order_relaxed) + 1);
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  value ^= value >> 31;
  return value == 0 ? 1 : value;
}

void simulate_fork_handler_failure_for_testing(bool failed) {
  fork_handler_failure_simulated.store(failed, std::memory_order_relaxed);
}

}  // namespace qel::engine
