#include "embed/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEL_CPU_RELAX() _mm_pause()
#else
#define QEL_CPU_RELAX() std::this_thread::yield()
#endif

namespace qel::embed {

struct WorkerPool::Shared {
  std::mutex mu;
  std::condition_variable wake;
  // Chunk helpers go before whole jobs: they unblock a pass already running.
  std::deque<std::function<void()>> helpers;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;     // workers parked on `wake`
  std::size_t running = 0;  // workers inside a task
  bool stopping = false;
  std::size_t threads = 0;
  // Number of queued tasks, readable without the lock, for the short spin a
  // worker does before parking (a pass issues many small parallel loops in a
  // row and a full park/wake round trip per loop would dominate short texts).
  std::atomic<std::size_t> queued{0};
  // A child made by fork() has none of the workers (and may have inherited
  // `mu` locked): there the pool runs everything on the calling thread and
  // never touches its queue.
  pid_t owner = ::getpid();
  bool forked() const { return ::getpid() != owner; }
};

namespace {

thread_local const WorkerPool::Shared* tls_pool = nullptr;

// How long an idle worker polls the queue before it parks. Long enough to
// bridge the gap between two parallel loops of one pass, short enough that
// an idle embedder costs nothing measurable. (The cost of one pause
// instruction varies tenfold between processors, hence a clock, not a count.)
constexpr auto kSpinTime = std::chrono::microseconds(50);

bool take_task(WorkerPool::Shared& shared, std::function<void()>& task) {
  if (!shared.helpers.empty()) {
    task = std::move(shared.helpers.front());
    shared.helpers.pop_front();
  } else if (!shared.jobs.empty()) {
    task = std::move(shared.jobs.front());
    shared.jobs.pop_front();
  } else {
    return false;
  }
  shared.queued.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void worker_main(std::shared_ptr<WorkerPool::Shared> shared) {
  tls_pool = shared.get();
  std::function<void()> task;
  for (;;) {
    const auto spin_until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned round = 1; shared->queued.load(std::memory_order_relaxed) == 0; ++round) {
      QEL_CPU_RELAX();
      if (round % 32 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
    }
    {
      std::unique_lock<std::mutex> lock(shared->mu);
      while (!take_task(*shared, task)) {
        if (shared->stopping) return;
        ++shared->idle;
        shared->wake.wait(lock);
        --shared->idle;
      }
      ++shared->running;
    }
    task();
    task = nullptr;  // drop captured state before parking
    std::lock_guard<std::mutex> lock(shared->mu);
    --shared->running;
  }
}

void set_thread_name(std::thread& thread, const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(thread.native_handle(), cut.c_str());
}

// State of one parallel_for, shared with the helper tasks it queued; a helper
// that runs after the loop has finished finds no chunk left and touches
// nothing else.
struct ForkState {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::size_t chunks = 0;
  std::size_t count = 0;
  std::size_t grain = 0;
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;
};

void work_chunks(ForkState& state) {
  for (;;) {
    std::size_t chunk = state.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= state.chunks) return;
    std::size_t begin = chunk * state.grain;
    std::size_t end = std::min(state.count, begin + state.grain);
    (*state.body)(begin, end);
    if (state.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == state.chunks) {
      state.finished.notify_all();
    }
  }
}

}  // namespace

Result<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::size_t threads,
                                                                 const std::string& name_prefix) {
  if (threads == 0) return Err{std::string("a pool needs at least one thread")};
  auto shared = std::make_shared<Shared>();
  shared->threads = threads;
  std::vector<std::thread> started;
  try {
    for (std::size_t index = 0; index < threads; ++index) {
      started.emplace_back(worker_main, shared);
      set_thread_name(started.back(), name_prefix + std::to_string(index));
    }
  } catch (const std::system_error& error) {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->stopping = true;
    }
    shared->wake.notify_all();
    for (std::thread& thread : started) thread.detach();
    return Err{std::string(error.what())};
  }
  for (std::thread& thread : started) thread.detach();
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(shared)));
}

WorkerPool::~WorkerPool() {
  if (shared_->forked()) return;  // no workers to stop; the lock may be stale
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

std::size_t WorkerPool::size() const { return shared_->threads; }

bool WorkerPool::on_worker_thread() const { return tls_pool == shared_.get(); }

void WorkerPool::run(const std::function<void()>& job) {
  if (on_worker_thread() || shared_->forked()) {
    job();
    return;
  }
  auto enqueue = [this](std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->jobs.push_back(std::move(task));
      shared_->queued.fetch_add(1, std::memory_order_relaxed);
    }
    shared_->wake.notify_one();
  };

  if (tbb::this_task_arena::current_thread_index() >= 0) {
    // A oneTBB worker: park this task, not the thread, so the thread keeps
    // serving its own arena while our pool runs the job.
    tbb::task::suspend([&](tbb::task::suspend_point tag) {
      enqueue([&job, tag] {
        job();
        tbb::task::resume(tag);
      });
    });
    return;
  }

  struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto completion = std::make_shared<Completion>();
  enqueue([&job, completion] {
    job();
    std::lock_guard<std::mutex> lock(completion->mu);
    completion->done = true;
    completion->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(completion->mu);
  completion->cv.wait(lock, [&] { return completion->done; });
}

void WorkerPool::parallel_for(std::size_t count, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  std::size_t chunks = (count + grain - 1) / grain;
  if (chunks == 1 || shared_->forked()) {
    for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
    return;
  }
  auto state = std::make_shared<ForkState>();
  state->chunks = chunks;
  state->count = count;
  state->grain = grain;
  state->body = &body;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // Only workers not inside a task can help; queueing more helpers would
    // leave stale tasks behind (harmless, but wasted wake-ups).
    std::size_t claimed = shared_->running + shared_->helpers.size() + shared_->jobs.size();
    std::size_t free_workers = shared_->threads - std::min(shared_->threads, claimed);
    std::size_t helpers = std::min(chunks - 1, free_workers);
    for (std::size_t index = 0; index < helpers; ++index) {
      shared_->helpers.push_back([state] { work_chunks(*state); });
    }
    shared_->queued.fetch_add(helpers, std::memory_order_relaxed);
  }
  shared_->wake.notify_all();
  work_chunks(*state);
  for (;;) {
    std::size_t finished = state->finished.load(std::memory_order_acquire);
    if (finished == chunks) break;
    state->finished.wait(finished, std::memory_order_acquire);
  }
}

}  // namespace qel::embed
