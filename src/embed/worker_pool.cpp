#include "embed/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_arena.h>

#include "common/thread_annotations.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEL_CPU_RELAX() _mm_pause()
#else
#define QEL_CPU_RELAX() std::this_thread::yield()
#endif

namespace qel::embed {

struct WorkerPool::Shared {
  Mutex mu;
  std::condition_variable wake;
  // Chunk helpers go before whole jobs: they unblock a pass already running.
  std::deque<std::function<void()>> helpers QEL_GUARDED_BY(mu);
  std::deque<std::function<void()>> jobs QEL_GUARDED_BY(mu);
  std::size_t idle QEL_GUARDED_BY(mu) = 0;     // workers parked on `wake`
  std::size_t running QEL_GUARDED_BY(mu) = 0;  // workers inside a task
  bool stopping QEL_GUARDED_BY(mu) = false;
  std::size_t threads = 0;  // set before the workers start, then only read
  // Number of queued tasks, readable without the lock, for the short spin a
  // worker does before parking (a pass issues many small parallel loops in a
  // row and a full park/wake round trip per loop would dominate short texts).
  std::atomic<std::size_t> queued{0};
  // Whole jobs among them: a team member leaves its team when one waits, so
  // that a second caller's pass starts at once instead of after the first.
  std::atomic<std::size_t> jobs_waiting{0};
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

bool take_task(WorkerPool::Shared& shared, std::function<void()>& task) QEL_REQUIRES(shared.mu) {
  if (!shared.helpers.empty()) {
    task = std::move(shared.helpers.front());
    shared.helpers.pop_front();
  } else if (!shared.jobs.empty()) {
    task = std::move(shared.jobs.front());
    shared.jobs.pop_front();
    shared.jobs_waiting.fetch_sub(1, std::memory_order_relaxed);
  } else {
    return false;
  }
  shared.queued.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// By value: the worker holds its own reference to the shared state.
void worker_main(std::shared_ptr<WorkerPool::Shared> shared) {  // NOLINT(performance-unnecessary-value-param)
  tls_pool = shared.get();
  std::function<void()> task;
  for (;;) {
    const auto spin_until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned round = 1; shared->queued.load(std::memory_order_relaxed) == 0; ++round) {
      QEL_CPU_RELAX();
      if (round % 32 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
    }
    {
      MutexLock lock(shared->mu);
      while (!take_task(*shared, task)) {
        if (shared->stopping) return;
        ++shared->idle;
        lock.wait(shared->wake);
        --shared->idle;
      }
      ++shared->running;
    }
    // Tasks catch their own exceptions (see run, parallel_for and Team); this
    // is the last line that keeps one from ending the process.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // drop captured state before parking
    MutexLock lock(shared->mu);
    --shared->running;
  }
}

void set_thread_name(std::thread& thread, const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(thread.native_handle(), cut.c_str());
}

// The first exception of a step's chunks; once one is kept, the remaining
// chunks are skipped (but still counted as done, so nobody waits for them).
struct ChunkError {
  std::atomic<bool> failed{false};
  Mutex mu;
  std::exception_ptr error QEL_GUARDED_BY(mu);

  template <class Body>
  void run(Body&& body) noexcept {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      MutexLock lock(mu);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  }

  // On the thread that started the step, once every chunk is done.
  void rethrow() {
    if (!failed.load(std::memory_order_acquire)) return;
    std::exception_ptr first;
    {
      MutexLock lock(mu);
      first = std::exchange(error, nullptr);
    }
    failed.store(false, std::memory_order_relaxed);
    if (first) std::rethrow_exception(first);
  }
};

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
  ChunkError error;
};

void work_chunks(ForkState& state) {
  for (;;) {
    std::size_t chunk = state.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= state.chunks) return;
    std::size_t begin = chunk * state.grain;
    std::size_t end = std::min(state.count, begin + state.grain);
    state.error.run([&] { (*state.body)(begin, end); });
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
      MutexLock lock(shared->mu);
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
    MutexLock lock(shared_->mu);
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
  // The pool may be destroyed while this call waits (or even between the push
  // and the wake-up below, once a worker has taken the job): from here on only
  // the shared queue state is used, kept alive by this reference.
  auto enqueue = [shared = shared_](std::function<void()> task) {
    {
      MutexLock lock(shared->mu);
      shared->jobs.push_back(std::move(task));
      shared->queued.fetch_add(1, std::memory_order_relaxed);
      shared->jobs_waiting.fetch_add(1, std::memory_order_relaxed);
    }
    shared->wake.notify_one();
  };

  if (tbb::this_task_arena::current_thread_index() >= 0) {
    // A oneTBB worker: park this task, not the thread, so the thread keeps
    // serving its own arena while our pool runs the job.
    std::exception_ptr error;
    tbb::task::suspend([&](tbb::task::suspend_point tag) {
      enqueue([&job, &error, tag] {
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        tbb::task::resume(tag);
      });
    });
    if (error) std::rethrow_exception(error);
    return;
  }

  struct Completion {
    Mutex mu;
    std::condition_variable cv;
    bool done QEL_GUARDED_BY(mu) = false;
    std::exception_ptr error QEL_GUARDED_BY(mu);
  };
  auto completion = std::make_shared<Completion>();
  enqueue([&job, completion] {
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    MutexLock lock(completion->mu);
    completion->error = error;
    completion->done = true;
    completion->cv.notify_all();
  });
  MutexLock lock(completion->mu);
  lock.wait(completion->cv, [&]() QEL_REQUIRES(completion->mu) { return completion->done; });
  if (completion->error) std::rethrow_exception(completion->error);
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
    MutexLock lock(shared_->mu);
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
  state->error.rethrow();
}

// One team. `claim` is (step << 32 | next chunk): a member claims a chunk by a
// compare-and-swap that also checks the step, so a member that read a stale
// word can never claim a chunk of a later step. The step's fields are written
// by the opener only between steps (after every chunk of the previous one is
// done) and before the new `claim` is published; a member reads them again
// after its swap succeeded, when the step cannot end before its chunk does.
struct WorkerPool::TeamState {
  std::atomic<std::uint64_t> claim{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> closed{false};
  std::atomic<Team::ChunkFn> fn{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::size_t> chunks{0};
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> grain{0};
  ChunkError error;

  // Claims and runs chunks of the current step until none is left; true when
  // it ran at least one.
  bool work() {
    bool worked = false;
    std::uint64_t word = claim.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t index = word & 0xffffffffu;
      if (index >= chunks.load(std::memory_order_acquire)) return worked;
      if (!claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;  // `word` holds the newer value
      }
      const std::size_t step_grain = grain.load(std::memory_order_relaxed);
      const std::size_t begin = static_cast<std::size_t>(index) * step_grain;
      const std::size_t end = std::min(count.load(std::memory_order_relaxed), begin + step_grain);
      const Team::ChunkFn step_fn = fn.load(std::memory_order_relaxed);
      void* step_context = context.load(std::memory_order_relaxed);
      error.run([&] { step_fn(step_context, begin, end); });
      finished.fetch_add(1, std::memory_order_acq_rel);
      worked = true;
      word = claim.load(std::memory_order_acquire);
    }
  }
};

namespace {

// One round of a wait for another thread. Pause instructions first; past
// that, give the core away on each round: on a machine with more runnable
// threads than cores, the thread being waited for may need this one's core.
void relax(unsigned round) {
  if (round < 256) {
    QEL_CPU_RELAX();
  } else {
    std::this_thread::yield();
  }
}

// A joined member: work every step until the team closes, or until a whole
// job waits for a worker (the team goes on without this member). Between
// steps it spins: the opener's serial stretches are microseconds long, far
// shorter than parking and waking would take.
void serve_team(const WorkerPool::Shared& pool, const std::shared_ptr<WorkerPool::TeamState>& team) {
  unsigned idle_rounds = 0;
  while (!team->closed.load(std::memory_order_acquire)) {
    if (team->work()) {
      idle_rounds = 0;
    } else if (pool.jobs_waiting.load(std::memory_order_relaxed) > 0) {
      return;
    } else {
      relax(idle_rounds++);
    }
  }
}

}  // namespace

WorkerPool::Team::Team(WorkerPool* pool) {
  if (pool == nullptr || pool->shared_->forked()) return;
  Shared& shared = *pool->shared_;
  capacity_ = shared.threads + (pool->on_worker_thread() ? 0 : 1);
  state_ = std::make_shared<TeamState>();
  std::size_t helpers = 0;
  {
    MutexLock lock(shared.mu);
    std::size_t claimed = shared.running + shared.helpers.size() + shared.jobs.size();
    helpers = shared.threads - std::min(shared.threads, claimed);
    for (std::size_t index = 0; index < helpers; ++index) {
      // The helper runs on a worker of this pool, which keeps `shared` alive.
      shared.helpers.push_back([&shared, team = state_] { serve_team(shared, team); });
    }
    shared.queued.fetch_add(helpers, std::memory_order_relaxed);
  }
  if (helpers > 0) shared.wake.notify_all();
}

WorkerPool::Team::~Team() {
  if (state_) state_->closed.store(true, std::memory_order_release);
}

void WorkerPool::Team::run_step(std::size_t count, std::size_t grain, ChunkFn fn, void* context) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  std::size_t chunks = (count + grain - 1) / grain;
  if (chunks > 0xffffffffu) {  // the chunk index must fit the low half of `claim`
    grain = (count + 0xfffffffeu) / 0xffffffffu;
    chunks = (count + grain - 1) / grain;
  }
  if (!state_ || chunks == 1) {
    for (std::size_t begin = 0; begin < count; begin += grain) {
      fn(context, begin, std::min(count, begin + grain));
    }
    return;
  }
  TeamState& team = *state_;
  // Close the old step's word first: a member that read it and then sees the
  // new chunk count must fail its swap, not claim a chunk of a half-written
  // step. (The count is stored with release after this exchange, and loaded
  // with acquire before the swap.)
  const std::uint64_t old_word =
      team.claim.exchange((team.claim.load(std::memory_order_relaxed) | 0xffffffffu), std::memory_order_acq_rel);
  const std::uint64_t step = (old_word >> 32) + 1;
  team.fn.store(fn, std::memory_order_relaxed);
  team.context.store(context, std::memory_order_relaxed);
  team.count.store(count, std::memory_order_relaxed);
  team.grain.store(grain, std::memory_order_relaxed);
  team.finished.store(0, std::memory_order_relaxed);
  team.chunks.store(chunks, std::memory_order_release);
  team.claim.store(step << 32, std::memory_order_release);
  team.work();
  for (unsigned round = 0; team.finished.load(std::memory_order_acquire) != chunks; ++round) {
    relax(round);
  }
  team.error.rethrow();
}

}  // namespace qel::embed
