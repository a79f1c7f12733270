// The shared connection holder on real threads: the connection is dropped
// exactly once, the store closed only by a holder that is the last one, and
// a holder that is not the last never waits for the connection mutex.
#include "bindings/engine/shared_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qel::bindings::engine {
namespace {

struct Counters {
  std::atomic<int> closes{0};
  std::atomic<int> drops{0};
};

// Records its store closes and its drop in the shared counters.
class FakeConnection {
 public:
  explicit FakeConnection(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {}
  FakeConnection(FakeConnection&& other) noexcept = default;
  ~FakeConnection() {
    if (counters_) counters_->drops.fetch_add(1);
  }
  Mutex& mutex() const QEL_RETURN_CAPABILITY(*mutex_) { return *mutex_; }
  bool close_store() QEL_REQUIRES(mutex()) {
    counters_->closes.fetch_add(1);
    return true;
  }

 private:
  // On the heap, so that the connection can be moved into its holder.
  std::unique_ptr<Mutex> mutex_ = std::make_unique<Mutex>();
  std::shared_ptr<Counters> counters_;
};

using Ref = HolderRef<FakeConnection>;

TEST(SharedConnection, LastOfAnyOrderClosesOnceAndDrops) {
  for (int order = 0; order < 2; ++order) {
    auto counters = std::make_shared<Counters>();
    Ref first = Ref::create(FakeConnection(counters));
    Ref second = first.share();
    EXPECT_EQ(first->count(), 2u);
    (order == 0 ? first : second).release();
    EXPECT_EQ(counters->closes.load(), 0);
    EXPECT_EQ(counters->drops.load(), 0);
    (order == 0 ? second : first).release();
    EXPECT_EQ(counters->closes.load(), 1);
    EXPECT_EQ(counters->drops.load(), 1);
  }
}

TEST(SharedConnection, GiveBackRunsOnlyForTheLastAndSurvivesAFault) {
  auto counters = std::make_shared<Counters>();
  Ref first = Ref::create(FakeConnection(counters));
  Ref second = first.share();
  EXPECT_FALSE(first.give_back([](FakeConnection&) { FAIL() << "not the last holder"; }));
  EXPECT_THROW(second.give_back([](FakeConnection&) { throw std::runtime_error("fault"); }), std::runtime_error);
  // the reference was given back and the mutex unlocked despite the fault
  EXPECT_EQ(counters->drops.load(), 1);
  EXPECT_FALSE(second);
}

TEST(SharedConnection, ANonLastHolderNeverWaitsForTheMutex) {
  auto counters = std::make_shared<Counters>();
  Ref owner = Ref::create(FakeConnection(counters));
  Ref other = owner.share();
  MutexLock running(owner->mutex());  // a statement in progress
  auto released = std::async(std::launch::async, [&] { other.release(); });
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  running.unlock();
  owner.release();
  EXPECT_EQ(counters->closes.load(), 1);
}

// Threads release the references of many holders in random orders. Released
// one at a time (as the interpreter lock serialises the Python handles),
// every store is closed exactly once; fully concurrent, every connection is
// still dropped exactly once and closed at most once.
void release_in_threads(bool serialised) {
  constexpr int kHolders = 300;
  constexpr int kRefs = 8;
  constexpr int kThreads = 4;
  auto counters = std::make_shared<Counters>();
  std::vector<std::vector<Ref>> per_thread(kThreads);
  std::mt19937 rng(7);
  for (int holder_idx = 0; holder_idx < kHolders; ++holder_idx) {
    Ref root = Ref::create(FakeConnection(counters));
    for (int ref_idx = 1; ref_idx < kRefs; ++ref_idx) per_thread[rng() % kThreads].push_back(root.share());
    per_thread[rng() % kThreads].push_back(std::move(root));
  }
  std::mutex interpreter_lock;
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      std::vector<Ref>& mine = per_thread[thread_idx];
      std::mt19937 local(thread_idx);
      std::shuffle(mine.begin(), mine.end(), local);
      for (Ref& ref : mine) {
        if (serialised) {
          std::lock_guard<std::mutex> held(interpreter_lock);
          ref.release();
        } else {
          ref.release();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counters->drops.load(), kHolders);
  if (serialised) {
    EXPECT_EQ(counters->closes.load(), kHolders);
  } else {
    EXPECT_LE(counters->closes.load(), kHolders);
  }
}

TEST(SharedConnection, ReleaseUnderTheInterpreterLockClosesExactlyOnce) { release_in_threads(true); }
TEST(SharedConnection, ConcurrentReleaseDropsExactlyOnce) { release_in_threads(false); }

}  // namespace
}  // namespace qel::bindings::engine
