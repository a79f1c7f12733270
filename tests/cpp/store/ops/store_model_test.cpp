// Randomized delete-heavy runs of the native store against a std::map, with
// the whole-file check clean after every operation, under several leaf-cell
// limits, in autocommit and in explicit transactions (some rolled back).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "store_fixture.h"

namespace qel::store {
namespace {

using Model = std::map<int64_t, Bytes>;

class StoreModelTest : public StoreTest, public ::testing::WithParamInterface<std::optional<std::string>> {
 protected:
  // Compares the tree with the model pair by pair in key order. The sizes must match first, or the
  // model's iterator could run past its end. Maximum key and entry count are asked for separately,
  // as they could be wrong while the scan is right. A failed ASSERT leaves only this function, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void expect_same(uint32_t root, const Model& model) {
    auto scanned = store_->tree(root).full_scan();
    ASSERT_TRUE(scanned) << scanned.error().display();
    ASSERT_EQ(scanned->size(), model.size());
    auto expected = model.begin();
    for (const KeyValue& pair : *scanned) {
      ASSERT_EQ(pair.first, expected->first);
      ASSERT_EQ(pair.second, expected->second) << "key " << pair.first;
      ++expected;
    }
    auto max_key = store_->tree(root).max_key();
    ASSERT_TRUE(max_key);
    if (model.empty()) {
      EXPECT_FALSE(*max_key);
    } else {
      EXPECT_EQ(*max_key, std::optional<int64_t>(model.rbegin()->first));
    }
    auto count = store_->tree(root).entry_count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, model.size());
  }

  static Bytes value_for(std::mt19937_64& rng, int64_t key) {
    // Mostly small values, some filling half a page, a few overflowing.
    const uint64_t pick = rng() % 20;
    // Of 20 picks, 12 give 0 to 199 bytes, 6 give 1500 to 4299 and 2 give 8158 to 17157. Empty
    // values do occur.
    const size_t length = pick < 12 ? rng() % 200 : pick < 18 ? 1500 + rng() % 2800 : 8158 + rng() % 9000;
    // The pattern depends on key and length, so a value that ends up under another key is likely
    // to be noticed.
    return PatternBytes(length, static_cast<uint32_t>(key * 31 + length));
  }
};

TEST_P(StoreModelTest, DeleteHeavyRunsMatchTheModelAndLeaveNoGarbage) {
  EnvGuard env("MORVA_LEAF_MAX_CELLS", GetParam());
  // A fixed seed per limit repeats the same sequence of operations; only the number of rounds
  // depends on the clock.
  std::mt19937_64 rng(0x5eed + (GetParam() ? std::stoi(*GetParam()) : 0));
  const uint32_t root = *store_->create_tree();
  // Taken after create_tree, so the empty root is part of the baseline that the final comparison
  // uses.
  const uint32_t empty_live_pages = live_pages();
  Model model;
  // The model follows each operation at once, while this copy holds the last committed state, to
  // which a rollback must return.
  Model committed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(stress_seconds(2.0));
  int rounds = 0;
  while (rounds < 2 || std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    // Fill, then delete most keys, in a mix of autocommit and transactions.
    const int fill = 40 + static_cast<int>(rng() % 80);
    for (int phase = 0; phase < 2; ++phase) {
      // The second phase runs 20 steps longer than the fill and inserts in only about one step of
      // five, so the tree shrinks.
      const int steps = phase == 0 ? fill : fill + 20;
      int step = 0;
      while (step < steps) {
        const bool in_txn = rng() % 3 == 0;
        const int group = in_txn ? 1 + static_cast<int>(rng() % 8) : 1;
        if (in_txn) {
          ASSERT_TRUE(store_->begin_write());
        }
        bool failed = false;
        for (int op = 0; op < group && step < steps; ++op, ++step) {
          // Only 400 keys, from -100 to 299: inserts often replace an existing value, and negative
          // keys test the signed order.
          const int64_t key = static_cast<int64_t>(rng() % 400) - 100;
          if (phase == 0 || rng() % 5 == 0) {
            Bytes value = value_for(rng, key);
            auto inserted = store_->tree(root).insert(key, value);
            ASSERT_TRUE(inserted) << inserted.error().display();
            model[key] = std::move(value);
          } else {
            // Delete a present key most of the time.
            int64_t victim = key;
            // Three times in four, takes the first present key at or after the random one,
            // wrapping to the smallest. Otherwise the key may be absent, and deleting it must
            // succeed and change nothing.
            if (!model.empty() && rng() % 4 != 0) {
              auto it = model.lower_bound(key);
              if (it == model.end()) it = model.begin();
              victim = it->first;
            }
            auto removed = store_->tree(root).delete_key(victim);
            if (!removed) {
              // Only tiny limits may leave an interior join without a legal
              // split; the failed delete must then change nothing.
              ASSERT_TRUE(GetParam() && std::stoi(*GetParam()) < 3) << removed.error().display();
              ASSERT_NE(removed.error().display().find("no split keeps both halves"), std::string::npos)
                  << removed.error().display();
              failed = true;
              // Leaves before the loop's increment, so the failed operation does not count as a
              // step.
              break;
            }
            model.erase(victim);
          }
          if (!in_txn) {
            committed = model;
            ASSERT_EQ(check(root), std::vector<std::string>{});
          }
        }
        if (in_txn) {
          if (failed) {
            // After a failed operation the commit must be refused and the transaction stay open
            // for the rollback. That also undoes the earlier operations of the group: if the third
            // fails, the first two go as well.
            auto refused = store_->commit();
            ASSERT_FALSE(refused);
            ASSERT_TRUE(store_->rollback());
            model = committed;
          } else if (rng() % 4 == 0) {
            // A quarter of the sound transactions are dropped on purpose, to show that a rollback
            // restores contents and page accounting.
            ASSERT_TRUE(store_->rollback());
            model = committed;
          } else {
            auto done = store_->commit();
            ASSERT_TRUE(done) << done.error().display();
            committed = model;
          }
        } else if (failed) {
          model = committed;
        }
        ASSERT_EQ(check(root), std::vector<std::string>{});
        ASSERT_NO_FATAL_FAILURE(expect_same(root, model));
      }
    }
    // Every third round the contents must come back from the file through a new Store.
    if (rounds % 3 == 0) {
      reopen();
      ASSERT_NO_FATAL_FAILURE(expect_same(root, model));
    }
  }
  // Deleting everything returns every page but the root to the freelist.
  std::vector<int64_t> keys;
  // The keys are copied first because the loop below erases from the model.
  for (const auto& [key, value] : model) keys.push_back(key);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (const int64_t key : keys) {
    auto removed = store_->tree(root).delete_key(key);
    if (!removed) {
      // A refused delete keeps its key in the model, so the comparison after the loop expects it
      // to be still there.
      ASSERT_NE(removed.error().display().find("no split keeps both halves"), std::string::npos);
      continue;
    }
    model.erase(key);
    ASSERT_EQ(check(root), std::vector<std::string>{});
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(root, model));
  // Keys left by refused deletes still occupy pages, so the baseline applies only to an empty
  // tree.
  if (model.empty()) {
    EXPECT_EQ(live_pages(), empty_live_pages);
  }
}

// The name generator yields "limit_2" or "default", as gtest allows only letters, digits and
// underscores in these names.
INSTANTIATE_TEST_SUITE_P(Limits, StoreModelTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>("2"),
                                           std::optional<std::string>("3"), std::optional<std::string>("4")),
                         [](const auto& info) { return info.param ? "limit_" + *info.param : std::string("default"); });

}  // namespace
}  // namespace qel::store
