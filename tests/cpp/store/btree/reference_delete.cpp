// The previous B-tree delete (see reference_delete.h), unchanged but for its
// namespace: the leaf steps moved cells as owned copies, and the parent
// updates and the root shrink decoded and rebuilt whole interior pages. The
// interior rebalance and split it calls are the store's own.
#include "reference_delete.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/btree/cursor.h"
#include "store/btree/overflow.h"
#include "store/btree/page.h"
#include "store/btree/rebalance.h"
#include "store/btree/split.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store::reference {

namespace {

// Deletes one key from a B-tree and restores its shape, working on decoded lists of cells and
// keys. tree_delete descends to the leaf, delete_from_leaf takes the cell out, and an empty or
// underfull leaf below the root goes to rebalance_leaf, which borrows from a sibling or joins with
// one. Those steps then fix the parent's separator or drop its key and child, which can pass an
// underflow further up. The path recorded by the descent carries the ancestors: each step takes
// the part above the page it changes. The root is collapsed last, once the levels below it have
// settled.
struct StoredCell {
  int64_t key = 0;
  // The whole cell as it lies on the page. For an overflow cell this includes the chain's first
  // page number, so moving the cell moves the value without touching its chain.
  Bytes bytes;
};

struct LoadedLeaf {
  std::vector<StoredCell> cells;
  // Next leaf in key order; 0 ends the chain.
  uint32_t right_sibling = 0;
};

uint64_t leaf_cells_used_bytes(std::span<const StoredCell> cells);
bool leaf_cells_underflow(std::span<const StoredCell> cells);
bool leaf_fits_with(std::span<const StoredCell> cells, const StoredCell& extra);
Result<uint64_t, StoreError> choose_leaf_split(std::span<const StoredCell> cells);
Result<LoadedLeaf, StoreError> load_leaf_cells(Pager& pager, uint32_t leaf_page);
Result<bool, StoreError> delete_from_leaf(Pager& pager, uint32_t leaf_page, int64_t key);

Result<InteriorNode, StoreError> read_interior(Pager& pager, uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(page_no));
  return decode_interior_page(page);
}

// Has no way to split a page, unlike write_interior_or_split. Its one caller has just removed a
// key and a child, so the node can only have become smaller.
Result<void, StoreError> write_interior(Pager& pager, uint32_t page_no, const InteriorNode& node) {
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_interior_page(node.keys, node.children));
  return pager.write_page(page_no, image);
}

// `path` holds the ancestors of `page_no`, without that page itself. They are needed because the
// changed node is written through write_interior_or_split, and a split has to reach the parent.
Result<void, StoreError> previous_set_separator(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                                uint64_t key_index, int64_t key) {
  QEL_ASSIGN_OR_RETURN(InteriorNode node, read_interior(pager, page_no));
  if (key_index >= node.keys.size()) {
    return StoreError::integrity("set_separator: key index " + std::to_string(key_index) + " out of range on page " +
                                 std::to_string(page_no));
  }
  node.keys[key_index] = key;
  return write_interior_or_split(pager, std::move(path), page_no, node.keys, node.children);
}

// Drops one key and one child together, which keeps the node at one more child than keys. After a
// merge the two indexes are j and j + 1: with keys [10, 20] and children [A, B, C], merging C into
// B (j = 1) leaves keys [10] and children [A, B].
Result<void, StoreError> previous_remove_from_parent(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                                     uint64_t key_index, uint64_t child_index) {
  QEL_ASSIGN_OR_RETURN(InteriorNode node, read_interior(pager, page_no));
  if (key_index >= node.keys.size() || child_index >= node.children.size()) {
    return StoreError::integrity("remove_from_parent: index out of range on page " + std::to_string(page_no));
  }
  node.keys.erase(node.keys.begin() + static_cast<std::ptrdiff_t>(key_index));
  node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(child_index));
  // The smaller node must be written before the underflow check, which is given only the page
  // number and not this node.
  QEL_TRY(write_interior(pager, page_no, node));
  // The root is collapsed by shrink_root at the end of the delete.
  if (path.empty()) return {};
  if (interior_underflows(node.keys)) {
    QEL_TRY(check_interior_underflow(pager, std::move(path), page_no));
  }
  return {};
}

// Collapses a root without keys into its only child, level by level, until the root is a leaf or
// has a key. The root keeps its page number throughout, so callers can go on using it.
Result<void, StoreError> previous_shrink_root(Pager& pager, uint32_t root) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  // Each round removes one level; more rounds than pages means a cycle.
  for (uint64_t round = 0; round <= db_size; ++round) {
    QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(root));
    const uint8_t type = page[0];
    if (type == kLeafPageType) return {};
    if (type != kInteriorPageType) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%#04x", type);
      // With the # flag printf leaves out the 0x prefix for zero, so "%#04x" would give "0000";
      // the zero byte is therefore spelled out.
      return StoreError::integrity(std::string("unknown page-type byte ") + (type == 0 ? "0x00" : hex));
    }
    QEL_ASSIGN_OR_RETURN(const InteriorNode node, decode_interior_page(page));
    if (!node.keys.empty()) return {};
    // A node has one more child than keys, so without keys exactly one child may remain. Anything
    // else is reported as damage, since copying one child up would lose the others.
    if (node.children.size() != 1) {
      return StoreError::integrity("shrink_root: zero keys but " + std::to_string(node.children.size()) + " children");
    }
    const uint32_t child = node.children.front();
    QEL_ASSIGN_OR_RETURN(const PageBuf child_image, pager.read_page(child));
    // The child's image replaces the root's before the child page is freed. With root 2 over child
    // 9, page 2 takes the contents of page 9, page 9 is freed, and the next round looks at page 2
    // again.
    QEL_TRY(pager.write_page(root, child_image));
    QEL_TRY(free_page(pager, child));
  }
  return StoreError::integrity("shrink_root: cycle below root " + std::to_string(root));
}

// True when the cell limit is set below its default; cell counts then matter for underflow and
// lending as well as bytes.
bool limited() { return leaf_max_cells() < kDefaultLeafMaxCells; }

// Whether a sibling holding `total` cells, `rest` of them left after it
// lends one, may lend.
bool leaf_can_lend(size_t total, std::span<const StoredCell> rest) {
  // Under a limit only the count decides and `rest` is ignored. With a limit of 4 a sibling needs
  // more than 2 cells, so 3 may lend and keep 2; with a limit of 2 the floor of 1 still keeps the
  // lender from running empty.
  if (limited()) return total > std::max<uint64_t>(leaf_max_cells() / 2, 1);
  return total >= 2 && !leaf_cells_underflow(rest);
}

// The views point into the bytes owned by `cells`, so those must stay unchanged until the image is
// built.
Result<void, StoreError> write_leaf_cells(Pager& pager, uint32_t page_no, std::span<const StoredCell> cells,
                                          uint32_t right_sibling) {
  std::vector<std::span<const uint8_t>> views;
  views.reserve(cells.size());
  for (const StoredCell& cell : cells) views.emplace_back(cell.bytes);
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_leaf_page_from_views(views, right_sibling));
  return pager.write_page(page_no, image);
}

// Moves the right sibling's first cell to the end of `leaf`. Key i of the parent must then become
// the sibling's new first key, because a key equal to a separator belongs to its right: if the
// right leaf holds 10, 12, 15 and lends 10, the separator becomes 12. The sibling needs at least
// two cells, which leaf_can_lend ensures.
Result<void, StoreError> borrow_from_right_leaf(Pager& pager, std::vector<PathStep> ancestors, uint32_t leaf,
                                                uint32_t right, uint32_t parent, uint64_t i) {
  QEL_ASSIGN_OR_RETURN(LoadedLeaf t, load_leaf_cells(pager, leaf));
  QEL_ASSIGN_OR_RETURN(LoadedLeaf e, load_leaf_cells(pager, right));
  t.cells.push_back(std::move(e.cells.front()));
  e.cells.erase(e.cells.begin());
  QEL_TRY(write_leaf_cells(pager, leaf, t.cells, t.right_sibling));
  QEL_TRY(write_leaf_cells(pager, right, e.cells, e.right_sibling));
  return previous_set_separator(pager, std::move(ancestors), parent, i, e.cells.front().key);
}

// Moves the left sibling's last cell to the front of `leaf`. The moved key is now the smallest in
// `leaf`, so it becomes separator i - 1: if the left leaf holds 3, 5, 8, then 8 moves and is the
// new separator. The caller guarantees i > 0.
Result<void, StoreError> borrow_from_left_leaf(Pager& pager, std::vector<PathStep> ancestors, uint32_t leaf,
                                               uint32_t left, uint32_t parent, uint64_t i) {
  QEL_ASSIGN_OR_RETURN(LoadedLeaf e, load_leaf_cells(pager, left));
  QEL_ASSIGN_OR_RETURN(LoadedLeaf t, load_leaf_cells(pager, leaf));
  StoredCell moved = std::move(e.cells.back());
  e.cells.pop_back();
  const int64_t moved_key = moved.key;
  t.cells.insert(t.cells.begin(), std::move(moved));
  QEL_TRY(write_leaf_cells(pager, left, e.cells, e.right_sibling));
  QEL_TRY(write_leaf_cells(pager, leaf, t.cells, t.right_sibling));
  return previous_set_separator(pager, std::move(ancestors), parent, i - 1, moved_key);
}

// Joins neighbours `a` and `b`, children j and j + 1 of `parent`, if their cells fit in one page,
// and otherwise divides the cells anew between the same two pages. `a` must be the left one, since
// its cells go first and key order depends on it.
Result<void, StoreError> merge_or_redistribute_leaves(Pager& pager, std::vector<PathStep> ancestors, uint32_t a,
                                                      uint32_t b, uint32_t parent, uint64_t j) {
  QEL_ASSIGN_OR_RETURN(LoadedLeaf a_leaf, load_leaf_cells(pager, a));
  QEL_ASSIGN_OR_RETURN(LoadedLeaf b_leaf, load_leaf_cells(pager, b));
  std::vector<StoredCell> joined = std::move(a_leaf.cells);
  for (StoredCell& cell : b_leaf.cells) joined.push_back(std::move(cell));
  if (leaf_cells_used_bytes(joined) <= kUsableSize) {
    // `a` takes over b's right sibling, so the leaf chain already skips `b` when that page is
    // freed.
    QEL_TRY(write_leaf_cells(pager, a, joined, b_leaf.right_sibling));
    QEL_TRY(free_page(pager, b));
    return previous_remove_from_parent(pager, std::move(ancestors), parent, j, j + 1);
  }
  QEL_ASSIGN_OR_RETURN(const uint64_t k, choose_leaf_split(joined));
  const std::span<const StoredCell> all(joined);
  QEL_TRY(write_leaf_cells(pager, a, all.first(k), b));
  QEL_TRY(write_leaf_cells(pager, b, all.subspan(k), b_leaf.right_sibling));
  // The first key of the right half is the new separator; k is below the cell count, so joined[k]
  // exists.
  return previous_set_separator(pager, std::move(ancestors), parent, j, joined[k].key);
}

// Repairs the chain of single-child interior pages above an empty leaf:
// the lowest ancestor (of the leaf's parent included) that has a sibling is
// rebalanced. False when there is none: then every page from the root down
// has a single child and shrink_root collapses them.
Result<bool, StoreError> repair_single_child_chain(Pager& pager, const std::vector<PathStep>& path) {
  // Climbs from the leaf's parent at the end of the path and stops before level 0, as the root has
  // no parent to supply a sibling. With three steps it tries levels 2 and 1.
  for (size_t level = path.size(); level-- > 1;) {
    const uint32_t page_no = path[level].page_no;
    // Steps 0 to level - 1, so the last one is the parent of `page_no`.
    std::vector<PathStep> ancestors(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(level));
    QEL_ASSIGN_OR_RETURN(const PageBuf parent_image, pager.read_page(ancestors.back().page_no));
    QEL_ASSIGN_OR_RETURN(const InteriorNode parent, decode_interior_page(parent_image));
    if (parent.children.size() < 2) continue;
    QEL_ASSIGN_OR_RETURN(const bool repaired, check_interior_underflow(pager, std::move(ancestors), page_no));
    return repaired;
  }
  return false;
}

// Tries to borrow from the right, then from the left, then joins with the right and last with the
// left. `path` must end at the leaf's parent. `key` is the deleted key, used to find the same
// place in the tree again after a repair has moved pages.
Result<void, StoreError> rebalance_leaf(Pager& pager, uint32_t root, std::vector<PathStep> path, uint32_t leaf,
                                        int64_t key) {
  // Each repair of a single-child chain moves the single-child page at
  // least one level down, so the tree's height bounds the rounds; the page
  // count bounds it on a damaged file.
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  for (uint64_t round = 0; round <= db_size; ++round) {
    if (path.empty()) return {};
    const PathStep step = path.back();
    path.pop_back();
    const uint32_t parent_page = step.page_no;
    const uint64_t i = step.child_index;
    QEL_ASSIGN_OR_RETURN(const PageBuf parent_image, pager.read_page(parent_page));
    QEL_ASSIGN_OR_RETURN(const InteriorNode parent, decode_interior_page(parent_image));
    // The recorded child index must still name this leaf; otherwise the sibling and separator
    // indexes derived from it would hit the wrong pages.
    if (i >= parent.children.size() || parent.children[i] != leaf) {
      return StoreError::integrity("rebalance_leaf: parent child index mismatch");
    }
    const bool has_right = i + 1 < parent.children.size();
    const bool has_left = i > 0;
    QEL_ASSIGN_OR_RETURN(const LoadedLeaf t, load_leaf_cells(pager, leaf));
    if (!has_right && !has_left) {
      // A leaf without siblings has nothing to borrow from or join with. If it still has cells it
      // stays underfull; only an empty one makes the chain above it worth repairing.
      if (!t.cells.empty()) return {};
      // The parent's step goes back on the path because the repair may have to rebalance the
      // parent itself.
      path.push_back(step);
      QEL_ASSIGN_OR_RETURN(const bool repaired, repair_single_child_chain(pager, path));
      if (!repaired) return {};
      // The repair may have changed the interior pages, so the old path no longer holds. A fresh
      // descent gives the current leaf and ancestors, and another round is needed only if that
      // leaf is empty and not the root.
      BtreeCursor cursor{pager, root, {}};
      QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend(cursor, key));
      if (found.leaf_page == root) return {};
      QEL_ASSIGN_OR_RETURN(const PageBuf again, pager.read_page(found.leaf_page));
      if (page_cell_count(again) != 0) return {};
      path = std::move(cursor.path);
      leaf = found.leaf_page;
      continue;
    }
    if (has_right) {
      const uint32_t right = parent.children[i + 1];
      QEL_ASSIGN_OR_RETURN(const LoadedLeaf r, load_leaf_cells(pager, right));
      // Lending needs both sides to agree: the sibling must stay full enough without the cell, and
      // this leaf must have room for it. The borrow step loads both leaves again; reusing these
      // copies would change the number of page reads.
      if (!r.cells.empty() && leaf_can_lend(r.cells.size(), std::span(r.cells).subspan(1)) &&
          leaf_fits_with(t.cells, r.cells.front())) {
        return borrow_from_right_leaf(pager, std::move(path), leaf, right, parent_page, i);
      }
    }
    if (has_left) {
      const uint32_t left = parent.children[i - 1];
      QEL_ASSIGN_OR_RETURN(const LoadedLeaf l, load_leaf_cells(pager, left));
      if (!l.cells.empty() && leaf_can_lend(l.cells.size(), std::span(l.cells).first(l.cells.size() - 1)) &&
          leaf_fits_with(t.cells, l.cells.back())) {
        return borrow_from_left_leaf(pager, std::move(path), leaf, left, parent_page, i);
      }
    }
    if (has_right) {
      return merge_or_redistribute_leaves(pager, std::move(path), leaf, parent.children[i + 1], parent_page, i);
    }
    // Here the left sibling comes first and absorbs this leaf, so the separator between them is i
    // - 1.
    return merge_or_redistribute_leaves(pager, std::move(path), parent.children[i - 1], leaf, parent_page, i - 1);
  }
  return StoreError::integrity("rebalance_leaf: no progress below root " + std::to_string(root));
}

// Header, a 2-byte slot per cell and the cell bytes: two cells of 100 bytes take the header plus
// 204. Free space between them is not counted.
uint64_t leaf_cells_used_bytes(std::span<const StoredCell> cells) {
  uint64_t used = kBtreeHeaderSize + 2 * cells.size();
  for (const StoredCell& cell : cells) used += cell.bytes.size();
  return used;
}

bool leaf_cells_underflow(std::span<const StoredCell> cells) { return leaf_cells_used_bytes(cells) < kUnderflowBytes; }

// The extra 2 bytes are the slot of the added cell.
bool leaf_fits_with(std::span<const StoredCell> cells, const StoredCell& extra) {
  return leaf_cells_used_bytes(cells) + 2 + extra.bytes.size() <= kUsableSize;
}

// Returns how many cells go left, from 1 to n - 1, so neither half is empty. The choice makes the
// fuller half as small as possible: for cells of 100, 100 and 300 bytes, k = 1 gives a larger half
// of 404 bytes plus header and k = 2 gives 302, so k = 2 wins.
Result<uint64_t, StoreError> choose_leaf_split(std::span<const StoredCell> cells) {
  const uint64_t n = cells.size();
  if (n < 2) return StoreError::integrity("redistribute needs at least two cells");
  std::optional<uint64_t> best;
  uint64_t best_score = 0;
  for (uint64_t k = 1; k < n; ++k) {
    const uint64_t left = leaf_cells_used_bytes(cells.first(k));
    const uint64_t right = leaf_cells_used_bytes(cells.subspan(k));
    if (left > kUsableSize || right > kUsableSize) continue;
    const uint64_t score = std::max(left, right);
    // The strict comparison keeps the smallest k on a tie.
    if (!best || score < best_score) {
      best = k;
      best_score = score;
    }
  }
  if (!best) return StoreError::integrity("redistribute: no split keeps both halves within one page");
  return *best;
}

Result<LoadedLeaf, StoreError> load_leaf_cells(Pager& pager, uint32_t leaf_page) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(leaf_page));
  LoadedLeaf out;
  out.right_sibling = page_right_pointer(page);
  const uint16_t count = page_cell_count(page);
  out.cells.reserve(count);
  for (uint16_t slot = 0; slot < count; ++slot) {
    QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, slot));
    QEL_ASSIGN_OR_RETURN(Bytes bytes, copy_leaf_cell(page, slot));
    out.cells.push_back({cell.key, std::move(bytes)});
  }
  return out;
}

// Returns false when the key is absent, before anything is written. It leaves the page underfull
// or empty if need be; tree_delete judges that afterwards.
Result<bool, StoreError> delete_from_leaf(Pager& pager, uint32_t leaf_page, int64_t key) {
  // One look at the leaf decides; a packed leaf loses the cell in place.
  std::optional<StoreError> error;
  std::optional<uint64_t> slot;
  std::optional<uint32_t> chain;
  PageBuf unpacked;  // a copy of a leaf that must be rebuilt
  QEL_TRY(pager.visit_page(leaf_page, [&](PageView page) {
    auto keys = leaf_keys(page);
    if (!keys) {
      error = keys.error();
      return;
    }
    // The binary search relies on the leaf's keys being in ascending order. It yields the first
    // key not below `key`, which may be a different one, hence the equality test.
    const auto found = std::lower_bound(keys->begin(), keys->end(), key);
    if (found == keys->end() || *found != key) return;
    slot = static_cast<uint64_t>(found - keys->begin());
    const LeafCell cell = *leaf_cell_at(page, *slot);
    if (cell.overflow) {
      // An overflow cell stores its chain's first page number at the payload offset. It is noted
      // here because the cell is about to disappear and the chain could not be found without it.
      auto first = read_page_u32(page, cell.payload_offset);
      if (!first) {
        error = first.error();
        return;
      }
      chain = *first;
    }
    if (!cells_are_packed(page)) unpacked.assign(page.begin(), page.end());
  }));
  // The callback cannot return an error to this function, so failures inside it are carried out
  // through `error`.
  if (error) return *error;
  if (!slot) return false;
  if (chain) QEL_TRY(free_overflow_chain(pager, *chain));
  // An empty `unpacked` means the leaf was packed, so it doubles as the flag for editing in place.
  if (unpacked.empty()) {
    QEL_TRY(pager.edit_page(leaf_page, [&](std::span<uint8_t> page) { remove_cell(page, *slot); }));
    return true;
  }
  // These views point into `unpacked`, which must outlive the build below. Taking every cell but
  // the deleted one in slot order keeps the keys sorted and leaves the new page packed.
  std::vector<std::span<const uint8_t>> cells;
  const uint16_t count = page_cell_count(unpacked);
  cells.reserve(count);
  for (uint64_t other = 0; other < count; ++other) {
    if (other == *slot) continue;
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> raw, leaf_cell_view(unpacked, other));
    cells.push_back(raw);
  }
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_leaf_page_from_views(cells, page_right_pointer(unpacked)));
  QEL_TRY(pager.write_page(leaf_page, image));
  return true;
}

}  // namespace

Result<bool, StoreError> tree_delete(Pager& pager, uint32_t root, int64_t key) {
  BtreeCursor cursor{pager, root, {}};
  QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend(cursor, key));
  QEL_ASSIGN_OR_RETURN(const bool removed, delete_from_leaf(pager, found.leaf_page, key));
  if (!removed) return false;
  // A root leaf has no siblings and may hold any number of cells, even none.
  if (found.leaf_page != root) {
    std::optional<StoreError> error;
    bool underflow = false;
    QEL_TRY(pager.visit_page(found.leaf_page, [&](PageView leaf) {
      const uint16_t count = page_cell_count(leaf);
      // An empty leaf underflows whatever the thresholds say: with a limit of 2 or 3, half is 1,
      // while a limit of 1 would give 0.
      underflow = count == 0;
      if (underflow) return;
      uint64_t used = kBtreeHeaderSize + 2ull * count;
      for (uint16_t slot = 0; slot < count; ++slot) {
        auto cell = leaf_cell_at(leaf, slot);
        if (!cell) {
          error = cell.error();
          return;
        }
        // The size is computed from each cell's key and payload length, so unused gaps in the page
        // do not make it look fuller.
        used += leaf_cell_size(cell->key, cell->payload_length);
      }
      underflow = used < kUnderflowBytes || (limited() && count < leaf_max_cells() / 2);
    }));
    if (error) return *error;
    if (underflow) QEL_TRY(rebalance_leaf(pager, root, cursor.path, found.leaf_page, key));
  }
  // Runs even without an underflow. It comes after the rebalancing because only then is it known
  // whether the root has lost its last key; for a leaf root it stops after reading that page.
  QEL_TRY(previous_shrink_root(pager, root));
  return true;
}

}  // namespace qel::store::reference
