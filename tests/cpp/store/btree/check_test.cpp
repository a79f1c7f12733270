/*
 * Builds small B-trees in a real store file, breaks them in a chosen way and compares the
 * checker's texts with the expected ones. The damage tables compare whole lists, so a missing,
 * extra or reordered report fails. Their cases start from one two-level tree, whose page numbers
 * travel in a Shape so that the damage can aim at a page and the expected text can name it. Damage
 * made through the pager gets a valid checksum; one test edits the file directly to get an invalid
 * one. Single trees go through check_tree, while the last test uses check_file_integrity to cover
 * the links between leaves.
 */
#include "store/btree/check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "btree_fixture.h"
#include "store/btree/overflow.h"
#include "store/btree/split.h"
#include "store/file_check.h"

namespace qel::store {
namespace {

std::string S(uint64_t number) { return std::to_string(number); }

class CheckTest : public BtreeTest {
 protected:
  struct Shape {
    uint32_t root, left, right;
  };

  // Root interior [100] over a left leaf {50, 99} and a right leaf
  // {100, 150}; the value of 150 fills a two-page overflow chain exactly.
  Shape two_level_tree() {
    Shape shape;
    shape.root = create_tree();
    // Both leaf numbers are needed before either leaf is written, because the left one stores the
    // right one as its sibling. These pages stay unformatted until the writes below.
    shape.left = *pager_->append_page();
    shape.right = *pager_->append_page();
    EXPECT_TRUE(write_leaf_entries(*pager_, shape.left, std::vector<LeafEntry>{{50, Bytes(3, 1)}, {99, Bytes(4, 2)}},
                                   shape.right));
    // Slot 1, key 150, is the cell the overflow cases aim at. A chain page carries 8184 bytes, so
    // 16368 fills two pages with nothing to spare, and the right leaf's sibling 0 ends the leaf
    // chain.
    EXPECT_TRUE(write_leaf_entries(*pager_, shape.right,
                                   std::vector<LeafEntry>{{100, Bytes(5, 3)}, {150, PatternBytes(16368, 1)}}, 0));
    // Overwrites the empty leaf that create_tree put on the root page; the root keeps its number.
    set_root({100}, {shape.left, shape.right}, shape.root);
    return shape;
  }

  // Takes one child more than keys, so no keys and one child is a valid call. Keys are written in
  // the order given, even a wrong one, which the damage cases depend on.
  void set_root(std::vector<int64_t> keys, std::vector<uint32_t> children, uint32_t root) {
    ASSERT_TRUE(pager_->write_page(root, build_interior_page(keys, children).value()));
  }

  // Meaningful just for a slot whose value overflowed: there the stored payload offset leads to
  // the number of the chain's first page. On an inline value the same four bytes would be data.
  uint32_t first_overflow_page(uint32_t leaf, uint64_t slot) {
    const PageBuf image = page(leaf);
    return read_page_u32(image, leaf_cell_at(image, slot).value().payload_offset).value();
  }
};

TEST_F(CheckTest, SoundTreesAreClean) {
  const uint32_t empty = create_tree();
  TreeCheckState state;
  state.page_count = db_size();
  // The result is the depth of the leaves below the root, so a lone leaf gives 0 and the two-level
  // tree further down gives 1.
  EXPECT_EQ(check_tree(*pager_, empty, 0, std::nullopt, std::nullopt, state), std::optional<uint64_t>(0));
  EXPECT_TRUE(state.violations.empty());
  EXPECT_EQ(state.leaves, std::vector<uint32_t>{empty});

  const Shape shape = two_level_tree();
  TreeCheckState two;
  two.page_count = db_size();
  EXPECT_EQ(check_tree(*pager_, shape.root, 0, std::nullopt, std::nullopt, two), std::optional<uint64_t>(1));
  EXPECT_TRUE(two.violations.empty()) << two.violations.front();
  EXPECT_EQ(two.leaves, (std::vector<uint32_t>{shape.left, shape.right}));
  const uint32_t chain = first_overflow_page(shape.right, 1);
  // The two chain pages have consecutive numbers. The damage cases rely on this when they patch
  // chain + 1 as the last page.
  EXPECT_EQ(two.overflow_pages, (std::unordered_set<uint32_t>{chain, chain + 1}));
}

TEST_F(CheckTest, EveryDamageIsReportedWithItsText) {
  // The expected texts are built at run time, since page numbers and the page count depend on the
  // trees that earlier cases left in the same store.
  struct Case {
    const char* name;
    // Damages the fresh tree and returns the texts expected from it.
    std::function<std::vector<std::string>(const Shape&)> damage;
  };
  const Case cases[] = {
      {"leaf keys out of order",
       [&](const Shape& t) {
         EXPECT_TRUE(write_leaf_entries(*pager_, t.left, std::vector<LeafEntry>{{99, {}}, {50, {}}}, t.right));
         return std::vector<std::string>{"page " + S(t.left) +
                                         ": leaf keys not strictly in order at position 1 (keys[0]=99, keys[1]=50)"};
       }},
      {"separator equal to a key on its left",
       [&](const Shape& t) {
         // Upper bounds are exclusive: with separator 99 the left leaf may hold keys up to 98, so
         // its 99 is reported while 50 passes.
         set_root({99}, {t.left, t.right}, t.root);
         return std::vector<std::string>{"page " + S(t.left) +
                                         ": leaf key 99 at/above subtree upper bound 99 (misrouting separator)"};
       }},
      {"separator above keys on its right",
       [&](const Shape& t) {
         // Lower bounds are inclusive: 100 is below 120 and is reported, 150 is not. The left leaf
         // still fits under the raised bound.
         set_root({120}, {t.left, t.right}, t.root);
         return std::vector<std::string>{"page " + S(t.right) +
                                         ": leaf key 100 below subtree lower bound 120 (misrouting separator)"};
       }},
      {"interior keys out of order",
       [&](const Shape& t) {
         // The third child is an empty leaf, so it adds no key reports of its own. The right leaf
         // gets the impossible range from 100 to below 50, which makes both of its keys fail
         // against the upper bound.
         const uint32_t extra = create_tree();
         set_root({100, 50}, {t.left, t.right, extra}, t.root);
         const std::string right = "page " + S(t.right) + ": leaf key ";
         return std::vector<std::string>{
             "page " + S(t.root) + ": interior keys not strictly in order at position 1 (keys[0]=100, keys[1]=50)",
             right + "100 at/above subtree upper bound 50 (misrouting separator)",
             right + "150 at/above subtree upper bound 50 (misrouting separator)"};
       }},
      {"two cells share a child",
       [&](const Shape& t) {
         // The second reference is reported without walking the leaf again; otherwise 50 and 99
         // would also fail the lower bound 100. The right leaf, now unreachable from the root,
         // draws no text from a check of this tree.
         set_root({100}, {t.left, t.left}, t.root);
         return std::vector<std::string>{"page " + S(t.left) +
                                         ": referenced more than once (cycle or double-reference)"};
       }},
      {"child never formatted",
       [&](const Shape& t) {
         const uint32_t blank = *pager_->append_page();
         set_root({100}, {t.left, blank}, t.root);
         return std::vector<std::string>{"page " + S(blank) + ": integrity violation: unknown page-type byte 0x00"};
       }},
      {"child beyond the page count",
       [&](const Shape& t) {
         // One bad child number gives two texts: the parent reports the reference, then the page
         // itself is reported when its turn comes.
         set_root({100}, {t.left, 4000}, t.root);
         const std::string n = S(db_size());
         return std::vector<std::string>{
             "page " + S(t.root) + ": child page 4000 out of allocated range (db_size=" + n + ")",
             "page 4000: page number out of allocated range (db_size=" + n + ")"};
       }},
      {"interior cell pointer on the last bytes",
       [&](const Shape& t) {
         // Bytes 12 and 13 hold the pointer of cell 0. The leaf case below patches the same place,
         // with 5 pointing back before the pointer array.
         patch(t.root, [](uint8_t* p) { put_u16(p + 12, 8185); });
         return std::vector<std::string>{"page " + S(t.root) +
                                         ": interior decode error: integrity violation: interior cell 0 pointer 8185 "
                                         "outside usable area"};
       }},
      {"leaf cell pointer inside the header",
       [&](const Shape& t) {
         patch(t.left, [](uint8_t* p) { put_u16(p + 12, 5); });
         return std::vector<std::string>{"page " + S(t.left) +
                                         ": cell 0 decode error: integrity violation: leaf cell 0 pointer 5 outside "
                                         "usable area"};
       }},
      {"leaves at different depths",
       [&](const Shape& t) {
         const uint32_t middle = *pager_->append_page();
         // A keyless interior page puts the left leaf one level deeper, at depth 2, while the
         // right leaf hangs directly off the root at depth 1. The depth text comes last because
         // the root can compare its subtrees only after they are walked.
         set_root({}, {t.left}, middle);
         set_root({100}, {t.right, middle}, t.root);  // right leaf first: keys 100, 150 below 100
         return std::vector<std::string>{
             "page " + S(t.right) + ": leaf key 100 at/above subtree upper bound 100 (misrouting separator)",
             "page " + S(t.right) + ": leaf key 150 at/above subtree upper bound 100 (misrouting separator)",
             "page " + S(t.left) + ": leaf key 50 below subtree lower bound 100 (misrouting separator)",
             "page " + S(t.left) + ": leaf key 99 below subtree lower bound 100 (misrouting separator)",
             "page " + S(t.root) + ": subtrees have leaves at different depths (1 vs 2)"};
       }},
      {"overflow chain ends a page early",
       [&](const Shape& t) {
         const uint32_t chain = first_overflow_page(t.right, 1);
         // An overflow page begins with the number of the next one, and 0 ends the chain. Cutting
         // it after the first page leaves 8184 of the 16368 bytes.
         patch(chain, [](uint8_t* p) { put_u32(p, 0); });
         return std::vector<std::string>{"overflow chain starting at page " + S(chain) +
                                         ": collected 8184 bytes < declared 16368"};
       }},
      {"overflow chain with a leaked last page",
       [&](const Shape& t) {
         const uint32_t chain = first_overflow_page(t.right, 1);
         // The extra page holds a single byte, but the checker counts a full page for it: 3 * 8184
         // = 24552, one whole page above the declared 16368.
         const uint32_t extra = write_overflow_chain(*pager_, Bytes{7}).value();
         patch(chain + 1, [&](uint8_t* p) { put_u32(p, extra); });
         return std::vector<std::string>{"overflow chain starting at page " + S(chain) +
                                         ": 24552 bytes exceeds declared 16368 by a full page (leaked overflow pages)"};
       }},
      {"overflow chain cycle",
       [&](const Shape& t) {
         const uint32_t chain = first_overflow_page(t.right, 1);
         // The last page now leads back to the first. The cycle is the one text expected, with no
         // complaint about the length besides.
         patch(chain + 1, [&](uint8_t* p) { put_u32(p, chain); });
         return std::vector<std::string>{"overflow chain cycle at page " + S(chain)};
       }},
      {"overflow chain leaves the file",
       [&](const Shape& t) {
         const uint32_t chain = first_overflow_page(t.right, 1);
         patch(chain, [&](uint8_t* p) { put_u32(p, 5000); });
         return std::vector<std::string>{"overflow chain page 5000 out of range (db_size=" + S(db_size()) + ")"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape shape = two_level_tree();
    // The damage must run before the check, and it also fixes the expected page count after any
    // page it appended.
    const std::vector<std::string> expected = c.damage(shape);
    const std::vector<std::string> found = check(shape.root);
    EXPECT_EQ(found, expected);
  }
}

TEST_F(CheckTest, UnreadablePagesAreReportedAndSkipped) {
  const Shape shape = two_level_tree();
  // The tree has to be in the file before its bytes are edited from outside, so it is committed
  // and the pager is released first.
  ASSERT_TRUE(pager_->begin_write());
  ASSERT_TRUE(pager_->commit());
  pager_.reset();
  {
    // The inner scope closes the stream, which flushes the byte before the store is opened again.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Written past the pager, unlike patch, so the page keeps its old checksum and the next read
    // fails.
    file.seekp(static_cast<std::streamoff>(page_offset(shape.left)) + 100);
    file.put('\x5a');
  }
  reopen();
  const std::vector<std::string> found = check(shape.root);
  // One text means the walk went on past the unreadable leaf and blamed neither the root nor the
  // right leaf for it.
  ASSERT_EQ(found.size(), 1u);
  const std::string prefix =
      "page " + S(shape.left) + ": read error: checksum mismatch on page " + S(shape.left) + " (expected 0x";
  // Compares just the beginning, because the checksum values that follow are not fixed by the
  // test.
  EXPECT_EQ(found[0].rfind(prefix, 0), 0u) << found[0];
}

TEST_F(CheckTest, DeepDegenerateTreesDoNotExhaustTheStack) {
  // A chain of 20000 keyless interior pages over one leaf: sound by the
  // checker's rules, and far deeper than any recursion should go.
  const uint32_t leaf = create_tree();
  uint32_t child = leaf;
  // Built from the leaf upwards, since each page needs its child's number. With no keys there are
  // no bounds to violate, and the leaf ends up 20000 levels below the last page made.
  for (int level = 0; level < 20000; ++level) {
    const uint32_t node = *pager_->append_page();
    set_root({}, {child}, node);
    child = node;
  }
  TreeCheckState state;
  state.page_count = db_size();
  EXPECT_EQ(check_tree(*pager_, child, 0, std::nullopt, std::nullopt, state), std::optional<uint64_t>(20000));
  EXPECT_TRUE(state.violations.empty());
}

// The whole-file check walks the sibling pointers apart from the tree: each
// way a chain can break is one text, and a chain reported broken is not
// reported again as out of order.
TEST_F(CheckTest, FileCheckReportsEachBreakOfTheLeafChain) {
  // Both functions take the Shape because the page numbers exist only once the case's tree is
  // built.
  struct Case {
    const char* name;
    std::function<uint32_t(const Shape&)> left_sibling;
    std::function<std::vector<std::string>(const Shape&)> expected;
  };
  const Case cases[] = {
      {"sound", [](const Shape& t) { return t.right; }, [](const Shape&) { return std::vector<std::string>{}; }},
      {"link past the file", [](const Shape&) { return 99u; },
       [&](const Shape&) {
         return std::vector<std::string>{"leaf sibling link points to out-of-range page 99 (db_size=" + S(db_size()) +
                                         ")"};
       }},
      {"link back to itself", [](const Shape& t) { return t.left; },
       [](const Shape& t) {
         return std::vector<std::string>{"leaf sibling chain cycle: page " + S(t.left) + " visited twice"};
       }},
      {"chain ends early", [](const Shape&) { return 0u; },
       [](const Shape& t) {
         // With sibling 0 the chain stops at the left leaf, a valid end in itself, so the fault
         // shows only when compared with the two leaves of the tree walk.
         return std::vector<std::string>{"leaf sibling chain order does not match tree-walk order: sibling=[" +
                                         S(t.left) + "], tree-walk=[" + S(t.left) + ", " + S(t.right) + "]"};
       }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A fresh store for each case makes the root the first page appended, so the pages below it
    // are just those a new file starts with. The pager is released before its directory is
    // deleted.
    pager_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    reopen();
    const Shape shape = two_level_tree();
    // Rewrites the left leaf with the entries it already had, so the sibling link is the one thing
    // that differs between cases.
    ASSERT_TRUE(write_leaf_entries(*pager_, shape.left, std::vector<LeafEntry>{{50, Bytes(3, 1)}, {99, Bytes(4, 2)}},
                                   test_case.left_sibling(shape)));
    // The pages a fresh file holds before the tree belong to no tree here.
    std::vector<uint32_t> others;
    for (uint32_t page_no = 2; page_no < shape.root; ++page_no) others.push_back(page_no);
    auto texts = check_file_integrity(*pager_, shape.root, others);
    ASSERT_TRUE(texts) << texts.error().display();
    EXPECT_EQ(*texts, test_case.expected(shape));
  }
}
}  // namespace
}  // namespace qel::store
