// WorkerPool: a small private pool of named threads that one embedder owns.
//
// Why not the process-wide oneTBB pool: an embedder must run its inference on
// exactly its own threads (named, countable under /proc/self/task), so that a
// daemon can see and bound what embedding costs, and so that two embedders
// never compete inside one shared arena.
//
// Two kinds of work enter the pool:
//   * jobs (`run`): one whole forward pass. At most `size()` run at once; the
//     rest wait in FIFO order. A worker that calls `run` on its own pool runs
//     the job inline (no deadlock); an ordinary thread blocks until its job is
//     done; a oneTBB worker is suspended so that its own pool keeps working.
//   * chunks (`parallel_for`): the data-parallel pieces of one job. The calling
//     thread always works through the chunks itself and idle workers join in;
//     a busy pool simply leaves every chunk to the caller. The caller never
//     waits for a chunk nobody has started, so nesting cannot deadlock.
//   * teams (`Team`): a forward pass is a run of some forty short parallel
//     steps. Queueing helpers for each step (a lock, a wake-up and a heap
//     closure per step) costs more than a step of a short text, so a pass
//     opens one team: the idle workers are asked once, those that come stay
//     and spin on the team's step counter, and each step is handed out by
//     one atomic word, (step << 32 | next chunk), that members claim chunks
//     from by compare-and-swap. A member that arrives late simply misses the
//     steps already done; the opener never waits for a member that has not
//     come, only for chunks that were claimed.
//
// Exceptions: no exception leaves a worker thread. A job's exception is
// carried back to the thread that called `run` and rethrown there; a chunk's
// exception (of `parallel_for` or a team step) is kept, the step's remaining
// chunks are skipped, and it is rethrown on the thread that started the step
// once every claimed chunk is done.
//
// In a child process made by fork() the workers do not exist: there every
// job and every chunk runs on the calling thread instead of waiting forever.
//
// Lifecycle: destroying the pool tells the workers to stop once the queue is
// empty and detaches them; nothing joins. The workers share the queue state
// through a reference count, so they never touch freed memory.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace qel::embed {

class WorkerPool {
 public:
  // Starts `threads` workers named `name_prefix` followed by the index in
  // decimal. The name is cut to the 15 bytes Linux allows. On failure the
  // error is the thread facility's text and every started worker is released.
  static Result<std::unique_ptr<WorkerPool>, std::string> start(std::size_t threads, const std::string& name_prefix);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const;

  // True when the calling thread is one of this pool's workers.
  bool on_worker_thread() const;

  // Runs `job` inside the pool and returns when it has finished (see above).
  // An exception thrown by the job is rethrown here.
  void run(const std::function<void()>& job);

  // Calls body(begin, end) over disjoint ranges covering [0, count), each at
  // most `grain` long, on the calling thread and any idle workers. Returns
  // once every range is done; the first exception a range threw is rethrown.
  void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

  struct Shared;     // queue state shared with the detached workers
  struct TeamState;  // one team's step counter, shared with its members
  class Team;

 private:
  friend class Team;
  explicit WorkerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The calling thread plus the idle workers of `pool` that join it, for a run
// of data-parallel steps (see the top of this file). Without a pool (or in a
// forked child) the team is the calling thread alone. A Team belongs to the
// thread that opened it: only that thread calls `parallel`.
class WorkerPool::Team {
 public:
  explicit Team(WorkerPool* pool);
  ~Team();  // members leave; nothing waits for them
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Most threads a step can use (the caller plus the pool's workers).
  std::size_t capacity() const { return capacity_; }

  using ChunkFn = void (*)(void* context, std::size_t begin, std::size_t end);

  // body(begin, end) over disjoint ranges covering [0, count), each at most
  // `grain` long, on this thread and the members. Returns when all are done;
  // rethrows the first exception a range threw.
  template <class Body>
  void parallel(std::size_t count, std::size_t grain, Body&& body) {
    using Fn = std::remove_reference_t<Body>;
    run_step(
        count, grain,
        [](void* context, std::size_t begin, std::size_t end) { (*static_cast<Fn*>(context))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&body)));
  }

 private:
  void run_step(std::size_t count, std::size_t grain, ChunkFn fn, void* context);

  std::shared_ptr<TeamState> state_;  // null: a team of one
  std::size_t capacity_ = 1;
};

}  // namespace qel::embed
