#include "store/btree/delete.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "store/btree/cursor.h"
#include "store/btree/overflow.h"
#include "store/btree/page.h"
#include "store/btree/rebalance.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

namespace {

bool limited() { return leaf_max_cells() < kDefaultLeafMaxCells; }

uint64_t used_bytes(uint64_t cell_count, uint64_t cells_bytes) {
  return kBtreeHeaderSize + 2 * cell_count + cells_bytes;
}

// A leaf a rebalance step works on, as its first read found it. A packed
// leaf (every one this store wrote) is read and edited in the page cache,
// its unused bytes cleared as it is edited (clear_unused_bytes), so that
// the edit gives the image packing its cells afresh would give; a cell's
// size is its extent on the page. A leaf laid out otherwise is packed
// afresh from its cells' bytes into `copy`, which stands in for it.
struct Leaf {
  uint32_t page_no = 0;
  uint64_t count = 0;
  uint64_t cells_bytes = 0;
  uint64_t first_size = 0;  // of cell 0, when there is one
  uint64_t last_size = 0;   // of the last cell, when there is one
  uint32_t right_sibling = 0;
  PageBuf copy;

  uint64_t used() const { return used_bytes(count, cells_bytes); }
  void take_facts(PageView page) {
    count = page_cell_count(page);
    cells_bytes = packed_cells_bytes(page);
    first_size = count > 0 ? packed_cell_extent(page, 0) : 0;
    last_size = count > 0 ? packed_cell_extent(page, count - 1) : 0;
    right_sibling = page_right_pointer(page);
  }
};

// The leaf image packing the cells of `page` afresh gives, without slot
// `without` when given: each cell's bytes as far as its header says (a cell
// that does not decode, or runs past the page, fails as reading it would).
Result<PageBuf, StoreError> repack_leaf(PageView page, std::optional<uint64_t> without) {
  std::vector<std::span<const uint8_t>> cells;
  const uint16_t count = page_cell_count(page);
  cells.reserve(count);
  for (uint64_t slot = 0; slot < count; ++slot) {
    if (slot == without) continue;
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> cell, leaf_cell_view(page, slot));
    cells.push_back(cell);
  }
  return build_leaf_page_from_views(cells, page_right_pointer(page));
}

// Takes what a step needs of leaf `page_no` from its image, checked as
// decoding every cell would check it (the first fault is the one reported).
// Runs in a walk of the pager: it must not call the pager.
std::optional<StoreError> take_leaf(PageView page, uint32_t page_no, Leaf& leaf) {
  leaf = Leaf{};
  leaf.page_no = page_no;
  if (cells_are_packed(page)) {
    if (auto valid = validate_leaf_cells(page); !valid) return valid.error();
    leaf.take_facts(page);
    return std::nullopt;
  }
  auto packed = repack_leaf(page, std::nullopt);
  if (!packed) return packed.error();
  leaf.copy = std::move(*packed);
  leaf.take_facts(leaf.copy);
  return std::nullopt;
}

// The image a step works on: the cached one, or the leaf's packed copy.
PageView image_of(const Leaf& leaf, PageView cached) { return leaf.copy.empty() ? cached : PageView(leaf.copy); }

// The second read of two leaves a step has read before, a then b, in one
// walk (two counted reads); `take` gets each image in turn (0 for a, 1 for
// b). Nothing has written either page since its first read.
template <class Take>
Result<void, StoreError> read_again(Pager& pager, const Leaf& a, const Leaf& b, Take&& take) {
  int seen = 0;
  return pager.visit_pages(a.page_no, [&](uint32_t, PageView page) -> std::optional<uint32_t> {
    const int index = seen++;
    take(index, image_of(index == 0 ? a : b, page));
    if (index == 0) return b.page_no;
    return std::nullopt;
  });
}

// Writes a leaf changed by `edit`, which gets the packed image with its
// unused bytes clear.
template <class Edit>
Result<void, StoreError> rewrite_leaf(Pager& pager, Leaf& leaf, Edit&& edit) {
  if (leaf.copy.empty()) {
    return pager.edit_page(leaf.page_no, [&](std::span<uint8_t> page) {
      clear_unused_bytes(page, kLeafPageType);
      edit(page);
    });
  }
  edit(std::span<uint8_t>(leaf.copy));
  return pager.write_page(leaf.page_no, leaf.copy);
}

// read_again, then a changed by `edit_a` and b by `edit_b` (each on the
// packed image with its unused bytes clear), as rewrite_leaf of a, then of
// b, would change them. A leaf already dirty (its journal work done) is
// changed in the walk itself, once `take` has seen both images.
template <class Take, class EditA, class EditB>
Result<void, StoreError> read_again_and_edit(Pager& pager, Leaf& a, Leaf& b, Take&& take, EditA&& edit_a,
                                             EditB&& edit_b) {
  bool a_done = false;
  bool b_done = false;
  int seen = 0;
  QEL_TRY(
      pager.visit_pages(a.page_no, [&](uint32_t, PageView page, const Pager::Walk& walk) -> std::optional<uint32_t> {
        const int index = seen++;
        take(index, image_of(index == 0 ? a : b, page));
        if (index == 0) return b.page_no;
        if (a.page_no == b.page_no) return std::nullopt;
        auto edit_in_walk = [&](Leaf& leaf, auto& edit) {
          if (!leaf.copy.empty()) return false;
          const std::span<uint8_t> image = walk.edit_if_dirty(leaf.page_no);
          if (image.empty()) return false;
          clear_unused_bytes(image, kLeafPageType);
          edit(image);
          return true;
        };
        a_done = edit_in_walk(a, edit_a);
        b_done = edit_in_walk(b, edit_b);
        return std::nullopt;
      }));
  if (!a_done) QEL_TRY(rewrite_leaf(pager, a, edit_a));
  if (!b_done) QEL_TRY(rewrite_leaf(pager, b, edit_b));
  return {};
}

// The bytes of cell `slot` of a packed page, as its extent.
std::span<const uint8_t> packed_cell(PageView page, uint64_t slot) {
  return page.subspan(get_u16(page.data() + kBtreeHeaderSize + 2 * slot), packed_cell_extent(page, slot));
}

// Whether a sibling holding `total` cells, of which the ones it keeps after
// lending one use `rest_used` bytes, may lend.
bool leaf_can_lend(uint64_t total, uint64_t rest_used) {
  if (limited()) return total > std::max<uint64_t>(leaf_max_cells() / 2, 1);
  return total >= 2 && rest_used >= kUnderflowBytes;
}

bool leaf_fits_with(const Leaf& leaf, uint64_t extra_size) { return leaf.used() + 2 + extra_size <= kUsableSize; }

// The number of cells that stay left when `cells` are split in two pages as
// evenly by bytes as they can be; ties go to the smaller left count.
Result<uint64_t, StoreError> choose_leaf_split(std::span<const std::span<const uint8_t>> cells) {
  const uint64_t n = cells.size();
  if (n < 2) return StoreError::integrity("redistribute needs at least two cells");
  uint64_t total = 0;
  for (const auto& cell : cells) total += cell.size();
  std::optional<uint64_t> best;
  uint64_t best_score = 0;
  uint64_t left_bytes = 0;
  for (uint64_t k = 1; k < n; ++k) {
    left_bytes += cells[k - 1].size();
    const uint64_t left = used_bytes(k, left_bytes);
    const uint64_t right = used_bytes(n - k, total - left_bytes);
    if (left > kUsableSize || right > kUsableSize) continue;
    const uint64_t score = std::max(left, right);
    if (!best || score < best_score) {
      best = k;
      best_score = score;
    }
  }
  if (!best) return StoreError::integrity("redistribute: no split keeps both halves within one page");
  return *best;
}

// Child `i` of an interior page and its neighbours, from one counted read.
struct ParentLook {
  bool packed = false;  // packed_interior_decodes held
  uint64_t children = 0;
  uint32_t child = 0;  // child i, when i < children
  uint32_t left = 0;   // child i - 1, when i > 0
  uint32_t right = 0;  // child i + 1, when i + 1 < children
};

// Takes child `i` of an interior page and its neighbours from its image,
// which fails as decoding the page would. Runs in a walk of the pager.
std::optional<StoreError> take_parent(PageView page, uint64_t i, ParentLook& look) {
  look = ParentLook{};
  std::optional<InteriorNode> node;
  look.packed = packed_interior_decodes(page);
  if (!look.packed) {
    auto decoded = decode_interior_page(page);
    if (!decoded) return decoded.error();
    node = std::move(*decoded);
  }
  look.children = node ? node->children.size() : page_cell_count(page) + uint64_t{1};
  auto child = [&](uint64_t slot) { return node ? node->children[slot] : interior_child(page, slot); };
  if (i < look.children) look.child = child(i);
  if (i > 0 && i - 1 < look.children) look.left = child(i - 1);
  if (i + 1 < look.children) look.right = child(i + 1);
  return std::nullopt;
}

// A cell on its way from one leaf to another.
using MovedCell = absl::InlinedVector<uint8_t, 256>;

// What set_separator may take as known of the parent after a lend, which
// writes only the two leaves.
SeparatorPage parent_after_lend(const ParentLook& look, uint32_t parent, const Leaf& a, const Leaf& b) {
  const bool untouched = parent != a.page_no && parent != b.page_no;
  return look.packed && untouched ? SeparatorPage::kPackedAsRead : SeparatorPage::kUnknown;
}

Result<void, StoreError> borrow_from_right_leaf(Pager& pager, std::vector<PathStep> ancestors, Leaf& leaf, Leaf& right,
                                                uint32_t parent, const ParentLook& look, uint64_t i) {
  MovedCell moved;
  int64_t separator = 0;  // the key that becomes the right leaf's first
  QEL_TRY(read_again_and_edit(
      pager, leaf, right,
      [&](int index, PageView page) {
        if (index == 0) return;
        const std::span<const uint8_t> cell = packed_cell(page, 0);
        moved.assign(cell.begin(), cell.end());
        separator = leaf_key_at(page, 1);
      },
      [&](std::span<uint8_t> page) { splice_cell(page, page_cell_count(page), false, moved, {}); },
      [&](std::span<uint8_t> page) { remove_cell(page, 0); }));
  return set_separator(pager, std::move(ancestors), parent, i, separator, parent_after_lend(look, parent, leaf, right));
}

Result<void, StoreError> borrow_from_left_leaf(Pager& pager, std::vector<PathStep> ancestors, Leaf& leaf, Leaf& left,
                                               uint32_t parent, const ParentLook& look, uint64_t i) {
  MovedCell moved;
  int64_t moved_key = 0;
  QEL_TRY(read_again_and_edit(
      pager, left, leaf,
      [&](int index, PageView page) {
        if (index == 1) return;
        const std::span<const uint8_t> cell = packed_cell(page, left.count - 1);
        moved.assign(cell.begin(), cell.end());
        moved_key = leaf_key_at(page, left.count - 1);
      },
      [&](std::span<uint8_t> page) { remove_cell(page, page_cell_count(page) - 1); },
      [&](std::span<uint8_t> page) { splice_cell(page, 0, false, moved, {}); }));
  return set_separator(pager, std::move(ancestors), parent, i - 1, moved_key,
                       parent_after_lend(look, parent, leaf, left));
}

// A join reads both pages again; a merge needs the right page's cells, an
// even split both pages' cells, so those are copied as they are read.
Result<void, StoreError> merge_or_redistribute_leaves(Pager& pager, std::vector<PathStep> ancestors, Leaf& a, Leaf& b,
                                                      uint32_t parent, uint64_t j) {
  const bool merge = used_bytes(a.count + b.count, a.cells_bytes + b.cells_bytes) <= kUsableSize;
  PageBuf images[2];
  QEL_TRY(read_again(pager, a, b, [&](int index, PageView page) {
    if (index == 1 || !merge) images[index].assign(page.begin(), page.end());
  }));
  const PageBuf& a_image = images[0];
  const PageBuf& b_image = images[1];
  if (merge) {
    QEL_TRY(rewrite_leaf(pager, a, [&](std::span<uint8_t> page) {
      append_cells(page, b_image);
      put_u32(page.data() + kRightPointerOffset, b.right_sibling);
    }));
    QEL_TRY(free_page(pager, b.page_no));
    return remove_from_parent(pager, std::move(ancestors), parent, j, j + 1);
  }
  std::vector<std::span<const uint8_t>> cells;
  cells.reserve(a.count + b.count);
  for (uint64_t slot = 0; slot < a.count; ++slot) cells.push_back(packed_cell(a_image, slot));
  for (uint64_t slot = 0; slot < b.count; ++slot) cells.push_back(packed_cell(b_image, slot));
  QEL_ASSIGN_OR_RETURN(const uint64_t k, choose_leaf_split(cells));
  const int64_t separator = k < a.count ? leaf_key_at(a_image, k) : leaf_key_at(b_image, k - a.count);
  const std::span<const std::span<const uint8_t>> all(cells);
  QEL_ASSIGN_OR_RETURN(const PageBuf left, build_leaf_page_from_views(all.first(k), b.page_no));
  QEL_ASSIGN_OR_RETURN(const PageBuf right, build_leaf_page_from_views(all.subspan(k), b.right_sibling));
  QEL_TRY(pager.write_page(a.page_no, left));
  QEL_TRY(pager.write_page(b.page_no, right));
  return set_separator(pager, std::move(ancestors), parent, j, separator);
}

// Repairs the chain of single-child interior pages above an empty leaf:
// the lowest ancestor (of the leaf's parent included) that has a sibling is
// rebalanced. False when there is none: then every page from the root down
// has a single child and shrink_root collapses them.
Result<bool, StoreError> repair_single_child_chain(Pager& pager, const std::vector<PathStep>& path) {
  for (size_t level = path.size(); level-- > 1;) {
    const uint32_t page_no = path[level].page_no;
    std::vector<PathStep> ancestors(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(level));
    QEL_ASSIGN_OR_RETURN(const PageBuf parent_image, pager.read_page(ancestors.back().page_no));
    QEL_ASSIGN_OR_RETURN(const InteriorNode parent, decode_interior_page(parent_image));
    if (parent.children.size() < 2) continue;
    QEL_ASSIGN_OR_RETURN(const bool repaired, check_interior_underflow(pager, std::move(ancestors), page_no));
    return repaired;
  }
  return false;
}

Result<void, StoreError> rebalance_leaf(Pager& pager, uint32_t root, std::vector<PathStep> path, uint32_t leaf_page,
                                        int64_t key) {
  Leaf t;
  Leaf r;
  Leaf l;
  // Each repair of a single-child chain moves the single-child page at
  // least one level down, so the tree's height bounds the rounds; the page
  // count (as the first round's walk finds it) bounds it on a damaged file.
  std::optional<uint32_t> page_count;
  for (uint64_t round = 0; !page_count || round <= *page_count; ++round) {
    if (path.empty()) return {};
    const PathStep step = path.back();
    path.pop_back();
    const uint32_t parent_page = step.page_no;
    const uint64_t i = step.child_index;
    // The parent, the leaf and the siblings a decision needs, in one walk of
    // the cache: each a counted read, in the order the steps read them (the
    // left sibling only when the right one cannot lend).
    ParentLook parent;
    std::optional<StoreError> error;
    bool mismatch = false;
    bool right_lends = false;
    bool left_lends = false;
    enum class Next { kParent, kLeaf, kRight, kLeft } next = Next::kParent;
    QEL_TRY(pager.visit_pages(
        parent_page, [&](uint32_t, PageView page, const Pager::Walk& walk) -> std::optional<uint32_t> {
          if (!page_count) page_count = walk.page_count();
          switch (next) {
            case Next::kParent:
              error = take_parent(page, i, parent);
              mismatch = !error && (i >= parent.children || parent.child != leaf_page);
              if (error || mismatch) return std::nullopt;
              next = Next::kLeaf;
              return leaf_page;
            case Next::kLeaf:
              error = take_leaf(page, leaf_page, t);
              if (error || (i + 1 >= parent.children && i == 0)) return std::nullopt;
              next = i + 1 < parent.children ? Next::kRight : Next::kLeft;
              return next == Next::kRight ? parent.right : parent.left;
            case Next::kRight:
              error = take_leaf(page, parent.right, r);
              if (error) return std::nullopt;
              right_lends = r.count != 0 && leaf_can_lend(r.count, r.used() - 2 - r.first_size) &&
                            leaf_fits_with(t, r.first_size);
              if (right_lends || i == 0) return std::nullopt;
              next = Next::kLeft;
              return parent.left;
            case Next::kLeft:
              error = take_leaf(page, parent.left, l);
              left_lends = !error && l.count != 0 && leaf_can_lend(l.count, l.used() - 2 - l.last_size) &&
                           leaf_fits_with(t, l.last_size);
              return std::nullopt;
          }
          return std::nullopt;
        }));
    if (error) return *error;
    if (mismatch) return StoreError::integrity("rebalance_leaf: parent child index mismatch");
    const bool has_right = i + 1 < parent.children;
    const bool has_left = i > 0;
    if (!has_right && !has_left) {
      if (t.count != 0) return {};
      path.push_back(step);
      QEL_ASSIGN_OR_RETURN(const bool repaired, repair_single_child_chain(pager, path));
      if (!repaired) return {};
      BtreeCursor cursor{pager, root, {}};
      QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend(cursor, key));
      if (found.leaf_page == root) return {};
      uint16_t count = 0;
      QEL_TRY(pager.visit_page(found.leaf_page, [&](PageView again) { count = page_cell_count(again); }));
      if (count != 0) return {};
      path = std::move(cursor.path);
      leaf_page = found.leaf_page;
      continue;
    }
    if (right_lends) return borrow_from_right_leaf(pager, std::move(path), t, r, parent_page, parent, i);
    if (left_lends) return borrow_from_left_leaf(pager, std::move(path), t, l, parent_page, parent, i);
    if (has_right) return merge_or_redistribute_leaves(pager, std::move(path), t, r, parent_page, i);
    return merge_or_redistribute_leaves(pager, std::move(path), l, t, parent_page, i - 1);
  }
  return StoreError::integrity("rebalance_leaf: no progress below root " + std::to_string(root));
}

// What the delete's look at the leaf found.
struct LeafLook {
  std::optional<StoreError> error;
  std::optional<uint64_t> slot;   // the key's slot, when present
  std::optional<uint32_t> chain;  // the first page of its value's chain
  bool packed = false;
  bool removed = false;  // the cell left the page in the walk
  PageBuf unpacked;      // a copy of a leaf that must be rebuilt
};

// The cell leaves the leaf after the walk: its chain freed first, then the
// page edited (or, laid out otherwise than packed, rebuilt without it).
Result<void, StoreError> remove_from_leaf(Pager& pager, uint32_t leaf_page, const LeafLook& look) {
  if (look.chain) QEL_TRY(free_overflow_chain(pager, *look.chain));
  if (look.packed) {
    return pager.edit_page(leaf_page, [&](std::span<uint8_t> page) { remove_cell(page, *look.slot); });
  }
  QEL_ASSIGN_OR_RETURN(const PageBuf image, repack_leaf(look.unpacked, look.slot));
  return pager.write_page(leaf_page, image);
}

// Whether the leaf, read again after the removal, underflows. A leaf that
// was packed is packed still, and its cells take its content area; one that
// was rebuilt has its cells decoded.
Result<bool, StoreError> leaf_underflows(PageView leaf, bool packed) {
  const uint16_t count = page_cell_count(leaf);
  if (count == 0) return true;
  uint64_t used = kBtreeHeaderSize + 2ull * count;
  if (packed) {
    used += packed_cells_bytes(leaf);
  } else {
    for (uint16_t slot = 0; slot < count; ++slot) {
      QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(leaf, slot));
      used += leaf_cell_size(cell.key, cell.payload_length);
    }
  }
  return used < kUnderflowBytes || (limited() && count < leaf_max_cells() / 2);
}

}  // namespace

Result<bool, StoreError> tree_delete(Pager& pager, uint32_t root, int64_t key) {
  BtreeCursor cursor{pager, root, {}};
  LeafLook look;
  // The leaf, looked at in the descent's walk (a second counted read). A
  // packed leaf whose cell holds no chain to free loses the cell right there
  // when it is already dirty (its journal work is done), and the walk reads
  // it once more for the underflow test.
  auto look_at_leaf = [&](PageView leaf, const LeafPosition& at, const Pager::Walk& walk) {
    auto packed = validate_leaf_cells_packed(leaf);
    if (!packed) {
      look.error = packed.error();
      return false;
    }
    // The descent's position is the lower bound by the same halving.
    const uint64_t slot = at.position;
    if (slot == page_cell_count(leaf) || leaf_key_at(leaf, slot) != key) return false;
    look.slot = slot;
    const LeafCell cell = *leaf_cell_at(leaf, slot);
    if (cell.overflow) {
      auto first = read_page_u32(leaf, cell.payload_offset);
      if (!first) {
        look.error = first.error();
        return false;
      }
      look.chain = *first;
    }
    look.packed = *packed;
    if (!look.packed) {
      look.unpacked.assign(leaf.begin(), leaf.end());
      return false;
    }
    if (look.chain) return false;
    const std::span<uint8_t> page = walk.edit_if_dirty(at.leaf_page);
    if (page.empty()) return false;
    remove_cell(page, slot);
    look.removed = true;
    // The read of the leaf that tests it for underflow, in the same walk.
    return at.leaf_page != root;
  };
  std::optional<Result<bool, StoreError>> underflow;
  auto test_leaf = [&](PageView leaf) { underflow = leaf_underflows(leaf, true); };
  QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend_and_visit_leaf(cursor, key, look_at_leaf, test_leaf));
  if (look.error) return *look.error;
  if (!look.slot) return false;
  if (!look.removed) QEL_TRY(remove_from_leaf(pager, found.leaf_page, look));
  if (found.leaf_page != root) {
    if (!underflow) {
      QEL_TRY(
          pager.visit_page(found.leaf_page, [&](PageView leaf) { underflow = leaf_underflows(leaf, look.packed); }));
    }
    QEL_ASSIGN_OR_RETURN(const bool underflows, std::move(*underflow));
    if (underflows) QEL_TRY(rebalance_leaf(pager, root, cursor.path, found.leaf_page, key));
  }
  QEL_TRY(shrink_root(pager, root));
  return true;
}

}  // namespace qel::store
