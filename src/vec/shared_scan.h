// SharedScan: one pass over an index's rows, shared by every query in
// flight on it, that a query joins wherever the pass has got to.
//
// A search of a large index is limited by memory bandwidth, not arithmetic:
// every query streams all the rows from memory. When several threads query
// the same index, reading each range of rows once for all of them (and
// scoring it against every query while it sits in cache) multiplies the
// throughput, where running the queries side by side only shares the
// bandwidth among them.
//
// Why a circular pass rather than batches. Callers ask again as soon as
// they have an answer, so their queries arrive one by one: a batch that
// waits for them delays the first, and one that does not leaves the late
// ones for the next pass, which reads the rows again. Here the rows are cut
// into ranges (ExactIndexCore::split_ranges) handed out in circular order
// from a cursor; each range handed out is scored against every query that
// still needs ranges. A query joins at the cursor, at once, and is complete
// once range_count ranges have been handed out to it since, which are all
// the ranges exactly once: a query that joins half-way through gets the
// second half of the pass with the queries already there and its first half
// on the next round of the cursor, with whoever is there then. The answer
// is the best k of its ranges' best, in the total (distance, slot) order:
// bit for bit what a lone search gives, whatever the ranges and whoever
// shared them. Once a query's scored ranges hold k candidates, the k-th
// best of them is a bar handed to its later ranges, which then read in full
// only the rows their coarse codes cannot rule out (sketch_kernel.h): rows
// certainly past the bar can never be among the best k.
//
// Threads. A caller scans ranges itself while its own query still needs
// ranges, when fewer than the arena's concurrency scan; pool loops
// (tasks enqueued on the caller's oneTBB arena, one fewer than its
// concurrency) take ranges until no query needs any, so a query that joins
// is served by them at once. A caller then waits until the ranges handed
// out to it are scored, and merges its candidates on its own thread. A lone
// query thus runs at once, on the caller and the pool, as a plain search.
//
// Consistency. Every caller holds the index's lock shared from before it
// joins until it has its answer, so the index cannot change while any query
// is in flight: the queries that share a pass see one state, a state between
// each one's submission and its return. The range split is fixed while any
// query is in flight and taken afresh when one arrives to an idle scan.
//
// Invariants (under the mutex): (1) a query is in `needing` exactly while
// handed < range_count and it has not failed; (2) a query is finished once
// every range handed out to it is scored and it needs none, and nothing
// touches it after that; (3) loops never exceed the concurrency a loop was
// started under, save a caller that finds no other loop to leave the
// remaining work to.
//
// No Python here: callers release the interpreter lock first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "vec/exact_index_core.h"
#include "vec/top_k.h"
#include "vec/vec_error.h"

namespace qel::vec {

class SharedScan {
 public:
  SharedScan();
  ~SharedScan();
  SharedScan(const SharedScan&) = delete;
  SharedScan& operator=(const SharedScan&) = delete;

  // core.search(query, k), with the pass over the rows shared with every
  // other search in flight here. Same bits as core.search.
  // REQUIRES: the caller holds `core` shared (no change while this runs),
  // every call passes the same core, query.size() == core.dim().
  Result<SearchResult, VecError> search(const ExactIndexCore& core, std::span<const float> query, uint64_t k);

  // Whether the core's rows are larger than the last-level cache, so that
  // every pass streams them from memory: then a pass is worth sharing at
  // once, where a cached index is cheap to re-read and better served by
  // batches that wait a moment for their callers (query_batcher.h).
  static bool streams_from_memory(const ExactIndexCore& core);

  // For a cached index: whether answering the queries in flight in batches
  // (query_batcher.h) beats letting each search at once. A batch pays only
  // where one pass over the coarse codes serves several queries for less
  // than their own passes: where the sketch kernel tiles several queries
  // per register (AVX-512 VNNI), and the codes are too large to stay in the
  // workers' caches between passes. Elsewhere every query of a batch reads
  // the codes again anyway, and the batch only makes callers wait.
  static bool batches_pay(const ExactIndexCore& core);

  // Queries that joined while other queries had part of their pass still to
  // go: the sharing the design is for (for tests and measurements).
  uint64_t joined_running() const;

  struct State;
  struct Query;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel::vec
