/*
 * Keeps the interior levels of a B-tree in shape while a delete climbs from the leaves toward the
 * root. A key removal that leaves a page too empty leads to a rebalance with a neighbour under the
 * same parent, and a join there can empty the parent in turn, so removal, underflow check and join
 * recurse upward with one path step used per level. Writes that can grow a page go through
 * write_interior_or_split instead. Shrinking the root is a separate last step, because the climb
 * stops at a page with no ancestors and leaves it as it is.
 */
#include "store/btree/rebalance.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

namespace {

Result<InteriorNode, StoreError> read_interior(Pager& pager, uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(page_no));
  return decode_interior_page(page);
}

// Has no way to split, so it is used for nodes that have just lost a key or whose fit was
// established beforehand. A node whose separator was replaced goes through
// write_interior_or_split.
Result<void, StoreError> write_interior(Pager& pager, uint32_t page_no, const InteriorNode& node) {
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_interior_page(node.keys, node.children));
  return pager.write_page(page_no, image);
}

// True when the cell limit has been lowered from its default. Fullness is then judged by key count
// rather than by bytes, here and in the lending test.
bool limited() { return leaf_max_cells() < kDefaultLeafMaxCells; }

// interior_underflows for the keys of a packed page that decodes.
bool packed_interior_underflows(PageView page) {
  // Gets the page size without decoding: header, two bytes of pointer per cell, and the cell
  // bytes. It has to agree with interior_underflows, since remove_from_parent uses either one
  // depending on the page's form.
  const uint64_t count = page_cell_count(page);
  if (count == 0) return true;
  if (limited()) return count < leaf_max_cells() / 2;
  return kBtreeHeaderSize + 2 * count + packed_cells_bytes(page) < kUnderflowBytes;
}

// Whether a sibling whose keys would be `rest` after lending one (of `total`
// keys) may lend.
bool interior_can_lend(size_t total, std::span<const int64_t> rest) {
  // Strictly more than half, so the lender does not underflow itself. With a limit of 4, half is
  // 2: a sibling of 3 keys may lend and keeps 2, while one of 2 may not.
  if (limited()) return total > leaf_max_cells() / 2;
  return total >= 2 && !interior_underflows(rest);
}

// The leaf cell limit caps interior keys too, so a join needs both the count and the byte size to
// pass.
bool fits_with_limit(std::span<const int64_t> keys) {
  return keys.size() <= leaf_max_cells() && interior_page_fits(keys);
}

// Rotates one key leftward through the parent. With n keys [10], separator 20 and r keys [30, 40],
// n becomes [10, 20], the separator 30 and r [40]. The first child of r moves along as n's last
// child, because its keys lie between 20 and 30. The caller must have checked that r has a key and
// that n can hold the separator.
Result<void, StoreError> borrow_from_right_interior(Pager& pager, std::vector<PathStep> path, uint32_t n_page,
                                                    uint32_t r_page, uint32_t g_page, uint64_t i) {
  QEL_ASSIGN_OR_RETURN(InteriorNode n, read_interior(pager, n_page));
  QEL_ASSIGN_OR_RETURN(InteriorNode r, read_interior(pager, r_page));
  QEL_ASSIGN_OR_RETURN(InteriorNode g, read_interior(pager, g_page));
  n.keys.push_back(g.keys[i]);
  n.children.push_back(r.children.front());
  g.keys[i] = r.keys.front();
  r.keys.erase(r.keys.begin());
  r.children.erase(r.children.begin());
  QEL_TRY(write_interior(pager, n_page, n));
  QEL_TRY(write_interior(pager, r_page, r));
  // The key lifted from the sibling may encode longer than the separator it replaces, so this
  // write must be able to split the parent; path holds the parent's ancestors for that.
  return write_interior_or_split(pager, std::move(path), g_page, g.keys, g.children);
}

// Mirror of the right-hand rotation. With l keys [10, 20], separator 30 and n keys [40], n becomes
// [30, 40], the separator 20 and l [10]; the last child of l becomes n's first.
Result<void, StoreError> borrow_from_left_interior(Pager& pager, std::vector<PathStep> path, uint32_t n_page,
                                                   uint32_t l_page, uint32_t g_page, uint64_t i) {
  QEL_ASSIGN_OR_RETURN(InteriorNode n, read_interior(pager, n_page));
  QEL_ASSIGN_OR_RETURN(InteriorNode l, read_interior(pager, l_page));
  QEL_ASSIGN_OR_RETURN(InteriorNode g, read_interior(pager, g_page));
  n.keys.insert(n.keys.begin(), g.keys[i - 1]);
  n.children.insert(n.children.begin(), l.children.back());
  g.keys[i - 1] = l.keys.back();
  l.keys.pop_back();
  l.children.pop_back();
  QEL_TRY(write_interior(pager, n_page, n));
  QEL_TRY(write_interior(pager, l_page, l));
  return write_interior_or_split(pager, std::move(path), g_page, g.keys, g.children);
}

}  // namespace

bool interior_underflows(std::span<const int64_t> keys) {
  if (keys.empty()) return true;
  if (limited()) return keys.size() < leaf_max_cells() / 2;
  return interior_page_size(keys) < kUnderflowBytes;
}

// path lists the ancestors of page_no, not the page itself, and is needed only when the page
// splits.
Result<void, StoreError> write_interior_or_split(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                                 std::span<const int64_t> keys, std::span<const uint32_t> children) {
  if (keys.size() <= leaf_max_cells() && interior_page_fits(keys)) {
    QEL_ASSIGN_OR_RETURN(const PageBuf image, build_interior_page(keys, children));
    return pager.write_page(page_no, image);
  }
  return split_interior(pager, std::move(path), page_no, keys, children);
}

Result<void, StoreError> set_separator(Pager& pager, std::vector<PathStep> path, uint32_t page_no, uint64_t key_index,
                                       int64_t key, SeparatorPage known) {
  // A packed page that keeps within the limits takes the new key in place;
  // any other is decoded and written (or split) whole.
  std::optional<Result<InteriorNode, StoreError>> decoded;  // of a page not changed in place
  // Lives outside the visit because put_cell may run either inside it or afterwards through
  // edit_page.
  uint8_t cell[kMaxInteriorCell];
  size_t cell_length = 0;  // of the new cell, when it goes in place
  bool done = false;
  auto put_cell = [&](std::span<uint8_t> page) {
    clear_unused_bytes(page, kInteriorPageType);
    splice_cell(page, key_index, true, std::span<const uint8_t>(cell, cell_length), {});
  };
  // A page already dirty (its journal work done) takes the cell in the read's
  // own look at the cache.
  QEL_TRY(pager.visit_pages(page_no, [&](uint32_t, PageView page, const Pager::Walk& walk) -> std::optional<uint32_t> {
    if (known == SeparatorPage::kPackedAsRead || packed_interior_decodes(page)) {
      const uint64_t count = page_cell_count(page);
      // The index is tested first, since the extent of a cell that does not exist cannot be read.
      // The size is the present total with the old cell swapped for the new: 8000 bytes in use, an
      // old cell of 6 and a new one of 9 give 8003 to compare with the usable size.
      if (key_index < count && count <= leaf_max_cells() &&
          kBtreeHeaderSize + 2 * count + packed_cells_bytes(page) - packed_cell_extent(page, key_index) +
                  interior_cell_size(key) <=
              kUsableSize) {
        // The cell keeps its child pointer and only the key changes. A non-zero length also tells
        // the code after the visit that an in-place write was chosen.
        cell_length = encode_interior_cell(interior_child(page, key_index), key, cell);
        if (const std::span<uint8_t> image = walk.edit_if_dirty(page_no); !image.empty()) {
          put_cell(image);
          done = true;
        }
        return std::nullopt;
      }
    }
    // Reached for an index out of range, too many cells, a key that no longer fits, or a page that
    // is not packed. A decode failure is held here and returned after the visit.
    decoded = decode_interior_page(page);
    return std::nullopt;
  }));
  if (done) return {};
  // The cell fits but the page was not yet dirty, so the write goes through edit_page.
  if (cell_length != 0) return pager.edit_page(page_no, put_cell);
  QEL_ASSIGN_OR_RETURN(InteriorNode node, std::move(*decoded));
  if (key_index >= node.keys.size()) {
    return StoreError::integrity("set_separator: key index " + std::to_string(key_index) + " out of range on page " +
                                 std::to_string(page_no));
  }
  node.keys[key_index] = key;
  return write_interior_or_split(pager, std::move(path), page_no, node.keys, node.children);
}

Result<void, StoreError> remove_from_parent(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                            uint64_t key_index, uint64_t child_index) {
  std::optional<Result<InteriorNode, StoreError>> decoded;  // of a page not changed in place
  bool in_place = false;
  QEL_TRY(pager.visit_page(page_no, [&](PageView page) {
    // In place works only for a key and the child just to its right, the pair a join of two
    // neighbours removes. Other pairs, and bad indexes, take the decoded route, where the range
    // check is made.
    in_place = packed_interior_decodes(page) && key_index < page_cell_count(page) && child_index == key_index + 1;
    if (!in_place) decoded = decode_interior_page(page);
  }));
  bool underflows = false;
  if (in_place) {
    // Key i and child i + 1 go: cell i's child takes the place of child
    // i + 1 (the next cell's, or the right-most), then cell i goes.
    QEL_TRY(pager.edit_page(page_no, [&](std::span<uint8_t> page) {
      clear_unused_bytes(page, kInteriorPageType);
      // Must come before remove_cell, which would drop the child pointer still to be copied. With
      // keys [10, 20] and children [A, B, C], removing key 0 and child 1 first turns cell 1 into
      // (A, 20), then drops cell 0, leaving key [20] and children [A, C].
      set_interior_child(page, key_index + 1, interior_child(page, key_index));
      remove_cell(page, key_index);
      // Measured on the edited image, after the cell is gone.
      underflows = packed_interior_underflows(page);
    }));
  } else {
    QEL_ASSIGN_OR_RETURN(InteriorNode node, std::move(*decoded));
    if (key_index >= node.keys.size() || child_index >= node.children.size()) {
      return StoreError::integrity("remove_from_parent: index out of range on page " + std::to_string(page_no));
    }
    node.keys.erase(node.keys.begin() + static_cast<std::ptrdiff_t>(key_index));
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(child_index));
    QEL_TRY(write_interior(pager, page_no, node));
    underflows = interior_underflows(node.keys);
  }
  // The root is collapsed by shrink_root at the end of the delete.
  if (path.empty()) return {};
  if (underflows) {
    QEL_TRY(check_interior_underflow(pager, std::move(path), page_no));
  }
  return {};
}

// Tries the cheapest remedy first: borrow from the right, borrow from the left, and only then join
// or even out. A borrow leaves the parent's key count unchanged, whereas a join takes a key from
// it.
Result<bool, StoreError> check_interior_underflow(Pager& pager, std::vector<PathStep> path, uint32_t page_no) {
  if (path.empty()) return false;
  const PathStep step = path.back();
  path.pop_back();
  const uint32_t g_page = step.page_no;
  const uint64_t i = step.child_index;
  QEL_ASSIGN_OR_RETURN(const InteriorNode g, read_interior(pager, g_page));
  // Everything below indexes the parent by i, so a path that no longer matches the tree is
  // reported before any page is written.
  if (i >= g.children.size() || g.children[i] != page_no) {
    return StoreError::integrity("check_interior_underflow: parent child index mismatch");
  }
  const bool has_right = i + 1 < g.children.size();
  const bool has_left = i > 0;
  QEL_ASSIGN_OR_RETURN(const InteriorNode n, read_interior(pager, page_no));

  if (has_right) {
    const uint32_t r_page = g.children[i + 1];
    QEL_ASSIGN_OR_RETURN(const InteriorNode r, read_interior(pager, r_page));
    std::vector<int64_t> with = n.keys;
    with.push_back(g.keys[i]);
    // The emptiness test must stay first, because subspan(1) of an empty span is undefined. The
    // last test checks that this page can take the separator that comes down.
    if (!r.keys.empty() && interior_can_lend(r.keys.size(), std::span(r.keys).subspan(1)) && interior_page_fits(with)) {
      QEL_TRY(borrow_from_right_interior(pager, std::move(path), page_no, r_page, g_page, i));
      return true;
    }
  }
  // An only child has no neighbour to borrow from or join with, so the page stays underfull.
  if (!has_right && !has_left) return false;
  if (has_left) {
    const uint32_t l_page = g.children[i - 1];
    QEL_ASSIGN_OR_RETURN(const InteriorNode l, read_interior(pager, l_page));
    std::vector<int64_t> with = {g.keys[i - 1]};
    with.insert(with.end(), n.keys.begin(), n.keys.end());
    // Checked for emptiness first, as size() - 1 would wrap around at zero.
    if (!l.keys.empty() && interior_can_lend(l.keys.size(), std::span(l.keys).first(l.keys.size() - 1)) &&
        interior_page_fits(with)) {
      QEL_TRY(borrow_from_left_interior(pager, std::move(path), page_no, l_page, g_page, i));
      return true;
    }
  }
  if (has_right) {
    QEL_TRY(merge_or_redistribute_interiors(pager, std::move(path), page_no, g.children[i + 1], g_page, i));
  } else {
    // The left page is passed first, with the index of the separator between the two, which is i -
    // 1 when the neighbour is on the left.
    QEL_TRY(merge_or_redistribute_interiors(pager, std::move(path), g.children[i - 1], page_no, g_page, i - 1));
  }
  return true;
}

// a_page must be directly left of b_page, with j as both a_page's child index and the index of the
// separator between them.
Result<void, StoreError> merge_or_redistribute_interiors(Pager& pager, std::vector<PathStep> path, uint32_t a_page,
                                                         uint32_t b_page, uint32_t g_page, uint64_t j) {
  QEL_ASSIGN_OR_RETURN(const InteriorNode a, read_interior(pager, a_page));
  QEL_ASSIGN_OR_RETURN(const InteriorNode b, read_interior(pager, b_page));
  QEL_ASSIGN_OR_RETURN(InteriorNode g, read_interior(pager, g_page));
  InteriorNode joined;
  joined.keys = a.keys;
  // The separator comes down between the two key lists to keep one more child than keys: 2 keys
  // with 3 children and 1 key with 2 children join into 4 keys with 5 children.
  joined.keys.push_back(g.keys[j]);
  joined.keys.insert(joined.keys.end(), b.keys.begin(), b.keys.end());
  joined.children = a.children;
  joined.children.insert(joined.children.end(), b.children.begin(), b.children.end());

  if (fits_with_limit(joined.keys)) {
    QEL_TRY(write_interior(pager, a_page, joined));
    QEL_TRY(free_page(pager, b_page));
    g.keys.erase(g.keys.begin() + static_cast<std::ptrdiff_t>(j));
    // Child j + 1 is the freed b_page; a_page keeps position j and now covers both ranges.
    g.children.erase(g.children.begin() + static_cast<std::ptrdiff_t>(j + 1));
    QEL_TRY(write_interior(pager, g_page, g));
    // The parent lost a key and may underflow as well. An empty path means it is the root, which
    // may hold few keys.
    if (!path.empty() && interior_underflows(g.keys)) {
      QEL_TRY(check_interior_underflow(pager, std::move(path), g_page));
    }
    return {};
  }
  QEL_ASSIGN_OR_RETURN(const uint64_t s, choose_interior_split(joined.keys));
  const auto split_key = static_cast<std::ptrdiff_t>(s);
  // Key s goes up to the parent and into neither half. With 7 joined keys and s = 3, each half
  // gets 3 keys and 4 children.
  InteriorNode left{{joined.keys.begin(), joined.keys.begin() + split_key},
                    {joined.children.begin(), joined.children.begin() + split_key + 1}};
  InteriorNode right{{joined.keys.begin() + split_key + 1, joined.keys.end()},
                     {joined.children.begin() + split_key + 1, joined.children.end()}};
  QEL_TRY(write_interior(pager, a_page, left));
  QEL_TRY(write_interior(pager, b_page, right));
  g.keys[j] = joined.keys[s];
  return write_interior_or_split(pager, std::move(path), g_page, g.keys, g.children);
}

// Picks the key to move up so that the larger half is as small as possible. With 5 keys of equal
// size, s = 2 gives halves of 2 and 2 and beats s = 1 with 1 and 3. On a tie the lowest s stays.
Result<uint64_t, StoreError> choose_interior_split(std::span<const int64_t> keys) {
  const uint64_t n = keys.size();
  const uint64_t limit = leaf_max_cells();
  std::optional<uint64_t> best;
  uint64_t best_score = 0;
  // s runs from 1 to n - 2, so both halves keep at least one key; fewer than 3 keys allow no split
  // and end in the error.
  for (uint64_t s = 1; n >= 3 && s + 2 <= n; ++s) {
    const auto left = keys.first(s);
    const auto right = keys.subspan(s + 1);
    if (left.size() > limit || right.size() > limit) continue;
    const uint64_t left_size = interior_page_size(left);
    const uint64_t right_size = interior_page_size(right);
    if (left_size > kUsableSize || right_size > kUsableSize) continue;
    const uint64_t score = std::max(left_size, right_size);
    if (!best || score < best_score) {
      best = s;
      best_score = score;
    }
  }
  if (!best) return StoreError::integrity("interior redistribute: no split keeps both halves within one page");
  return *best;
}

Result<void, StoreError> shrink_root(Pager& pager, uint32_t root) {
  // Each round removes one level; more rounds than pages (the count when the
  // first round reads the root) means a cycle.
  std::optional<uint32_t> page_count;
  // The count is unknown until the first visit, so the first round runs unconditionally.
  for (uint64_t round = 0; !page_count || round <= *page_count; ++round) {
    // The root is looked at in the cache: a packed interior page with keys
    // (the usual case) decodes, so nothing more is needed of it.
    std::optional<StoreError> error;
    std::optional<uint32_t> only_child;
    QEL_TRY(pager.visit_pages(root, [&](uint32_t, PageView page, const Pager::Walk& walk) -> std::optional<uint32_t> {
      if (!page_count) page_count = walk.page_count();
      const uint8_t type = page[0];
      if (type == kLeafPageType) return std::nullopt;
      if (type != kInteriorPageType) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%#04x", type);
        // The # flag of printf adds no 0x prefix to a zero value, so zero is spelled out.
        error = StoreError::integrity(std::string("unknown page-type byte ") + (type == 0 ? "0x00" : hex));
        return std::nullopt;
      }
      if (packed_interior_decodes(page)) {
        // With no cells left, the right pointer is the only child.
        if (page_cell_count(page) == 0) only_child = page_right_pointer(page);
        return std::nullopt;
      }
      auto node = decode_interior_page(page);
      if (!node) {
        error = node.error();
      } else if (node->keys.empty() && node->children.size() != 1) {
        error =
            StoreError::integrity("shrink_root: zero keys but " + std::to_string(node->children.size()) + " children");
      } else if (node->keys.empty()) {
        only_child = node->children.front();
      }
      return std::nullopt;
    }));
    if (error) return *error;
    if (!only_child) return {};
    QEL_ASSIGN_OR_RETURN(const PageBuf child_image, pager.read_page(*only_child));
    // The root takes the child's image before the child is freed, so the contents are in place
    // when that page is given up. The next round then tests the new root, which may itself have no
    // keys.
    QEL_TRY(pager.write_page(root, child_image));
    QEL_TRY(free_page(pager, *only_child));
  }
  return StoreError::integrity("shrink_root: cycle below root " + std::to_string(root));
}

}  // namespace qel::store
