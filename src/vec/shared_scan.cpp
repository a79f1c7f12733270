#include "vec/shared_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <unistd.h>

#include <tbb/task_arena.h>

#include "vec/kernel_level.h"
#include "vec/normalize.h"
#include "vec/sketch_kernel.h"
#include "vec/slot_blocks.h"

namespace qel::vec {

struct SharedScan::Query {
  const float* vector = nullptr;  // normalised, dim values
  uint64_t k = 0;
  uint64_t handed = 0;  // ranges handed out to it
  uint64_t scored = 0;  // of those, scored (or failed)
  bool failed = false;
  bool finished = false;
  std::exception_ptr fault;
  std::vector<Candidate> found;  // the best of its scored ranges, unordered
  // Its bar (shared_bars.h), lowered by every range scored for it, in
  // whichever loop, as the range goes.
  SharedBar bar;
  // Its coarse codes, made once before it joins a pass of several ranges
  // (has_sketch), and only read after that.
  SketchQuery sketch;
  bool has_sketch = false;
};

struct SharedScan::State {
  std::mutex mutex;
  std::condition_variable finished;  // a query finished
  // The pass, fixed while in_flight > 0.
  const ExactIndexCore* core = nullptr;
  uint64_t slot_count = 0;
  uint64_t slots_per_range = 1;
  uint64_t range_count = 1;
  uint64_t workers = 1;
  uint64_t cursor = 0;          // the next range to hand out
  std::vector<Query*> needing;  // queries with ranges still to be handed out, in joining order
  uint64_t in_flight = 0;       // queries joined and not finished
  uint64_t pool_loops = 0;      // enqueued or running
  uint64_t caller_loops = 0;
  uint64_t joined_running = 0;
};

namespace {

using Query = SharedScan::Query;
using State = SharedScan::State;
using Lock = std::unique_lock<std::mutex>;

// A query's collected candidates are cut back to its k once they are this
// many times k (and at least kCompactFloor): memory stays bounded whatever
// the number of ranges, and the cut is rare.
constexpr uint64_t kCompactFloor = 4096;
constexpr uint64_t kCompactFactor = 2;

struct Scratch {
  std::vector<Query*> members;
  std::vector<float> queries;
  std::vector<uint64_t> ks;
  std::vector<const SketchQuery*> sketches;
  std::vector<SharedBar*> bars;
  std::vector<std::vector<Candidate>> best;
};

// Scores `range` against `members` (outside the lock: the members cannot
// finish before this range is settled, so their vectors stay valid, and the
// core cannot change while they are in flight).
void score_range(const State& state, uint64_t range, Scratch& scratch) {
  const ExactIndexCore& core = *state.core;
  const uint64_t dim = core.dim();
  const uint64_t count = scratch.members.size();
  scratch.queries.resize(count * dim);
  scratch.ks.resize(count);
  scratch.sketches.resize(count);
  for (uint64_t idx = 0; idx < count; ++idx) {
    const Query& member = *scratch.members[idx];
    std::copy_n(member.vector, dim, scratch.queries.data() + idx * dim);
    scratch.ks[idx] = member.k;
    scratch.sketches[idx] = member.has_sketch ? &member.sketch : nullptr;
  }
  // scratch.bars was filled under the lock, with the members.
  scratch.best.clear();
  scratch.best.resize(count);
  const uint64_t begin = range * state.slots_per_range;
  const uint64_t end = std::min(state.slot_count, begin + state.slots_per_range);
  core.scan_range_many(scratch.queries.data(), scratch.ks.data(), count, begin, end, scratch.best.data(),
                       scratch.bars.data(), scratch.sketches.data());
}

// REQUIRES: the lock held. Marks a query failed: it takes no more ranges.
void fail(State& state, Query& query, std::exception_ptr fault) {
  if (query.failed) return;
  query.failed = true;
  query.fault = std::move(fault);
  query.found.clear();
  std::erase(state.needing, &query);
}

// REQUIRES: the lock held. Files the scored range's candidates with its
// members and finishes those that have all their ranges.
void settle(State& state, Scratch& scratch, const std::exception_ptr& fault) {
  bool any_finished = false;
  for (uint64_t idx = 0; idx < scratch.members.size(); ++idx) {
    Query& query = *scratch.members[idx];
    if (fault) {
      fail(state, query, fault);
    } else if (!query.failed) {
      try {
        const std::vector<Candidate>& best = scratch.best[idx];
        query.found.insert(query.found.end(), best.begin(), best.end());
        const uint64_t limit = std::max(query.k, kCompactFloor);
        if (limit <= UINT64_MAX / kCompactFactor && query.found.size() > kCompactFactor * limit) {
          keep_best(query.found, query.k);
        }
      } catch (...) {
        fail(state, query, std::current_exception());
      }
    }
    ++query.scored;
    if (query.scored == query.handed && (query.failed || query.handed == state.range_count)) {
      query.finished = true;
      --state.in_flight;
      any_finished = true;
    }
  }
  scratch.members.clear();
  if (any_finished) state.finished.notify_all();
}

// REQUIRES: `lock` holds the state's mutex; held again on return. Hands out
// ranges one at a time and scores them while any query needs one (and,
// given an owner, while the owner does).
void run_loop(State& state, Lock& lock, const Query* owner) {
  Scratch scratch;
  while (!state.needing.empty() && (owner == nullptr || (!owner->failed && owner->handed < state.range_count))) {
    const uint64_t range = state.cursor;
    state.cursor = range + 1 == state.range_count ? 0 : range + 1;
    std::exception_ptr fault;
    try {
      scratch.members.assign(state.needing.begin(), state.needing.end());
      scratch.bars.resize(scratch.members.size());
      for (uint64_t idx = 0; idx < scratch.members.size(); ++idx) scratch.bars[idx] = &scratch.members[idx]->bar;
    } catch (...) {
      scratch.members.clear();
      // Nothing handed out: the first query waiting takes the failure.
      fail(state, *state.needing.front(), std::current_exception());
      if (state.needing.empty()) break;
      continue;
    }
    for (Query* query : scratch.members) ++query->handed;
    std::erase_if(state.needing, [&](const Query* query) { return query->handed == state.range_count; });
    lock.unlock();
    try {
      score_range(state, range, scratch);
    } catch (...) {
      fault = std::current_exception();
    }
    lock.lock();
    settle(state, scratch, fault);
  }
}

void pool_loop(const std::shared_ptr<State>& state) {
  Lock lock(state->mutex);
  run_loop(*state, lock, nullptr);
  // Under the same hold as the check that nothing needs a range: a query
  // that joins after this sees the loop gone and starts another.
  --state->pool_loops;
}

// REQUIRES: the lock held. Brings the pool loops up to one fewer than the
// concurrency (the caller is the last).
void top_up_pool(const std::shared_ptr<State>& state) {
  while (state->pool_loops + 1 < state->workers) {
    ++state->pool_loops;
    try {
      tbb::this_task_arena::enqueue([state] {
        try {
          pool_loop(state);
        } catch (...) {
          // Only the mutex can throw here, and a loop it stops had not
          // counted itself out: leave the count as it is (callers then scan
          // themselves, see search()).
        }
      });
    } catch (...) {
      --state->pool_loops;  // callers scan themselves
      return;
    }
  }
}

}  // namespace

bool SharedScan::streams_from_memory(const ExactIndexCore& core) {
  // What the C library reports, or a common size where it reports nothing.
  static const uint64_t last_level_cache = [] {
    const long reported = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    return reported > 0 ? static_cast<uint64_t>(reported) : uint64_t{32} << 20;
  }();
  return core.get_current_count() * core.dim() * sizeof(float) > last_level_cache;
}

bool SharedScan::batches_pay(const ExactIndexCore& core) {
  if (!kernel_level_has_vnni()) return false;
  static const uint64_t cache_per_worker = [] {
    const long reported = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    return reported > 0 ? static_cast<uint64_t>(reported) : uint64_t{1} << 20;
  }();
  const uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const uint64_t blocks = (core.get_current_count() + SlotBlocks::kLanes - 1) / SlotBlocks::kLanes;
  // Each worker's share of the codes against twice its cache: a share that
  // fits is still there for the next pass; measured, batches start to pay
  // between the two.
  return blocks * sketch_code_bytes(core.dim()) > 2 * cache_per_worker * workers;
}

SharedScan::SharedScan() : state_(std::make_shared<State>()) {}

SharedScan::~SharedScan() = default;

uint64_t SharedScan::joined_running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->joined_running;
}

Result<SearchResult, VecError> SharedScan::search(const ExactIndexCore& core, std::span<const float> query,
                                                  uint64_t k) {
  Query own;
  own.k = k;
  own.bar.reset(k);
  std::vector<float> normalized;
  // The split a pass that starts with this query takes (one already running
  // keeps its own, made for the same core).
  const uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const auto split = ExactIndexCore::split_ranges(core.get_current_count(), core.dim(), workers);
  try {
    if (k == 0 || core.get_current_count() == 0) return SearchResult{};
    normalized.resize(core.dim());
    l2_normalize(query, normalized);
    own.vector = normalized.data();
    // A pass of several ranges would code the query again in every range
    // where it holds a bar: code it once, before joining.
    if (split.range_count > 1) own.has_sketch = core.sketch_query(own.vector, own.sketch);
  } catch (const std::bad_alloc&) {
    return VecError::out_of_memory("out of memory while searching");
  }

  State& state = *state_;
  Lock lock(state.mutex);
  if (state.in_flight == 0) {
    state.core = &core;
    state.slot_count = core.get_current_count();
    state.slots_per_range = split.slots_per_range;
    state.range_count = split.range_count;
    state.workers = workers;
    state.cursor = 0;
  } else if (!state.needing.empty()) {
    ++state.joined_running;
  }
  try {
    state.needing.reserve(state.needing.size() + 1);
  } catch (const std::bad_alloc&) {
    return VecError::out_of_memory("out of memory while searching");
  }
  state.needing.push_back(&own);
  ++state.in_flight;

  if (state.range_count > 1) top_up_pool(state_);
  if (state.pool_loops + state.caller_loops < state.workers) {
    ++state.caller_loops;
    run_loop(state, lock, &own);
    --state.caller_loops;
  }
  // Work left and no loop to take it (a pool of one, or a pool that could
  // not be started): this caller stays on until it is done.
  if (!state.needing.empty() && state.pool_loops == 0 && state.caller_loops == 0) {
    ++state.caller_loops;
    run_loop(state, lock, nullptr);
    --state.caller_loops;
  }
  state.finished.wait(lock, [&] { return own.finished; });
  lock.unlock();

  try {
    if (own.fault) std::rethrow_exception(own.fault);
    keep_best(own.found, k);
    return core.to_result(own.found);
  } catch (const std::bad_alloc&) {
    return VecError::out_of_memory("out of memory while searching");
  }
}

}  // namespace qel::vec
