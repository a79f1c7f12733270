/*
 * Walks a B-tree depth first and records each broken rule it finds as text in state.violations,
 * going on where it can so that one run reports many problems. check_tree keeps its own stack of
 * InteriorFrame values instead of recursing. enter_page checks a page on the way down, with the
 * key bounds set by its parent, and leave_interior compares leaf depths on the way up. Leaf cells
 * that spill over are passed to check_overflow_chain. The visited set is not cleared here, so a
 * page reached twice under one state is reported.
 */
#include "store/btree/check.h"

#include <cstdio>

#include "store/btree/overflow.h"
#include "store/btree/page.h"
#include "store/pager.h"

namespace qel::store {

namespace {

std::string page_prefix(uint32_t page_no) { return "page " + std::to_string(page_no) + ": "; }

std::string hex_byte(uint8_t byte) {
  // "0x", two digits and the terminator need 5 bytes.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

// An interior page whose children are still being visited.
struct InteriorFrame {
  uint32_t page_no;
  uint64_t depth;
  // Keys below this page must be at least lower and less than upper; an empty bound means no limit
  // on that side.
  std::optional<int64_t> lower;
  std::optional<int64_t> upper;
  // Owned by the frame, so the page itself need not be held while the children are read.
  InteriorNode node;
  size_t next_child = 0;
  std::vector<uint64_t> leaf_depths;  // in child order, for children that reached a leaf
};

void check_leaf(Pager& pager, uint32_t page_no, PageView page, std::optional<int64_t> lower,
                std::optional<int64_t> upper, TreeCheckState& state) {
  const std::string prefix = page_prefix(page_no);
  const uint16_t count = page_cell_count(page);
  std::optional<int64_t> previous;
  for (uint32_t slot = 0; slot < count; ++slot) {
    auto cell = leaf_cell_at(page, slot);
    if (!cell) {
      // An unreadable cell is skipped without touching previous, so the next good key is compared
      // with the last good one.
      state.violations.push_back(prefix + "cell " + std::to_string(slot) + " decode error: " + cell.error().display());
      continue;
    }
    const int64_t key = cell->key;
    // Equal keys are a violation too. previous is set only after an earlier slot was read, so slot
    // - 1 cannot wrap below zero.
    if (previous && key <= *previous) {
      // Names slot - 1 even when the previous key came from further back.
      state.violations.push_back(prefix + "leaf keys not strictly in order at position " + std::to_string(slot) +
                                 " (keys[" + std::to_string(slot - 1) + "]=" + std::to_string(*previous) + ", keys[" +
                                 std::to_string(slot) + "]=" + std::to_string(key) + ")");
    }
    if (lower && key < *lower) {
      state.violations.push_back(prefix + "leaf key " + std::to_string(key) + " below subtree lower bound " +
                                 std::to_string(*lower) + " (misrouting separator)");
    }
    // The upper bound is exclusive: with a separator of 10, key 10 is wrong in the child to its
    // left and right in the child to its right.
    if (upper && key >= *upper) {
      state.violations.push_back(prefix + "leaf key " + std::to_string(key) + " at/above subtree upper bound " +
                                 std::to_string(*upper) + " (misrouting separator)");
    }
    if (cell->overflow) {
      auto first_page = read_page_u32(page, cell->payload_offset);
      if (!first_page) {
        state.violations.push_back(prefix + "cell " + std::to_string(slot) +
                                   " overflow pointer read error: " + first_page.error().display());
      } else {
        check_overflow_chain(pager, *first_page, cell->payload_length, state);
      }
    }
    // Updated even after a violation, so keys 5, 3, 4 give one report, for 3, and not a second for
    // 4.
    previous = key;
  }
}

// Steps 1-4 and the page's own checks. Returns the leaf depth for a leaf,
// nothing for a page that stops here, and fills `frame` for an interior page
// whose children are to be visited.
std::optional<uint64_t> enter_page(Pager& pager, uint32_t page_no, uint64_t depth, std::optional<int64_t> lower,
                                   std::optional<int64_t> upper, TreeCheckState& state,
                                   std::optional<InteriorFrame>& frame) {
  const std::string prefix = page_prefix(page_no);
  const std::string db_size = std::to_string(state.page_count);
  if (page_no == 0 || page_no > state.page_count) {
    state.violations.push_back(prefix + "page number out of allocated range (db_size=" + db_size + ")");
    return std::nullopt;
  }
  // The insert both tests and marks the page. It also ends the walk on a cycle, since a page seen
  // before is not entered again.
  if (!state.visited.insert(page_no).second) {
    state.violations.push_back(prefix + "referenced more than once (cycle or double-reference)");
    return std::nullopt;
  }
  auto page = pager.read_page(page_no);
  if (!page) {
    state.violations.push_back(prefix + "read error: " + page.error().display());
    return std::nullopt;
  }
  const uint8_t type = (*page)[0];
  if (type == kLeafPageType) {
    check_leaf(pager, page_no, *page, lower, upper, state);
    // Children are visited left to right, so leaves are listed in tree order. A leaf with
    // violations is listed as well.
    state.leaves.push_back(page_no);
    return depth;
  }
  if (type != kInteriorPageType) {
    state.violations.push_back(prefix + "integrity violation: unknown page-type byte " + hex_byte(type));
    return std::nullopt;
  }

  auto node = decode_interior_page(*page);
  if (!node) {
    state.violations.push_back(prefix + "interior decode error: " + node.error().display());
    return std::nullopt;
  }
  // Refers into node, so it must not be used after the move into the frame below.
  const std::vector<int64_t>& keys = node->keys;
  for (size_t key_idx = 1; key_idx < keys.size(); ++key_idx) {
    if (keys[key_idx] <= keys[key_idx - 1]) {
      state.violations.push_back(prefix + "interior keys not strictly in order at position " + std::to_string(key_idx) +
                                 " (keys[" + std::to_string(key_idx - 1) + "]=" + std::to_string(keys[key_idx - 1]) +
                                 ", keys[" + std::to_string(key_idx) + "]=" + std::to_string(keys[key_idx]) + ")");
    }
  }
  // Reported without stopping; check_tree still visits the children that are there.
  if (node->children.size() != keys.size() + 1) {
    state.violations.push_back(prefix + "interior child count " + std::to_string(node->children.size()) +
                               " != len(keys)+1 (" + std::to_string(keys.size() + 1) + ")");
  }
  // Names the parent that holds the bad pointer. When the walk reaches that child, enter_page
  // reports it again under the child's own number.
  for (const uint32_t child : node->children) {
    if (child == 0 || child > state.page_count) {
      state.violations.push_back(prefix + "child page " + std::to_string(child) +
                                 " out of allocated range (db_size=" + db_size + ")");
    }
  }
  // The filled frame, not the empty return value, tells check_tree that there are children to
  // visit.
  frame = InteriorFrame{page_no, depth, lower, upper, std::move(*node), 0, {}};
  return std::nullopt;
}

// The depth texts of a finished interior page, and what it reports upward.
std::optional<uint64_t> leave_interior(const InteriorFrame& frame, TreeCheckState& state) {
  // No child reached a leaf, so there is no depth to compare or pass up.
  if (frame.leaf_depths.empty()) return std::nullopt;
  const uint64_t first = frame.leaf_depths.front();
  // Compared with the first depth, not the neighbour: 3, 4, 4 gives two reports, and 3 is passed
  // up.
  for (size_t depth_idx = 1; depth_idx < frame.leaf_depths.size(); ++depth_idx) {
    if (frame.leaf_depths[depth_idx] != first) {
      state.violations.push_back(page_prefix(frame.page_no) + "subtrees have leaves at different depths (" +
                                 std::to_string(first) + " vs " + std::to_string(frame.leaf_depths[depth_idx]) + ")");
    }
  }
  return first;
}

}  // namespace

std::optional<uint64_t> check_tree(Pager& pager, uint32_t page_no, uint64_t depth, std::optional<int64_t> lower,
                                   std::optional<int64_t> upper, TreeCheckState& state) {
  std::vector<InteriorFrame> stack;
  std::optional<InteriorFrame> frame;
  std::optional<uint64_t> result = enter_page(pager, page_no, depth, lower, upper, state, frame);
  // If the starting page is a leaf or was refused, no frame exists and the result is already
  // final.
  if (frame) stack.push_back(std::move(*frame));

  while (!stack.empty()) {
    InteriorFrame& top = stack.back();
    const size_t child_count = top.node.children.size();
    const size_t key_count = top.node.keys.size();
    if (top.next_child < child_count) {
      // Stepped before the child is entered, so the frame resumes at the next sibling once the
      // child's subtree is done.
      const size_t child_idx = top.next_child++;
      // Child i holds keys from keys[i-1] (inclusive) to keys[i] (exclusive);
      // the outer children inherit the page's own bounds. Children beyond
      // keys + 1 cannot come from the decoder; they would get the page's
      // upper bound rather than index past the keys.
      const std::optional<int64_t> child_lower =
          child_idx == 0 ? top.lower : std::optional<int64_t>(top.node.keys[std::min(child_idx, key_count) - 1]);
      // With keys 10 and 20, child 0 gets upper bound 10, child 1 gets 10 to 20, and child 2
      // starts at 20 and takes the page's own upper bound.
      const std::optional<int64_t> child_upper =
          child_idx < key_count ? std::optional<int64_t>(top.node.keys[child_idx]) : top.upper;
      // Moving a frame onto the stack leaves the optional engaged, and enter_page sets it for
      // interior pages alone. Without the reset, a leaf would push the old frame again.
      frame.reset();
      const std::optional<uint64_t> child_depth =
          enter_page(pager, top.node.children[child_idx], top.depth + 1, child_lower, child_upper, state, frame);
      // `top` may dangle after a push; record first.
      if (child_depth) top.leaf_depths.push_back(*child_depth);
      if (frame) stack.push_back(std::move(*frame));
      continue;
    }
    // Must run before pop_back, which destroys the frame that top refers to.
    const std::optional<uint64_t> finished = leave_interior(top, state);
    stack.pop_back();
    // The last frame to go belongs to the starting page, so its depth is the result; other depths
    // go to the parent.
    if (stack.empty()) {
      result = finished;
    } else if (finished) {
      stack.back().leaf_depths.push_back(*finished);
    }
  }
  return result;
}

void check_overflow_chain(Pager& pager, uint32_t first_page, uint64_t declared_length, TreeCheckState& state) {
  const std::string first = std::to_string(first_page);
  const std::string declared = std::to_string(declared_length);
  // Local to one chain, to catch a cycle; state.overflow_pages gathers pages over many chains.
  std::unordered_set<uint32_t> chain;
  uint64_t collected = 0;
  uint32_t page_no = first_page;
  while (page_no != 0) {
    if (chain.count(page_no) != 0) {
      state.violations.push_back("overflow chain cycle at page " + std::to_string(page_no));
      return;
    }
    // Zero needs no test here, as it ends the loop.
    if (page_no > state.page_count) {
      state.violations.push_back("overflow chain page " + std::to_string(page_no) +
                                 " out of range (db_size=" + std::to_string(state.page_count) + ")");
      return;
    }
    chain.insert(page_no);
    state.overflow_pages.insert(page_no);
    auto page = pager.read_page(page_no);
    if (!page) {
      state.violations.push_back("overflow page " + std::to_string(page_no) +
                                 ": read error: " + page.error().display());
      return;
    }
    // Whole pages are counted, not what the last one really carries.
    collected += kOverflowPagePayload;
    // The page starts with the number of the next one; 0 marks the end of the chain.
    page_no = get_u32(page->data());
  }
  const std::string prefix = "overflow chain starting at page " + first + ": ";
  // Returning here also keeps the unsigned subtraction below from wrapping.
  if (collected < declared_length) {
    state.violations.push_back(prefix + "collected " + std::to_string(collected) + " bytes < declared " + declared);
    return;
  }
  // With a page payload of P and P + 1 bytes declared, two pages leave P - 1 spare, which is fine;
  // a third leaves 2P - 1 and is reported.
  if (collected - declared_length >= kOverflowPagePayload) {
    state.violations.push_back(prefix + std::to_string(collected) + " bytes exceeds declared " + declared +
                               " by a full page (leaked overflow pages)");
  }
  // Reads the value itself, because the count above is in whole pages and cannot show the exact
  // length.
  auto value = read_overflow_chain(pager, first_page, declared_length);
  if (!value) {
    state.violations.push_back(prefix + "reassembly error: " + value.error().display());
  } else if (value->size() != declared_length) {
    state.violations.push_back(prefix + "reassembled " + std::to_string(value->size()) + " bytes != declared " +
                               declared);
  }
}

}  // namespace qel::store
