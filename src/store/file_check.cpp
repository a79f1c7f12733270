#include "store/file_check.h"

#include <algorithm>
#include <set>

#include "absl/container/flat_hash_set.h"
#include "store/btree/check.h"
#include "store/btree/page.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

namespace {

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

}  // namespace

Result<std::vector<std::string>, StoreError> check_file_integrity(Pager& pager, uint32_t root,
                                                                  std::span<const uint32_t> other_roots) {
  const absl::flat_hash_set<uint32_t> known(other_roots.begin(), other_roots.end());
  std::vector<std::string> violations;
  QEL_ASSIGN_OR_RETURN(const uint32_t page_count, pager.read_header_u32(kHeaderPageCountOffset));
  const std::string db_size = std::to_string(page_count);

  std::optional<uint32_t> file_pages;
  if (auto length = pager.file_page_count()) file_pages = *length;
  if (file_pages && *file_pages > page_count) {
    violations.push_back("file has " + std::to_string(*file_pages) + " pages but header db_size=" + db_size + ": " +
                         std::to_string(*file_pages - page_count) + " trailing pages past the recorded extent");
  }
  if (page_count == 0) {
    violations.push_back("db_size=0: invalid (must be >= 1)");
    return violations;
  }
  if (root == 0 || root > page_count) {
    violations.push_back("page " + std::to_string(root) +
                         ": root page number out of allocated range (db_size=" + db_size + ")");
    return violations;
  }

  TreeCheckState state;
  state.page_count = page_count;
  check_tree(pager, root, 0, std::nullopt, std::nullopt, state);
  for (std::string& text : state.violations) violations.push_back(std::move(text));

  std::set<uint32_t> freelist;
  if (auto walked = walk_freelist(pager)) {
    freelist = std::move(*walked);
  } else {
    violations.push_back("freelist corruption: " + walked.error().display());
  }
  const std::vector<uint32_t> tree_and_free = sorted_intersection(state.visited, freelist);
  if (!tree_and_free.empty()) {
    violations.push_back("pages on both the live tree and the freelist: " + page_list(tree_and_free));
  }

  // A header page count far beyond the file would otherwise list millions of
  // pages that do not exist; pages past the file's end are not reported.
  uint32_t orphan_scan_end = page_count;
  if (file_pages && *file_pages < page_count) orphan_scan_end = std::max<uint32_t>(*file_pages, 1);
  for (uint32_t page_no = 2; page_no <= orphan_scan_end; ++page_no) {
    if (state.visited.contains(page_no) || freelist.contains(page_no) || state.overflow_pages.contains(page_no) ||
        known.contains(page_no)) {
      continue;
    }
    violations.push_back("page " + std::to_string(page_no) +
                         ": allocated but not reachable from the tree and not on the freelist (orphaned page)");
  }

  QEL_ASSIGN_OR_RETURN(const uint32_t free_count, pager.read_header_u32(kHeaderFreelistCountOffset));
  if (freelist.size() != free_count) {
    violations.push_back("freelist count mismatch: header says " + std::to_string(free_count) +
                         ", actual freelist has " + std::to_string(freelist.size()) + " pages");
  }

  std::vector<int64_t> keys;
  for (const uint32_t leaf : state.leaves) {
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

  if (!state.leaves.empty()) {
    absl::flat_hash_set<uint32_t> seen;
    std::vector<uint32_t> walked;
    for (uint32_t page_no = state.leaves.front(); page_no != 0;) {
      if (page_no > page_count) {
        violations.push_back("leaf sibling link points to out-of-range page " + std::to_string(page_no) +
                             " (db_size=" + db_size + ")");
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
    const bool sibling_reported = std::any_of(violations.begin(), violations.end(), [](const std::string& text) {
      return text.find("sibling") != std::string::npos;
    });
    if (walked != state.leaves && !sibling_reported) {
      violations.push_back("leaf sibling chain order does not match tree-walk order: sibling=" + page_list(walked) +
                           ", tree-walk=" + page_list(state.leaves));
    }
  }

  const std::vector<uint32_t> tree_and_overflow = sorted_intersection(state.visited, state.overflow_pages);
  if (!tree_and_overflow.empty()) {
    violations.push_back("pages are both B-tree nodes and overflow pages: " + page_list(tree_and_overflow));
  }
  const std::vector<uint32_t> free_and_overflow = sorted_intersection(freelist, state.overflow_pages);
  if (!free_and_overflow.empty()) {
    violations.push_back("pages are both on the freelist and overflow pages: " + page_list(free_and_overflow));
  }
  return violations;
}

}  // namespace qel::store
