#include "engine/catalog/generation_tag.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "common/random/random_bytes.h"

namespace qel::engine {
namespace {

constexpr int kDraws = 16;

constexpr int kChildSeconds = 10;

// Kills the child and reaps it.
void kill_child(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The tags a forked child draws, read back through a pipe; empty when the
// child failed, or had not finished after kChildSeconds (it is then killed).
std::vector<uint64_t> child_draws(int count) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    for (int draw = 0; draw < count; ++draw) {
      const uint64_t tag = new_generation_tag();
      if (::write(pipe_fds[1], &tag, sizeof tag) != sizeof tag) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  std::vector<uint64_t> tags(static_cast<size_t>(count));
  const size_t wanted = tags.size() * sizeof(uint64_t);
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(tags.data());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
  while (got < wanted) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(pipe_fds[0], bytes + got, wanted - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipe_fds[0]);
  if (got != wanted) {
    kill_child(child);
    return {};
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return tags;
}

// A child of a process that has drawn tags must not draw the tags its parent
// draws next: the two could be two histories of one store. This holds with
// the fork handler and, should its registration fail, without it.
TEST(GenerationTagTest, AForkedChildDrawsTagsOfItsOwn) {
  for (const bool handler_failed : {false, true}) {
    SCOPED_TRACE(handler_failed ? "pthread_atfork failed" : "handler registered");
    simulate_fork_handler_failure_for_testing(handler_failed);
    std::set<uint64_t> parent;
    parent.insert(new_generation_tag());  // the start is taken before the fork
    const std::vector<uint64_t> child = child_draws(kDraws);
    for (int draw = 0; draw < kDraws; ++draw) parent.insert(new_generation_tag());
    ASSERT_EQ(child.size(), static_cast<size_t>(kDraws));
    const std::set<uint64_t> distinct(child.begin(), child.end());
    EXPECT_EQ(distinct.size(), child.size());
    for (uint64_t tag : child) {
      EXPECT_NE(tag, 0u);
      EXPECT_EQ(parent.count(tag), 0u) << "the child drew its parent's tag " << tag;
    }
  }
  simulate_fork_handler_failure_for_testing(false);
}

// The first draw's source blocks, in the process that set it, until released.
std::atomic<pid_t> blocking_pid{0};
std::atomic<bool> inside_source{false};
std::atomic<bool> released{false};
std::atomic<uint64_t> source_counter{1};

void blocking_source(std::span<uint8_t> out) {
  if (::getpid() == blocking_pid.load()) {
    inside_source.store(true);
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint64_t value = source_counter.fetch_add(0x9E3779B97F4A7C15ULL);
  for (size_t at = 0; at < out.size(); ++at) out[at] = static_cast<uint8_t>(value >> (8 * (at % 8)));
}

// Forks while another thread is inside the process's first draw (its source
// still running); the child must draw tags and exit, not wait for that
// thread, which does not exist in the child. 0 when it did.
int fork_during_first_draw() {
  blocking_pid.store(::getpid());
  set_random_source_for_testing(blocking_source);
  std::thread first([] { (void)new_generation_tag(); });
  while (!inside_source.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<uint64_t> child = child_draws(kDraws);
  released.store(true);
  first.join();
  set_random_source_for_testing(nullptr);
  return child.size() == static_cast<size_t>(kDraws) ? 0 : 1;
}

// In a process of its own, so that this is the first draw of its process.
TEST(GenerationTagDeathTest, AForkDuringTheFirstDrawLeavesTheChildFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(fork_during_first_draw()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::engine
