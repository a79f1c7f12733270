// The sharing and poisoning rules of a guarded object's lock.
#include "common/sync/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel::sync {
namespace {

TEST(Guarded, InternalFaultPoisonsAllocationFailureDoesNot) {
  Guarded<std::vector<int>> guarded(OnAllocationFailure::kKeepUsable, std::vector<int>{1});
  EXPECT_THROW(guarded.with_exclusive([](std::vector<int>&) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_TRUE(guarded.with_exclusive([](std::vector<int>& v) { v.push_back(2); }));
  EXPECT_THROW(guarded.with_exclusive([](std::vector<int>& v) {
    v.push_back(3);
    throw std::logic_error("invariant broken");
  }),
               std::logic_error);
  int runs = 0;
  EXPECT_FALSE(guarded.with_exclusive([&](std::vector<int>&) { ++runs; }));
  EXPECT_EQ(runs, 0);
  // The refusal holds from any thread, and the mutex is not left locked.
  std::thread other([&] { EXPECT_FALSE(guarded.with_exclusive([&](std::vector<int>&) { ++runs; })); });
  other.join();
  EXPECT_EQ(runs, 0);
}

// An object that may be half-changed by an allocation failure (a store)
// asks for it to poison as well; a plain mutex serves as its lock.
TEST(Guarded, AllocationFailurePoisonsWhenAskedTo) {
  Guarded<std::vector<int>, Mutex> guarded(OnAllocationFailure::kPoison, std::vector<int>{1});
  EXPECT_THROW(guarded.with_exclusive([](std::vector<int>& v) {
    v.push_back(2);
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  int runs = 0;
  EXPECT_FALSE(guarded.with_exclusive([&](std::vector<int>&) { ++runs; }));
  EXPECT_EQ(runs, 0);
}

TEST(Guarded, FaultInASharedReadPoisonsBothModes) {
  Guarded<std::vector<int>> guarded(OnAllocationFailure::kKeepUsable, std::vector<int>{1});
  EXPECT_THROW(guarded.with_shared([](const std::vector<int>&) { throw std::bad_alloc(); }), std::bad_alloc);
  int size = 0;
  EXPECT_TRUE(guarded.with_shared([&](const std::vector<int>& v) { size = static_cast<int>(v.size()); }));
  EXPECT_EQ(size, 1);
  EXPECT_THROW(guarded.with_shared([](const std::vector<int>& v) { (void)v.at(5); }), std::out_of_range);
  int runs = 0;
  EXPECT_FALSE(guarded.with_shared([&](const std::vector<int>&) { ++runs; }));
  EXPECT_FALSE(guarded.with_exclusive([&](std::vector<int>&) { ++runs; }));
  EXPECT_EQ(runs, 0);
}

// Readers run side by side: each waits inside its read until every other
// reader is inside too, which an exclusive lock would never allow.
TEST(Guarded, ReadsShareTheLock) {
  constexpr int kReaders = 4;
  Guarded<std::vector<int>> guarded(OnAllocationFailure::kKeepUsable, std::vector<int>{1});
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&] {
      EXPECT_TRUE(guarded.with_shared([&](const std::vector<int>&) {
        inside.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (inside.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        if (inside.load() == kReaders) met.fetch_add(1);
      }));
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(met.load(), kReaders);
}

// A writer is not held off by a stream of overlapping readers: once it waits,
// later readers queue behind it. With a reader-preferring lock the readers
// below keep the lock held almost all the time and the writer only gets in
// when they stop (after the time budget).
TEST(Guarded, WriterGetsInWhileReadersKeepComing) {
  Guarded<std::vector<int>> guarded(OnAllocationFailure::kKeepUsable, std::vector<int>{});
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        guarded.with_shared([&](const std::vector<int>&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          reads.fetch_add(1);
        });
      }
    });
  }
  while (reads.load() < 8) std::this_thread::yield();
  constexpr auto kBudget = std::chrono::seconds(10);
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
  });
  for (int write = 0; write < 20; ++write) {
    EXPECT_TRUE(guarded.with_exclusive([&](std::vector<int>& v) { v.push_back(write); }));
  }
  const bool readers_still_running = !stop.exchange(true);
  watchdog.join();
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(readers_still_running) << "the writes waited until the readers stopped";
}

}  // namespace
}  // namespace qel::sync
