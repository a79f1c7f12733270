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
#include <utility>

#include "common/result.h"

namespace qel::embed {

class WorkerPool {
 public:
  // Starts `threads` workers named `name_prefix` followed by the index in
  // decimal. The name is cut to the 15 bytes Linux allows. On failure the
  // error is the thread facility's text and every started worker is released.
  static Result<std::unique_ptr<WorkerPool>, std::string> start(std::size_t threads,
                                                               const std::string& name_prefix);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const;

  // True when the calling thread is one of this pool's workers.
  bool on_worker_thread() const;

  // Runs `job` inside the pool and returns when it has finished (see above).
  // The job must not throw.
  void run(const std::function<void()>& job);

  // Calls body(begin, end) over disjoint ranges covering [0, count), each at
  // most `grain` long, on the calling thread and any idle workers. Returns
  // once every range is done. The body must not throw.
  void parallel_for(std::size_t count, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& body);

  struct Shared;  // queue state shared with the detached workers

 private:
  explicit WorkerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qel::embed
