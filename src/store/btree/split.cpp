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

// Greedy grouping of leaf cells by bytes: a group takes cells while its
// cells and their pointers fit the page. The first index of every group.
std::vector<size_t> packed_groups(std::span<const uint64_t> sizes) {
  std::vector<size_t> starts = {0};
  uint64_t group_cells = 0, group_bytes = 0;
  for (size_t cell_idx = 0; cell_idx < sizes.size(); ++cell_idx) {
    if (group_cells > 0 && !cells_fit(group_cells + 1, group_bytes + sizes[cell_idx])) {
      starts.push_back(cell_idx);
      group_cells = 0;
      group_bytes = 0;
    }
    ++group_cells;
    group_bytes += sizes[cell_idx];
  }
  return starts;
}

// One group when the cells fit one page; otherwise the two-way cut whose
// halves (cells and pointers) are closest in bytes among those where both
// fit; nothing when no such cut exists.
std::vector<size_t> balanced_groups(std::span<const uint64_t> sizes) {
  uint64_t total = 0;
  for (const uint64_t size : sizes) total += size;
  if (cells_fit(sizes.size(), total)) return {0};
  const uint64_t total_with_pointers = total + 2 * uint64_t{sizes.size()};
  size_t best_cut = 0;
  uint64_t best_gap = UINT64_MAX;
  uint64_t left = 0;  // bytes of cells [0, cut), pointers included
  for (size_t cut = 1; cut < sizes.size(); ++cut) {
    left += sizes[cut - 1] + 2;
    const uint64_t right = total_with_pointers - left;
    if (kBtreeHeaderSize + left > kUsableSize) break;
    if (kBtreeHeaderSize + right > kUsableSize) continue;
    const uint64_t gap = left > right ? left - right : right - left;
    if (gap < best_gap) {
      best_gap = gap;
      best_cut = cut;
    }
  }
  if (best_cut == 0) return {};
  return {0, best_cut};
}

struct InteriorGroup {
  std::vector<int64_t> keys;
  std::vector<uint32_t> children;
  uint64_t cells_bytes = 0;
};

// Greedy grouping of an interior node: a group takes keys while they fit the
// page and the key limit; the key that does not moves up and the next group
// starts with its right child. A group may end with no key and one child.
void pack_interior_groups(std::span<const int64_t> keys, std::span<const uint32_t> children,
                          std::vector<InteriorGroup>& groups, std::vector<int64_t>& separators) {
  // The limit is read only when the bytes fit, and then once per split.
  std::optional<uint64_t> max_cells;
  groups.assign(1, InteriorGroup{});
  groups.back().children.push_back(children[0]);
  for (size_t key_idx = 0; key_idx < keys.size(); ++key_idx) {
    InteriorGroup& group = groups.back();
    const uint64_t size = interior_cell_size(keys[key_idx]);
    const bool bytes_fit = cells_fit(group.keys.size() + 1, group.cells_bytes + size);
    if (bytes_fit && !max_cells) max_cells = leaf_max_cells();
    if (bytes_fit && group.keys.size() < *max_cells) {
      group.keys.push_back(keys[key_idx]);
      group.children.push_back(children[key_idx + 1]);
      group.cells_bytes += size;
    } else {
      separators.push_back(keys[key_idx]);
      InteriorGroup next;
      next.children.push_back(children[key_idx + 1]);
      groups.push_back(std::move(next));
    }
  }
}

// The index of the key that moves up when an interior node is halved: the
// cut whose two nodes are closest in bytes among those where both fit a page
// and hold at most `max_keys` keys; nothing when no cut qualifies.
std::optional<size_t> balanced_interior_cut(std::span<const int64_t> keys, uint64_t max_keys) {
  uint64_t total = 0;
  for (const int64_t key : keys) total += interior_cell_size(key) + 2;
  std::optional<size_t> best;
  uint64_t best_gap = UINT64_MAX;
  uint64_t left = 0;  // bytes of keys [0, cut), pointers included
  for (size_t cut = 0; cut < keys.size(); ++cut) {
    const uint64_t moving = interior_cell_size(keys[cut]) + 2;
    const uint64_t right = total - left - moving;
    const size_t right_keys = keys.size() - cut - 1;
    if (cut <= max_keys && right_keys <= max_keys && kBtreeHeaderSize + left <= kUsableSize &&
        kBtreeHeaderSize + right <= kUsableSize) {
      const uint64_t gap = left > right ? left - right : right - left;
      if (gap < best_gap) {
        best_gap = gap;
        best = cut;
      }
    }
    left += moving;
  }
  return best;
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

// What an insert needs to know of its leaf, taken in one look at the cached
// image.
struct LeafLook {
  uint64_t count = 0;
  uint32_t right_sibling = 0;
  bool present = false;  // the key is in the descent's slot
  bool old_overflow = false;
  uint32_t old_chain = 0;  // first page of the present value's chain
  bool packed = false;     // laid out as the builders pack (cells_are_packed)
  uint64_t cells_bytes = 0;
  uint64_t old_extent = 0;     // bytes of the present key's cell
  bool fits_in_place = false;  // packed, and the new cell fits beside the others
  bool put = false;            // the new cell went in during the walk
};

// Splices the cell of `key` and a payload of `payload_length` bytes into
// slot `slot` of a packed leaf image: `body` inline, or the chain from
// `first_overflow` (body empty).
void splice_leaf_cell(std::span<uint8_t> page, uint64_t slot, bool replace, int64_t key, uint64_t payload_length,
                      uint32_t first_overflow, std::span<const uint8_t> body) {
  uint8_t head[kMaxLeafCellHead];
  const size_t head_length = encode_leaf_cell_head(key, payload_length, first_overflow, head);
  splice_cell(page, slot, replace, std::span<const uint8_t>(head, head_length), body);
}

// Puts the cell of (key, value) into slot `slot` of a packed leaf in place;
// a long value's chain is written first, as a rebuild would.
Result<void, StoreError> put_cell_in_place(Pager& pager, uint32_t leaf_page, uint64_t slot, bool replace, int64_t key,
                                           std::span<const uint8_t> value) {
  uint32_t first_overflow = 0;
  std::span<const uint8_t> body = value;
  if (value.size() > kMaxInlinePayload) {
    QEL_ASSIGN_OR_RETURN(first_overflow, write_overflow_chain(pager, value));
    body = {};
  }
  return pager.edit_page(leaf_page, [&](std::span<uint8_t> page) {
    splice_leaf_cell(page, slot, replace, key, value.size(), first_overflow, body);
  });
}

}  // namespace

Result<bool, StoreError> tree_insert(Pager& pager, uint32_t root, int64_t key, std::span<const uint8_t> value) {
  BtreeCursor cursor{pager, root, {}};
  LeafLook look;
  std::optional<StoreError> error;
  const uint64_t new_size = leaf_cell_size(key, value.size());
  // The leaf, looked at in the descent's walk (a second counted read). A cell
  // that goes in place with no chain to write or free goes in right there
  // when the leaf is already dirty: its journal work is done, and the pager
  // need not find the page again.
  auto look_at_leaf = [&](PageView leaf, const LeafPosition& at, const Pager::Walk& walk) {
    const uint64_t position = at.position;
    auto packed = validate_leaf_cells_packed(leaf);
    if (!packed) {
      error = packed.error();
      return;
    }
    look.count = page_cell_count(leaf);
    look.right_sibling = page_right_pointer(leaf);
    look.present = position < look.count && leaf_key_at(leaf, position) == key;
    if (look.present) {
      auto cell = leaf_cell_at(leaf, position);
      if (cell && cell->overflow) {
        look.old_overflow = true;
        auto first = read_page_u32(leaf, cell->payload_offset);
        if (!first) {
          error = first.error();
          return;
        }
        look.old_chain = *first;
      }
    }
    look.packed = *packed;
    if (look.packed) {
      look.cells_bytes = packed_cells_bytes(leaf);
      if (look.present) {
        look.old_extent = packed_cell_extent(leaf, position);
        look.fits_in_place = cells_fit(look.count, look.cells_bytes - look.old_extent + new_size);
      } else {
        // The cell limit is read only when the bytes fit.
        look.fits_in_place = cells_fit(look.count + 1, look.cells_bytes + new_size) && look.count < leaf_max_cells();
      }
    }
    if (look.fits_in_place && !look.old_overflow && value.size() <= kMaxInlinePayload) {
      const std::span<uint8_t> page = walk.edit_if_dirty(at.leaf_page);
      if (page.empty()) return;
      splice_leaf_cell(page, position, look.present, key, value.size(), 0, value);
      look.put = true;
    }
  };
  QEL_ASSIGN_OR_RETURN(const LeafPosition found, descend_and_visit_leaf(cursor, key, look_at_leaf));
  if (error) return *error;
  if (look.put) return !look.present;
  const uint64_t position = found.position;

  if (look.present) {
    if (look.old_overflow) QEL_TRY(free_overflow_chain(pager, look.old_chain));
    if (look.fits_in_place) {
      QEL_TRY(put_cell_in_place(pager, found.leaf_page, position, true, key, value));
      return false;
    }
    QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page_for_scan(found.leaf_page));
    QEL_ASSIGN_OR_RETURN(const bool fits, replacement_fits(leaf, position, key, value.size()));
    if (fits) {
      QEL_ASSIGN_OR_RETURN(const PageBuf image,
                           rebuild_leaf_with(pager, leaf, position, true, key, value, look.right_sibling));
      QEL_TRY(pager.write_page(found.leaf_page, image));
      return false;
    }
    QEL_ASSIGN_OR_RETURN(const PageBuf without, rebuild_leaf_without(leaf, position, look.right_sibling));
    QEL_TRY(pager.write_page(found.leaf_page, without));
    QEL_TRY(split_leaf(pager, cursor.path, found.leaf_page, key, value));
    return false;
  }

  // A new key goes in place while the bytes fit and the leaf holds fewer
  // cells than the limit (read only when the bytes fit).
  if (look.packed) {
    if (look.fits_in_place) {
      QEL_TRY(put_cell_in_place(pager, found.leaf_page, position, false, key, value));
    } else {
      QEL_TRY(split_leaf(pager, cursor.path, found.leaf_page, key, value));
    }
    return true;
  }
  QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page_for_scan(found.leaf_page));
  QEL_ASSIGN_OR_RETURN(const uint64_t cells_bytes, leaf_cells_bytes(leaf, UINT64_MAX));
  if (cells_fit(look.count + 1, cells_bytes + new_size) && look.count < leaf_max_cells()) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image,
                         rebuild_leaf_with(pager, leaf, position, false, key, value, look.right_sibling));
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
  // The leaf's cells move as they are: an overflow cell keeps its chain, so a
  // split costs the leaf's bytes, not the bytes of every long value in it.
  QEL_ASSIGN_OR_RETURN(const PageBuf leaf, pager.read_page(leaf_page));
  QEL_TRY(validate_leaf_cells(leaf));
  const uint16_t count = page_cell_count(leaf);
  std::vector<std::span<const uint8_t>> cells;
  std::vector<uint64_t> sizes;
  cells.reserve(count + 1u);
  sizes.reserve(count + 1u);
  size_t new_idx = count;
  for (uint64_t slot = 0; slot < count; ++slot) {
    if (new_idx == count && leaf_key_at(leaf, slot) >= key) {
      new_idx = cells.size();
      cells.emplace_back();  // made once the pages are allocated
      sizes.push_back(leaf_cell_size(key, value.size()));
    }
    QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> cell, leaf_cell_view(leaf, slot));
    cells.push_back(cell);
    sizes.push_back(cell.size());
  }
  if (new_idx == count) {
    cells.emplace_back();
    sizes.push_back(leaf_cell_size(key, value.size()));
  }
  for (const uint64_t size : sizes) {
    if (size > kMaxCellAlone) return StoreError::integrity("leaf split: a single cell exceeds one page");
  }

  // An append at the leaf's end packs the left pages full, so ascending keys
  // fill every leaf; an insert anywhere else halves the leaf, so random keys
  // do not split the same full page again at the next insert.
  std::vector<size_t> group_starts;
  if (new_idx + 1 < cells.size()) group_starts = balanced_groups(sizes);
  if (group_starts.empty()) group_starts = packed_groups(sizes);
  const size_t group_count = group_starts.size();

  uint32_t right_sibling = 0;
  QEL_TRY(pager.visit_page(leaf_page, [&](PageView reread) { right_sibling = page_right_pointer(reread); }));
  std::vector<uint32_t> pages = {leaf_page};
  for (size_t group_idx = 1; group_idx < group_count; ++group_idx) {
    QEL_ASSIGN_OR_RETURN(const uint32_t page_no, allocate_page(pager));
    pages.push_back(page_no);
  }
  QEL_ASSIGN_OR_RETURN(const Bytes new_cell, make_leaf_cell(pager, key, value));
  cells[new_idx] = new_cell;
  for (size_t group_idx = 0; group_idx < group_count; ++group_idx) {
    const size_t begin = group_starts[group_idx];
    const size_t end = group_idx + 1 < group_count ? group_starts[group_idx + 1] : cells.size();
    const uint32_t sibling = group_count == 1 ? right_sibling : 0;
    QEL_ASSIGN_OR_RETURN(const PageBuf image,
                         build_leaf_page_from_views(std::span(cells).subspan(begin, end - begin), sibling));
    QEL_TRY(pager.write_page(pages[group_idx], image));
  }
  if (group_count == 1) return {};
  for (size_t group_idx = 0; group_idx < group_count; ++group_idx) {
    const uint32_t next = group_idx + 1 < group_count ? pages[group_idx + 1] : right_sibling;
    QEL_TRY(set_right_pointer(pager, pages[group_idx], next));
  }
  std::vector<int64_t> separators;
  for (size_t group_idx = 1; group_idx < group_count; ++group_idx) {
    const size_t first = group_starts[group_idx];
    separators.push_back(first == new_idx ? key : leaf_key_at(leaf, first < new_idx ? first : first - 1));
  }
  return push_up(pager, std::move(path), pages, separators);
}

Result<void, StoreError> insert_into_parent(Pager& pager, std::vector<PathStep> path, uint32_t parent,
                                            uint32_t old_child, std::span<const uint32_t> new_children,
                                            std::span<const int64_t> separators) {
  // One look at the parent: a single separator that fits goes in as one new
  // cell (the old child's cell now carries the separator, the cell after it
  // the new child); anything else decodes the node and rebuilds it.
  std::optional<StoreError> error;
  std::optional<InteriorNode> node;
  std::optional<uint64_t> in_place_slot;
  QEL_TRY(pager.visit_page(parent, [&](PageView page) {
    if (separators.size() == 1 && packed_interior_decodes(page)) {
      const std::optional<uint64_t> slot = interior_child_slot(page, old_child);
      if (!slot) {
        error = StoreError::integrity("split: old child not found in parent");
        return;
      }
      const uint64_t keys = page_cell_count(page) + 1u;
      if (keys <= leaf_max_cells() && cells_fit(keys, packed_cells_bytes(page) + interior_cell_size(separators[0]))) {
        in_place_slot = slot;
        return;
      }
    }
    auto decoded = decode_interior_page(page);
    if (!decoded) {
      error = decoded.error();
    } else {
      node = std::move(*decoded);
    }
  }));
  if (error) return *error;
  if (in_place_slot) {
    uint8_t cell[kMaxInteriorCell];
    const size_t length = encode_interior_cell(old_child, separators[0], cell);
    return pager.edit_page(parent, [&](std::span<uint8_t> page) {
      splice_cell(page, *in_place_slot, false, std::span<const uint8_t>(cell, length), {});
      set_interior_child(page, *in_place_slot + 1, new_children[0]);
    });
  }

  const auto child_it = std::find(node->children.begin(), node->children.end(), old_child);
  if (child_it == node->children.end()) return StoreError::integrity("split: old child not found in parent");
  const size_t child_idx = static_cast<size_t>(child_it - node->children.begin());
  node->keys.insert(node->keys.begin() + static_cast<std::ptrdiff_t>(child_idx), separators.begin(), separators.end());
  node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(child_idx + 1), new_children.begin(),
                        new_children.end());
  if (node->keys.size() <= leaf_max_cells() && interior_page_fits(node->keys)) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, build_interior_page(node->keys, node->children));
    return pager.write_page(parent, image);
  }
  // New separators at the end (the right-most child split, as ascending
  // keys do) keep the packed split; anywhere else the node is halved.
  const bool appended = child_idx + separators.size() == node->keys.size();
  return split_interior(pager, std::move(path), parent, node->keys, node->children,
                        appended ? InteriorSplit::Packed : InteriorSplit::Balanced);
}

Result<void, StoreError> split_interior(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                        std::span<const int64_t> keys, std::span<const uint32_t> children,
                                        InteriorSplit style) {
  std::vector<InteriorGroup> groups;
  std::vector<int64_t> separators;
  if (style == InteriorSplit::Balanced) {
    if (const std::optional<size_t> cut = balanced_interior_cut(keys, leaf_max_cells())) {
      groups.resize(2);
      groups[0].keys.assign(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(*cut));
      groups[0].children.assign(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(*cut + 1));
      groups[1].keys.assign(keys.begin() + static_cast<std::ptrdiff_t>(*cut + 1), keys.end());
      groups[1].children.assign(children.begin() + static_cast<std::ptrdiff_t>(*cut + 1), children.end());
      separators.push_back(keys[*cut]);
    }
  }
  if (groups.empty()) pack_interior_groups(keys, children, groups, separators);

  std::vector<uint32_t> pages = {page_no};
  for (size_t group_idx = 1; group_idx < groups.size(); ++group_idx) {
    QEL_ASSIGN_OR_RETURN(const uint32_t new_page, allocate_page(pager));
    pages.push_back(new_page);
  }
  for (size_t group_idx = 0; group_idx < groups.size(); ++group_idx) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, build_interior_page(groups[group_idx].keys, groups[group_idx].children));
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
  // A counted read of the page, then the change made in the cached image.
  QEL_TRY(pager.visit_page(page_no, [](PageView) {}));
  return pager.edit_page(page_no,
                         [&](std::span<uint8_t> page) { put_u32(page.data() + kRightPointerOffset, pointer); });
}

}  // namespace qel::store
