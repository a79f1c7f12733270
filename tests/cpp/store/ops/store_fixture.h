// A fresh store file per test, opened as a native Store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../btree/btree_fixture.h"
#include "store/pager.h"
#include "store/store.h"

namespace qel::store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name ends in "/<value>": one folder, not two,
    // so that TearDown removes everything the test made.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("qel_store_ops_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void reopen() {
    store_.reset();
    auto opened = Pager::open(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_unique<Store>(std::move(*opened));
  }
  std::vector<std::string> check(uint32_t root) {
    auto texts = store_->check_integrity(root);
    EXPECT_TRUE(texts) << texts.error().display();
    return texts ? *texts : std::vector<std::string>{"check failed"};
  }
  uint32_t live_pages() { return *store_->db_size() - *store_->free_page_count(); }

  // Seconds a stress loop may run: QEL_STRESS_SECONDS, small by default.
  static double stress_seconds(double fallback) {
    if (const char* text = std::getenv("QEL_STRESS_SECONDS")) return std::atof(text);
    return fallback;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace qel::store
