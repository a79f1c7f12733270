#include "store/btree/delete.h"

#include <algorithm>
#include <optional>
#include <string>

#include "store/btree/overflow.h"
#include "store/btree/rebalance.h"
#include "store/btree/split.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

namespace {

bool limited() { return leaf_max_cells() < kDefaultLeafMaxCells; }

uint64_t entry_cell_size(const LeafEntry& entry) { return leaf_cell_size(entry.key, entry.value.size()); }

// Whether a sibling holding `total` entries, `rest` of them left after it
// lends one, may lend.
bool leaf_can_lend(size_t total, std::span<const LeafEntry> rest) {
  if (limited()) return total > std::max<uint64_t>(leaf_max_cells() / 2, 1);
  return total >= 2 && !leaf_entries_underflow(rest);
}

Result<void, StoreError> free_chains_of(Pager& pager, uint32_t leaf_page) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(leaf_page));
  const uint16_t count = page_cell_count(page);
  for (uint16_t slot = 0; slot < count; ++slot) {
    QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, slot));
    if (!cell.overflow) continue;
    QEL_ASSIGN_OR_RETURN(const uint32_t first_page, read_page_u32(page, cell.payload_offset));
    QEL_TRY(free_overflow_chain(pager, first_page));
  }
  return {};
}

Result<void, StoreError> borrow_from_right_leaf(Pager& pager, std::vector<PathStep> ancestors, uint32_t leaf,
                                                uint32_t right, uint32_t parent, uint64_t i) {
  QEL_ASSIGN_OR_RETURN(LoadedLeaf t, load_leaf_entries(pager, leaf));
  QEL_ASSIGN_OR_RETURN(LoadedLeaf e, load_leaf_entries(pager, right));
  QEL_TRY(free_chains_of(pager, leaf));
  QEL_TRY(free_chains_of(pager, right));
  t.entries.push_back(std::move(e.entries.front()));
  e.entries.erase(e.entries.begin());
  QEL_TRY(write_leaf_entries(pager, leaf, t.entries, t.right_sibling));
  QEL_TRY(write_leaf_entries(pager, right, e.entries, e.right_sibling));
  return set_separator(pager, std::move(ancestors), parent, i, e.entries.front().key);
}

Result<void, StoreError> borrow_from_left_leaf(Pager& pager, std::vector<PathStep> ancestors, uint32_t leaf,
                                               uint32_t left, uint32_t parent, uint64_t i) {
  QEL_ASSIGN_OR_RETURN(LoadedLeaf e, load_leaf_entries(pager, left));
  QEL_ASSIGN_OR_RETURN(LoadedLeaf t, load_leaf_entries(pager, leaf));
  QEL_TRY(free_chains_of(pager, left));
  QEL_TRY(free_chains_of(pager, leaf));
  LeafEntry moved = std::move(e.entries.back());
  e.entries.pop_back();
  const int64_t moved_key = moved.key;
  t.entries.insert(t.entries.begin(), std::move(moved));
  QEL_TRY(write_leaf_entries(pager, left, e.entries, e.right_sibling));
  QEL_TRY(write_leaf_entries(pager, leaf, t.entries, t.right_sibling));
  return set_separator(pager, std::move(ancestors), parent, i - 1, moved_key);
}

Result<void, StoreError> merge_or_redistribute_leaves(Pager& pager, std::vector<PathStep> ancestors, uint32_t a,
                                                      uint32_t b, uint32_t parent, uint64_t j) {
  QEL_ASSIGN_OR_RETURN(LoadedLeaf a_leaf, load_leaf_entries(pager, a));
  QEL_ASSIGN_OR_RETURN(LoadedLeaf b_leaf, load_leaf_entries(pager, b));
  QEL_TRY(free_chains_of(pager, a));
  QEL_TRY(free_chains_of(pager, b));
  std::vector<LeafEntry> joined = std::move(a_leaf.entries);
  for (LeafEntry& entry : b_leaf.entries) joined.push_back(std::move(entry));
  if (leaf_entries_used_bytes(joined) <= kUsableSize) {
    QEL_TRY(write_leaf_entries(pager, a, joined, b_leaf.right_sibling));
    QEL_TRY(free_page(pager, b));
    return remove_from_parent(pager, std::move(ancestors), parent, j, j + 1);
  }
  QEL_ASSIGN_OR_RETURN(const uint64_t k, choose_leaf_split(joined));
  const std::span<const LeafEntry> all(joined);
  QEL_TRY(write_leaf_entries(pager, a, all.first(k), b));
  QEL_TRY(write_leaf_entries(pager, b, all.subspan(k), b_leaf.right_sibling));
  return set_separator(pager, std::move(ancestors), parent, j, joined[k].key);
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
    if (i >= parent.children.size() || parent.children[i] != leaf) {
      return StoreError::integrity("rebalance_leaf: parent child index mismatch");
    }
    const bool has_right = i + 1 < parent.children.size();
    const bool has_left = i > 0;
    QEL_ASSIGN_OR_RETURN(const LoadedLeaf t, load_leaf_entries(pager, leaf));
    if (!has_right && !has_left) {
      if (!t.entries.empty()) return {};
      path.push_back(step);
      QEL_ASSIGN_OR_RETURN(const bool repaired, repair_single_child_chain(pager, path));
      if (!repaired) return {};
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
      QEL_ASSIGN_OR_RETURN(const LoadedLeaf r, load_leaf_entries(pager, right));
      if (!r.entries.empty() && leaf_can_lend(r.entries.size(), std::span(r.entries).subspan(1)) &&
          leaf_fits_with(t.entries, r.entries.front())) {
        return borrow_from_right_leaf(pager, std::move(path), leaf, right, parent_page, i);
      }
    }
    if (has_left) {
      const uint32_t left = parent.children[i - 1];
      QEL_ASSIGN_OR_RETURN(const LoadedLeaf l, load_leaf_entries(pager, left));
      if (!l.entries.empty() &&
          leaf_can_lend(l.entries.size(), std::span(l.entries).first(l.entries.size() - 1)) &&
          leaf_fits_with(t.entries, l.entries.back())) {
        return borrow_from_left_leaf(pager, std::move(path), leaf, left, parent_page, i);
      }
    }
    if (has_right) return merge_or_redistribute_leaves(pager, std::move(path), leaf, parent.children[i + 1],
                                                       parent_page, i);
    return merge_or_redistribute_leaves(pager, std::move(path), parent.children[i - 1], leaf, parent_page, i - 1);
  }
  return StoreError::integrity("rebalance_leaf: no progress below root " + std::to_string(root));
}

}  // namespace

uint64_t leaf_entries_used_bytes(std::span<const LeafEntry> entries) {
  uint64_t used = kBtreeHeaderSize + 2 * entries.size();
  for (const LeafEntry& entry : entries) used += entry_cell_size(entry);
  return used;
}

bool leaf_entries_underflow(std::span<const LeafEntry> entries) {
  return leaf_entries_used_bytes(entries) < kUnderflowBytes;
}

bool leaf_fits_with(std::span<const LeafEntry> entries, const LeafEntry& extra) {
  return leaf_entries_used_bytes(entries) + 2 + entry_cell_size(extra) <= kUsableSize;
}

Result<uint64_t, StoreError> choose_leaf_split(std::span<const LeafEntry> entries) {
  const uint64_t n = entries.size();
  if (n < 2) return StoreError::integrity("redistribute needs at least two cells");
  std::optional<uint64_t> best;
  uint64_t best_score = 0;
  for (uint64_t k = 1; k < n; ++k) {
    const uint64_t left = leaf_entries_used_bytes(entries.first(k));
    const uint64_t right = leaf_entries_used_bytes(entries.subspan(k));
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

Result<LoadedLeaf, StoreError> load_leaf_entries(Pager& pager, uint32_t leaf_page) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(leaf_page));
  LoadedLeaf out;
  out.right_sibling = page_right_pointer(page);
  const uint16_t count = page_cell_count(page);
  out.entries.reserve(count);
  for (uint16_t slot = 0; slot < count; ++slot) {
    QEL_ASSIGN_OR_RETURN(LeafEntry entry, leaf_entry_at(pager, page, slot));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

Result<bool, StoreError> delete_from_leaf(Pager& pager, uint32_t leaf_page, int64_t key) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(leaf_page));
  QEL_ASSIGN_OR_RETURN(const std::vector<int64_t> keys, leaf_keys(page));
  const auto found = std::lower_bound(keys.begin(), keys.end(), key);
  if (found == keys.end() || *found != key) return false;
  const auto slot = static_cast<uint64_t>(found - keys.begin());
  QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, slot));
  if (cell.overflow) {
    QEL_ASSIGN_OR_RETURN(const uint32_t first_page, read_page_u32(page, cell.payload_offset));
    QEL_TRY(free_overflow_chain(pager, first_page));
  }
  std::vector<Bytes> cells;
  cells.reserve(keys.size() - 1);
  for (uint64_t other = 0; other < keys.size(); ++other) {
    if (other == slot) continue;
    QEL_ASSIGN_OR_RETURN(Bytes raw, copy_leaf_cell(page, other));
    cells.push_back(std::move(raw));
  }
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_leaf_page(cells, page_right_pointer(page)));
  QEL_TRY(pager.write_page(leaf_page, image));
  return true;
}

Result<bool, StoreError> tree_delete(Pager& pager, uint32_t root, int64_t key) {
  BtreeCursor cursor{pager, root, {}};
  QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend(cursor, key));
  QEL_ASSIGN_OR_RETURN(const bool removed, delete_from_leaf(pager, found.leaf_page, key));
  if (!removed) return false;
  if (found.leaf_page != root) {
    QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page(found.leaf_page));
    const uint16_t count = page_cell_count(leaf);
    bool underflow = count == 0;
    if (!underflow) {
      uint64_t used = kBtreeHeaderSize + 2ull * count;
      for (uint16_t slot = 0; slot < count; ++slot) {
        QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(leaf, slot));
        used += leaf_cell_size(cell.key, cell.payload_length);
      }
      underflow = used < kUnderflowBytes || (limited() && count < leaf_max_cells() / 2);
    }
    if (underflow) QEL_TRY(rebalance_leaf(pager, root, cursor.path, found.leaf_page, key));
  }
  QEL_TRY(shrink_root(pager, root));
  return true;
}

}  // namespace qel::store
