#include "store/btree/split.h"

#include <algorithm>
#include <optional>
#include <string>

#include "store/btree/overflow.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

namespace {

// A cell alone on an empty page: 12 + 2 + size <= 8188.
constexpr uint64_t kMaxCellAlone = kUsableSize - kBtreeHeaderSize - 2;

Result<Bytes, StoreError> make_leaf_cell(Pager& pager, int64_t key, std::span<const uint8_t> value) {
  if (value.size() <= kMaxInlinePayload) return encode_leaf_cell_inline(key, value);
  QEL_ASSIGN_OR_RETURN(const uint32_t first_page, write_overflow_chain(pager, value));
  return encode_leaf_cell_overflow(key, value.size(), first_page);
}

// Sum of the cell sizes of every slot of `leaf` except `skip_slot`.
Result<uint64_t, StoreError> leaf_cells_bytes(PageView leaf, uint64_t skip_slot) {
  const uint16_t count = page_cell_count(leaf);
  uint64_t total = 0;
  for (uint64_t slot = 0; slot < count; ++slot) {
    if (slot == skip_slot) continue;
    QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(leaf, slot));
    total += leaf_cell_size(cell.key, cell.payload_length);
  }
  return total;
}

Result<void, StoreError> free_chain_of_cell(Pager& pager, PageView leaf, const LeafCell& cell) {
  QEL_ASSIGN_OR_RETURN(const uint32_t first_page, read_page_u32(leaf, cell.payload_offset));
  return free_overflow_chain(pager, first_page);
}

// Continues a split upward: the root gets a new level, any other page's
// parent takes the new pages.
Result<void, StoreError> push_up(Pager& pager, std::vector<PathStep> path, std::span<const uint32_t> pages,
                                 std::span<const int64_t> separators) {
  if (path.empty()) return split_root(pager, pages, separators);
  const uint32_t parent = path.back().page_no;
  path.pop_back();
  return insert_into_parent(pager, std::move(path), parent, pages.front(), pages.subspan(1), separators);
}

}  // namespace

Result<bool, StoreError> tree_insert(Pager& pager, uint32_t root, int64_t key, std::span<const uint8_t> value) {
  BtreeCursor cursor{pager, root, {}};
  QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend(cursor, key));
  QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page(found.leaf_page));
  QEL_TRY(validate_leaf_cells(leaf));
  const uint64_t count = page_cell_count(leaf);
  const uint64_t position = found.position;
  const uint32_t right_sibling = page_right_pointer(leaf);

  if (position < count && leaf_key_at(leaf, position) == key) {
    QEL_ASSIGN_OR_RETURN(const LeafCell old_cell, leaf_cell_at(leaf, position));
    if (old_cell.overflow) QEL_TRY(free_chain_of_cell(pager, leaf, old_cell));
    QEL_ASSIGN_OR_RETURN(const bool fits, replacement_fits(leaf, position, key, value.size()));
    if (fits) {
      QEL_ASSIGN_OR_RETURN(const PageBuf image,
                           rebuild_leaf_with(pager, leaf, position, true, key, value, right_sibling));
      QEL_TRY(pager.write_page(found.leaf_page, image));
      return false;
    }
    QEL_ASSIGN_OR_RETURN(const PageBuf without, rebuild_leaf_without(leaf, position, right_sibling));
    QEL_TRY(pager.write_page(found.leaf_page, without));
    QEL_TRY(split_leaf(pager, cursor.path, found.leaf_page, key, value));
    return false;
  }

  QEL_ASSIGN_OR_RETURN(const uint64_t cells_bytes, leaf_cells_bytes(leaf, UINT64_MAX));
  // The limit is read only when the bytes fit.
  if (cells_fit(count + 1, cells_bytes + leaf_cell_size(key, value.size())) && count < leaf_max_cells()) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image,
                         rebuild_leaf_with(pager, leaf, position, false, key, value, right_sibling));
    QEL_TRY(pager.write_page(found.leaf_page, image));
    return true;
  }
  QEL_TRY(split_leaf(pager, cursor.path, found.leaf_page, key, value));
  return true;
}

Result<bool, StoreError> replacement_fits(PageView leaf, uint64_t slot, int64_t key, uint64_t value_length) {
  QEL_ASSIGN_OR_RETURN(const uint64_t others, leaf_cells_bytes(leaf, slot));
  return cells_fit(page_cell_count(leaf), others + leaf_cell_size(key, value_length));
}

Result<PageBuf, StoreError> rebuild_leaf_with(Pager& pager, PageView leaf, uint64_t slot, bool replace, int64_t key,
                                              std::span<const uint8_t> value, uint32_t right_sibling) {
  QEL_ASSIGN_OR_RETURN(const Bytes new_cell, make_leaf_cell(pager, key, value));
  const uint16_t count = page_cell_count(leaf);
  std::vector<std::span<const uint8_t>> cells;
  cells.reserve(count + 1u);
  for (uint64_t cell_idx = 0; cell_idx < count; ++cell_idx) {
    if (cell_idx == slot) {
      cells.emplace_back(new_cell);
      if (replace) continue;
    }
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> cell, leaf_cell_view(leaf, cell_idx));
    cells.push_back(cell);
  }
  if (slot >= count) cells.emplace_back(new_cell);
  return build_leaf_page_from_views(cells, right_sibling);
}

Result<PageBuf, StoreError> rebuild_leaf_without(PageView leaf, uint64_t slot, uint32_t right_sibling) {
  const uint16_t count = page_cell_count(leaf);
  std::vector<std::span<const uint8_t>> cells;
  cells.reserve(count);
  for (uint64_t cell_idx = 0; cell_idx < count; ++cell_idx) {
    if (cell_idx == slot) continue;
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> cell, leaf_cell_view(leaf, cell_idx));
    cells.push_back(cell);
  }
  return build_leaf_page_from_views(cells, right_sibling);
}

Result<void, StoreError> split_leaf(Pager& pager, std::vector<PathStep> path, uint32_t leaf_page, int64_t key,
                                    std::span<const uint8_t> value) {
  std::vector<LeafEntry> entries;
  {
    QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page(leaf_page));
    const uint16_t count = page_cell_count(leaf);
    entries.reserve(count + 1u);
    for (uint64_t slot = 0; slot < count; ++slot) {
      QEL_ASSIGN_OR_RETURN(LeafEntry entry, leaf_entry_at(pager, leaf, slot));
      entries.push_back(std::move(entry));
    }
    // Every value is rewritten below, so the old chains go first; their pages
    // may be reused by this very split.
    for (uint64_t slot = 0; slot < count; ++slot) {
      QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(leaf, slot));
      if (cell.overflow) QEL_TRY(free_chain_of_cell(pager, leaf, cell));
    }
  }
  const auto insert_at = std::find_if(entries.begin(), entries.end(),
                                      [key](const LeafEntry& entry) { return entry.key >= key; });
  entries.insert(insert_at, LeafEntry{key, Bytes(value.begin(), value.end())});

  // Greedy grouping by bytes; group_starts[g] is the first entry of group g.
  std::vector<size_t> group_starts = {0};
  uint64_t group_cells = 0, group_bytes = 0;
  for (size_t entry_idx = 0; entry_idx < entries.size(); ++entry_idx) {
    const uint64_t size = leaf_cell_size(entries[entry_idx].key, entries[entry_idx].value.size());
    if (size > kMaxCellAlone) return StoreError::integrity("leaf split: a single cell exceeds one page");
    if (group_cells > 0 && !cells_fit(group_cells + 1, group_bytes + size)) {
      group_starts.push_back(entry_idx);
      group_cells = 0;
      group_bytes = 0;
    }
    ++group_cells;
    group_bytes += size;
  }
  const size_t group_count = group_starts.size();
  auto group_entries = [&](size_t group_idx) {
    const size_t begin = group_starts[group_idx];
    const size_t end = group_idx + 1 < group_count ? group_starts[group_idx + 1] : entries.size();
    return std::span<const LeafEntry>(entries.data() + begin, end - begin);
  };

  uint32_t right_sibling;
  {
    QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page(leaf_page));
    right_sibling = page_right_pointer(leaf);
  }
  if (group_count == 1) return write_leaf_entries(pager, leaf_page, entries, right_sibling);

  std::vector<uint32_t> pages = {leaf_page};
  for (size_t group_idx = 1; group_idx < group_count; ++group_idx) {
    QEL_ASSIGN_OR_RETURN(const uint32_t page_no, allocate_page(pager));
    pages.push_back(page_no);
  }
  for (size_t group_idx = 0; group_idx < group_count; ++group_idx) {
    QEL_TRY(write_leaf_entries(pager, pages[group_idx], group_entries(group_idx), 0));
  }
  for (size_t group_idx = 0; group_idx < group_count; ++group_idx) {
    const uint32_t next = group_idx + 1 < group_count ? pages[group_idx + 1] : right_sibling;
    QEL_TRY(set_right_pointer(pager, pages[group_idx], next));
  }
  std::vector<int64_t> separators;
  for (size_t group_idx = 1; group_idx < group_count; ++group_idx) {
    separators.push_back(entries[group_starts[group_idx]].key);
  }
  return push_up(pager, std::move(path), pages, separators);
}

Result<void, StoreError> insert_into_parent(Pager& pager, std::vector<PathStep> path, uint32_t parent,
                                            uint32_t old_child, std::span<const uint32_t> new_children,
                                            std::span<const int64_t> separators) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(parent));
  QEL_ASSIGN_OR_RETURN(InteriorNode node, decode_interior_page(page));
  const auto child_it = std::find(node.children.begin(), node.children.end(), old_child);
  if (child_it == node.children.end()) return StoreError::integrity("split: old child not found in parent");
  const size_t child_idx = static_cast<size_t>(child_it - node.children.begin());

  node.keys.insert(node.keys.begin() + static_cast<std::ptrdiff_t>(child_idx), separators.begin(),
                   separators.end());
  node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(child_idx + 1), new_children.begin(),
                       new_children.end());
  if (node.keys.size() <= leaf_max_cells() && interior_page_fits(node.keys)) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, build_interior_page(node.keys, node.children));
    return pager.write_page(parent, image);
  }
  return split_interior(pager, std::move(path), parent, node.keys, node.children);
}

Result<void, StoreError> split_interior(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                        std::span<const int64_t> keys, std::span<const uint32_t> children) {
  struct Group {
    std::vector<int64_t> keys;
    std::vector<uint32_t> children;
    uint64_t cells_bytes = 0;
  };
  // The limit is read only when the bytes fit, and then once per split.
  std::optional<uint64_t> max_cells;
  std::vector<Group> groups(1);
  groups.back().children.push_back(children[0]);
  std::vector<int64_t> separators;
  for (size_t key_idx = 0; key_idx < keys.size(); ++key_idx) {
    Group& group = groups.back();
    const uint64_t size = interior_cell_size(keys[key_idx]);
    const bool bytes_fit = cells_fit(group.keys.size() + 1, group.cells_bytes + size);
    if (bytes_fit && !max_cells) max_cells = leaf_max_cells();
    if (bytes_fit && group.keys.size() < *max_cells) {
      group.keys.push_back(keys[key_idx]);
      group.children.push_back(children[key_idx + 1]);
      group.cells_bytes += size;
    } else {
      separators.push_back(keys[key_idx]);
      Group next;
      next.children.push_back(children[key_idx + 1]);
      groups.push_back(std::move(next));
    }
  }

  std::vector<uint32_t> pages = {page_no};
  for (size_t group_idx = 1; group_idx < groups.size(); ++group_idx) {
    QEL_ASSIGN_OR_RETURN(const uint32_t new_page, allocate_page(pager));
    pages.push_back(new_page);
  }
  for (size_t group_idx = 0; group_idx < groups.size(); ++group_idx) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image,
                         build_interior_page(groups[group_idx].keys, groups[group_idx].children));
    QEL_TRY(pager.write_page(pages[group_idx], image));
  }
  if (groups.size() == 1) return {};
  return push_up(pager, std::move(path), pages, separators);
}

Result<void, StoreError> split_root(Pager& pager, std::span<const uint32_t> pages,
                                    std::span<const int64_t> separators) {
  QEL_ASSIGN_OR_RETURN(const uint32_t copy_page, allocate_page(pager));
  QEL_ASSIGN_OR_RETURN(const PageBuf root_image, pager.read_page(pages[0]));
  QEL_TRY(pager.write_page(copy_page, root_image));
  std::vector<uint32_t> children = {copy_page};
  children.insert(children.end(), pages.begin() + 1, pages.end());
  QEL_ASSIGN_OR_RETURN(const PageBuf new_root, build_interior_page(separators, children));
  return pager.write_page(pages[0], new_root);
}

Result<void, StoreError> write_leaf_entries(Pager& pager, uint32_t page_no, std::span<const LeafEntry> entries,
                                            uint32_t right_sibling) {
  std::vector<Bytes> cells;
  cells.reserve(entries.size());
  for (const LeafEntry& entry : entries) {
    QEL_ASSIGN_OR_RETURN(Bytes cell, make_leaf_cell(pager, entry.key, entry.value));
    cells.push_back(std::move(cell));
  }
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_leaf_page(cells, right_sibling));
  return pager.write_page(page_no, image);
}

Result<void, StoreError> set_right_pointer(Pager& pager, uint32_t page_no, uint32_t pointer) {
  QEL_ASSIGN_OR_RETURN(PageBuf image, pager.read_page(page_no));
  put_u32(image.data() + kRightPointerOffset, pointer);
  return pager.write_page(page_no, image);
}

}  // namespace qel::store
