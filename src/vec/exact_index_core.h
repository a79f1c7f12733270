// ExactIndexCore: an exact (brute-force) cosine k-nearest-neighbour index.
//
// Float32 vectors of one fixed dimension are stored L2-normalised, one per
// slot, under a signed 64-bit label, with a soft-deletion flag per slot. A
// search scores every live slot by 1 - dot(row, query) and returns the k best
// in (distance, slot) order.
//
// Invariants:
//  (1) labels_, deleted_ and rows_ all hold slot_count() slots; slots are only
//      appended, never removed, reordered or handed to another label;
//  (2) slot_by_label_ maps every label to a slot carrying it; only a file can
//      put a label in several slots, and then the map names the last one;
//  (3) rows written by add_item are unit length up to rounding or all zero
//      (NaN only after an infinite input component); rows from a file are
//      kept exactly as read;
//  (4) max_elements_ is a capacity figure: it grows to the next power of two
//      when an insertion finds the index full and never refuses one.
//
// Results are defined by a scalar, in-order float32 summation (see
// score_kernel.h), so the sequential and the parallel search, and every
// instruction set, return identical bits. Each row also has a coarse copy,
// a quarter of its size (sketch_kernel.h), from which a search bounds its
// score and reads in full only the blocks of rows that may be answers; a
// row is skipped only when it certainly scores worse than k others, so the
// bits are those of a full scan.
//
// Thread safety: const methods only read (no caches, no lazily built state),
// so any number of them may run at once; a non-const method needs the core
// to itself. The owner enforces that with a reader-writer lock. During a
// search the worker threads of the process-wide pool only read; during a
// large add_items they fill disjoint blocks of new slots, on the caller's
// behalf, before the call returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/result.h"
#include "vec/shared_bars.h"
#include "vec/sketch_kernel.h"
#include "vec/slot_blocks.h"
#include "vec/top_k.h"
#include "vec/vec_error.h"

namespace qel::vec {

struct SearchResult {
  std::vector<int64_t> labels;
  std::vector<float> distances;
};

// One query of a batch: a vector of dim() values and its k.
struct BatchQuery {
  std::span<const float> vector;
  uint64_t k;
};

class ExactIndexCore {
 public:
  // How a scan is split over the process-wide pool, by the bytes it reads:
  // one task below kParallelBytes of rows times queries; otherwise ranges
  // of at least kMinTaskBytes of rows, kTasksPerWorker per worker where the
  // rows allow it (so that one slow worker or a second wave costs little),
  // and, when there are fewer ranges than that, groups of at least
  // kMinQueryGroup queries per task. The split is a choice of speed only:
  // the merge is a total order, so every split gives the same bits.
  static constexpr uint64_t kParallelBytes = uint64_t{1} << 20;
  static constexpr uint64_t kMinTaskBytes = uint64_t{256} << 10;
  static constexpr uint64_t kTasksPerWorker = 4;
  static constexpr uint64_t kMinQueryGroup = 4;

  struct ScanPlan {
    uint64_t slots_per_range;  // a multiple of 16 when there are several ranges
    uint64_t range_count;
    uint64_t group_size;  // queries per task
    uint64_t group_count;
    uint64_t tasks() const { return range_count * group_count; }
  };
  // The split for `query_count` queries over `slot_count` slots of `dim`
  // components, given the current arena's concurrency.
  static ScanPlan plan_scan(uint64_t slot_count, uint64_t dim, uint64_t query_count);
  // The fewest slots from which a single query runs in parallel.
  static uint64_t parallel_threshold_slots(uint64_t dim);

  // Reserves room for max_elements rows up front; a reservation that would
  // overflow or cannot be allocated is skipped (it is only a hint).
  ExactIndexCore(uint64_t dim, uint64_t max_elements);

  ExactIndexCore(ExactIndexCore&&) noexcept = default;
  ExactIndexCore& operator=(ExactIndexCore&&) noexcept = default;

  uint64_t dim() const { return dim_; }

  // Upsert: an existing label gets its row replaced and its deletion cleared.
  Result<void, VecError> add_item(std::span<const float> vector, int64_t label);

  // add_item for each (row, label) pair in order, `rows` holding
  // labels.size() rows of dim() values, row-major: the same slots, labels
  // and row bits. Its only failure, running out of memory, comes before
  // any change.
  // REQUIRES: rows.size() == labels.size() * dim().
  Result<void, VecError> add_items(std::span<const float> rows, std::span<const int64_t> labels);

  // REQUIRES: query.size() == dim().
  Result<SearchResult, VecError> search(std::span<const float> query, uint64_t k) const;

  // search() of every query, in one pass over the rows: each range of slots
  // is read from memory once and scored against all the queries while it is
  // in cache, with each vector load feeding a register tile of several
  // queries. Large indexes are limited by memory bandwidth, so answering the
  // queries that wait on one index together multiplies its throughput. Each
  // answer is bit for bit the one search() gives (each (row, query) sum keeps
  // its in-order operations; the selection is a total order on (distance,
  // slot), so the split into ranges cannot change it). Runs on the
  // process-wide pool.
  // REQUIRES: every query's vector has dim() values.
  Result<std::vector<SearchResult>, VecError> search_batch(std::span<const BatchQuery> queries) const;

  // For a scan shared by queries that come and go (shared_scan.h): the
  // rows split into ranges of slots_per_range slots (the last one shorter),
  // range r being slots [r * slots_per_range, ...). Ranges are of at least
  // kMinTaskBytes of rows and at most kMaxSharedRangeBytes, and
  // kTasksPerWorker per worker where the rows allow it; one range below
  // kParallelBytes of rows.
  static constexpr uint64_t kMaxSharedRangeBytes = uint64_t{2} << 20;
  struct RangeSplit {
    uint64_t slots_per_range;
    uint64_t range_count;
  };
  static RangeSplit split_ranges(uint64_t slot_count, uint64_t dim, uint64_t workers);
  // The best candidates of slots [begin, end) for `count` queries
  // (normalised, dim() apart) with their ks, best first: out[i] for query
  // i. Each stretch of blocks is scored against all of them before the next
  // is read, the blocks' sketches first (sketch_kernel.h) so that only the
  // blocks that may hold a candidate are read in full. With `bars`
  // (shared_bars.h), query i's bar is bars[i], read again at every stretch
  // as other ranges lower it: rows certainly farther are left out, which
  // cannot change the best k of everything found; and the range reports
  // its rows there in turn.
  // REQUIRES: begin <= end <= get_current_count(), begin a multiple of 16.
  // `sketches`, when given, holds per query its coarse codes made by
  // sketch_query (or null): a query scored in many ranges is coded once,
  // not again in every range where it holds a bar.
  void scan_range_many(const float* queries, const uint64_t* ks, uint64_t count, uint64_t begin, uint64_t end,
                       std::vector<Candidate>* out, SharedBar* const* bars = nullptr,
                       const SketchQuery* const* sketches = nullptr) const;
  // Codes `query` (normalised, dim() values) for scan_range_many; false,
  // `out` untouched, where this index scores without codes.
  bool sketch_query(const float* query, SketchQuery& out) const;
  // The answer made of a query's best candidates (as keep_best leaves them).
  SearchResult to_result(const std::vector<Candidate>& best) const;

  Result<void, VecError> mark_deleted(int64_t label);
  Result<void, VecError> unmark_deleted(int64_t label);

  uint64_t get_current_count() const { return labels_.size(); }
  const std::vector<int64_t>& get_ids_list() const { return labels_; }
  // One stored row per label, concatenated (labels.size() * dim floats).
  Result<std::vector<float>, VecError> get_items(std::span<const int64_t> labels) const;
  uint64_t get_max_elements() const { return max_elements_; }
  Result<void, VecError> resize_index(uint64_t new_size);

  // For the file format: the slots' flags and rows exactly as stored.
  const std::vector<uint8_t>& deleted_flags() const { return deleted_; }
  // Row-major rows of slots [first, first + count). REQUIRES: in range.
  void copy_rows(uint64_t first, uint64_t count, float* out) const { rows_.read_rows(first, count, out); }
  // Appends `labels.size()` slots as they are stored in a file, for
  // store_rows to fill, every one of them, before the core is used (their
  // rows are unspecified until then): any non-zero flag byte marks a slot
  // deleted, and a label met again moves to its later slot.
  Result<void, VecError> append_stored(std::span<const int64_t> labels, std::span<const uint8_t> deleted);
  // Overwrites the rows of slots [first, first + count) with row-major
  // float32 values taken as they are (any alignment, no normalisation).
  // REQUIRES: first + count <= get_current_count().
  void store_rows(uint64_t first, uint64_t count, const void* rows) {
    if (dim_ != 0 && count != 0) rows_.write_rows(first, count, rows);
  }

 private:
  // The upsert of add_item for a row that is already normalised.
  Result<void, VecError> insert_normalized(std::span<const float> row, int64_t label);
  // The best candidates of every query (normalised, dim() apart, k >= 1
  // each), best first, over the whole index, split as plan_scan says.
  std::vector<std::vector<Candidate>> select_nearest(const float* queries, const uint64_t* ks, uint64_t count) const;

  SlotBlocks rows_;
  std::vector<int64_t> labels_;
  std::vector<uint8_t> deleted_;
  absl::flat_hash_map<int64_t, uint64_t> slot_by_label_;
  uint64_t dim_;
  uint64_t max_elements_;
};

}  // namespace qel::vec
