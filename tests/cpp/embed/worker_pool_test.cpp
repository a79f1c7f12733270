#include "embed/worker_pool.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

namespace qel::embed {
namespace {

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::size_t count_prefix(const std::multiset<std::string>& names, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& name : names) count += name.rfind(prefix, 0) == 0;
  return count;
}

TEST(WorkerPool, StartsExactlyTheNamedThreadsAndStopsThemWithoutJoining) {
  auto pool = WorkerPool::start(4, "qel-wp-names-");
  ASSERT_TRUE(pool.ok()) << pool.error();
  auto names = thread_names();
  for (int index = 0; index < 4; ++index) {
    EXPECT_EQ(names.count("qel-wp-names-" + std::to_string(index)), 1u);  // cut to 15 bytes
  }
  EXPECT_EQ(count_prefix(names, "qel-wp-names-"), 4u);

  // Drop the pool while one of its workers is inside a job: the destructor
  // must return at once (a join would wait for the job, which waits for us).
  std::atomic<bool> started{false}, release{false};
  std::thread caller([&, raw = pool->get()] {
    raw->run([&] {
      started.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pool->reset();
  EXPECT_FALSE(release.load());
  EXPECT_GE(count_prefix(thread_names(), "qel-wp-names-"), 1u);  // the busy one lives on
  release.store(true);
  caller.join();
  // The workers end on their own once idle.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count_prefix(thread_names(), "qel-wp-names-") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count_prefix(thread_names(), "qel-wp-names-"), 0u);
}

TEST(WorkerPool, RunsAtMostPoolSizeJobsAtOnceAndInlineOnItsOwnWorkers) {
  auto pool = WorkerPool::start(4, "qel-wp-run-");
  ASSERT_TRUE(pool.ok());
  std::atomic<int> active{0}, peak{0}, done{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 8; ++caller) {
    callers.emplace_back([&] {
      (*pool)->run([&] {
        EXPECT_TRUE((*pool)->on_worker_thread());
        int now = ++active;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // A nested run from a worker of this pool runs inline, on this thread.
        auto self = std::this_thread::get_id();
        std::thread::id nested;
        (*pool)->run([&] { nested = std::this_thread::get_id(); });
        EXPECT_EQ(nested, self);
        --active;
        ++done;
      });
    });
  }
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(peak.load(), 4);
  EXPECT_FALSE((*pool)->on_worker_thread());
}

TEST(WorkerPool, ParallelForCoversEveryIndexOnceEvenWhenThePoolIsBusy) {
  auto pool = WorkerPool::start(4, "qel-wp-for-");
  ASSERT_TRUE(pool.ok());
  struct Case {
    std::size_t count;
    std::size_t grain;
  };
  const std::vector<Case> cases = {{0, 4}, {1, 1}, {7, 3}, {100, 1}, {1000, 64}, {5, 0}};
  auto check = [&](const Case& c) {
    std::vector<std::atomic<int>> hits(c.count);
    (*pool)->parallel_for(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
      EXPECT_LE(end - begin, std::max<std::size_t>(c.grain, 1));
      for (std::size_t idx = begin; idx < end; ++idx) ++hits[idx];
    });
    for (std::size_t idx = 0; idx < c.count; ++idx) EXPECT_EQ(hits[idx].load(), 1) << idx;
  };
  for (const Case& c : cases) check(c);  // from an outside thread

  // Eight concurrent jobs, each running nested loops from inside the pool.
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 8; ++caller) {
    callers.emplace_back([&] {
      (*pool)->run([&] {
        for (int round = 0; round < 50; ++round) {
          for (const Case& c : cases) check(c);
        }
      });
    });
  }
  for (auto& thread : callers) thread.join();
}

TEST(WorkerPool, OneTbbWorkersHandJobsOverAndKeepWorking) {
  auto pool = WorkerPool::start(4, "qel-wp-tbb-");
  ASSERT_TRUE(pool.ok());
  std::atomic<int> on_pool{0};
  tbb::parallel_for(0, 32, [&](int) {
    (*pool)->run([&] {
      if ((*pool)->on_worker_thread()) ++on_pool;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  });
  EXPECT_EQ(on_pool.load(), 32);
}

TEST(WorkerPool, AForkedChildRunsJobsOnItsOwnThreadInsteadOfHanging) {
  auto pool = WorkerPool::start(4, "qel-wp-fork-");
  ASSERT_TRUE(pool.ok());
  // Keep the parent's pool busy so the child may inherit its lock held.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) (*pool)->parallel_for(64, 1, [](std::size_t, std::size_t) {});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t child = ::fork();
  if (child == 0) {
    int sum = 0;
    (*pool)->run([&] {
      (*pool)->parallel_for(10, 3, [&](std::size_t begin, std::size_t end) {
        for (std::size_t idx = begin; idx < end; ++idx) sum += static_cast<int>(idx);
      });
    });
    pool->reset();
    ::_exit(sum == 45 ? 0 : 1);
  }
  stop.store(true);
  busy.join();
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  ASSERT_EQ(done, child) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WorkerPool, TeamStepsCoverEveryIndexOnceAcrossManyStepsAndConcurrentTeams) {
  auto pool = WorkerPool::start(4, "qel-wp-team-");
  ASSERT_TRUE(pool.ok());
  // Steps of very different sizes back to back are where a member holding a
  // stale view of the previous step would claim a chunk twice or count one
  // chunk too many (and the opener would wait forever).
  const std::size_t counts[] = {1, 2, 12, 3, 1536, 7, 64, 5, 384, 2};
  auto one_team = [&](int rounds) {
    WorkerPool::Team team(pool->get());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t count : counts) {
        std::vector<std::atomic<int>> hits(count);
        const std::size_t grain = 1 + (count + round) % 5;
        team.parallel(count, grain, [&](std::size_t begin, std::size_t end) {
          EXPECT_LE(end - begin, grain);
          for (std::size_t idx = begin; idx < end; ++idx) ++hits[idx];
        });
        for (std::size_t idx = 0; idx < count; ++idx) ASSERT_EQ(hits[idx].load(), 1) << count;
      }
    }
  };
  (*pool)->run([&] { one_team(400); });  // one leader, three members
  one_team(100);                         // a leader from outside the pool
  std::vector<std::thread> callers;      // teams competing for the workers
  for (int caller = 0; caller < 6; ++caller) {
    callers.emplace_back([&] { (*pool)->run([&] { one_team(100); }); });
  }
  for (auto& thread : callers) thread.join();
  WorkerPool::Team alone(nullptr);
  std::size_t covered = 0;
  alone.parallel(100, 7, [&](std::size_t begin, std::size_t end) { covered += end - begin; });
  EXPECT_EQ(covered, 100u);
}

TEST(WorkerPool, ExceptionsOfJobsChunksAndTeamStepsReachTheCaller) {
  // Each of these once rose on a worker thread with nothing to catch it, and
  // std::terminate ended the process. The callers are fresh threads: a
  // oneTBB suspension (in another test) switches stacks under
  // AddressSanitizer's feet, after which a throw on that same thread is
  // misreported.
  auto pool = WorkerPool::start(4, "qel-wp-throw-");
  ASSERT_TRUE(pool.ok());
  std::thread caller([&] {
    EXPECT_THROW((*pool)->run([] { throw std::bad_alloc(); }), std::bad_alloc);
    for (int round = 0; round < 50; ++round) {
      // Throwing chunks run on the workers too: every chunk past the first
      // throws, whichever thread takes it.
      EXPECT_THROW((*pool)->parallel_for(64, 1,
                                         [](std::size_t begin, std::size_t) {
                                           if (begin > 0) throw std::bad_alloc();
                                         }),
                   std::bad_alloc);
      (*pool)->run([&] {
        WorkerPool::Team team(pool->get());
        EXPECT_THROW(team.parallel(64, 1,
                                   [](std::size_t begin, std::size_t) {
                                     if (begin % 3 == 1) throw std::length_error("step");
                                   }),
                     std::length_error);
        // The team keeps working after a failed step.
        std::atomic<std::size_t> covered{0};
        team.parallel(64, 1, [&](std::size_t begin, std::size_t end) { covered += end - begin; });
        EXPECT_EQ(covered.load(), 64u);
      });
    }
  });
  caller.join();
  std::atomic<int> ran{0};
  (*pool)->run([&] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

// Apart from the test above: a oneTBB worker hands the job over differently,
// and oneTBB's paths stay out of the ThreadSanitizer stage (OneTbb*).
TEST(WorkerPool, OneTbbWorkersGetTheExceptionOfTheirJob) {
  auto pool = WorkerPool::start(4, "qel-wp-throw-");
  ASSERT_TRUE(pool.ok());
  std::atomic<bool> tbb_caught{false};
  std::thread tbb_caller([&] {
    tbb::parallel_for(0, 1, [&](int) {
      try {
        (*pool)->run([] { throw std::runtime_error("job"); });
      } catch (const std::runtime_error&) {
        tbb_caught = true;
      }
    });
  });
  tbb_caller.join();
  EXPECT_TRUE(tbb_caught.load());
  std::atomic<int> ran{0};
  (*pool)->run([&] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace qel::embed
