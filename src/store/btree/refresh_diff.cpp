#include "store/btree/refresh_diff.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "store/btree/overflow.h"
#include "store/pager.h"

namespace qel::store {

namespace {

using PageSource = Result<PageBuf, StoreError> (*)(Pager&, uint32_t);

Result<PageBuf, StoreError> previous_page(Pager& pager, uint32_t page_no) {
  return pager.read_page_before_refresh(page_no);
}

Result<PageBuf, StoreError> current_page(Pager& pager, uint32_t page_no) { return pager.read_page_for_scan(page_no); }

// The interior images the current tree's walk read, by page: a page not
// written since reads the same in the previous snapshot.
using InteriorImages = absl::flat_hash_map<uint32_t, PageBuf>;

// The depth of the tree's leaves (0: the root is one), down the left-most
// path. Every leaf of a tree lies at the same depth (the integrity check
// reports any other shape as damage).
Result<uint32_t, StoreError> leaf_depth_of(Pager& pager, PageSource source, uint32_t root) {
  uint32_t depth = 0;
  for (uint32_t page_no = root;; ++depth) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, source(pager, page_no));
    QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(image));
    if (kind == PageKind::Leaf) return depth;
    if (depth >= 64) return StoreError::integrity("tree walk: deeper than 64 levels");
    QEL_ASSIGN_OR_RETURN(const InteriorNode node, decode_interior_page(image));
    page_no = node.children.front();
  }
}

// The children of one level's interior pages, in order.
Result<std::vector<uint32_t>, StoreError> next_level(const std::vector<uint32_t>& level,
                                                     const std::vector<const uint8_t*>& images,
                                                     absl::flat_hash_set<uint32_t>& seen) {
  std::vector<uint32_t> children;
  for (size_t i = 0; i < level.size(); ++i) {
    const PageView image(images[i], kPageSize);
    QEL_ASSIGN_OR_RETURN(const PageKind kind, page_kind(image));
    if (kind != PageKind::Interior) {
      return StoreError::integrity("tree walk: leaves at different depths (page " + std::to_string(level[i]) + ")");
    }
    QEL_ASSIGN_OR_RETURN(const InteriorNode node, decode_interior_page(image));
    for (uint32_t child : node.children) {
      if (!seen.insert(child).second) {
        return StoreError::integrity("tree walk: page " + std::to_string(child) + " reached twice");
      }
      children.push_back(child);
    }
  }
  return children;
}

// The leaves of the tree at `root`, left to right, reading the levels above
// them a level at a time: the current tree's in batches (one fence check per
// batch), keeping their images in `kept`; the previous tree's through its
// own images of written pages and `kept` for the others.
Result<std::vector<uint32_t>, StoreError> tree_leaves(Pager& pager, bool previous, uint32_t root,
                                                      const absl::flat_hash_set<uint32_t>& written,
                                                      InteriorImages& kept) {
  const PageSource source = previous ? previous_page : current_page;
  QEL_ASSIGN_OR_RETURN(const uint32_t leaf_depth, leaf_depth_of(pager, source, root));
  std::vector<uint32_t> level{root};
  absl::flat_hash_set<uint32_t> seen{root};
  for (uint32_t depth = 0; depth < leaf_depth; ++depth) {
    std::vector<const uint8_t*> images(level.size(), nullptr);
    std::vector<PageBuf> owned;
    owned.reserve(level.size());
    std::optional<Pager::ScanBatch> batch;
    if (!previous) {
      batch = pager.read_pages_for_scan(level);
      for (size_t i = 0; i < level.size(); ++i) {
        const Pager::ScanPage& page = batch->pages[i];
        if (page.error) return *page.error;
        if (page.image == nullptr) {  // cached: the batch leaves it to the cache
          QEL_ASSIGN_OR_RETURN(PageBuf image, current_page(pager, level[i]));
          images[i] = kept.insert_or_assign(level[i], std::move(image)).first->second.data();
          continue;
        }
        images[i] = kept.insert_or_assign(level[i], PageBuf(page.image, page.image + kPageSize)).first->second.data();
      }
    } else {
      for (size_t i = 0; i < level.size(); ++i) {
        auto held = written.contains(level[i]) ? kept.end() : kept.find(level[i]);
        if (held != kept.end()) {
          images[i] = held->second.data();
          continue;
        }
        QEL_ASSIGN_OR_RETURN(PageBuf image, previous_page(pager, level[i]));
        owned.push_back(std::move(image));
        images[i] = owned.back().data();
      }
    }
    QEL_ASSIGN_OR_RETURN(level, next_level(level, images, seen));
  }
  return level;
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
  InteriorImages kept;
  QEL_ASSIGN_OR_RETURN(const std::vector<uint32_t> after, tree_leaves(pager, false, root, written, kept));
  QEL_ASSIGN_OR_RETURN(const std::vector<uint32_t> before, tree_leaves(pager, true, root, written, kept));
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
