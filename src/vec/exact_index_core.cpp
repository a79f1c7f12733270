#include "vec/exact_index_core.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "vec/normalize.h"
#include "vec/score_kernel.h"
#include "vec/sketch_kernel.h"
#include "vec/transpose.h"

namespace qel::vec {
namespace {

VecError not_in_index(int64_t label) { return VecError::refused("label " + std::to_string(label) + " not in index"); }

VecError out_of_memory(const char* what) { return VecError::out_of_memory(std::string("out of memory while ") + what); }

// Grows a vector's capacity geometrically before an append, so that the
// append itself cannot throw and a failure leaves the vector untouched.
template <class T>
void ensure_room_for_one(std::vector<T>& values) {
  if (values.size() < values.capacity()) return;
  values.reserve(std::max<size_t>(16, values.size() * 2));
}

// A scan scores a stretch of at most this many blocks (and bytes) against
// each group of kQueriesPerPass queries in turn before reading the next.
constexpr uint64_t kBlocksPerStretch = 32;
constexpr uint64_t kStretchBytes = 256 * 1024;
constexpr uint64_t kQueriesPerPass = 8;
// Above this dimension the codes' integer sums could overflow: no sketch.
constexpr uint64_t kSketchMaxDim = 16384;
// Queries a task codes when a batch is coded in parallel.
constexpr uint64_t kQueriesPerCodingTask = 8;
// A range bounds rows against its own k-th best once it has scanned this
// many rows per answer wanted.
constexpr uint64_t kSketchRowsPerAnswer = 64;
// Candidate blocks a bounded scan scores side by side (score_block_list).
constexpr uint64_t kListBlocks = 4;
static_assert(kListBlocks * SlotBlocks::kLanes <= kQueriesPerPass * kBlocksPerStretch * SlotBlocks::kLanes);

// Whether reserving room for `slots` rows of `dim` components is worth
// trying: the whole reservation (rows, label, flag and map entry) computed
// without overflow and no larger than the machine's physical memory. Larger
// hints could never be filled, so they are not even requested.
bool reservation_fits(uint64_t dim, uint64_t slots) {
  constexpr uint64_t kBookkeepingBytesPerSlot = sizeof(int64_t) + 1 + 32;
  uint64_t row_bytes = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(dim, uint64_t{sizeof(float)}, &row_bytes)) return false;
  if (__builtin_add_overflow(row_bytes, kBookkeepingBytesPerSlot, &row_bytes)) return false;
  if (__builtin_mul_overflow(row_bytes, slots, &bytes)) return false;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return true;
  return bytes <= static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

ExactIndexCore::ExactIndexCore(uint64_t dim, uint64_t max_elements)
    : rows_(dim), dim_(dim), max_elements_(max_elements) {
  if (!reservation_fits(dim, max_elements)) return;
  if (!rows_.reserve(max_elements)) return;
  try {
    labels_.reserve(max_elements);
    deleted_.reserve(max_elements);
    slot_by_label_.reserve(max_elements);
  } catch (const std::exception&) {
    // A capacity hint the process cannot honour is dropped, not fatal.
    labels_ = {};
    deleted_ = {};
    slot_by_label_ = {};
  }
}

Result<void, VecError> ExactIndexCore::add_item(std::span<const float> vector, int64_t label) {
  if (vector.size() != dim_) {
    return VecError::refused("vector length " + std::to_string(vector.size()) + " != index dim " +
                             std::to_string(dim_));
  }
  try {
    std::vector<float> normalized(dim_);
    l2_normalize(vector, normalized);
    return insert_normalized(normalized, label);
  } catch (const std::bad_alloc&) {
    return out_of_memory("adding a vector");
  }
}

Result<void, VecError> ExactIndexCore::add_items(std::span<const float> rows, std::span<const int64_t> labels) {
  const uint64_t count = labels.size();
  if (count == 0) return {};
  const uint64_t first_new = labels_.size();
  // slot_of_row[i]: the slot row i goes to; writer_of_new[s - first_new]:
  // the last row written to new slot s (a label repeated in the call is an
  // upsert of its first occurrence, so the last row wins).
  std::vector<uint64_t> slot_of_row;
  std::vector<uint64_t> writer_of_new;
  std::vector<float> normalized;
  try {
    normalized.resize(dim_);
    // Every allocation happens before the first change: the only possible
    // failure, running out of memory, leaves the index as it was.
    slot_of_row.resize(count);
    writer_of_new.reserve(count);
    const uint64_t wanted = first_new + count;
    const uint64_t geometric = std::max(wanted, 2 * first_new);
    if (labels_.capacity() < wanted) labels_.reserve(geometric);
    if (deleted_.capacity() < wanted) deleted_.reserve(geometric);
    slot_by_label_.reserve(slot_by_label_.size() + count);
    if (!rows_.reserve(geometric)) QEL_TRY(rows_.reserve(wanted));
  } catch (const std::bad_alloc&) {
    return out_of_memory("adding vectors");
  }

  for (uint64_t row = 0; row < count; ++row) {
    const auto [entry, inserted] = slot_by_label_.try_emplace(labels[row], labels_.size());
    const uint64_t slot = entry->second;
    slot_of_row[row] = slot;
    if (inserted) {
      labels_.push_back(labels[row]);
      deleted_.push_back(0);
      writer_of_new.push_back(row);
    } else if (slot >= first_new) {
      writer_of_new[slot - first_new] = row;
    } else {
      deleted_[slot] = 0;
    }
  }
  const uint64_t slot_count = labels_.size();
  // Within the room reserved above: cannot fail.
  (void)rows_.append_zero_slots(slot_count - first_new);
  if (slot_count > max_elements_) max_elements_ = std::bit_ceil(slot_count);

  // Rows of slots that existed before the call, in call order (last wins).
  for (uint64_t row = 0; row < count; ++row) {
    if (slot_of_row[row] >= first_new) continue;
    l2_normalize(rows.subspan(row * dim_, dim_), normalized);
    rows_.write_row(slot_of_row[row], normalized);
  }
  if (dim_ == 0 || slot_count == first_new) return {};

  // New slots, a block at a time: the raw rows go into their lanes (a whole
  // block of consecutive rows as one tile transpose) and the block's lanes
  // are normalised in place, 16 in-order sums side by side.
  constexpr uint64_t kLanes = SlotBlocks::kLanes;
  const uint64_t first_block = first_new / kLanes;
  const uint64_t end_block = (slot_count + kLanes - 1) / kLanes;
  auto fill_block = [&](uint64_t block_idx) {
    const uint64_t block_first = block_idx * kLanes;
    const uint64_t lane_begin = std::max(first_new, block_first) - block_first;
    const uint64_t lane_end = std::min(slot_count, block_first + kLanes) - block_first;
    float* block = rows_.mutable_block(block_idx);
    const uint64_t* writers = writer_of_new.data() + (block_first + lane_begin - first_new);
    const bool whole = lane_begin == 0 && lane_end == kLanes && writers[kLanes - 1] == writers[0] + kLanes - 1;
    bool consecutive = whole;
    for (uint64_t lane = 1; consecutive && lane < kLanes; ++lane) {
      consecutive = writers[lane] == writers[0] + lane;
    }
    if (consecutive) {
      rows_to_block(rows.data() + writers[0] * dim_, dim_, block);
    } else {
      for (uint64_t lane = lane_begin; lane < lane_end; ++lane) {
        const float* row = rows.data() + writers[lane - lane_begin] * dim_;
        for (uint64_t component = 0; component < dim_; ++component) block[component * kLanes + lane] = row[component];
      }
    }
    l2_normalize_block_lanes(block, dim_, lane_begin, lane_end);
    rows_.refresh_sketch(block_idx);
  };
  const uint64_t new_bytes = (slot_count - first_new) * dim_ * sizeof(float);
  if (new_bytes < kParallelBytes) {
    for (uint64_t block_idx = first_block; block_idx < end_block; ++block_idx) fill_block(block_idx);
  } else {
    const uint64_t blocks_per_task = std::max<uint64_t>(1, kMinTaskBytes / (dim_ * kLanes * sizeof(float)));
    tbb::parallel_for(tbb::blocked_range<uint64_t>(first_block, end_block, blocks_per_task),
                      [&](const tbb::blocked_range<uint64_t>& blocks) {
                        for (uint64_t block_idx = blocks.begin(); block_idx != blocks.end(); ++block_idx) {
                          fill_block(block_idx);
                        }
                      });
  }
  return {};
}

Result<void, VecError> ExactIndexCore::insert_normalized(std::span<const float> row, int64_t label) {
  try {
    if (auto found = slot_by_label_.find(label); found != slot_by_label_.end()) {
      rows_.write_row(found->second, row);
      deleted_[found->second] = 0;
      return {};
    }
    // Every allocation happens before the first change, so a failure leaves
    // the index exactly as it was.
    const uint64_t slot = labels_.size();
    ensure_room_for_one(labels_);
    ensure_room_for_one(deleted_);
    slot_by_label_.reserve(slot_by_label_.size() + 1);
    QEL_TRY(rows_.append_zero_slots(1));
    rows_.write_row(slot, row);
    labels_.push_back(label);
    deleted_.push_back(0);
    slot_by_label_.emplace(label, slot);
    if (slot >= max_elements_) max_elements_ = std::bit_ceil(slot + 1);
    return {};
  } catch (const std::bad_alloc&) {
    return out_of_memory("adding a vector");
  }
}

ExactIndexCore::ScanPlan ExactIndexCore::plan_scan(uint64_t slot_count, uint64_t dim, uint64_t query_count) {
  const uint64_t row_bytes = std::max<uint64_t>(dim, 1) * sizeof(float);
  const uint64_t rows_bytes = slot_count * row_bytes;  // the rows are in memory: no overflow
  ScanPlan plan{std::max<uint64_t>(slot_count, 1), 1, query_count, 1};
  uint64_t work_bytes = 0;
  if (!__builtin_mul_overflow(rows_bytes, query_count, &work_bytes) && work_bytes < kParallelBytes) {
    return plan;
  }
  const uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const uint64_t wanted_tasks = kTasksPerWorker * workers;
  if (rows_bytes >= kParallelBytes) {
    const uint64_t min_slots = (kMinTaskBytes + row_bytes - 1) / row_bytes;
    uint64_t slots = std::max(min_slots, (slot_count + wanted_tasks - 1) / wanted_tasks);
    slots = (slots + SlotBlocks::kLanes - 1) / SlotBlocks::kLanes * SlotBlocks::kLanes;
    plan.slots_per_range = slots;
    plan.range_count = (slot_count + slots - 1) / slots;
  }
  // Too few ranges to keep every worker busy: split the queries too, in
  // groups of at least kMinQueryGroup, so each row load still feeds several.
  if (plan.range_count < wanted_tasks && query_count > 1) {
    const uint64_t groups_wanted = (wanted_tasks + plan.range_count - 1) / plan.range_count;
    plan.group_size = std::max<uint64_t>(kMinQueryGroup, (query_count + groups_wanted - 1) / groups_wanted);
    plan.group_size = std::min(plan.group_size, query_count);
    plan.group_count = (query_count + plan.group_size - 1) / plan.group_size;
  }
  return plan;
}

ExactIndexCore::RangeSplit ExactIndexCore::split_ranges(uint64_t slot_count, uint64_t dim, uint64_t workers) {
  const uint64_t row_bytes = std::max<uint64_t>(dim, 1) * sizeof(float);
  const uint64_t rows_bytes = slot_count * row_bytes;  // the rows are in memory: no overflow
  if (rows_bytes < kParallelBytes || slot_count == 0) return RangeSplit{std::max<uint64_t>(slot_count, 1), 1};
  const uint64_t wanted_ranges = kTasksPerWorker * std::max<uint64_t>(workers, 1);
  const uint64_t min_slots = (kMinTaskBytes + row_bytes - 1) / row_bytes;
  const uint64_t max_slots = std::max(min_slots, kMaxSharedRangeBytes / row_bytes);
  uint64_t slots = std::clamp((slot_count + wanted_ranges - 1) / wanted_ranges, min_slots, max_slots);
  slots = (slots + SlotBlocks::kLanes - 1) / SlotBlocks::kLanes * SlotBlocks::kLanes;
  return RangeSplit{slots, (slot_count + slots - 1) / slots};
}

uint64_t ExactIndexCore::parallel_threshold_slots(uint64_t dim) {
  const uint64_t row_bytes = std::max<uint64_t>(dim, 1) * sizeof(float);
  return (kParallelBytes + row_bytes - 1) / row_bytes;
}

bool ExactIndexCore::sketch_query(const float* query, SketchQuery& out) const {
  if (dim_ == 0 || dim_ > kSketchMaxDim) return false;
  prepare_sketch_query(query, dim_, out);
  return true;
}

void ExactIndexCore::scan_range_many(const float* queries, const uint64_t* ks, uint64_t count, uint64_t begin,
                                     uint64_t end, std::vector<Candidate>* out, SharedBar* const* bars,
                                     const SketchQuery* const* sketches) const {
  std::vector<TopK> tops;
  tops.reserve(count);
  for (uint64_t query_idx = 0; query_idx < count; ++query_idx) {
    tops.emplace_back(std::min(ks[query_idx], end - begin));
  }
  const uint64_t end_block = (end + SlotBlocks::kLanes - 1) / SlotBlocks::kLanes;
  auto offer_lanes = [&](TopK& top, const float* scored, uint64_t first_slot, uint64_t lanes) {
    for (uint64_t slot = std::max(begin, first_slot); slot < std::min(end, first_slot + SlotBlocks::kLanes); ++slot) {
      if ((lanes >> (slot - first_slot) & 1) == 0) continue;
      const float distance = scored[slot - first_slot];
      if (!top.may_accept(distance) || deleted_[slot] != 0) continue;
      top.offer(distance, slot);
    }
  };
  if (dim_ == 0) {
    // Every distance is 1.
    for (uint64_t query_idx = 0; query_idx < count; ++query_idx) {
      for (uint64_t slot = begin; slot < end && tops[query_idx].may_accept(1.0f); ++slot) {
        if (deleted_[slot] == 0) tops[query_idx].offer(1.0f, slot);
      }
      out[query_idx] = tops[query_idx].take_sorted();
    }
    return;
  }

  // Each stretch of blocks is first bounded from its sketch for every query
  // that holds a bar (its range's k-th best so far, or the caller's); only
  // the blocks where some lane may come in under a query's bar are read in
  // full and scored exactly, for the queries they may serve. Queries without
  // a bar yet score the whole stretch exactly, several at a time.
  // Each query's codes, made when it first holds a bar.
  std::vector<SketchQuery> coded(dim_ <= kSketchMaxDim ? count : 0);
  std::vector<uint8_t> coded_ready(coded.size(), 0);
  const uint64_t block_bytes = dim_ * SlotBlocks::kLanes * sizeof(float);
  const uint64_t stretch = std::clamp<uint64_t>(kStretchBytes / block_bytes, 1, kBlocksPerStretch);
  constexpr uint64_t kStride = kBlocksPerStretch * SlotBlocks::kLanes;
  alignas(64) float distances[kQueriesPerPass * kStride];
  std::vector<float> gathered(kQueriesPerPass * dim_);
  std::vector<uint64_t> open;
  std::vector<uint64_t> bounded;
  std::vector<const SketchQuery*> bounded_coded;
  std::vector<uint16_t> masks;
  const float* listed_rows[kListBlocks];
  uint64_t listed_at[kListBlocks];
  open.reserve(count);
  bounded.reserve(count);
  bounded_coded.reserve(count);
  masks.resize(count * stretch);
  // Reports to the board the rows query_idx keeps and has not reported yet,
  // all of them of slots before `until` (shared_bars.h).
  std::vector<uint64_t> reported_until(bars != nullptr ? count : 0, begin);
  auto report = [&](uint64_t query_idx, uint64_t until) {
    if (reported_until[query_idx] >= until) return;
    bars[query_idx]->report(tops[query_idx].kept(), reported_until[query_idx]);
    reported_until[query_idx] = until;
  };
  // Copies the vectors of queries list[from, from + n) side by side.
  auto gather = [&](const std::vector<uint64_t>& list, uint64_t from, uint64_t n) {
    for (uint64_t idx = 0; idx < n; ++idx) {
      std::copy_n(queries + list[from + idx] * dim_, dim_, gathered.data() + idx * dim_);
    }
    return gathered.data();
  };
  for (uint64_t block_idx = begin / SlotBlocks::kLanes; block_idx < end_block; block_idx += stretch) {
    const uint64_t batch = std::min(stretch, end_block - block_idx);
    open.clear();
    bounded.clear();
    bounded_coded.clear();
    const uint64_t scanned = block_idx * SlotBlocks::kLanes - begin;
    for (uint64_t query_idx = 0; query_idx < count; ++query_idx) {
      // The range's own k-th best is worth bounding against only once it
      // has seen many times k rows: before that most blocks hold a row that
      // beats it, and reading them whole at once is cheaper.
      const bool own_bar = scanned / kSketchRowsPerAnswer >= ks[query_idx];
      float bar = own_bar ? tops[query_idx].bar() : std::numeric_limits<float>::infinity();
      if (bars != nullptr) {
        // Once worth bounding against here, what the range keeps is worth
        // reporting to the ranges scanned beside it too.
        if (own_bar) report(query_idx, block_idx * SlotBlocks::kLanes);
        bar = std::min(bar, bars[query_idx]->get());
      }
      const float floor = dot_floor_for(bar);
      if (coded.empty() || floor == -std::numeric_limits<float>::infinity()) {
        open.push_back(query_idx);
      } else {
        if (coded_ready[query_idx] == 0) {
          if (sketches != nullptr && sketches[query_idx] != nullptr) {
            coded[query_idx] = *sketches[query_idx];
          } else {
            prepare_sketch_query(queries + query_idx * dim_, dim_, coded[query_idx]);
          }
          coded_ready[query_idx] = 1;
        }
        coded[query_idx].floor = floor;
        bounded.push_back(query_idx);
        bounded_coded.push_back(&coded[query_idx]);
      }
    }
    for (uint64_t first = 0; first < open.size(); first += kQueriesPerPass) {
      const uint64_t n = std::min(kQueriesPerPass, open.size() - first);
      score_blocks_multi(rows_.block(block_idx), dim_, batch, gather(open, first, n), n, distances, kStride);
      for (uint64_t member = 0; member < n; ++member) {
        for (uint64_t block = 0; block < batch; ++block) {
          offer_lanes(tops[open[first + member]], distances + member * kStride + block * SlotBlocks::kLanes,
                      (block_idx + block) * SlotBlocks::kLanes, 0xffff);
        }
      }
    }
    if (bounded.empty()) continue;
    const uint64_t n_bounded = bounded.size();
    sketch_candidates(rows_.codes(block_idx), rows_.sketch_meta(block_idx), dim_, batch, bounded_coded.data(),
                      n_bounded, masks.data(), stretch);
    // Each query's blocks that may hold a candidate, in slot order, scored
    // kListBlocks at a time: their add chains run side by side, where one
    // block alone would wait on its own.
    for (uint64_t idx = 0; idx < n_bounded; ++idx) {
      const uint64_t query_idx = bounded[idx];
      const float* query = queries + query_idx * dim_;
      const uint16_t* query_masks = masks.data() + idx * stretch;
      uint64_t listed = 0;
      auto flush = [&] {
        score_block_list(listed_rows, listed, dim_, query, distances);
        for (uint64_t entry = 0; entry < listed; ++entry) {
          offer_lanes(tops[query_idx], distances + entry * SlotBlocks::kLanes,
                      (block_idx + listed_at[entry]) * SlotBlocks::kLanes, query_masks[listed_at[entry]]);
        }
        listed = 0;
      };
      for (uint64_t block = 0; block < batch; ++block) {
        if (query_masks[block] == 0) continue;
        listed_rows[listed] = rows_.block(block_idx + block);
        listed_at[listed] = block;
        if (++listed == kListBlocks) flush();
      }
      if (listed != 0) flush();
    }
  }
  for (uint64_t query_idx = 0; query_idx < count; ++query_idx) {
    if (bars != nullptr) report(query_idx, end);
    out[query_idx] = tops[query_idx].take_sorted();
  }
}

std::vector<std::vector<Candidate>> ExactIndexCore::select_nearest(const float* queries, const uint64_t* ks,
                                                                   uint64_t count) const {
  const uint64_t slot_count = labels_.size();
  const ScanPlan plan = plan_scan(slot_count, dim_, count);
  // parts[range * count + idx]: the best of that range for query idx.
  std::vector<std::vector<Candidate>> parts(plan.range_count * count);
  // Over several ranges, each query is coded once here (in parallel when
  // they are many) instead of once per range, and the ranges share its bar
  // (shared_bars.h).
  std::vector<SketchQuery> sketches;
  std::vector<const SketchQuery*> sketch_of;
  std::unique_ptr<SharedBar[]> bars;
  std::vector<SharedBar*> bar_of;
  if (plan.range_count > 1) {
    sketches.resize(count);
    sketch_of.resize(count);
    auto code = [&](uint64_t from, uint64_t to) {
      for (uint64_t idx = from; idx < to; ++idx) {
        sketch_of[idx] = sketch_query(queries + idx * dim_, sketches[idx]) ? &sketches[idx] : nullptr;
      }
    };
    if (count < 2 * kQueriesPerCodingTask) {
      code(0, count);
    } else {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, kQueriesPerCodingTask),
                        [&](const tbb::blocked_range<uint64_t>& part) { code(part.begin(), part.end()); });
    }
    bars = std::make_unique<SharedBar[]>(count);
    bar_of.resize(count);
    for (uint64_t idx = 0; idx < count; ++idx) {
      bars[idx].reset(ks[idx]);
      bar_of[idx] = &bars[idx];
    }
  }
  auto run_task = [&](uint64_t task) {
    const uint64_t range = task / plan.group_count;
    const uint64_t first = (task % plan.group_count) * plan.group_size;
    const uint64_t members = std::min(plan.group_size, count - first);
    const uint64_t begin = range * plan.slots_per_range;
    const uint64_t end = std::min(slot_count, begin + plan.slots_per_range);
    scan_range_many(queries + first * dim_, ks + first, members, begin, end, parts.data() + range * count + first,
                    bar_of.empty() ? nullptr : bar_of.data() + first,
                    sketch_of.empty() ? nullptr : sketch_of.data() + first);
  };
  if (plan.tasks() == 1) {
    run_task(0);
  } else {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, plan.tasks(), 1),
        [&](const tbb::blocked_range<uint64_t>& tasks) {
          for (uint64_t task = tasks.begin(); task != tasks.end(); ++task) run_task(task);
        },
        tbb::simple_partitioner());
  }
  if (plan.range_count == 1) return parts;
  std::vector<std::vector<Candidate>> best(count);
  for (uint64_t idx = 0; idx < count; ++idx) {
    size_t total = 0;
    for (uint64_t range = 0; range < plan.range_count; ++range) total += parts[range * count + idx].size();
    std::vector<Candidate>& merged = best[idx];
    merged.reserve(total);
    for (uint64_t range = 0; range < plan.range_count; ++range) {
      const auto& part = parts[range * count + idx];
      merged.insert(merged.end(), part.begin(), part.end());
    }
    // (distance, slot) is a total order and slots are unique, so any
    // selection algorithm picks the same candidates in the same order.
    keep_best(merged, ks[idx]);
  }
  return best;
}

SearchResult ExactIndexCore::to_result(const std::vector<Candidate>& best) const {
  SearchResult result;
  result.labels.reserve(best.size());
  result.distances.reserve(best.size());
  for (const Candidate& candidate : best) {
    result.labels.push_back(labels_[candidate.slot]);
    result.distances.push_back(candidate.distance);
  }
  return result;
}

Result<SearchResult, VecError> ExactIndexCore::search(std::span<const float> query, uint64_t k) const {
  try {
    if (k == 0 || labels_.empty()) return SearchResult{};
    std::vector<float> normalized(dim_);
    l2_normalize(query, normalized);
    return to_result(select_nearest(normalized.data(), &k, 1)[0]);
  } catch (const std::bad_alloc&) {
    return out_of_memory("searching");
  }
}

Result<std::vector<SearchResult>, VecError> ExactIndexCore::search_batch(std::span<const BatchQuery> queries) const {
  try {
    std::vector<SearchResult> results(queries.size());
    // Queries that select nothing are answered here, as search() does.
    std::vector<uint64_t> active;
    for (uint64_t query_idx = 0; query_idx < queries.size(); ++query_idx) {
      if (queries[query_idx].k != 0 && !labels_.empty()) active.push_back(query_idx);
    }
    if (active.empty()) return results;
    const uint64_t count = active.size();
    std::vector<float> normalized(count * dim_);
    std::vector<uint64_t> ks(count);
    for (uint64_t idx = 0; idx < count; ++idx) {
      const BatchQuery& query = queries[active[idx]];
      l2_normalize(query.vector, std::span<float>(normalized.data() + idx * dim_, dim_));
      ks[idx] = query.k;
    }
    std::vector<std::vector<Candidate>> best = select_nearest(normalized.data(), ks.data(), count);
    for (uint64_t idx = 0; idx < count; ++idx) results[active[idx]] = to_result(best[idx]);
    return results;
  } catch (const std::bad_alloc&) {
    return out_of_memory("searching");
  }
}

Result<void, VecError> ExactIndexCore::mark_deleted(int64_t label) {
  auto found = slot_by_label_.find(label);
  if (found == slot_by_label_.end()) return not_in_index(label);
  uint8_t& flag = deleted_[found->second];
  if (flag != 0) return VecError::refused("label " + std::to_string(label) + " is already deleted");
  flag = 1;
  return {};
}

Result<void, VecError> ExactIndexCore::unmark_deleted(int64_t label) {
  auto found = slot_by_label_.find(label);
  if (found == slot_by_label_.end()) return not_in_index(label);
  uint8_t& flag = deleted_[found->second];
  if (flag == 0) return VecError::refused("label " + std::to_string(label) + " is not deleted");
  flag = 0;
  return {};
}

Result<std::vector<float>, VecError> ExactIndexCore::get_items(std::span<const int64_t> labels) const {
  std::vector<uint64_t> slots;
  try {
    slots.reserve(labels.size());
    for (int64_t label : labels) {
      auto found = slot_by_label_.find(label);
      if (found == slot_by_label_.end()) return not_in_index(label);
      slots.push_back(found->second);
    }
    uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(slots.size()), dim_, &total)) {
      return out_of_memory("copying vectors");
    }
    std::vector<float> rows(total);
    for (size_t idx = 0; idx < slots.size(); ++idx) {
      rows_.read_row(slots[idx], std::span<float>(rows.data() + idx * dim_, dim_));
    }
    return rows;
  } catch (const std::exception&) {
    return out_of_memory("copying vectors");
  }
}

Result<void, VecError> ExactIndexCore::resize_index(uint64_t new_size) {
  if (new_size < labels_.size()) {
    return VecError::refused("cannot shrink below element count " + std::to_string(labels_.size()));
  }
  max_elements_ = new_size;
  return {};
}

Result<void, VecError> ExactIndexCore::append_stored(std::span<const int64_t> labels,
                                                     std::span<const uint8_t> deleted) {
  const uint64_t first = labels_.size();
  const uint64_t count = labels.size();
  try {
    labels_.reserve(first + count);
    deleted_.reserve(first + count);
    slot_by_label_.reserve(slot_by_label_.size() + count);
    QEL_TRY(rows_.append_slots_to_fill(count));
    labels_.insert(labels_.end(), labels.begin(), labels.end());
    for (uint8_t flag : deleted) deleted_.push_back(flag != 0 ? 1 : 0);
    for (uint64_t idx = 0; idx < count; ++idx) slot_by_label_[labels[idx]] = first + idx;
    return {};
  } catch (const std::exception&) {
    return out_of_memory("loading vectors");
  }
}

}  // namespace qel::vec
