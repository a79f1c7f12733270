// A fresh store file per test with one table tree, rows written as records
// exactly as INSERT stores them, and counter snapshots.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/value.h"
#include "store/btree/page.h"
#include "store/pager.h"
#include "store/record_codec.h"
#include "store/store.h"

namespace qel::engine::testing {

struct Counters {
  uint64_t page_reads = 0;
  uint64_t cells_visited = 0;
  uint64_t full_scans = 0;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("qel_engine_exec_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its directory behind and process ids are reused, so old content is
    // cleared before the store is opened.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    auto opened = store::Pager::open(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_unique<store::Store>(std::move(*opened));
    auto root = store_->create_tree();
    ASSERT_TRUE(root) << root.error().display();
    root_ = *root;
  }
  void TearDown() override {
    ::unsetenv("MORVA_LEAF_MAX_CELLS");
    // The store is destroyed first, so its file is no longer in use when the directory goes.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Inserts inside one transaction (opened here unless one is open).
  void insert_rows(const std::vector<std::pair<int64_t, store::Row>>& rows) {
    // A caller that already opened a transaction keeps control of it: the rows join it and the
    // caller commits. This allows several calls in one transaction.
    const bool own = !store_->in_txn();
    if (own) {
      ASSERT_TRUE(store_->begin_write());
    }
    for (const auto& [rowid, row] : rows) {
      auto inserted = store_->tree(root_).insert(rowid, store::encode_record(row));
      ASSERT_TRUE(inserted) << inserted.error().display();
    }
    if (own) {
      ASSERT_TRUE(store_->commit());
    }
  }
  // The payload is stored without encoding, so a test can plant a malformed record. Unlike
  // insert_rows, this opens no transaction.
  void insert_raw(int64_t rowid, const std::vector<uint8_t>& payload) {
    ASSERT_TRUE(store_->tree(root_).insert(rowid, payload));
  }

  Counters counters() const { return {store_->read_count(), store_->cells_visited_count(), store_->full_scan_count()}; }
  // The counters are unsigned, so `before` must be the earlier snapshot of the same store.
  Counters delta(const Counters& before) const {
    const Counters now = counters();
    return {now.page_reads - before.page_reads, now.cells_visited - before.cells_visited,
            now.full_scans - before.full_scans};
  }

  // Pages from the root down to the leftmost leaf, read without counting.
  std::vector<uint32_t> leftmost_path() {
    std::vector<uint32_t> path;
    uint32_t page_no = root_;
    while (true) {
      path.push_back(page_no);
      auto page = store_->pager().read_page_for_scan(page_no);
      EXPECT_TRUE(page);
      // The first byte of a page is its type. When the root is itself a leaf, the path is just the
      // root.
      if ((*page)[0] == store::kLeafPageType) return path;
      auto node = store::decode_interior_page(*page);
      EXPECT_TRUE(node);
      page_no = node->children.front();
    }
  }

  // The leaves in chain order, read without counting.
  std::vector<uint32_t> leaves() {
    std::vector<uint32_t> out;
    // Page 0 ends the chain. The walk follows the pointers as stored, so it needs a chain without
    // a loop; take the list before using set_right_pointer to build one.
    for (uint32_t page_no = leftmost_path().back(); page_no != 0;) {
      out.push_back(page_no);
      auto page = store_->pager().read_page_for_scan(page_no);
      page_no = store::page_right_pointer(*page);
    }
    return out;
  }

  // Sets a leaf's right-sibling pointer, committed with a valid checksum.
  void set_right_pointer(uint32_t page_no, uint32_t sibling) {
    ASSERT_TRUE(store_->begin_write());
    ASSERT_TRUE(store_->pager().edit_page(page_no, [&](std::span<uint8_t> image) {
      // The pointer is big-endian in bytes 8 to 11: sibling 258 is written as 0, 0, 1, 2.
      image[8] = static_cast<uint8_t>(sibling >> 24);
      image[9] = static_cast<uint8_t>(sibling >> 16);
      image[10] = static_cast<uint8_t>(sibling >> 8);
      image[11] = static_cast<uint8_t>(sibling);
    }));
    ASSERT_TRUE(store_->commit());
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<store::Store> store_;
  uint32_t root_ = 0;
};

}  // namespace qel::engine::testing
