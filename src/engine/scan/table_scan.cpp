#include "engine/scan/table_scan.h"

#include <algorithm>
#include <deque>
#include <string>
#include <type_traits>

#include "engine/eval/compare.h"
#include "engine/eval/datetime.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/order_by_key.h"
#include "engine/eval/prepared_filter.h"
#include "engine/record/record_decode.h"
#include "store/btree/cursor.h"
#include "store/btree/overflow.h"
#include "store/btree/page.h"
#include "store/record_codec.h"

namespace qel::engine {

namespace {

using store::StoreError;

EngineError row_decode_error(const StoreError& error) {
  return EngineError::operational("row decode: " + error.display());
}

// How many leaves one batched read asks for: the pages that are not cached
// come from the file together, under one check of a read-only store's
// fences before and one after.
constexpr size_t kLeafBatch = 64;
// Leaves a walk that may stop early (a LIMIT) reads one at a time before it
// plans the rest; every other walk plans at once.
constexpr uint64_t kPlanAfterLeaves = 16;

// The leaves under `root` in key order as the interior pages list them,
// read level by level with uncounted batched reads (cached pages in place).
// A level's kind is told by its first page, which is the page the descent
// to `first_leaf` (the leftmost leaf) met at that depth: the level that
// starts with `first_leaf` is the leaf level, and it is returned unread (the
// walk checks each leaf's kind as it meets it), every level above it must be
// all interior pages. Empty when a page on the way cannot be read or
// decoded, or an interior level holds a leaf: the walk then follows the
// sibling pointers alone, reading one leaf at a time.
std::vector<uint32_t> planned_leaves(store::Pager& pager, uint32_t root, uint32_t first_leaf, uint32_t db_size) {
  std::vector<uint32_t> level{root};
  // No sound tree is deeper than its page count allows; a loop of interior
  // pages ends here too.
  for (uint32_t depth = 0; depth <= db_size && !level.empty(); ++depth) {
    if (level.front() == first_leaf) return level;
    std::vector<uint32_t> below;
    bool broken = false;
    auto look = [&](store::PageView page) {
      Result<store::PageKind, StoreError> kind = store::page_kind(page);
      if (!kind || *kind != store::PageKind::Interior) {
        broken = true;
        return;
      }
      Result<store::InteriorNode, StoreError> node = store::decode_interior_page(page);
      if (!node) {
        broken = true;
      } else {
        below.insert(below.end(), node->children.begin(), node->children.end());
      }
    };
    const store::Pager::ScanBatch batch = pager.read_pages_for_scan(level);
    for (size_t idx = 0; idx < level.size() && !broken; ++idx) {
      const store::Pager::ScanPage& read = batch.pages[idx];
      if (read.error) {
        broken = true;
      } else if (read.image != nullptr) {
        look(store::PageView(read.image, store::kPageSize));
      } else if (!pager.visit_page_for_scan(level[idx], look)) {
        broken = true;
      }
      broken = broken || below.size() > db_size;
    }
    if (broken) return {};
    level = std::move(below);
  }
  return {};
}

// The leaves a walk reads ahead: the plan of planned_leaves, made once the
// walk has met `plan_after` leaves one at a time (so a walk that stops early,
// a LIMIT, need not read the interior levels of a large table), and read in
// batches of kLeafBatch while the sibling pointers agree with it.
class LeafReadAhead {
 public:
  LeafReadAhead(store::Pager& pager, uint32_t root, uint32_t first_leaf, uint32_t db_size, uint64_t plan_after)
      : pager_(pager), root_(root), first_leaf_(first_leaf), db_size_(db_size), plan_after_(plan_after) {}

  // The batch's image of `page_no`, the walk's `leaves_visited`-th leaf (1 is
  // the first), when the plan lists it there; null when the leaf must be read
  // on its own. Once the chain leaves the plan, the plan is not used again.
  const store::Pager::ScanPage* image_of(uint32_t page_no, uint64_t leaves_visited) {
    if (!plan_made_ && leaves_visited > plan_after_) {
      plan_made_ = true;
      plan_ = planned_leaves(pager_, root_, first_leaf_, db_size_);
      planned_ = leaves_visited - 1;  // the plan's place of this leaf
      by_plan_ = !plan_.empty();
    }
    if (by_plan_ && (planned_ >= plan_.size() || plan_[planned_] != page_no)) by_plan_ = false;
    if (!by_plan_) return nullptr;
    if (planned_ >= batch_end_) read_next_batch();
    return &batch_.pages[planned_++ - batch_first_];
  }

 private:
  void read_next_batch() {
    batch_first_ = planned_;
    batch_end_ = std::min(planned_ + kLeafBatch, plan_.size());
    batch_ = store::Pager::ScanBatch();  // freed before the next is read
    batch_ =
        pager_.read_pages_for_scan(std::span<const uint32_t>(plan_).subspan(batch_first_, batch_end_ - batch_first_));
  }

  store::Pager& pager_;
  const uint32_t root_;
  const uint32_t first_leaf_;
  const uint32_t db_size_;
  const uint64_t plan_after_;
  std::vector<uint32_t> plan_;
  size_t planned_ = 0;  // the plan's place of the next leaf
  bool by_plan_ = false;
  bool plan_made_ = false;
  store::Pager::ScanBatch batch_;  // plan_[batch_first_, batch_end_)
  size_t batch_first_ = 0;
  size_t batch_end_ = 0;
};

// The walk of the file comment over one tree: follow the leaf chain from the
// leftmost leaf, take each leaf's image from the read-ahead batch, the cache
// or the file, and hand every cell's rowid and payload to the action.
// `action(rowid, payload)` returns whether to go on. With `kInPlace` the
// actions of a cached leaf's cells run on the cached image under the cache
// lock, so such an action must not call the pager; a leaf with overflow cells
// is copied at its first one and finished outside.
template <bool kInPlace, class Action>
class LeafWalk {
 public:
  LeafWalk(ScanSource source, Action& action) : source_(source), pager_(source.store.pager()), action_(action) {}

  // False when an action stopped the walk.
  Result<bool, EngineError> run(uint64_t plan_after) {
    Result<uint32_t, StoreError> first = store::leftmost_leaf(pager_, source_.root);
    if (!first) return store_error_to_engine_error(first.error());
    Result<uint32_t, StoreError> db_size = pager_.db_size();
    if (!db_size) return store_error_to_engine_error(db_size.error());
    LeafReadAhead read_ahead(pager_, source_.root, *first, *db_size, plan_after);
    uint64_t leaves_visited = 0;
    page_no_ = *first;
    while (page_no_ != 0) {
      if (++leaves_visited > *db_size) {
        return store_error_to_engine_error(StoreError::integrity("leaf chain from page " + std::to_string(*first) +
                                                                 ": cycle at page " + std::to_string(page_no_)));
      }
      const store::Pager::ScanPage* read = read_ahead.image_of(page_no_, leaves_visited);
      Result<Pass, EngineError> done = read != nullptr && read->image != nullptr && !read->error
                                           ? pass_cells(store::PageView(read->image, store::kPageSize), 0, false)
                                           : pass_leaf(read);
      flush_visited();
      if (!done) return std::move(done).error();
      if (done->stopped) return false;
      page_no_ = done->next;
    }
    return true;
  }

 private:
  // How a pass over a leaf's cells from `from` on ended: the walk stopped by
  // an action, or paused at an overflow cell (in place only), or done with
  // the leaf, whose right-sibling pointer is `next`.
  struct Pass {
    bool stopped = false;
    std::optional<uint16_t> paused_at;
    uint32_t next = 0;
  };

  // The current leaf when the read-ahead batch did not bring its image: the
  // batch's read error, or the cached page (read in place, or copied when
  // the actions may call the pager), or the page read from the file on its
  // own.
  Result<Pass, EngineError> pass_leaf(const store::Pager::ScanPage* read) {
    if (read != nullptr && read->error) return store_error_to_engine_error(*read->error);
    Result<Pass, EngineError> done = Pass{};
    bool copied = false;
    Result<void, StoreError> visit = pager_.visit_page_for_scan(page_no_, [&](store::PageView image) {
      if (kInPlace) {
        done = pass_cells(image, 0, true);
        if (!done || !done->paused_at) return;
      }
      copy_.assign(image.begin(), image.end());
      copied = true;
    });
    if (!visit) return store_error_to_engine_error(visit.error());
    if (copied) done = pass_cells(copy_, done && done->paused_at ? *done->paused_at : 0, false);
    return done;
  }

  // The leaf's cells from `from` on, the common cell (inline, inside the
  // page) without building results, anything else through checked_payload.
  Result<Pass, EngineError> pass_cells(store::PageView view, uint16_t from, bool in_place) {
    if (from == 0) {
      Result<void, EngineError> leaf = check_is_leaf(view);
      if (!leaf) return std::move(leaf).error();
    }
    const uint16_t count = store::page_cell_count(view);
    for (uint16_t slot = from; slot < count; ++slot) {
      store::LeafCell fast;
      if (store::leaf_cell_fast(view, slot, &fast) && !fast.overflow &&
          fast.payload_offset + fast.payload_length <= view.size()) {
        ++visited_;
        Result<bool, EngineError> more = action_(fast.key, view.subspan(fast.payload_offset, fast.payload_length));
        if (!more) return std::move(more).error();
        if (!*more) return Pass{true, std::nullopt, 0};
        continue;
      }
      Result<store::LeafCell, StoreError> cell = store::leaf_cell_at(view, slot);
      if (!cell) return store_error_to_engine_error(cell.error());
      if (cell->overflow && in_place) return Pass{false, slot, 0};
      Result<std::span<const uint8_t>, EngineError> payload = checked_payload(view, slot, *cell);
      if (!payload) return std::move(payload).error();
      ++visited_;
      Result<bool, EngineError> more = action_(cell->key, *payload);
      if (!more) return std::move(more).error();
      if (!*more) return Pass{true, std::nullopt, 0};
    }
    return Pass{false, std::nullopt, store::page_right_pointer(view)};
  }

  Result<void, EngineError> check_is_leaf(store::PageView view) const {
    Result<store::PageKind, StoreError> kind = store::page_kind(view);
    if (!kind) return store_error_to_engine_error(kind.error());
    if (*kind != store::PageKind::Leaf) {
      return store_error_to_engine_error(
          StoreError::integrity("leaf chain: page " + std::to_string(page_no_) + " is not a leaf"));
    }
    return {};
  }

  // A cell's payload through the checked readers: inline, or gathered from
  // its overflow chain into `overflow_` (valid until the next such cell).
  Result<std::span<const uint8_t>, EngineError> checked_payload(store::PageView view, uint16_t slot,
                                                                const store::LeafCell& cell) {
    if (!cell.overflow) {
      Result<std::span<const uint8_t>, StoreError> inline_bytes = store::inline_payload(view, slot, cell);
      if (!inline_bytes) return store_error_to_engine_error(inline_bytes.error());
      return *inline_bytes;
    }
    Result<uint32_t, StoreError> first_overflow = store::read_page_u32(view, cell.payload_offset);
    if (!first_overflow) return store_error_to_engine_error(first_overflow.error());
    Result<store::Bytes, StoreError> chain = store::read_overflow_chain(pager_, *first_overflow, cell.payload_length);
    if (!chain) return store_error_to_engine_error(chain.error());
    overflow_ = std::move(*chain);
    return std::span<const uint8_t>(overflow_);
  }

  // Cells whose payload was read, added to the store's counter in one
  // atomic step per page and before every return, so the counter holds the
  // same figure whenever anyone can look at it.
  void flush_visited() {
    source_.store.add_cells_visited(visited_);
    visited_ = 0;
  }

  ScanSource source_;
  store::Pager& pager_;
  Action& action_;
  uint32_t page_no_ = 0;  // the leaf being walked
  store::Bytes overflow_;
  store::PageBuf copy_;
  uint64_t visited_ = 0;
};

// The walk of the file comment; see LeafWalk. The result is false when an
// action stopped the walk.
template <bool kInPlace, class Action>
Result<bool, EngineError> walk_leaves(ScanSource source, Action&& action, uint64_t plan_after = 0) {
  LeafWalk<kInPlace, std::remove_reference_t<Action>> walk(source, action);
  return walk.run(plan_after);
}

// The walk for members that never stop early.
template <bool kInPlace = false, class Action>
Result<void, EngineError> walk_all(ScanSource source, Action&& action) {
  Result<bool, EngineError> walked = walk_leaves<kInPlace>(source, std::forward<Action>(action));
  if (!walked) return std::move(walked).error();
  return {};
}

// Fills `row` (a context over the table layout) from values decoded with
// `mask`. Columns outside the mask decode as NULL, and a context that only
// ever received such fills already holds NULL there, so with distinct
// column names only the masked slots and the row key are written.
void fill_row(RowContext& row, const RowLayout& layout, size_t column_count, store::Row& decoded, int64_t rowid,
              const ColumnMask& mask) {
  std::vector<Value>& values = row.mutable_layout_values();
  const std::vector<uint32_t>& slots = layout.slot_of_input();
  const bool masked_only = layout.distinct_input();
  for (size_t column = 0; column < column_count; ++column) {
    if (masked_only && (column >= mask.size() || mask[column] == 0)) continue;
    values[slots[column]] = column < decoded.size() ? std::move(decoded[column]) : Value();
  }
  values[slots[column_count]].assign_integer(rowid);
}

// Binds the phase-2 values of the flagged columns into a kept row, as
// bind_row_context_value would; every column name is in the table layout,
// so this writes the column's slot directly.
void bind_phase2(RowContext& row, const RowLayout& layout, const std::vector<std::string>& column_names,
                 const ColumnMask& mask, store::Row& values) {
  std::vector<Value>& slots = row.mutable_layout_values();
  const size_t limit = std::min({column_names.size(), mask.size(), values.size()});
  for (size_t column = 0; column < limit; ++column) {
    if (mask[column]) slots[layout.slot_of_input()[column]] = std::move(values[column]);
  }
}

RowContext new_row(const RowLayoutPtr& layout) { return RowContext(layout, std::vector<Value>(layout->size())); }

// Decodes into the scan's reused vector.
Result<void, EngineError> decode_masked(std::span<const uint8_t> payload, const ColumnMask& mask, store::Row& values) {
  Result<void, StoreError> decoded = decode_masked_into(payload, mask, values);
  if (!decoded) return row_decode_error(decoded.error());
  return {};
}

// Decodes a record for `mask` into a table-layout row and sets its row key:
// straight into the row's slots when the column names are distinct (a
// context that only ever received such decodes holds NULL in unflagged
// slots), else through `decoded` and fill_row.
Result<void, EngineError> decode_row(std::span<const uint8_t> payload, const ColumnMask& mask, RowContext& row,
                                     const RowLayout& layout, size_t column_count, int64_t rowid, store::Row& decoded) {
  if (layout.distinct_input()) {
    std::vector<Value>& slots = row.mutable_layout_values();
    const std::span<const uint32_t> slot_of_column(layout.slot_of_input().data(), column_count);
    Result<void, StoreError> done = decode_masked_into_slots(payload, mask, slot_of_column, slots);
    if (!done) return row_decode_error(done.error());
    slots[layout.slot_of_input()[column_count]].assign_integer(rowid);
    return {};
  }
  QEL_TRY(decode_masked(payload, mask, decoded));
  fill_row(row, layout, column_count, decoded, rowid, mask);
  return {};
}

// Phase 2 of a kept row: the flagged columns decoded again and bound into
// the row (bind_phase2), straight into its slots when the names are
// distinct. Either way a flagged column the record does not store keeps the
// NULL phase 1 gave it.
Result<void, EngineError> decode_phase2(std::span<const uint8_t> payload, const ColumnMask& mask, RowContext& row,
                                        const RowLayout& layout, const std::vector<std::string>& column_names,
                                        store::Row& second) {
  if (layout.distinct_input()) {
    const std::span<const uint32_t> slot_of_column(layout.slot_of_input().data(), column_names.size());
    Result<void, StoreError> done =
        decode_masked_into_slots(payload, mask, slot_of_column, row.mutable_layout_values());
    if (!done) return row_decode_error(done.error());
    return {};
  }
  QEL_TRY(decode_masked(payload, mask, second));
  bind_phase2(row, layout, column_names, mask, second);
  return {};
}

const Value& value_at_position(const store::Row& values, size_t position) {
  static const Value kNull;
  return position < values.size() ? values[position] : kNull;
}

}  // namespace

ColumnMask needed_column_mask(const std::vector<std::string>& column_names,
                              const absl::flat_hash_set<std::string>& needed) {
  ColumnMask mask(column_names.size(), 0);
  for (size_t i = 0; i < column_names.size(); ++i) {
    mask[i] = (column_names[i] == "vec_label" || needed.contains(column_names[i])) ? 1 : 0;
  }
  return mask;
}

RowLayoutPtr table_row_layout(const std::vector<std::string>& column_names) {
  struct LastLayout {
    std::vector<std::string> names;  // the column names, "_rowkey" last
    RowLayoutPtr layout;
  };
  thread_local LastLayout last;
  const std::vector<std::string>& kept = last.names;
  if (last.layout && kept.size() == column_names.size() + 1 &&
      std::equal(column_names.begin(), column_names.end(), kept.begin())) {
    return last.layout;
  }
  std::vector<std::string> names = column_names;
  names.emplace_back("_rowkey");
  RowLayoutPtr layout = RowLayout::make(names);
  last = LastLayout{std::move(names), layout};
  return layout;
}

Result<void, EngineError> scan_select(ScanSource source, const ColumnMask& mask,
                                      const std::vector<std::string>& column_names, std::vector<RowContext>& out) {
  const RowLayoutPtr layout = table_row_layout(column_names);
  store::Row decoded;
  return walk_all(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
    RowContext row = new_row(layout);
    QEL_TRY(decode_row(payload, mask, row, *layout, column_names.size(), rowid, decoded));
    out.push_back(std::move(row));
    return true;
  });
}

Result<ScanEnd, EngineError> scan_filter_limit(ScanSource source, const FilterLimitArgs& args,
                                               std::vector<RowContext>& out) {
  const std::vector<std::string>& column_names = *args.column_names;
  const RowLayoutPtr layout = table_row_layout(column_names);
  store::Row decoded;
  store::Row second;
  RowContext scratch = new_row(layout);
  const PreparedFilter filter(args.where, *layout);
  Result<bool, EngineError> walked = walk_leaves<false>(
      source,
      [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
        // Rows are tested in one reused context; only kept rows get their own.
        QEL_TRY(decode_row(payload, args.phase1_mask, scratch, *layout, column_names.size(), rowid, decoded));
        if (!filter.passes(scratch)) return true;
        RowContext row = std::move(scratch);
        scratch = new_row(layout);
        if (args.phase2) {
          QEL_TRY(decode_phase2(payload, args.phase2_mask, row, *layout, column_names, second));
        }
        out.push_back(std::move(row));
        return !(args.limit && out.size() >= *args.limit);
      },
      args.limit ? kPlanAfterLeaves : 0);
  if (!walked) return std::move(walked).error();
  return *walked ? ScanEnd::Completed : ScanEnd::StoppedAtLimit;
}

Result<ScanEnd, EngineError> scan_each_row(ScanSource source, const ColumnMask& mask,
                                           const std::vector<std::string>& column_names, const RowVisitor& on_row) {
  const RowLayoutPtr layout = table_row_layout(column_names);
  RowContext row = new_row(layout);
  store::Row decoded;
  Result<bool, EngineError> walked =
      walk_leaves<false>(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
        QEL_TRY(decode_row(payload, mask, row, *layout, column_names.size(), rowid, decoded));
        return on_row(row);
      });
  if (!walked) return std::move(walked).error();
  return *walked ? ScanEnd::Completed : ScanEnd::StoppedAtLimit;
}

namespace {

// The kept rows of an ORDER BY with LIMIT: at most `keep` rows, the least
// under the stable sort's order (the keys, then walk order), in a max-heap
// with the worst kept row on top.
class TopRows {
 public:
  TopRows(const TopRowsArgs& args, const RowLayout& layout) : args_(args) {
    first_slot_ = layout.find(args.first_column);
    if (args.second) second_slot_ = layout.find(args.second->first);
    // A huge LIMIT + OFFSET is no reason to reserve more than a table holds.
    heap_.reserve(std::min<size_t>(args.keep, kReserveMax));
  }

  // Whether the row in `row` (its sort columns decoded), met at walk
  // position `seq`, belongs among the kept rows now. Positions need not come
  // in order.
  bool admits(const RowContext& row, uint64_t seq) {
    if (args_.keep == 0) return false;
    if (heap_.size() < args_.keep) return true;
    const TopEntry& worst = heap_.front();
    int c = compare_key(key_value(row, first_slot_, args_.first.datetime, first_holder_), args_.first, worst.first);
    if (c == 0 && args_.second) {
      c = compare_key(key_value(row, second_slot_, args_.second->second.datetime, second_holder_), args_.second->second,
                      *worst.second);
    }
    return c < 0 || (c == 0 && seq < worst.seq);
  }

  // Keeps `kept` (a row admits() accepted, completed by the caller; its sort
  // columns as they were when admitted), dropping the worst kept row when
  // the heap is full.
  void keep(RowContext kept, uint64_t seq) {
    if (heap_.size() == args_.keep) {
      std::pop_heap(heap_.begin(), heap_.end(), entry_less);
      heap_.pop_back();
    }
    TopEntry entry;
    entry.first = order_by_key_of(slot_value(kept, first_slot_), args_.first.descending, args_.first.datetime);
    if (args_.second) {
      entry.second = order_by_key_of(slot_value(kept, second_slot_), args_.second->second.descending,
                                     args_.second->second.datetime);
    }
    entry.seq = seq;
    entry.row = std::move(kept);
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), entry_less);
  }

  // The kept rows in sorted order.
  void take_sorted(std::vector<RowContext>& out) {
    std::sort_heap(heap_.begin(), heap_.end(), entry_less);
    for (TopEntry& entry : heap_) out.push_back(std::move(entry.row));
    heap_.clear();
  }

 private:
  static constexpr size_t kReserveMax = 4096;

  struct TopEntry {
    OrderByKey first;
    std::optional<OrderByKey> second;
    uint64_t seq = 0;
    RowContext row;
  };

  // The stable sort's strict order: the keys, then walk order.
  static bool entry_less(const TopEntry& a, const TopEntry& b) {
    int c = compare_order_by_keys(a.first, b.first);
    if (c == 0 && a.second && b.second) c = compare_order_by_keys(*a.second, *b.second);
    if (c != 0) return c < 0;
    return a.seq < b.seq;
  }

  static const Value& slot_value(const RowContext& row, std::optional<uint32_t> slot) {
    static const Value kNull;
    return slot ? row.layout_values()[*slot] : kNull;
  }
  // The value a row sorts by: the column's, or its datetime() for a
  // datetime key (made in `holder`).
  static const Value& key_value(const RowContext& row, std::optional<uint32_t> slot, bool datetime, Value& holder) {
    if (!datetime) return slot_value(row, slot);
    holder = datetime_of_value(slot_value(row, slot));
    return holder;
  }
  // compare_order_by_keys of the row's key against a kept one, without
  // making the row's key.
  static int compare_key(const Value& value, const sql::OrderByTerm& term, const OrderByKey& kept) {
    const int order = order_values(value, kept.value);
    return term.descending ? -order : order;
  }

  const TopRowsArgs& args_;
  std::optional<uint32_t> first_slot_;
  std::optional<uint32_t> second_slot_;
  Value first_holder_;
  Value second_holder_;
  std::vector<TopEntry> heap_;
};

// What a kept row decodes: the phase-1 and phase-2 columns.
ColumnMask kept_row_mask(const TopRowsArgs& args) {
  ColumnMask mask = args.phase2_mask;
  if (mask.size() < args.phase1_mask.size()) mask.resize(args.phase1_mask.size(), 0);
  for (size_t i = 0; i < args.phase1_mask.size(); ++i) mask[i] = mask[i] | args.phase1_mask[i];
  return mask;
}

// One record of a top-rows scan: tested and, when it belongs among the kept
// rows, decoded again with `kept_mask` into a row of its own.
class TopRowsStep {
 public:
  TopRowsStep(const TopRowsArgs& args, const RowLayoutPtr& layout)
      : args_(args),
        layout_(layout),
        kept_mask_(kept_row_mask(args)),
        scratch_(new_row(layout)),
        filter_(args.where, *layout),
        top_(args, *layout) {}

  Result<void, EngineError> step(int64_t rowid, std::span<const uint8_t> payload, uint64_t seq) {
    const size_t column_count = args_.column_names->size();
    QEL_TRY(decode_row(payload, args_.phase1_mask, scratch_, *layout_, column_count, rowid, decoded_));
    if (!filter_.passes(scratch_) || !top_.admits(scratch_, seq)) return {};
    RowContext kept = new_row(layout_);
    QEL_TRY(decode_row(payload, kept_mask_, kept, *layout_, column_count, rowid, decoded_));
    top_.keep(std::move(kept), seq);
    return {};
  }

  void take_sorted(std::vector<RowContext>& out) { top_.take_sorted(out); }

 private:
  const TopRowsArgs& args_;
  const RowLayoutPtr& layout_;
  const ColumnMask kept_mask_;
  RowContext scratch_;
  store::Row decoded_;
  const PreparedFilter filter_;
  TopRows top_;
};

}  // namespace

Result<void, EngineError> scan_top_rows(ScanSource source, const TopRowsArgs& args, std::vector<RowContext>& out) {
  const RowLayoutPtr layout = table_row_layout(*args.column_names);
  TopRowsStep top(args, layout);
  uint64_t seq = 0;
  QEL_TRY(walk_all(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
    QEL_TRY(top.step(rowid, payload, seq++));
    return true;
  }));
  top.take_sorted(out);
  return {};
}

Result<void, EngineError> full_scan_top_rows(store::Store& store, uint32_t root, const TopRowsArgs& args,
                                             std::vector<RowContext>& out) {
  const RowLayoutPtr layout = table_row_layout(*args.column_names);
  const PreparedFilter filter(args.where, *layout);
  TopRows top(args, *layout);
  uint64_t seq = 0;
  const OnePassArgs pass{layout, args.column_names->size(), true, args.phase1_mask, false};
  QEL_TRY(full_scan_rows(store, root, pass, [&](ScannedRow& row) {
    const uint64_t at = seq++;
    if (filter.passes(row.tested()) && top.admits(row.tested(), at)) top.keep(row.whole(), at);
    return true;
  }));
  top.take_sorted(out);
  return {};
}

Result<void, EngineError> scan_count_where(ScanSource source, const ColumnMask& mask,
                                           const std::vector<std::string>& column_names, const sql::Expr& where,
                                           uint64_t& counter) {
  const RowLayoutPtr layout = table_row_layout(column_names);
  // One context refilled per row: nothing of a row outlives its test.
  RowContext row = new_row(layout);
  store::Row decoded;
  const PreparedFilter filter(&where, *layout);
  return walk_all(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
    QEL_TRY(decode_row(payload, mask, row, *layout, column_names.size(), rowid, decoded));
    if (filter.passes(row)) ++counter;
    return true;
  });
}

Result<void, EngineError> scan_build_id_index(ScanSource source, const ColumnMask& mask, size_t id_position,
                                              IdScanMap& map, uint64_t* repeated) {
  store::Row decoded;
  return walk_all<true>(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
    QEL_TRY(decode_masked(payload, mask, decoded));
    const Value& id = value_at_position(decoded, id_position);
    if (!id.is_text()) return true;
    auto [entry, inserted] = map.try_emplace(id.as_text(), rowid);
    if (!inserted) {
      entry->second = rowid;
      if (repeated != nullptr) ++*repeated;
    }
    return true;
  });
}

Result<void, EngineError> scan_build_col_index(ScanSource source, const ColumnMask& mask,
                                               const std::vector<std::pair<size_t, std::string>>& columns,
                                               ColumnScanMap& map) {
  store::Row decoded;
  // One key buffer for every row: a key's strings are made only when the
  // map meets the key for the first time.
  std::string key;
  return walk_all<true>(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
    QEL_TRY(decode_masked(payload, mask, decoded));
    for (const auto& column : columns) {
      // Named, not a structured binding: the lambda below captures it.
      const std::string& name = column.second;
      key.clear();
      if (!append_index_key(key, value_at_position(decoded, column.first))) continue;
      auto entry = map.lazy_emplace(ColumnKeyView(name, key), [&](const ColumnScanMap::constructor& make) {
        make(std::piecewise_construct, std::forward_as_tuple(name, key), std::forward_as_tuple());
      });
      entry->second.push_back(rowid);
    }
    return true;
  });
}

namespace {

// compare_ordered_keys with the common same-kind cases answered inline.
bool ordered_key_less(const OrderedKey& a, const OrderedKey& b) {
  if (a.cls != b.cls) return a.cls < b.cls;
  if (a.cls == 2 && a.key.repr.index() == 3 && b.key.repr.index() == 3) {
    return std::get<SortKey::Text>(a.key.repr) < std::get<SortKey::Text>(b.key.repr);
  }
  if (a.cls == 1 && a.key.repr.index() == 1 && b.key.repr.index() == 1) {
    return std::get<SortKey::Int>(a.key.repr) < std::get<SortKey::Int>(b.key.repr);
  }
  return compare_ordered_keys(a, b) < 0;
}

}  // namespace

Result<void, EngineError> scan_build_ordered_index(ScanSource source, const ColumnMask& mask, size_t position,
                                                   OrderedScanMap& map) {
  // The keys are gathered in walk order, sorted once (ties keep walk order,
  // which is ascending rowid), and each group of equal keys enters the map
  // as one entry: the group's first key, as repeated inserts would keep.
  std::vector<std::pair<OrderedKey, int64_t>> keyed;
  store::Row decoded;
  Result<void, EngineError> walked =
      walk_all<true>(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
        QEL_TRY(decode_masked(payload, mask, decoded));
        keyed.emplace_back(ordered_key_of(value_at_position(decoded, position)), rowid);
        return true;
      });
  if (!walked) return walked;
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (ordered_key_less(a.first, b.first)) return true;
    if (ordered_key_less(b.first, a.first)) return false;
    return a.second < b.second;
  });
  const bool was_empty = map.empty();
  for (size_t first = 0; first < keyed.size();) {
    size_t end = first + 1;
    while (end < keyed.size() && !ordered_key_less(keyed[first].first, keyed[end].first)) ++end;
    std::vector<int64_t> rowids;
    rowids.reserve(end - first);
    for (size_t i = first; i < end; ++i) rowids.push_back(keyed[i].second);
    if (was_empty) {
      map.emplace_hint(map.end(), std::move(keyed[first].first), std::move(rowids));
    } else {
      std::vector<int64_t>& list = map[std::move(keyed[first].first)];
      list.insert(list.end(), rowids.begin(), rowids.end());
    }
    first = end;
  }
  return {};
}

Result<void, EngineError> scan_build_key_index(ScanSource source, const ColumnMask& mask,
                                               const std::vector<std::string>& unique_columns,
                                               const std::vector<std::pair<size_t, std::string>>& positions,
                                               KeyScanMap& map) {
  // Where each listed column is read: the last of `positions` that names
  // it. A column the table lacks gives no row a key, but the rows are still
  // walked and decoded.
  std::vector<size_t> read_at(unique_columns.size());
  bool every_column_read = true;
  for (size_t i = 0; i < unique_columns.size(); ++i) {
    bool found = false;
    for (const auto& [position, name] : positions) {
      if (name == unique_columns[i]) {
        read_at[i] = position;
        found = true;
      }
    }
    every_column_read = every_column_read && found;
  }
  store::Row decoded;
  std::string key;
  return walk_all<true>(source, [&](int64_t rowid, std::span<const uint8_t> payload) -> Result<bool, EngineError> {
    QEL_TRY(decode_masked(payload, mask, decoded));
    if (!every_column_read) return true;
    key.clear();
    for (size_t i = 0; i < read_at.size(); ++i) {
      if (i > 0) key.push_back('\0');
      if (!append_index_key(key, value_at_position(decoded, read_at[i]))) return true;
    }
    auto [entry, inserted] = map.try_emplace(key, rowid);
    if (!inserted) entry->second = rowid;
    return true;
  });
}

Result<std::vector<RowContext>, EngineError> load_table_rows(store::Store& store, uint32_t root,
                                                             const std::vector<std::string>& column_names) {
  Result<std::vector<store::KeyValue>, StoreError> pairs = store.tree(root).full_scan();
  if (!pairs) return store_error_to_engine_error(pairs.error());
  const RowLayoutPtr layout = table_row_layout(column_names);
  const ColumnMask all_columns(column_names.size(), 1);
  std::vector<RowContext> rows;
  rows.reserve(pairs->size());
  for (auto& [rowid, record] : *pairs) {
    Result<store::DecodedRecord, StoreError> decoded = store::decode_record(record, 0);
    if (!decoded) return row_decode_error(decoded.error());
    RowContext row = new_row(layout);
    fill_row(row, *layout, column_names.size(), decoded->row, rowid, all_columns);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Flags for every column a record can be expected to hold, so that a record
// is decoded whole, as decode_record would.
const std::vector<uint8_t>& every_column() {
  static const std::vector<uint8_t> kEveryColumn(4096, 1);
  return kEveryColumn;
}

}  // namespace

ScannedRow::ScannedRow(const RowLayoutPtr& layout) : tested_(new_row(layout)), whole_(new_row(layout)) {}

const RowContext& ScannedRow::whole() {
  if (tested_is_whole_) return tested_;
  if (whole_ready_) return whole_;
  whole_ready_ = true;
  const std::span<const uint32_t> slot_of_column(slots_, column_count_);
  std::vector<Value>& values = whole_.mutable_layout_values();
  Result<void, StoreError> done = decode_masked_into_slots(record_, every_column(), slot_of_column, values);
  if (!done) failure_.emplace(row_decode_error(done.error()));
  if (rowkey_slot_) values[*rowkey_slot_].assign_integer(rowid_);
  return whole_;
}

// The sink of full_scan_rows: hands each record on as it comes, or, behind
// an overflow record of the same leaf, once the walk has filled it.
class OnePassScan final : public store::EntrySink {
 public:
  OnePassScan(const OnePassArgs& args, ScannedRowVisitor visit)
      : args_(args),
        in_place_(args.layout->distinct_input() && args.column_count < every_column().size()),
        row_(args.layout),
        visit_(visit) {
    if (in_place_) {
      row_.slots_ = args.layout->slot_of_input().data();
      row_.column_count_ = args.column_count;
    }
    if (args.bind_rowkey) row_.rowkey_slot_ = args.layout->slot_of_input()[args.column_count];
    // A checked decode of every column is the whole decode.
    row_.tested_is_whole_ =
        in_place_ && args.check_whole && args.tested.size() >= args.column_count &&
        std::all_of(args.tested.begin(), args.tested.begin() + static_cast<std::ptrdiff_t>(args.column_count),
                    [](uint8_t flag) { return flag != 0; });
  }

  bool inline_value(int64_t key, std::span<const uint8_t> value) override {
    if (done_) return true;
    if (waiting_.empty()) {
      take(key, value);
    } else {
      waiting_.push_back(Waiting{key, store::Bytes(value.begin(), value.end())});
    }
    return true;
  }
  uint8_t* overflow_value(int64_t key, uint64_t length) override {
    // Past the end of what is looked at, a value is still read (and its
    // pages counted), into a buffer dropped with the leaf.
    std::deque<Waiting>& into = done_ ? unread_ : waiting_;
    into.push_back(Waiting{key, store::Bytes(length)});
    return into.back().bytes.data();
  }
  void values_filled() override {
    for (const Waiting& entry : waiting_) take(entry.rowid, entry.bytes);
    waiting_.clear();
    unread_.clear();
  }

  // REQUIRES: the walk has succeeded.
  Result<void, EngineError> finish() {
    values_filled();
    if (failure_) return std::move(*failure_);
    return {};
  }

 private:
  struct Waiting {
    int64_t rowid = 0;
    store::Bytes bytes;
  };

  void take(int64_t rowid, std::span<const uint8_t> record) {
    if (done_) return;
    if (Result<void, EngineError> decoded = decode_tested(rowid, record); !decoded) {
      failure_.emplace(std::move(decoded).error());
      done_ = true;
      return;
    }
    row_.rowid_ = rowid;
    row_.record_ = record;
    row_.whole_ready_ = !in_place_;
    const bool more = visit_(row_);
    if (row_.failure_) {
      failure_ = std::move(row_.failure_);
      row_.failure_.reset();
      done_ = true;
      return;
    }
    if (!more) done_ = true;
  }

  // The tested columns into tested(), the record checked whole. A layout
  // with repeated names takes the record decoded whole, as
  // decode_row_context does, for both contexts.
  Result<void, EngineError> decode_tested(int64_t rowid, std::span<const uint8_t> record) {
    std::vector<Value>& tested = row_.tested_.mutable_layout_values();
    if (in_place_) {
      const std::span<const uint32_t> slot_of_column(row_.slots_, args_.column_count);
      Result<void, StoreError> done = args_.check_whole
                                          ? decode_checked_into_slots(record, args_.tested, slot_of_column, tested)
                                          : decode_masked_into_slots(record, args_.tested, slot_of_column, tested);
      if (!done) return row_decode_error(done.error());
    } else {
      Result<store::DecodedRecord, StoreError> decoded = store::decode_record(record, 0);
      if (!decoded) return row_decode_error(decoded.error());
      const std::vector<uint32_t>& slots = args_.layout->slot_of_input();
      std::vector<Value>& whole = row_.whole_.mutable_layout_values();
      for (size_t column = 0; column < args_.column_count; ++column) {
        Value value = column < decoded->row.size() ? decoded->row[column] : Value();
        tested[slots[column]] = column < args_.tested.size() && args_.tested[column] != 0 ? value : Value();
        whole[slots[column]] = std::move(value);
      }
      if (row_.rowkey_slot_) whole[*row_.rowkey_slot_].assign_integer(rowid);
    }
    if (row_.rowkey_slot_) tested[*row_.rowkey_slot_].assign_integer(rowid);
    return {};
  }

  const OnePassArgs& args_;
  const bool in_place_;
  ScannedRow row_;
  ScannedRowVisitor visit_;
  bool done_ = false;  // a record failed or the visitor stopped
  std::optional<EngineError> failure_;
  std::deque<Waiting> waiting_;  // buffers stay where the walk was told
  std::deque<Waiting> unread_;
};

Result<void, EngineError> full_scan_rows(store::Store& store, uint32_t root, const OnePassArgs& args,
                                         ScannedRowVisitor visit) {
  OnePassScan scan(args, visit);
  Result<bool, StoreError> walked = store.tree(root).full_scan_into(scan);
  if (!walked) return store_error_to_engine_error(walked.error());
  return scan.finish();
}

ColumnMask where_read_mask(const std::vector<std::string>& column_names, const sql::Expr* where) {
  return where_read_mask(column_names, where, {});
}

ColumnMask where_read_mask(const std::vector<std::string>& column_names, const sql::Expr* where,
                           const std::vector<std::string>& extra) {
  absl::flat_hash_set<std::string> read = where_columns(where);
  for_each_column_name(where, [&](std::string_view name) {
    const size_t dot = name.find('.');
    if (dot != std::string_view::npos) read.emplace(name.substr(dot + 1));
  });
  read.insert(extra.begin(), extra.end());
  return needed_column_mask(column_names, read);
}

Result<RowContext, EngineError> decode_row_context(std::span<const uint8_t> record,
                                                   const std::vector<std::string>& column_names) {
  return decode_row_context(record, RowLayout::make(column_names), column_names.size());
}

Result<RowContext, EngineError> decode_row_context(std::span<const uint8_t> record, const RowLayoutPtr& layout,
                                                   size_t column_count) {
  // Straight into the row when its names are distinct.
  if (layout->distinct_input() && column_count < every_column().size()) {
    RowContext row = new_row(layout);
    const std::span<const uint32_t> slot_of_column(layout->slot_of_input().data(), column_count);
    Result<void, StoreError> done =
        decode_masked_into_slots(record, every_column(), slot_of_column, row.mutable_layout_values());
    if (!done) return row_decode_error(done.error());
    return row;
  }
  Result<store::DecodedRecord, StoreError> decoded = store::decode_record(record, 0);
  if (!decoded) return row_decode_error(decoded.error());
  RowContext row = new_row(layout);
  std::vector<Value>& values = row.mutable_layout_values();
  const std::vector<uint32_t>& slots = layout->slot_of_input();
  for (size_t column = 0; column < column_count; ++column) {
    values[slots[column]] = column < decoded->row.size() ? std::move(decoded->row[column]) : Value();
  }
  return row;
}

Result<RowContext, EngineError> decode_table_row(std::span<const uint8_t> record, const RowLayoutPtr& layout,
                                                 size_t column_count, const ColumnMask& mask, int64_t rowid) {
  RowContext row = new_row(layout);
  store::Row decoded;
  QEL_TRY(decode_row(record, mask, row, *layout, column_count, rowid, decoded));
  return row;
}

void for_each_column_name(const sql::Expr* expr, absl::FunctionRef<void(std::string_view)> visit) {
  if (expr == nullptr) return;
  std::vector<const sql::Expr*> pending{expr};
  while (!pending.empty()) {
    const sql::Expr* node = pending.back();
    pending.pop_back();
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, sql::Column>) {
            visit(n.name);
            const size_t dot = n.name.rfind('.');
            if (dot != std::string::npos) visit(std::string_view(n.name).substr(dot + 1));
          } else if constexpr (std::is_same_v<T, sql::BinaryOp>) {
            pending.push_back(n.right.get());
            pending.push_back(n.left.get());
          } else if constexpr (std::is_same_v<T, sql::UnaryOp> || std::is_same_v<T, sql::IsNull>) {
            pending.push_back(n.operand.get());
          } else if constexpr (std::is_same_v<T, sql::InList>) {
            pending.push_back(n.operand.get());
            for (const sql::ExprPtr& item : n.items) pending.push_back(item.get());
          } else if constexpr (std::is_same_v<T, sql::Coalesce> || std::is_same_v<T, sql::Call>) {
            for (const sql::ExprPtr& arg : n.args) pending.push_back(arg.get());
          }
        },
        node->node);
  }
}

absl::flat_hash_set<std::string> where_columns(const sql::Expr* expr) {
  absl::flat_hash_set<std::string> names;
  for_each_column_name(expr, [&](std::string_view name) { names.emplace(name); });
  return names;
}

void mark_expr_columns(const std::vector<std::string>& column_names, const sql::Expr* expr, ColumnMask& mask) {
  for_each_column_name(expr, [&](std::string_view name) {
    for (size_t i = 0; i < column_names.size(); ++i) {
      if (column_names[i] == name) mask[i] = 1;
    }
  });
}

}  // namespace qel::engine
