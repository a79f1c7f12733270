// QueryBatcher: queries waiting on one index are answered together, each
// exactly once, and a failed batch fails every query in it.
#include "vec/query_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel::vec {
namespace {

struct Request {
  int question;
  std::optional<int> answer;
  int answered = 0;
};

// Submits one request per thread. The first batch to run holds its lead
// until every thread has reached the batcher (and a little longer, for the
// last to queue), so the others gather behind it.
template <class Answer>
std::vector<Request> submit_from_threads(QueryBatcher<Request>& batcher, int threads, Answer answer,
                                         std::vector<size_t>* batch_sizes, std::vector<std::exception_ptr>* faults) {
  std::atomic<int> entered{0};
  std::mutex sizes_mutex;
  auto run = [&](std::span<Request* const> batch) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(sizes_mutex);
      batch_sizes->push_back(batch.size());
      first = batch_sizes->size() == 1;
    }
    if (first) {
      while (entered.load() < threads) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    answer(batch, first);
  };
  std::vector<Request> requests(threads);
  faults->assign(threads, nullptr);
  std::vector<std::thread> workers;
  for (int idx = 0; idx < threads; ++idx) {
    requests[idx].question = idx;
    workers.emplace_back([&, idx] {
      entered.fetch_add(1);
      try {
        batcher.submit(requests[idx], run);
      } catch (...) {
        (*faults)[idx] = std::current_exception();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return requests;
}

void answer_all(std::span<Request* const> batch) {
  for (Request* request : batch) {
    request->answer = request->question * 10;
    ++request->answered;
  }
}

TEST(QueryBatcher, WaitingQueriesShareOneBatchAndEachIsAnsweredOnce) {
  constexpr int kThreads = 6;
  QueryBatcher<Request> batcher;
  std::vector<size_t> batch_sizes;
  std::vector<std::exception_ptr> faults;
  std::vector<Request> requests = submit_from_threads(
      batcher, kThreads, [](std::span<Request* const> batch, bool) { answer_all(batch); }, &batch_sizes, &faults);
  for (const Request& request : requests) {
    EXPECT_EQ(request.answered, 1);
    EXPECT_EQ(request.answer, request.question * 10);
  }
  for (const auto& fault : faults) EXPECT_FALSE(fault);
  // The first batch held the lead; everyone else came in one more batch.
  ASSERT_EQ(batch_sizes.size(), 2u);
  EXPECT_EQ(batch_sizes[0], 1u);
  EXPECT_EQ(batch_sizes[1], size_t{kThreads - 1});

  // Alone, a query leads its own batch of one at once.
  Request alone{42, std::nullopt, 0};
  size_t alone_batch = 0;
  batcher.submit(alone, [&](std::span<Request* const> batch) {
    alone_batch = batch.size();
    answer_all(batch);
  });
  EXPECT_EQ(alone.answer, 420);
  EXPECT_EQ(alone_batch, 1u);
}

TEST(QueryBatcher, AFailedBatchFailsEveryQueryInItAndOnlyThose) {
  constexpr int kThreads = 5;
  QueryBatcher<Request> batcher;
  std::vector<size_t> batch_sizes;
  std::vector<std::exception_ptr> faults;
  std::vector<Request> requests = submit_from_threads(
      batcher, kThreads,
      [](std::span<Request* const> batch, bool first) {
        if (!first) throw std::logic_error("broken batch");
        answer_all(batch);
      },
      &batch_sizes, &faults);
  ASSERT_EQ(batch_sizes.size(), 2u);
  int failed = 0;
  for (int idx = 0; idx < kThreads; ++idx) {
    if (faults[idx]) {
      ++failed;
      EXPECT_THROW(std::rethrow_exception(faults[idx]), std::logic_error);
      EXPECT_FALSE(requests[idx].answer.has_value());
    } else {
      EXPECT_EQ(requests[idx].answered, 1);
    }
  }
  EXPECT_EQ(failed, kThreads - 1);
  // The batcher leads the next batch normally after a failed one.
  Request later{7, std::nullopt, 0};
  batcher.submit(later, answer_all);
  EXPECT_EQ(later.answer, 70);
}

// Callers that ask again as soon as they are answered must keep meeting in
// one batch per round. Without gathering for everyone expected back, they
// split into cohorts that take turns, each batch holding only some of them
// and every round reading the rows twice.
TEST(QueryBatcher, CallersAskingInALoopMeetInFullBatches) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 20;
  QueryBatcher<Request> batcher;
  std::mutex sizes_mutex;
  std::vector<size_t> batch_sizes;
  std::atomic<int> entered{0};
  auto run = [&](std::span<Request* const> batch) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(sizes_mutex);
      batch_sizes.push_back(batch.size());
      first = batch_sizes.size() == 1;
    }
    // The first caller's batch of one holds until the other queues behind
    // it: the start from which the two would take turns for good.
    if (first) {
      while (entered.load() < kThreads) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));  // a pass over the rows
    answer_all(batch);
  };
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int idx = 0; idx < kThreads; ++idx) {
    callers.emplace_back([&, idx] {
      entered.fetch_add(1);
      for (int round = 0; round < kRounds; ++round) {
        Request request{idx * 100 + round, std::nullopt, 0};
        batcher.submit(request, run);
        if (request.answered != 1 || request.answer != request.question * 10) wrong.fetch_add(1);
        // Handling the answer (in Python: taking the interpreter lock back):
        // long enough that a woken follower leads before this caller is back.
        std::this_thread::sleep_for(std::chrono::microseconds(150));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  // Scheduling on a busy machine may split a round now and then, and the
  // first rounds are still gathering; cohorts would give no full batch.
  const auto full = std::count(batch_sizes.begin(), batch_sizes.end(), size_t{kThreads});
  EXPECT_GE(full, kRounds / 2) << "batches: " << batch_sizes.size();
}

}  // namespace
}  // namespace qel::vec
