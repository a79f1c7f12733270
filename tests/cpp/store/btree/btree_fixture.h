// Shared fixture of the B-tree tests: a fresh store file per test, trees
// created as the native store will create them, an environment guard for
// MORVA_LEAF_MAX_CELLS, page patching, and a whole-tree audit that serves as
// the oracle of the randomized tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/btree/check.h"
#include "store/btree/cursor.h"
#include "store/btree/page.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

// Sets (or unsets) an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvGuard() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline Bytes PatternBytes(size_t length, uint32_t seed) {
  Bytes bytes(length);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

class BtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qel_btree_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    reopen();
  }
  void TearDown() override {
    pager_.reset();
    std::filesystem::remove_all(dir_);
  }

  void reopen() {
    pager_.reset();
    auto opened = Pager::open(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    pager_ = std::move(*opened);
  }

  // A new tree: an appended page formatted as an empty leaf.
  uint32_t create_tree() {
    auto page_no = pager_->append_page();
    EXPECT_TRUE(page_no) << page_no.error().display();
    auto written = write_empty_leaf(*pager_, *page_no);
    EXPECT_TRUE(written) << written.error().display();
    return *page_no;
  }

  uint32_t db_size() { return *pager_->db_size(); }

  PageBuf page(uint32_t page_no) {
    auto image = pager_->read_page(page_no);
    EXPECT_TRUE(image) << image.error().display();
    return image ? *image : PageBuf(kPageSize, 0);
  }

  // Edits a page's bytes; the write stamps a valid checksum, so only the
  // tree's own checks can notice.
  void patch(uint32_t page_no, const std::function<void(uint8_t*)>& edit) {
    PageBuf image = page(page_no);
    edit(image.data());
    ASSERT_TRUE(pager_->write_page(page_no, image));
  }

  std::vector<std::string> check(uint32_t root, TreeCheckState* out = nullptr) {
    TreeCheckState state;
    state.page_count = db_size();
    check_tree(*pager_, root, 0, std::nullopt, std::nullopt, state);
    if (out) *out = state;
    return state.violations;
  }

  // The checker's verdict plus what it cannot see alone: the leaf chain from
  // the first leaf runs exactly through the leaves in walk order and ends in
  // 0, and every page from 4 to the page count belongs to exactly one of the
  // trees in `roots`, their overflow chains or the freelist.
  void audit(const std::vector<uint32_t>& roots) {
    std::set<uint32_t> owned;
    for (const uint32_t root : roots) {
      TreeCheckState state;
      const std::vector<std::string> violations = check(root, &state);
      ASSERT_TRUE(violations.empty()) << "tree " << root << ": " << violations.front();
      auto first_leaf = leftmost_leaf(*pager_, root);
      ASSERT_TRUE(first_leaf);
      std::vector<uint32_t> chain;
      for (uint32_t leaf = *first_leaf; leaf != 0 && chain.size() <= state.leaves.size();) {
        chain.push_back(leaf);
        leaf = page_right_pointer(page(leaf));
      }
      ASSERT_EQ(chain, state.leaves) << "tree " << root << ": leaf chain differs from the tree's leaves";
      for (const std::unordered_set<uint32_t>* pages : {&state.visited, &state.overflow_pages}) {
        for (const uint32_t page_no : *pages) {
          ASSERT_TRUE(owned.insert(page_no).second) << "page " << page_no << " is used twice";
        }
      }
    }
    auto free_pages = walk_freelist(*pager_);
    ASSERT_TRUE(free_pages) << free_pages.error().display();
    for (const uint32_t page_no : *free_pages) {
      ASSERT_TRUE(owned.insert(page_no).second) << "free page " << page_no << " is also in use";
    }
    for (uint32_t page_no = kMetaRootPage + 1; page_no <= db_size(); ++page_no) {
      ASSERT_TRUE(owned.count(page_no)) << "page " << page_no << " is leaked";
    }
  }

  // Height in pages from root to leaf.
  uint32_t height(uint32_t root) {
    uint32_t levels = 1;
    for (PageBuf image = page(root); image[0] == kInteriorPageType; ++levels) {
      image = page(page_right_pointer(image));
    }
    return levels;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Pager> pager_;
};

}  // namespace qel::store
