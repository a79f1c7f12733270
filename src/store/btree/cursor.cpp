#include "store/btree/cursor.h"
#include "store/btree/search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "absl/container/flat_hash_map.h"
#include "store/btree/overflow.h"
#include "store/pager.h"

namespace qel::store {

namespace {

StoreError descent_cycle(uint32_t root, uint32_t page_no) {
  return StoreError::integrity("tree descent from root " + std::to_string(root) + ": cycle at page " +
                               std::to_string(page_no));
}

StoreError chain_cycle(uint32_t first_leaf, uint32_t page_no) {
  return StoreError::integrity("leaf chain from page " + std::to_string(first_leaf) + ": cycle at page " +
                               std::to_string(page_no));
}

// Bounds a walk along right-sibling pointers: a sound chain never holds more
// leaves than the store has pages.
class ChainGuard {
 public:
  static Result<ChainGuard, StoreError> start(Pager& pager, uint32_t first_leaf) {
    QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
    return ChainGuard(first_leaf, db_size);
  }
  Result<void, StoreError> visit(uint32_t page_no) {
    if (++visited_ > db_size_) return chain_cycle(first_leaf_, page_no);
    return {};
  }

 private:
  ChainGuard(uint32_t first_leaf, uint32_t db_size) : first_leaf_(first_leaf), db_size_(db_size) {}
  uint32_t first_leaf_;
  uint32_t db_size_;
  uint64_t visited_ = 0;
};

// A page reached through a sibling pointer must be a leaf: reading an
// interior page's cells as leaf cells would return garbage.
Result<void, StoreError> expect_leaf(PageView page, uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(page));
  if (kind != PageKind::Leaf) {
    return StoreError::integrity("leaf chain: page " + std::to_string(page_no) + " is not a leaf");
  }
  return {};
}

Result<bool, StoreError> emit_overflow(Pager& pager, const LeafCell& cell, uint32_t first_page, EntrySink& sink);

// Hands one cell's value to `sink`; false when the sink stopped.
Result<bool, StoreError> emit_cell(Pager& pager, PageView page, uint64_t slot, const LeafCell& cell, EntrySink& sink) {
  if (!cell.overflow) {
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes, inline_payload(page, slot, cell));
    return sink.inline_value(cell.key, bytes);
  }
  QEL_ASSIGN_OR_RETURN(const uint32_t first_page, read_page_u32(page, cell.payload_offset));
  return emit_overflow(pager, cell, first_page, sink);
}

Result<bool, StoreError> emit_overflow(Pager& pager, const LeafCell& cell, uint32_t first_page, EntrySink& sink) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  if (!overflow_chain_fits(cell.payload_length, db_size)) {
    // A damaged length: the bounded native read reports the fault without
    // allocating for the claimed size.
    QEL_ASSIGN_OR_RETURN(const Bytes value, read_overflow_chain(pager, first_page, cell.payload_length));
    uint8_t* out = sink.overflow_value(cell.key, value.size());
    if (out == nullptr) return false;
    std::copy(value.begin(), value.end(), out);
    return true;
  }
  uint8_t* out = sink.overflow_value(cell.key, cell.payload_length);
  if (out == nullptr) return false;
  QEL_TRY(read_overflow_chain_into(pager, first_page, cell.payload_length, db_size, out));
  return true;
}

}  // namespace

uint64_t leaf_max_cells() {
  const char* text = std::getenv("MORVA_LEAF_MAX_CELLS");
  if (text == nullptr) return kDefaultLeafMaxCells;
  const char* digit = text[0] == '+' ? text + 1 : text;
  if (*digit == '\0') return kDefaultLeafMaxCells;
  uint64_t value = 0;
  for (; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return kDefaultLeafMaxCells;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(*digit - '0'), &value)) {
      return kDefaultLeafMaxCells;
    }
  }
  return value;
}

namespace {

// One page of a descent: on a leaf, the key's position; on an interior page,
// the child to take. Runs under the cache lock.
struct DescentStep {
  std::optional<StoreError> error;
  std::optional<LeafPosition> leaf;
  ChildChoice child;
};

void descent_step(PageView page, uint32_t page_no, int64_t key, DescentStep& step) {
  auto kind = page_kind(page);
  if (!kind) {
    step.error = kind.error();
    return;
  }
  if (*kind == PageKind::Leaf) {
    auto position = leaf_lower_bound(page, key);
    if (!position) {
      step.error = position.error();
    } else {
      step.leaf = LeafPosition{page_no, *position};
    }
    return;
  }
  // Keys equal to a separator live right of it.
  auto choice = interior_child_for(page, key);
  if (!choice) {
    step.error = choice.error();
  } else {
    step.child = *choice;
  }
}

// One page of a descent made as a pager walk: the page to read next, which
// is the leaf itself once more when this page is the leaf (so that the walk
// hands it over again), or none after a fault, left in `error`. `note` is
// told of each interior page and the child it routes to, and says whether
// that child was met before: a cycle in a damaged tree.
template <class NoteInterior>
std::optional<uint32_t> walk_descent_step(PageView page, uint32_t page_no, int64_t key, uint32_t root,
                                          std::optional<StoreError>& error, std::optional<LeafPosition>& found,
                                          NoteInterior&& note) {
  DescentStep step;
  descent_step(page, page_no, key, step);
  if (step.error) {
    error = std::move(step.error);
    return std::nullopt;
  }
  if (step.leaf) {
    found = step.leaf;
    return page_no;
  }
  if (note(page_no, step.child)) {
    error = descent_cycle(root, step.child.page_no);
    return std::nullopt;
  }
  return step.child.page_no;
}

// The interior pages of a path-less descent, for its cycle check: a tree a
// few levels deep stays in the inline array, a damaged one spills over.
class DescentPages {
 public:
  bool contains(uint32_t page_no) const {
    for (uint32_t idx = 0; idx < inline_count_; ++idx) {
      if (inline_[idx] == page_no) return true;
    }
    return std::find(spilled_.begin(), spilled_.end(), page_no) != spilled_.end();
  }
  void add(uint32_t page_no) {
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = page_no;
    } else {
      spilled_.push_back(page_no);
    }
  }

 private:
  static constexpr uint32_t kInline = 16;
  uint32_t inline_[kInline];
  uint32_t inline_count_ = 0;
  std::vector<uint32_t> spilled_;
};

// `descend` for readers that need only the leaf: the same page reads, checks
// and errors, without building the path.
// The pages are read in one walk of the pager (one hold of its cache lock).
// `after_leaf`, when given, goes on with the walk from the leaf under that
// lock: it gets the leaf's image again, as a second counted read (the reads
// of a point lookup), then every further page it asks for, each with the
// pager's Walk, and returns the next page to read, none to stop.
template <class AfterLeaf>
Result<LeafPosition, StoreError> find_leaf_then(Pager& pager, uint32_t root, int64_t key, AfterLeaf&& after_leaf) {
  constexpr bool kVisitLeaf = !std::is_same_v<std::decay_t<AfterLeaf>, std::nullptr_t>;
  DescentPages seen;
  std::optional<StoreError> error;
  std::optional<LeafPosition> found;
  QEL_TRY(
      pager.visit_pages(root, [&](uint32_t page_no, PageView page, const Pager::Walk& walk) -> std::optional<uint32_t> {
        if (found) {
          if constexpr (kVisitLeaf) return after_leaf(page, *found, walk);
          return std::nullopt;
        }
        const std::optional<uint32_t> next =
            walk_descent_step(page, page_no, key, root, error, found, [&](uint32_t parent, const ChildChoice& child) {
              seen.add(parent);
              return seen.contains(child.page_no);
            });
        if constexpr (!kVisitLeaf) {
          if (found) return std::nullopt;
        }
        return next;
      }));
  if (error) return *error;
  return *found;
}

Result<LeafPosition, StoreError> find_leaf(Pager& pager, uint32_t root, int64_t key) {
  return find_leaf_then(pager, root, key, nullptr);
}

}  // namespace

Result<LeafPosition, StoreError> descend(BtreeCursor& cursor, int64_t key) {
  cursor.path.clear();
  uint32_t page_no = cursor.root;
  while (true) {
    // Each page is looked at in the cache rather than copied.
    DescentStep step;
    QEL_TRY(cursor.pager.visit_page(page_no, [&](PageView page) { descent_step(page, page_no, key, step); }));
    if (step.error) return *step.error;
    if (step.leaf) return *step.leaf;
    cursor.path.push_back({page_no, step.child.index});
    page_no = step.child.page_no;
    for (const PathStep& path_step : cursor.path) {
      if (path_step.page_no == page_no) return descent_cycle(cursor.root, page_no);
    }
  }
}

namespace {

// The walk of both descend_and_visit_leaf: `at_leaf` returns whether to read
// the leaf once more, for `again`.
template <class AtLeaf, class Again>
Result<LeafPosition, StoreError> descend_and_visit_leaf_walk(BtreeCursor& cursor, int64_t key, AtLeaf&& at_leaf,
                                                             Again&& again) {
  cursor.path.clear();
  std::optional<StoreError> error;
  std::optional<LeafPosition> found;
  bool visited = false;
  QEL_TRY(cursor.pager.visit_pages(
      cursor.root, [&](uint32_t page_no, PageView page, const Pager::Walk& walk) -> std::optional<uint32_t> {
        if (visited) {
          again(page);
          return std::nullopt;
        }
        if (found) {
          visited = true;
          if (at_leaf(page, *found, walk)) return found->leaf_page;
          return std::nullopt;
        }
        return walk_descent_step(
            page, page_no, key, cursor.root, error, found, [&](uint32_t parent, const ChildChoice& child) {
              cursor.path.push_back({parent, child.index});
              return std::any_of(cursor.path.begin(), cursor.path.end(),
                                 [&](const PathStep& step) { return step.page_no == child.page_no; });
            });
      }));
  if (error) return *error;
  return *found;
}

}  // namespace

Result<LeafPosition, StoreError> descend_and_visit_leaf(
    BtreeCursor& cursor, int64_t key,
    absl::FunctionRef<void(PageView, const LeafPosition&, const Pager::Walk&)> at_leaf) {
  return descend_and_visit_leaf_walk(
      cursor, key,
      [&](PageView page, const LeafPosition& at, const Pager::Walk& walk) {
        at_leaf(page, at, walk);
        return false;
      },
      [](PageView) {});
}

Result<LeafPosition, StoreError> descend_and_visit_leaf(
    BtreeCursor& cursor, int64_t key,
    absl::FunctionRef<bool(PageView, const LeafPosition&, const Pager::Walk&)> at_leaf,
    absl::FunctionRef<void(PageView)> again) {
  return descend_and_visit_leaf_walk(cursor, key, at_leaf, again);
}

namespace {

// Keeps the one value of a point lookup as bytes.
class BytesSink final : public EntrySink {
 public:
  bool inline_value(int64_t /*key*/, std::span<const uint8_t> bytes) override {
    value.emplace(bytes.begin(), bytes.end());
    return true;
  }
  uint8_t* overflow_value(int64_t /*key*/, uint64_t length) override {
    value.emplace(length);
    return value->data();
  }
  std::optional<Bytes> value;
};

}  // namespace

Result<std::optional<Bytes>, StoreError> tree_get(Pager& pager, uint32_t root, int64_t key) {
  BytesSink sink;
  QEL_TRY(tree_get_into(pager, root, key, sink));
  return std::move(sink.value);
}

Result<bool, StoreError> tree_get_into(Pager& pager, uint32_t root, int64_t key, EntrySink& sink) {
  // An inline value goes to the sink straight from the cached leaf. An
  // overflow value gets its buffer from the sink there, and the walk goes on
  // into its chain under the same hold of the cache lock. Only a value whose
  // length no chain of this store could hold is left for the bounded read
  // after the walk.
  std::optional<StoreError> error;
  std::optional<LeafCell> unfit_cell;
  OverflowRead value;
  std::optional<OverflowChainsReader> chain;
  bool more = true;
  auto at_leaf = [&](PageView leaf, const LeafPosition& found, const Pager::Walk& walk) -> std::optional<uint32_t> {
    if (found.position >= page_cell_count(leaf)) return std::nullopt;
    Result<LeafCell, StoreError> cell = LeafCell{};
    if (!leaf_cell_fast(leaf, found.position, &*cell)) cell = leaf_cell_at(leaf, found.position);
    if (!cell) {
      error = cell.error();
      return std::nullopt;
    }
    if (cell->key != key) return std::nullopt;
    if (!cell->overflow) {
      auto bytes = inline_payload(leaf, found.position, *cell);
      if (!bytes) {
        error = bytes.error();
        return std::nullopt;
      }
      more = sink.inline_value(key, *bytes);
      return std::nullopt;
    }
    auto first = read_page_u32(leaf, cell->payload_offset);
    if (!first) {
      error = first.error();
      return std::nullopt;
    }
    const uint32_t db_size = walk.page_count();
    if (!overflow_chain_fits(cell->payload_length, db_size)) {
      unfit_cell = *cell;
      value.first_page = *first;
      return std::nullopt;
    }
    // The chain's first lines load while the sink makes its buffer. A chain
    // written in one go is a run of consecutive pages: the lines of its
    // likely second page are asked for too, so that both pages' lookups
    // and loads overlap (a guess that misses only loads some other page).
    walk.prefetch(*first, kChainLookaheadBytes);
    if (cell->payload_length > kOverflowPagePayload) walk.prefetch(*first + 1, kChainLookaheadBytes);
    value = OverflowRead{*first, cell->payload_length, sink.overflow_value(key, cell->payload_length)};
    if (value.out == nullptr) {
      more = false;
      return std::nullopt;
    }
    chain.emplace(std::span(&value, 1), db_size);
    return chain->start();
  };
  QEL_TRY(
      find_leaf_then(pager, root, key,
                     [&](PageView page, const LeafPosition& found, const Pager::Walk& walk) -> std::optional<uint32_t> {
                       if (chain) return chain->step(page, walk);
                       return at_leaf(page, found, walk);
                     }));
  if (error) return *error;
  if (chain) QEL_TRY(chain->finish({}));
  if (unfit_cell) return emit_overflow(pager, *unfit_cell, value.first_page, sink);
  return more;
}

Result<std::optional<int64_t>, StoreError> tree_max_key(Pager& pager, uint32_t root) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  uint32_t page_no = root;
  for (uint64_t level = 0;; ++level) {
    if (level > db_size) return descent_cycle(root, page_no);
    std::optional<Result<std::optional<int64_t>, StoreError>> found;
    QEL_TRY(pager.visit_page(page_no, [&](PageView page) {
      auto kind = page_kind(page);
      if (!kind) {
        found.emplace(kind.error());
      } else if (*kind == PageKind::Interior) {
        page_no = page_right_pointer(page);
      } else if (const uint16_t count = page_cell_count(page); count == 0) {
        found.emplace(std::optional<int64_t>());
      } else if (auto cell = leaf_cell_at(page, count - 1u); !cell) {
        found.emplace(cell.error());
      } else {
        found.emplace(std::optional<int64_t>(cell->key));
      }
    }));
    if (found) return std::move(*found);
  }
}

Result<uint32_t, StoreError> leftmost_leaf(Pager& pager, uint32_t root) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  uint32_t page_no = root;
  for (uint64_t level = 0;; ++level) {
    if (level > db_size) return descent_cycle(root, page_no);
    QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(page_no));
    QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(page));
    if (kind == PageKind::Leaf) return page_no;
    QEL_ASSIGN_OR_RETURN(const InteriorNode node, decode_interior_page(page));
    page_no = node.children.front();
  }
}

namespace {

// Collects the entries of a walk as (key, value) pairs.
class KeyValueSink final : public EntrySink {
 public:
  bool inline_value(int64_t key, std::span<const uint8_t> value) override {
    pairs.emplace_back(key, Bytes(value.begin(), value.end()));
    return true;
  }
  uint8_t* overflow_value(int64_t key, uint64_t length) override {
    pairs.emplace_back(key, Bytes(length));
    return pairs.back().second.data();
  }
  std::vector<KeyValue> pairs;
};

}  // namespace

Result<std::vector<KeyValue>, StoreError> tree_full_scan(Pager& pager, uint32_t root) {
  KeyValueSink sink;
  QEL_TRY(tree_full_scan_into(pager, root, sink));
  return std::move(sink.pairs);
}

Result<std::vector<KeyValue>, StoreError> tree_range_scan(Pager& pager, uint32_t root, int64_t lo, int64_t hi) {
  KeyValueSink sink;
  QEL_TRY(tree_range_scan_into(pager, root, lo, hi, sink));
  return std::move(sink.pairs);
}

namespace {

// The leaf-chain walk of the scans. Each leaf is looked at in the cache
// (one counted read, no copy): its inline values go to the sink from the
// image, and an overflow value gets its buffer from the sink there too, to
// be filled from its chain once the cache lock is released and before
// anything else happens. Entries, page reads, their order and the first
// fault are those of reading every cell in slot order from a copied image.
class LeafChainWalk {
 public:
  LeafChainWalk(Pager& pager, EntrySink& sink, uint32_t db_size, int64_t lo, int64_t hi)
      : pager_(pager), sink_(sink), db_size_(db_size), lo_(lo), hi_(hi) {}

  // Walks the chain from `first_leaf`; false when the sink stopped.
  Result<bool, StoreError> run(uint32_t first_leaf) {
    QEL_ASSIGN_OR_RETURN(ChainGuard guard, ChainGuard::start(pager_, first_leaf));
    uint32_t page_no = first_leaf;
    while (page_no != 0) {
      QEL_TRY(guard.visit(page_no));
      LeafStop stop;
      QEL_TRY(pager_.visit_page(page_no, [&](PageView page) {
        if (auto is_leaf = expect_leaf(page, page_no); !is_leaf) {
          stop.fault = is_leaf.error();
          stop.reason = LeafStop::Fault;
          return;
        }
        stop = walk_cells(page, 0);
      }));
      QEL_TRY(fill_pending());
      sink_.values_filled();
      // A value that needs the pager before its buffer is asked for ends
      // the look at the leaf; its remaining cells come from an uncounted copy.
      while (stop.reason == LeafStop::NeedsPager) {
        QEL_ASSIGN_OR_RETURN(const PageBuf copy, pager_.read_page_for_scan(page_no));
        QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(copy, stop.slot));
        QEL_ASSIGN_OR_RETURN(const bool more, emit_cell(pager_, copy, stop.slot, cell, sink_));
        if (!more) return false;
        stop = walk_cells(copy, stop.slot + 1u);
        QEL_TRY(fill_pending());
        sink_.values_filled();
      }
      switch (stop.reason) {
        case LeafStop::Fault: return *stop.fault;
        case LeafStop::SinkStopped: return false;
        case LeafStop::PastHi: return true;
        default: break;
      }
      page_no = stop.right_pointer;
    }
    return true;
  }

 private:
  struct LeafStop {
    enum Reason { EndOfLeaf, PastHi, SinkStopped, NeedsPager, Fault };
    Reason reason = EndOfLeaf;
    uint32_t slot = 0;  // NeedsPager: the cell to hand over next
    uint32_t right_pointer = 0;
    std::optional<StoreError> fault;
  };

  // Hands the cells of `page` from slot `from` to the sink, in slot order.
  // May run under the cache lock: it never calls the pager.
  LeafStop walk_cells(PageView page, uint32_t from) {
    LeafStop stop;
    const uint16_t count = page_cell_count(page);
    for (uint32_t slot = from; slot < count; ++slot) {
      Result<LeafCell, StoreError> cell = LeafCell{};
      if (!leaf_cell_fast(page, slot, &*cell)) {
        cell = leaf_cell_at(page, slot);
        if (!cell) return fault(cell.error());
      }
      if (cell->key < lo_) continue;
      if (cell->key > hi_) {
        stop.reason = LeafStop::PastHi;
        return stop;
      }
      if (!cell->overflow) {
        auto bytes = inline_payload(page, slot, *cell);
        if (!bytes) return fault(bytes.error());
        if (!sink_.inline_value(cell->key, *bytes)) {
          stop.reason = LeafStop::SinkStopped;
          return stop;
        }
        continue;
      }
      auto first = read_page_u32(page, cell->payload_offset);
      if (!first) return fault(first.error());
      if (!overflow_chain_fits(cell->payload_length, db_size_)) {
        // A damaged length: the bounded read reports it, never allocating
        // for the claimed size.
        stop.reason = LeafStop::NeedsPager;
        stop.slot = slot;
        return stop;
      }
      uint8_t* out = sink_.overflow_value(cell->key, cell->payload_length);
      if (out == nullptr) {
        stop.reason = LeafStop::SinkStopped;
        return stop;
      }
      pending_.push_back({*first, cell->payload_length, out});
    }
    stop.right_pointer = page_right_pointer(page);
    return stop;
  }

  static LeafStop fault(StoreError error) {
    LeafStop stop;
    stop.reason = LeafStop::Fault;
    stop.fault = std::move(error);
    return stop;
  }

  // Fills the buffers handed out under the cache lock, in slot order.
  Result<void, StoreError> fill_pending() {
    if (pending_.empty()) return {};
    auto filled = read_overflow_chains_into(pager_, pending_, db_size_);
    pending_.clear();
    return filled;
  }

  Pager& pager_;
  EntrySink& sink_;
  const uint32_t db_size_;
  const int64_t lo_;
  const int64_t hi_;
  std::vector<OverflowRead> pending_;
};

}  // namespace

Result<bool, StoreError> tree_full_scan_into(Pager& pager, uint32_t root, EntrySink& sink) {
  // Counted first, so a scan that fails later still counts.
  pager.add_full_scan();
  QEL_ASSIGN_OR_RETURN(const uint32_t first_leaf, leftmost_leaf(pager, root));
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  LeafChainWalk walk(pager, sink, db_size, INT64_MIN, INT64_MAX);
  return walk.run(first_leaf);
}

Result<bool, StoreError> tree_range_scan_into(Pager& pager, uint32_t root, int64_t lo, int64_t hi, EntrySink& sink) {
  if (hi < lo) return true;
  QEL_ASSIGN_OR_RETURN(const LeafPosition start, find_leaf(pager, root, lo));
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  LeafChainWalk walk(pager, sink, db_size, lo, hi);
  return walk.run(start.leaf_page);
}

namespace {

// The leaves of a tree in key order from the one a descent reached, told by
// the interior pages (read uncounted, never cached), each with its upper
// separator: every key of a sound leaf lies below it (none for the last
// leaf). `broken` once an interior page could not be read or decoded, or the
// levels do not line up: the caller then follows the sibling pointers alone.
// The interior pages a walk up to `last_key` will need are read in batches:
// on entering a node, its children up to the one that covers `last_key`.
// A node's cells are read from its image as the walk reaches them; the image
// is checked whole on entering the node, so a node is refused exactly when
// decoding it whole would fail.
class LeafSequence {
 public:
  struct Slot {
    uint32_t page_no = 0;
    std::optional<int64_t> upper;
  };

  LeafSequence(Pager& pager, const std::vector<PathStep>& path, uint32_t leaf, int64_t last_key)
      : pager_(pager), last_key_(last_key) {
    std::optional<int64_t> upper;
    levels_.resize(path.size());
    for (size_t level = 0; level < path.size(); ++level) {
      const PathStep& step = path[level];
      Level& node = levels_[level];
      if (!load(node, step.page_no) || step.child_index > node.count) {
        broken_ = true;
        return;
      }
      node.index = step.child_index;
      node.upper = upper;
      upper = upper_of(node);
    }
    if (!levels_.empty() && child_of(levels_.back()) != leaf) broken_ = true;
    first_ = Slot{leaf, upper};
  }

  bool broken() const { return broken_; }
  const Slot& first() const { return first_; }

  // The first leaf from the current one whose upper separator is above
  // `key`, as repeated next() calls would find it, without handing out the
  // leaves in between; none at the end of the tree or once broken.
  std::optional<Slot> skip_to(int64_t key) {
    if (broken_ || levels_.empty()) return std::nullopt;
    for (;;) {
      Level& bottom = levels_.back();
      const uint32_t last = bottom.count;
      uint32_t above = std::min(bottom.index, bottom.count);
      while (above < bottom.count && !(key < key_at(bottom, above))) ++above;
      bottom.index = std::min(above, last);
      const std::optional<int64_t> upper = upper_of(bottom);
      if (!upper || key < *upper) return Slot{child_of(bottom), upper};
      bottom.index = last;
      if (!next()) return std::nullopt;
    }
  }

  // The next leaf; none at the end of the tree or once broken.
  std::optional<Slot> next() {
    if (broken_) return std::nullopt;
    // Most steps stay in the bottom node: its next child, and the separator
    // above that one (a key varint, mostly one or two bytes).
    if (!levels_.empty() && levels_.back().index < levels_.back().count) {
      Level& bottom = levels_.back();
      ++bottom.index;
      if (bottom.index == bottom.count) return Slot{page_right_pointer(view_of(bottom)), bottom.upper};
      const uint8_t* cell = bottom.image + cell_pointer(bottom, bottom.index);
      // A sound node's key varint ends inside the image: a first byte with
      // its high bit set has a second one.
      const uint8_t first = cell[4];
      if (first < 0x80) return Slot{get_u32(cell), int64_t{first}};
      if (cell[5] < 0x80) return Slot{get_u32(cell), int64_t{first & 0x7f} << 7 | cell[5]};
      return Slot{get_u32(cell), key_at(bottom, bottom.index)};
    }
    size_t level = levels_.size();
    while (level > 0 && levels_[level - 1].index >= levels_[level - 1].count) --level;
    if (level == 0) return std::nullopt;
    ++levels_[level - 1].index;
    for (; level < levels_.size(); ++level) {
      const Level& parent = levels_[level - 1];
      read_ahead_children(parent);
      Level& node = levels_[level];
      if (!load(node, child_of(parent))) {
        broken_ = true;
        return std::nullopt;
      }
      node.index = 0;
      node.upper = upper_of(parent);
    }
    return Slot{child_of(levels_.back()), upper_of(levels_.back())};
  }

 private:
  // An interior node: `count` separators and `count + 1` children, read
  // from `image` (a page image kept by `ahead_` or by `copy`).
  struct Level {
    const uint8_t* image = nullptr;
    std::unique_ptr<uint8_t[]> copy;  // of a page read in place
    uint32_t count = 0;
    uint32_t index = 0;
    std::optional<int64_t> upper;  // of the whole node
  };

  static PageView view_of(const Level& level) { return PageView(level.image, kPageSize); }
  static uint16_t cell_pointer(const Level& level, uint32_t slot) {
    return get_u16(level.image + kBtreeHeaderSize + 2 * size_t{slot});
  }
  // Cells of a node that load() accepted: their reads cannot fail.
  static int64_t key_at(const Level& level, uint32_t slot) {
    VarintRead key;
    (void)try_decode_varint(view_of(level), cell_pointer(level, slot) + 4u, &key);
    return static_cast<int64_t>(key.value);
  }
  static uint32_t child_at(const Level& level, uint32_t slot) {
    if (slot == level.count) return page_right_pointer(view_of(level));
    return get_u32(level.image + cell_pointer(level, slot));
  }
  static uint32_t child_of(const Level& level) { return child_at(level, level.index); }
  static std::optional<int64_t> upper_of(const Level& level) {
    if (level.index < level.count) return key_at(level, level.index);
    return level.upper;
  }

  // Whether decode_interior_page would accept the image: an interior page
  // whose every cell pointer lies in the usable area and whose every key
  // varint ends inside the image. Whether a varint ends inside depends only
  // on where its cell starts, and only the few starts within a varint's
  // reach of the image end can fail: those are tried once each after one
  // pass over the pointers' range; the cells are looked at one by one only
  // when one of those starts fails.
  static bool interior_image_sound(PageView page) {
    auto kind = page_kind(page);
    if (!kind || *kind != PageKind::Interior) return false;
    const uint32_t count = page_cell_count(page);
    if (count == 0) return true;
    if (kBtreeHeaderSize + 2 * uint64_t{count} > page.size()) return false;
    const uint8_t* pointers = page.data() + kBtreeHeaderSize;
    const auto [lowest, highest] = cell_pointer_range(pointers, count);
    if (lowest < kBtreeHeaderSize || highest > kMaxInteriorCellPointer || highest + 4u > page.size()) return false;
    const uint64_t varint_safe = page.size() - 4 - kMaxVarintLength;
    bool near_end_sound = true;
    for (uint64_t start = std::max<uint64_t>(lowest, varint_safe + 1); start <= highest; ++start) {
      VarintRead key;
      near_end_sound = near_end_sound && try_decode_varint(page, start + 4, &key);
    }
    if (near_end_sound) return true;
    for (uint32_t slot = 0; slot < count; ++slot) {
      VarintRead key;
      if (!try_decode_varint(page, get_u16(pointers + 2 * size_t{slot}) + 4u, &key)) return false;
    }
    return true;
  }

  // Reads in one batch the children of `parent` from its current one up to
  // the one covering `last_key`, unless the current one is read already.
  void read_ahead_children(const Level& parent) {
    if (ahead_at_.contains(child_of(parent))) return;
    // The first separator above last_key, by the same bisection as
    // std::upper_bound over the node's separators.
    size_t covering = 0;
    size_t length = parent.count;
    while (length > 0) {
      const size_t half = length >> 1;
      if (last_key_ < key_at(parent, static_cast<uint32_t>(covering + half))) {
        length = half;
      } else {
        covering += half + 1;
        length -= half + 1;
      }
    }
    const size_t end = std::min(std::max<size_t>(covering, parent.index) + 1, size_t{parent.count} + 1);
    std::vector<uint32_t> pages;
    pages.reserve(end - parent.index);
    for (size_t slot = parent.index; slot < end; ++slot) pages.push_back(child_at(parent, static_cast<uint32_t>(slot)));
    Pager::ScanBatch batch = pager_.read_pages_for_scan(pages);
    for (size_t idx = 0; idx < pages.size(); ++idx) {
      if (ahead_at_.emplace(pages[idx], ahead_pages_.size()).second) {
        ahead_pages_.push_back(pages[idx]);
        ahead_.pages.push_back(std::move(batch.pages[idx]));
      }
    }
    for (auto& buffer : batch.buffers) ahead_.buffers.push_back(std::move(buffer));
  }

  // Points `level` at the node's image: the one read ahead, else the page
  // read in place when cached (the batch leaves cached pages out) or from
  // the file, copied. False when the page cannot be read or is no sound
  // interior page.
  bool load(Level& level, uint32_t page_no) {
    if (auto found = ahead_at_.find(page_no); found != ahead_at_.end()) {
      const Pager::ScanPage& read = ahead_.pages[found->second];
      if (read.error) return false;
      if (read.image != nullptr) {
        if (!interior_image_sound(PageView(read.image, kPageSize))) return false;
        level.image = read.image;
        level.count = page_cell_count(PageView(read.image, kPageSize));
        return true;
      }
    }
    if (!level.copy) level.copy = std::make_unique_for_overwrite<uint8_t[]>(kPageSize);
    bool sound = false;
    const bool visited = pager_
                             .visit_page_for_scan(page_no,
                                                  [&](PageView page) {
                                                    sound = page.size() == kPageSize && interior_image_sound(page);
                                                    if (sound) std::memcpy(level.copy.get(), page.data(), kPageSize);
                                                  })
                             .ok();
    if (!visited || !sound) return false;
    level.image = level.copy.get();
    level.count = page_cell_count(PageView(level.image, kPageSize));
    return true;
  }

 public:
  // The interior pages read ahead (ahead().pages[i] is page
  // ahead_pages()[i]), for the point lookups that may follow the walk.
  Pager::ScanBatch& ahead() { return ahead_; }
  const std::vector<uint32_t>& ahead_pages() const { return ahead_pages_; }

 private:
  Pager& pager_;
  const int64_t last_key_;
  std::vector<Level> levels_;
  Slot first_;
  bool broken_ = false;
  Pager::ScanBatch ahead_;
  std::vector<uint32_t> ahead_pages_;
  absl::flat_hash_map<uint32_t, size_t> ahead_at_;
};

}  // namespace

// Leaves tree_get_many reads ahead at a time, for its walk and for the
// point lookups past the walk's budget: one slab block's worth (2 MiB).
constexpr size_t kReadAheadChunkLeaves = 256;

namespace {

// A sink that may stop early gets its first leaves in a batch this small,
// the batches doubling from there: a stop wastes few reads.
constexpr size_t kFirstBatchLeaves = 8;
// Room up front for the slots and planned leaves a short walk needs, so
// that they grow without moving.
constexpr size_t kReservedLeaves = 64;

// Whether a walk that reached `slot`'s leaf with `key` next stops there for
// it: on a sound tree every key of the leaf lies below its upper separator,
// and every key of the leaves after it does not.
bool key_below_upper(int64_t key, const LeafSequence::Slot& slot) { return !slot.upper || key < *slot.upper; }

// The leaves of the sequence in walk order, kept as the walk and the plan
// meet them: slot i is the leaf a sound chain walk reads i-th.
class WalkSlots {
 public:
  WalkSlots(LeafSequence& sequence, uint64_t budget) : sequence_(sequence) {
    slots_.reserve(static_cast<size_t>(std::min<uint64_t>(budget + 1, 2 * kReservedLeaves)));
    slots_.push_back(sequence.first());
  }

  // The leaf at `position`; null past the last leaf or once the sequence
  // broke.
  const LeafSequence::Slot* at(uint64_t position) {
    while (slots_.size() <= position) {
      auto next = sequence_.next();
      if (!next) return nullptr;
      slots_.push_back(*next);
    }
    return &slots_[position];
  }

 private:
  LeafSequence& sequence_;
  std::vector<LeafSequence::Slot> slots_;
};

// Read ahead: the leaves that hold wanted keys by their separators, for
// the walk and, past its budget, for the point lookups that follow it.
// The plan follows the keys in order: the walk's reach first, then the
// sequence jumping from key to key. Keys before `planned_keys_` have their
// leaves planned (or lie past the end of the sequence). A sink that may
// stop early gets its leaves in batches that grow from kFirstBatchLeaves,
// any other sink in batches of kReadAheadChunkLeaves; each is read when
// the walk or the lookups reach a key not yet planned. Only the latest
// batch is kept: `ahead_` holds wanted_leaves_[ahead_first_, ahead_end_),
// and the slots of a batch the walk or the lookups have passed go back
// before the next batch takes its own, so that at most one batch of slots
// waits at a time. wanted_positions_[i] is wanted_leaves_[i]'s position in
// the sequence when the walk can reach it (kBeyondWalk for a leaf planned
// by the jumps past the walk's budget): positions grow along
// wanted_leaves_, so the walk finds its leaf in the batch with a cursor, no
// lookup. A leaf is planned once for its consecutive keys; on a sound tree
// no leaf has two positions (a damaged one may plan a leaf twice: its reads
// are shared, and the first entry is the one taken).
class ReadAheadPlan {
 public:
  ReadAheadPlan(Pager& pager, LeafSequence& sequence, WalkSlots& slots, std::span<const int64_t> keys, uint64_t budget,
                bool sink_may_stop)
      : pager_(pager),
        sequence_(sequence),
        slots_(slots),
        keys_(keys),
        budget_(budget),
        plan_done_(sequence.broken()),
        batch_leaves_(sink_may_stop ? kFirstBatchLeaves : kReadAheadChunkLeaves) {
    wanted_leaves_.reserve(std::min(keys.size(), kReservedLeaves));
    wanted_positions_.reserve(std::min(keys.size(), kReservedLeaves));
  }

  // Plans until the key at `key_idx` is planned or the plan is done; true
  // when it read a batch.
  bool plan_through(size_t key_idx) {
    bool read = false;
    while (!plan_done_ && planned_keys_ <= key_idx) {
      plan_batch();
      read = true;
    }
    return read;
  }

  // The latest batch's read of the leaf at the walk's `position`, null when
  // the batch does not hold it. The walk asks for growing positions.
  const Pager::ScanPage* leaf_at_position(uint64_t position) {
    walk_cursor_ = std::max(walk_cursor_, ahead_first_);
    while (walk_cursor_ < ahead_end_ && wanted_positions_[walk_cursor_] < position) ++walk_cursor_;
    if (walk_cursor_ < ahead_end_ && wanted_positions_[walk_cursor_] == position) {
      return &ahead_.pages[walk_cursor_ - ahead_first_];
    }
    return nullptr;
  }

  // The latest batch's read of page `page_no`, null when the batch does not
  // hold it: how a walk that left the sequence (a damaged tree) finds it.
  const Pager::ScanPage* leaf_of_page(uint32_t page_no) {
    for (size_t idx = ahead_first_; idx < ahead_end_; ++idx) {
      if (wanted_leaves_[idx] == page_no) return &ahead_.pages[idx - ahead_first_];
    }
    return nullptr;
  }

  // Offers to the cache's loads the latest batch of leaves (the walk's last
  // one may hold the next keys) and the interior pages above the leaves
  // (when read ahead; the sequence keeps their images). A slot a lookup
  // takes joins the cache as it is.
  void offer() {
    offered_pages_.assign(wanted_leaves_.begin() + static_cast<ptrdiff_t>(ahead_first_),
                          wanted_leaves_.begin() + static_cast<ptrdiff_t>(ahead_end_));
    ahead_.pages.resize(ahead_end_ - ahead_first_);
    for (size_t idx = 0; idx < sequence_.ahead_pages().size(); ++idx) {
      offered_pages_.push_back(sequence_.ahead_pages()[idx]);
      ahead_.pages.push_back(sequence_.ahead().pages[idx]);
    }
    pager_.offer_read_ahead(ahead_, offered_pages_);
    offered_ = true;
  }

 private:
  static constexpr uint64_t kBeyondWalk = UINT64_MAX;

  // Plans the next batch's leaves and reads them.
  void plan_batch() {
    const size_t first_new = wanted_leaves_.size();
    plan_within_walk(first_new);
    if (!plan_done_ && plan_position_ > budget_) plan_past_walk(first_new);
    if (planned_keys_ == keys_.size()) plan_done_ = true;
    read_batch(first_new);
    batch_leaves_ = std::min(2 * batch_leaves_, kReadAheadChunkLeaves);
  }

  // The leaves the walk can reach, each kept with its position for the walk.
  void plan_within_walk(size_t first_new) {
    while (planned_keys_ < keys_.size() && plan_position_ <= budget_ && has_room(first_new)) {
      const LeafSequence::Slot* slot = slots_.at(plan_position_);
      if (slot == nullptr) {
        plan_done_ = true;
        return;
      }
      if (key_below_upper(keys_[planned_keys_], *slot)) {
        want(slot->page_no, plan_position_);
        ++planned_keys_;
      } else {
        ++plan_position_;
      }
    }
  }

  // Past the walk's budget the sequence jumps from key to key, as the point
  // lookups will.
  void plan_past_walk(size_t first_new) {
    while (planned_keys_ < keys_.size() && has_room(first_new)) {
      const std::optional<LeafSequence::Slot> slot = sequence_.skip_to(keys_[planned_keys_]);
      if (!slot) {
        plan_done_ = true;
        return;
      }
      want(slot->page_no, kBeyondWalk);
      ++planned_keys_;
    }
  }

  bool has_room(size_t first_new) const { return wanted_leaves_.size() - first_new < batch_leaves_; }

  void want(uint32_t page_no, uint64_t position) {
    if (!wanted_leaves_.empty() && wanted_leaves_.back() == page_no) return;
    wanted_leaves_.push_back(page_no);
    wanted_positions_.push_back(position);
  }

  void read_batch(size_t first_new) {
    // The slots the lookups did not take go back before the next batch
    // takes its own.
    if (offered_) pager_.withdraw_read_ahead();
    ahead_ = Pager::ScanBatch();
    ahead_ = pager_.read_pages_into_cache_slots(std::span(wanted_leaves_).subspan(first_new));
    ahead_first_ = first_new;
    ahead_end_ = wanted_leaves_.size();
  }

  Pager& pager_;
  LeafSequence& sequence_;
  WalkSlots& slots_;
  const std::span<const int64_t> keys_;
  const uint64_t budget_;
  std::vector<uint32_t> wanted_leaves_;
  std::vector<uint64_t> wanted_positions_;
  size_t planned_keys_ = 0;
  uint64_t plan_position_ = 0;
  bool plan_done_;
  size_t batch_leaves_;
  Pager::ScanBatch ahead_;
  size_t ahead_first_ = 0;
  size_t ahead_end_ = 0;
  size_t walk_cursor_ = 0;
  bool offered_ = false;
  std::vector<uint32_t> offered_pages_;
};

// One tree_get_many: the walk along the leaf chain while its budget lasts,
// then point lookups for the keys it did not reach.
class ManyKeysLookup {
 public:
  ManyKeysLookup(Pager& pager, uint32_t root, std::span<const int64_t> keys, EntrySink& sink,
                 const std::vector<PathStep>& path, uint32_t first_leaf)
      : pager_(pager),
        root_(root),
        keys_(keys),
        sink_(sink),
        budget_(3 * uint64_t{keys.size()} + 4),
        sequence_(pager, path, first_leaf, keys.back()),
        slots_(sequence_, budget_),
        plan_(pager, sequence_, slots_, keys, budget_, sink.may_stop()) {}

  // The sibling-pointer walk from `first_leaf`; false when the sink stopped.
  Result<bool, StoreError> walk_leaf_chain(uint32_t first_leaf) {
    plan_.plan_through(0);
    QEL_ASSIGN_OR_RETURN(db_size_, pager_.db_size());
    uint64_t leaves_read = 0;
    uint32_t page_no = first_leaf;
    bool by_chain = sequence_.broken();
    while (key_idx_ < keys_.size() && page_no != 0 && leaves_read < budget_) {
      plan_.plan_through(key_idx_);
      const LeafSequence::Slot* slot = by_chain ? nullptr : slots_.at(leaves_read);
      if (slot != nullptr && slot->page_no != page_no) {
        // The sibling pointers left the sequence: a damaged tree.
        by_chain = true;
        slot = nullptr;
      }
      if (slot != nullptr && !key_below_upper(keys_[key_idx_], *slot)) {
        // The walk would read this leaf and leave it at once: it counts
        // against the budget unread.
        if (const std::optional<uint32_t> after = page_after(leaves_read)) {
          ++leaves_read;
          page_no = *after;
          continue;
        }
        // Where it leads is known only from the leaf itself.
        by_chain = true;
      }
      // The leaf's image when the latest batch read it: found by its
      // position while the walk follows the sequence, else by its page
      // number.
      const Pager::ScanPage* read = by_chain ? plan_.leaf_of_page(page_no) : plan_.leaf_at_position(leaves_read);
      if (read != nullptr && read->error) return *read->error;
      ++leaves_read;
      QEL_TRY(take_from_leaf(read, page_no));
      QEL_TRY(fill_overflow_values());
      if (stopped_) return false;
      page_no = next_page_;
    }
    return true;
  }

  // Point lookups for the keys the walk did not reach (the chain ended or
  // the budget ran out), offered the batches of the plan, each read as the
  // lookups reach it, so that each leaf is looked at while its bytes are
  // still in the processor's caches.
  Result<bool, StoreError> look_up_rest() {
    if (key_idx_ == keys_.size()) return true;
    struct Withdraw {
      Pager& pager;
      ~Withdraw() { pager.withdraw_read_ahead(); }
    } withdraw{pager_};
    plan_.offer();
    while (key_idx_ < keys_.size()) {
      const int64_t wanted = keys_[key_idx_];
      if (plan_.plan_through(key_idx_)) plan_.offer();
      QEL_ASSIGN_OR_RETURN(const bool more, tree_get_into(pager_, root_, wanted, sink_));
      if (!more) return false;
      skip_key(wanted);
    }
    return true;
  }

 private:
  // An overflow value met at a leaf, filled once the leaf's image is let go.
  struct OverflowValue {
    LeafCell cell;
    uint32_t first_page;
    uint8_t* buffer;  // null for a length no chain of this store can hold
  };

  // Where the walk goes from the leaf at `position` without reading it: the
  // next leaf of the sequence, 0 after the last leaf, none when the
  // sequence broke there.
  std::optional<uint32_t> page_after(uint64_t position) {
    if (const LeafSequence::Slot* next = slots_.at(position + 1)) return next->page_no;
    if (!sequence_.broken()) return 0;
    return std::nullopt;
  }

  // The leaf's wanted entries from its image: the one read ahead, else the
  // page in place in the cache (under the cache lock) or read from the file.
  Result<void, StoreError> take_from_leaf(const Pager::ScanPage* read, uint32_t page_no) {
    if (read != nullptr && read->image != nullptr) {
      return take_wanted_entries(PageView(read->image, kPageSize), page_no);
    }
    Result<void, StoreError> taken;
    QEL_TRY(pager_.visit_page_for_scan(page_no, [&](PageView image) { taken = take_wanted_entries(image, page_no); }));
    return taken;
  }

  // Hands the leaf's entries for the keys from `key_idx_` on to the sink and
  // moves `key_idx_` past every key the leaf covers. May run under the cache
  // lock: it never calls the pager (overflow values are noted, not read).
  Result<void, StoreError> take_wanted_entries(PageView page, uint32_t page_no) {
    QEL_TRY(expect_leaf(page, page_no));
    const uint16_t count = page_cell_count(page);
    if (count > 0) {
      QEL_ASSIGN_OR_RETURN(const LeafCell last, cell_at(page, count - 1u));
      uint64_t search_from = 0;
      while (key_idx_ < keys_.size()) {
        const int64_t wanted = keys_[key_idx_];
        if (wanted > last.key) break;
        QEL_ASSIGN_OR_RETURN(search_from, first_slot_not_below(page, search_from, count, wanted));
        if (search_from >= count) break;
        QEL_ASSIGN_OR_RETURN(const LeafCell cell, cell_at(page, search_from));
        if (cell.key == wanted) {
          QEL_TRY(take_entry(page, search_from, cell));
          if (stopped_) return {};
        }
        skip_key(wanted);
      }
    }
    next_page_ = page_right_pointer(page);
    return {};
  }

  // leaf_cell_at's answer, by its inline form wherever that one applies.
  static Result<LeafCell, StoreError> cell_at(PageView page, uint64_t slot) {
    LeafCell cell;
    if (leaf_cell_fast(page, slot, &cell)) return cell;
    return leaf_cell_at(page, slot);
  }

  // The first slot in [from, count) whose key is not below `wanted`: later
  // keys of the batch are never below earlier ones, so each search starts
  // where the last one ended.
  static Result<uint64_t, StoreError> first_slot_not_below(PageView page, uint64_t from, uint64_t count,
                                                           int64_t wanted) {
    uint64_t low = from, high = count;
    while (low < high) {
      const uint64_t mid = low + (high - low) / 2;
      QEL_ASSIGN_OR_RETURN(const LeafCell probe, cell_at(page, mid));
      if (probe.key < wanted) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  // Hands one found entry to the sink: an inline value from the image, an
  // overflow value by its buffer, noted to be filled from its chain.
  Result<void, StoreError> take_entry(PageView page, uint64_t slot, const LeafCell& cell) {
    if (cell.overflow) {
      QEL_ASSIGN_OR_RETURN(const uint32_t first_page, read_page_u32(page, cell.payload_offset));
      uint8_t* buffer = nullptr;
      if (overflow_chain_fits(cell.payload_length, db_size_)) {
        buffer = sink_.overflow_value(cell.key, cell.payload_length);
        if (buffer == nullptr) {
          stopped_ = true;
          return {};
        }
      }
      overflow_values_.push_back({cell, first_page, buffer});
      return {};
    }
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes, inline_payload(page, slot, cell));
    if (!sink_.inline_value(cell.key, bytes)) stopped_ = true;
    return {};
  }

  // Fills the overflow values the last leaf noted, in slot order.
  Result<void, StoreError> fill_overflow_values() {
    for (const OverflowValue& value : overflow_values_) {
      if (value.buffer != nullptr) {
        QEL_TRY(read_overflow_chain_into(pager_, value.first_page, value.cell.payload_length, db_size_, value.buffer));
      } else {
        // The bounded read reports the damaged length without allocating.
        QEL_ASSIGN_OR_RETURN(const bool more, emit_overflow(pager_, value.cell, value.first_page, sink_));
        if (!more) stopped_ = true;
      }
    }
    overflow_values_.clear();
    return {};
  }

  // A key asked for more than once is answered once.
  void skip_key(int64_t key) {
    while (key_idx_ < keys_.size() && keys_[key_idx_] == key) ++key_idx_;
  }

  Pager& pager_;
  const uint32_t root_;
  const std::span<const int64_t> keys_;
  EntrySink& sink_;
  const uint64_t budget_;
  LeafSequence sequence_;
  WalkSlots slots_;
  ReadAheadPlan plan_;
  uint32_t db_size_ = 0;
  size_t key_idx_ = 0;  // the first key not yet answered
  std::vector<OverflowValue> overflow_values_;
  uint32_t next_page_ = 0;
  bool stopped_ = false;
};

}  // namespace

// The walk below is the sibling-pointer walk of the leaf chain (uncounted
// reads, a budget of 3n + 4 leaves, then point lookups), with the same
// results and counted reads on a sound tree, but it reads only the leaves
// that can hold a wanted key. The interior pages tell each leaf's upper
// separator: a leaf whose separator is not above the next wanted key can
// only be left at once by the walk (its last key is below that key, or it
// has none), so it counts against the budget without being read. The
// leaves that hold wanted keys by the separators are read ahead in
// batches of at most kReadAheadChunkLeaves when they are not cached, into
// slots of the page cache (a leaf a point lookup takes joins the cache
// without a copy); a cached leaf (or interior page) is read in place,
// without a copy. Where the interior pages and the sibling
// pointers disagree (a damaged tree) the walk goes on along the sibling
// pointers alone, reading every leaf, as the plain chain walk does.
Result<std::vector<KeyValue>, StoreError> tree_get_many(Pager& pager, uint32_t root, std::span<const int64_t> keys) {
  KeyValueSink sink;
  QEL_TRY(tree_get_many_into(pager, root, keys, sink));
  return std::move(sink.pairs);
}

Result<bool, StoreError> tree_get_many_into(Pager& pager, uint32_t root, std::span<const int64_t> keys,
                                            EntrySink& sink) {
  if (keys.empty()) return true;
  BtreeCursor cursor{pager, root, {}};
  QEL_ASSIGN_OR_RETURN(const LeafPosition start, descend(cursor, keys.front()));
  ManyKeysLookup lookup(pager, root, keys, sink, cursor.path, start.leaf_page);
  QEL_ASSIGN_OR_RETURN(const bool more, lookup.walk_leaf_chain(start.leaf_page));
  if (!more) return false;
  return lookup.look_up_rest();
}

Result<Bytes, StoreError> read_leaf_payload(Pager& pager, PageView page, uint64_t slot, const LeafCell& cell) {
  if (cell.overflow) {
    QEL_ASSIGN_OR_RETURN(const uint32_t first_page, read_page_u32(page, cell.payload_offset));
    return read_overflow_chain(pager, first_page, cell.payload_length);
  }
  QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes, inline_payload(page, slot, cell));
  return Bytes(bytes.begin(), bytes.end());
}

Result<LeafEntry, StoreError> leaf_entry_at(Pager& pager, PageView page, uint64_t slot) {
  QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, slot));
  QEL_ASSIGN_OR_RETURN(Bytes value, read_leaf_payload(pager, page, slot, cell));
  return LeafEntry{cell.key, std::move(value)};
}

}  // namespace qel::store
