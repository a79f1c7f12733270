#include "store/file_check.h"

#include <algorithm>
#include <optional>
#include <set>

#include "absl/container/flat_hash_set.h"
#include "store/btree/check.h"
#include "store/btree/page.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

namespace {

using Violations = std::vector<std::string>;

std::string page_list(const std::vector<uint32_t>& pages) {
  std::string out = "[";
  for (size_t idx = 0; idx < pages.size(); ++idx) {
    if (idx > 0) out += ", ";
    out += std::to_string(pages[idx]);
  }
  return out + "]";
}

template <class A, class B>
std::vector<uint32_t> sorted_intersection(const A& a, const B& b) {
  std::vector<uint32_t> out;
  for (const uint32_t page_no : a) {
    if (b.contains(page_no)) out.push_back(page_no);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reports the pages two sets share, in ascending order, after `what`.
template <class A, class B>
void report_overlap(const char* what, const A& a, const B& b, Violations& violations) {
  const std::vector<uint32_t> shared = sorted_intersection(a, b);
  if (!shared.empty()) violations.push_back(what + page_list(shared));
}

// Pages past the header's page count are never read by the store, yet take
// room in the file (a growth that was never committed).
void check_file_extent(uint32_t page_count, std::optional<uint32_t> file_pages, Violations& violations) {
  if (file_pages && *file_pages > page_count) {
    violations.push_back("file has " + std::to_string(*file_pages) +
                         " pages but header db_size=" + std::to_string(page_count) + ": " +
                         std::to_string(*file_pages - page_count) + " trailing pages past the recorded extent");
  }
}

// Whether the tree can be walked at all: without a page count or a root in
// range no further step has anything to measure against.
bool root_in_extent(uint32_t page_count, uint32_t root, Violations& violations) {
  if (page_count == 0) {
    violations.push_back("db_size=0: invalid (must be >= 1)");
    return false;
  }
  if (root == 0 || root > page_count) {
    violations.push_back("page " + std::to_string(root) +
                         ": root page number out of allocated range (db_size=" + std::to_string(page_count) + ")");
    return false;
  }
  return true;
}

// The freelist's pages; a broken freelist is one violation, and the later
// steps go on as if it were empty.
std::set<uint32_t> read_freelist(Pager& pager, Violations& violations) {
  auto walked = walk_freelist(pager);
  if (walked) return std::move(*walked);
  violations.push_back("freelist corruption: " + walked.error().display());
  return {};
}

// Every page from 2 on belongs to the tree, the freelist, an overflow chain
// or one of the other roots. A header page count far beyond the file would
// otherwise list millions of pages that do not exist; pages past the file's
// end are not reported.
void report_orphans(uint32_t page_count, std::optional<uint32_t> file_pages, const TreeCheckState& tree,
                    const std::set<uint32_t>& freelist, std::span<const uint32_t> other_roots, Violations& violations) {
  const absl::flat_hash_set<uint32_t> known(other_roots.begin(), other_roots.end());
  uint32_t orphan_scan_end = page_count;
  if (file_pages && *file_pages < page_count) orphan_scan_end = std::max<uint32_t>(*file_pages, 1);
  for (uint32_t page_no = 2; page_no <= orphan_scan_end; ++page_no) {
    if (tree.visited.contains(page_no) || freelist.contains(page_no) || tree.overflow_pages.contains(page_no) ||
        known.contains(page_no)) {
      continue;
    }
    violations.push_back("page " + std::to_string(page_no) +
                         ": allocated but not reachable from the tree and not on the freelist (orphaned page)");
  }
}

Result<void, StoreError> check_freelist_count(Pager& pager, const std::set<uint32_t>& freelist,
                                              Violations& violations) {
  QEL_ASSIGN_OR_RETURN(const uint32_t free_count, pager.read_header_u32(kHeaderFreelistCountOffset));
  if (freelist.size() != free_count) {
    violations.push_back("freelist count mismatch: header says " + std::to_string(free_count) +
                         ", actual freelist has " + std::to_string(freelist.size()) + " pages");
  }
  return {};
}

// The tree check bounds each leaf by its separators; this catches what
// bounds alone miss across leaves: the keys of all leaves in walk order must
// rise strictly. Only the first break is reported. Cells that do not decode
// were reported by the tree check and are left out here.
Result<void, StoreError> check_global_key_order(Pager& pager, const std::vector<uint32_t>& leaves,
                                                Violations& violations) {
  std::vector<int64_t> keys;
  for (const uint32_t leaf : leaves) {
    QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(leaf));
    const uint16_t count = page_cell_count(page);
    for (uint16_t slot = 0; slot < count; ++slot) {
      if (auto cell = leaf_cell_at(page, slot)) keys.push_back(cell->key);
    }
  }
  for (size_t idx = 1; idx < keys.size(); ++idx) {
    if (keys[idx - 1] >= keys[idx]) {
      violations.push_back(
          "cross-page key ordering violation: global key sequence not strictly ascending at position " +
          std::to_string(idx) + " (key[" + std::to_string(idx - 1) + "]=" + std::to_string(keys[idx - 1]) + ", key[" +
          std::to_string(idx) + "]=" + std::to_string(keys[idx]) + ")");
      break;
    }
  }
  return {};
}

// Follows the right-sibling pointers from the first leaf, as the scans do,
// and stops at the first link that leads out of the file, back into the
// chain or to a page that cannot be read (each one violation). Returns the
// leaves it went through.
std::vector<uint32_t> walk_sibling_chain(Pager& pager, uint32_t first_leaf, uint32_t page_count,
                                         Violations& violations) {
  absl::flat_hash_set<uint32_t> seen;
  std::vector<uint32_t> walked;
  for (uint32_t page_no = first_leaf; page_no != 0;) {
    if (page_no > page_count) {
      violations.push_back("leaf sibling link points to out-of-range page " + std::to_string(page_no) +
                           " (db_size=" + std::to_string(page_count) + ")");
      break;
    }
    if (!seen.insert(page_no).second) {
      violations.push_back("leaf sibling chain cycle: page " + std::to_string(page_no) + " visited twice");
      break;
    }
    walked.push_back(page_no);
    auto page = pager.read_page(page_no);
    if (!page) {
      violations.push_back("leaf " + std::to_string(page_no) + ": sibling read error: " + page.error().display());
      break;
    }
    page_no = page_right_pointer(*page);
  }
  return walked;
}

// The scans follow the sibling pointers, the lookups the interior pages: the
// two must agree on the leaves and their order. A chain already reported as
// broken (by any violation naming the sibling links) is not reported again
// as out of order.
void check_sibling_chain(Pager& pager, const std::vector<uint32_t>& leaves, uint32_t page_count,
                         Violations& violations) {
  if (leaves.empty()) return;
  const std::vector<uint32_t> walked = walk_sibling_chain(pager, leaves.front(), page_count, violations);
  const bool sibling_reported = std::any_of(violations.begin(), violations.end(), [](const std::string& text) {
    return text.find("sibling") != std::string::npos;
  });
  if (walked != leaves && !sibling_reported) {
    violations.push_back("leaf sibling chain order does not match tree-walk order: sibling=" + page_list(walked) +
                         ", tree-walk=" + page_list(leaves));
  }
}

}  // namespace

// The steps run in the order their violations are listed (the header
// promises that order), and each reads the pages it needs itself.
Result<std::vector<std::string>, StoreError> check_file_integrity(Pager& pager, uint32_t root,
                                                                  std::span<const uint32_t> other_roots) {
  Violations violations;
  QEL_ASSIGN_OR_RETURN(const uint32_t page_count, pager.read_header_u32(kHeaderPageCountOffset));
  std::optional<uint32_t> file_pages;
  if (auto length = pager.file_page_count()) file_pages = *length;
  check_file_extent(page_count, file_pages, violations);
  if (!root_in_extent(page_count, root, violations)) return violations;

  TreeCheckState tree;
  tree.page_count = page_count;
  check_tree(pager, root, 0, std::nullopt, std::nullopt, tree);
  for (std::string& text : tree.violations) violations.push_back(std::move(text));

  const std::set<uint32_t> freelist = read_freelist(pager, violations);
  report_overlap("pages on both the live tree and the freelist: ", tree.visited, freelist, violations);
  report_orphans(page_count, file_pages, tree, freelist, other_roots, violations);
  QEL_TRY(check_freelist_count(pager, freelist, violations));
  QEL_TRY(check_global_key_order(pager, tree.leaves, violations));
  check_sibling_chain(pager, tree.leaves, page_count, violations);
  report_overlap("pages are both B-tree nodes and overflow pages: ", tree.visited, tree.overflow_pages, violations);
  report_overlap("pages are both on the freelist and overflow pages: ", freelist, tree.overflow_pages, violations);
  return violations;
}

}  // namespace qel::store
