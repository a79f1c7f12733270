#include "store/btree/refresh_diff.h"

#include <algorithm>
#include <string>
#include <utility>

#include "store/btree/overflow.h"
#include "store/pager.h"

namespace qel::store {

namespace {

using PageSource = Result<PageBuf, StoreError> (*)(Pager&, uint32_t);

Result<PageBuf, StoreError> previous_page(Pager& pager, uint32_t page_no) {
  return pager.read_page_before_refresh(page_no);
}

Result<PageBuf, StoreError> current_page(Pager& pager, uint32_t page_no) { return pager.read_page_for_scan(page_no); }

// The leaves of the tree at `root`, left to right, through `source`. Every
// leaf of a tree lies at the same depth (the integrity check reports any
// other shape as damage), found down the left-most path; the pages above it
// are read, the leaves themselves are not.
Result<std::vector<uint32_t>, StoreError> tree_leaves(Pager& pager, PageSource source, uint32_t root) {
  uint32_t leaf_depth = 0;
  for (uint32_t page_no = root;; ++leaf_depth) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, source(pager, page_no));
    QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(image));
    if (kind == PageKind::Leaf) break;
    if (leaf_depth > 64) return StoreError::integrity("tree walk: deeper than 64 levels");
    QEL_ASSIGN_OR_RETURN(const InteriorNode node, decode_interior_page(image));
    page_no = node.children.front();
  }
  std::vector<uint32_t> leaves;
  if (leaf_depth == 0) {
    leaves.push_back(root);
    return leaves;
  }
  absl::flat_hash_set<uint32_t> seen;
  std::vector<std::pair<uint32_t, uint32_t>> pending{{root, 0}};  // (page, depth); the right-most child on top
  while (!pending.empty()) {
    const auto [page_no, depth] = pending.back();
    pending.pop_back();
    if (!seen.insert(page_no).second) {
      return StoreError::integrity("tree walk: page " + std::to_string(page_no) + " reached twice");
    }
    if (depth == leaf_depth) {
      leaves.push_back(page_no);
      continue;
    }
    QEL_ASSIGN_OR_RETURN(const PageBuf image, source(pager, page_no));
    QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(image));
    if (kind != PageKind::Interior) {
      return StoreError::integrity("tree walk: leaves at different depths (page " + std::to_string(page_no) + ")");
    }
    QEL_ASSIGN_OR_RETURN(const InteriorNode node, decode_interior_page(image));
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
      pending.emplace_back(*child, depth + 1);
    }
  }
  return leaves;
}

// A value's overflow chain read through `source`, bounded by its length.
Result<Bytes, StoreError> chain_value(Pager& pager, PageSource source, uint32_t first_page, uint64_t length) {
  Bytes value;
  absl::flat_hash_set<uint32_t> seen;
  uint32_t page_no = first_page;
  while (value.size() < length) {
    if (page_no == 0) return StoreError::integrity("overflow chain ends before its value");
    if (!seen.insert(page_no).second) return StoreError::integrity("overflow chain loops");
    QEL_ASSIGN_OR_RETURN(const PageBuf image, source(pager, page_no));
    const uint64_t take = std::min<uint64_t>(length - value.size(), kOverflowPagePayload);
    value.insert(value.end(), image.begin() + 4, image.begin() + 4 + static_cast<std::ptrdiff_t>(take));
    page_no = get_u32(image.data());
  }
  return value;
}

Result<void, StoreError> leaf_rows(Pager& pager, PageSource source, uint32_t page_no, std::vector<LeafEntry>& out) {
  QEL_ASSIGN_OR_RETURN(const PageBuf image, source(pager, page_no));
  QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(image));
  if (kind != PageKind::Leaf) {
    return StoreError::integrity("tree walk: leaf page " + std::to_string(page_no) + " changed kind");
  }
  const uint16_t count = page_cell_count(image);
  for (uint64_t slot = 0; slot < count; ++slot) {
    QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(image, slot));
    LeafEntry entry{cell.key, {}};
    if (cell.overflow) {
      QEL_ASSIGN_OR_RETURN(const uint32_t first, read_page_u32(image, cell.payload_offset));
      QEL_ASSIGN_OR_RETURN(entry.value, chain_value(pager, source, first, cell.payload_length));
    } else {
      QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> inline_value, inline_payload(image, slot, cell));
      entry.value.assign(inline_value.begin(), inline_value.end());
    }
    out.push_back(std::move(entry));
  }
  return {};
}

// The rows of `leaves` that were written or are missing from `other`.
Result<std::vector<LeafEntry>, StoreError> changed_rows(Pager& pager, PageSource source,
                                                        const std::vector<uint32_t>& leaves,
                                                        const absl::flat_hash_set<uint32_t>& other,
                                                        const absl::flat_hash_set<uint32_t>& written) {
  std::vector<LeafEntry> rows;
  for (uint32_t leaf : leaves) {
    if (written.contains(leaf) || !other.contains(leaf)) QEL_TRY(leaf_rows(pager, source, leaf, rows));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const LeafEntry& a, const LeafEntry& b) { return a.key < b.key; });
  return rows;
}

}  // namespace

Result<TreeRowChanges, StoreError> tree_rows_changed_by_refresh(Pager& pager, uint32_t root,
                                                                const absl::flat_hash_set<uint32_t>& written) {
  QEL_ASSIGN_OR_RETURN(const std::vector<uint32_t> before, tree_leaves(pager, previous_page, root));
  QEL_ASSIGN_OR_RETURN(const std::vector<uint32_t> after, tree_leaves(pager, current_page, root));
  const absl::flat_hash_set<uint32_t> before_set(before.begin(), before.end());
  const absl::flat_hash_set<uint32_t> after_set(after.begin(), after.end());
  QEL_ASSIGN_OR_RETURN(std::vector<LeafEntry> removed, changed_rows(pager, previous_page, before, after_set, written));
  QEL_ASSIGN_OR_RETURN(std::vector<LeafEntry> added, changed_rows(pager, current_page, after, before_set, written));
  // A row on both sides unchanged (a leaf rewritten around it) is no change.
  TreeRowChanges changes;
  size_t i = 0;
  size_t j = 0;
  while (i < removed.size() || j < added.size()) {
    if (j == added.size() || (i < removed.size() && removed[i].key < added[j].key)) {
      changes.removed.push_back(std::move(removed[i++]));
    } else if (i == removed.size() || added[j].key < removed[i].key) {
      changes.added.push_back(std::move(added[j++]));
    } else {
      if (removed[i].value != added[j].value) {
        changes.removed.push_back(std::move(removed[i]));
        changes.added.push_back(std::move(added[j]));
      }
      ++i;
      ++j;
    }
  }
  return changes;
}

}  // namespace qel::store
