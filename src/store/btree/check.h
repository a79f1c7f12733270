// Integrity check of one B-tree: every page reachable from the root, every
// cell, the separator bounds, the leaf depths and each overflow chain.
//
// Violations are collected as texts, never returned as errors: one damaged
// page, cell or chain never stops the check of the rest. Nothing is written.
//
// Order of the texts: depth-first, left to right; a page's own texts come
// before its children's, and an interior page's leaf-depth texts after them;
// within a leaf, cell i's texts before cell i + 1's, a cell's chain texts
// after its key texts.
//
// The walk keeps an explicit stack rather than recursing: a damaged file (or
// a tiny MORVA_LEAF_MAX_CELLS) can make the tree arbitrarily deep. Every tree
// page is read once (the visited set is also the cycle guard).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qel::store {

class Pager;

// What one check accumulates; the whole-file check reads the page sets and
// the leaf list afterwards.
struct TreeCheckState {
  uint32_t page_count = 0;                      // header page count, read before the walk
  std::unordered_set<uint32_t> visited;         // tree pages seen
  std::vector<uint32_t> leaves;                 // in walk (= key) order
  std::unordered_set<uint32_t> overflow_pages;  // pages of every chain met
  std::vector<std::string> violations;
};

// Checks the subtree at `page_no` (depth 0 for the root; optional key bounds:
// lower inclusive, upper exclusive). Returns the depth of its leaves when at
// least one leaf was reached.
std::optional<uint64_t> check_tree(Pager& pager, uint32_t page_no, uint64_t depth, std::optional<int64_t> lower,
                                   std::optional<int64_t> upper, TreeCheckState& state);

// Checks the chain of one leaf cell: in range, no cycle, long enough but not
// a whole page too long, and readable back at its declared length.
void check_overflow_chain(Pager& pager, uint32_t first_page, uint64_t declared_length, TreeCheckState& state);

}  // namespace qel::store
