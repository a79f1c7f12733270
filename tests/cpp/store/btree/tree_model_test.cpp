// Randomized inserts, replacements, lookups and scans checked against a
// std::map, with the tree checker and a whole-file page audit as oracles.
// QEL_BTREE_MODEL_OPS sets the number of operations per run (default small,
// so the suite stays fast; raise it for a longer soak).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "btree_fixture.h"
#include "common/random/random_bytes.h"
#include "store/btree/split.h"

namespace qel::store {
namespace {

uint64_t OpsPerRun() {
  if (const char* text = std::getenv("QEL_BTREE_MODEL_OPS")) return std::strtoull(text, nullptr, 10);
  return 400;
}

class TreeModelTest : public BtreeTest {
 protected:
  // One run: random operations on a fresh tree, checked step by step.
  // `limits` lists the values of MORVA_LEAF_MAX_CELLS to cycle through
  // during the run (nullopt = unset).
  void run(uint64_t seed, const std::vector<std::optional<std::string>>& limits) {
    EnvGuard env("MORVA_LEAF_MAX_CELLS", limits.front());
    std::mt19937_64 rng(seed);
    const uint32_t root = create_tree();
    std::map<int64_t, Bytes> model;
    const uint64_t ops = OpsPerRun();

    auto random_key = [&]() -> int64_t {
      switch (rng() % 4) {
        case 0: return static_cast<int64_t>(rng());  // anywhere in the signed range
        case 1:
          if (!model.empty()) {  // an existing key: a replacement
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            return it->first;
          }
          [[fallthrough]];
        default: return static_cast<int64_t>(rng() % 2000) - 1000;  // dense, both signs
      }
    };
    auto random_value = [&]() {
      const uint64_t roll = rng() % 100;
      size_t length;
      if (roll < 60) {
        length = rng() % 64;
      } else if (roll < 85) {
        length = 500 + rng() % 3000;
      } else if (roll < 93) {
        length = 8150 + rng() % 16;  // both sides of the inline limit
      } else {
        length = 8158 + rng() % (3 * 8184);  // one to four overflow pages
      }
      return PatternBytes(length, static_cast<uint32_t>(rng()));
    };

    for (uint64_t op = 0; op < ops; ++op) {
      if (limits.size() > 1 && op % 50 == 49) env.set(limits[(op / 50) % limits.size()]);
      const uint64_t kind = rng() % 10;
      if (kind < 6) {
        const int64_t key = random_key();
        const Bytes value = random_value();
        auto inserted = tree_insert(*pager_, root, key, value);
        ASSERT_TRUE(inserted) << inserted.error().display();
        EXPECT_EQ(*inserted, model.count(key) == 0) << "key " << key;
        model[key] = value;
      } else if (kind < 8) {
        const int64_t key = random_key();
        auto found = tree_get(*pager_, root, key);
        ASSERT_TRUE(found) << found.error().display();
        const auto expected = model.find(key);
        ASSERT_EQ(found->has_value(), expected != model.end()) << "key " << key;
        if (*found) {
          ASSERT_EQ(**found, expected->second);
        }
      } else if (kind < 9) {
        int64_t lo = random_key(), hi = random_key();
        if (rng() % 4 != 0 && hi < lo) std::swap(lo, hi);
        auto range = tree_range_scan(*pager_, root, lo, hi);
        ASSERT_TRUE(range) << range.error().display();
        std::vector<KeyValue> expected;
        if (lo <= hi) {
          for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi; ++it) {
            expected.emplace_back(it->first, it->second);
          }
        }
        ASSERT_EQ(*range, expected) << "range [" << lo << ", " << hi << "]";
      } else {
        std::vector<int64_t> keys(rng() % 8);
        for (int64_t& key : keys) key = random_key();
        std::sort(keys.begin(), keys.end());
        auto many = tree_get_many(*pager_, root, keys);
        ASSERT_TRUE(many) << many.error().display();
        std::vector<KeyValue> expected;
        for (size_t key_idx = 0; key_idx < keys.size(); ++key_idx) {
          if (key_idx > 0 && keys[key_idx] == keys[key_idx - 1]) continue;
          if (auto it = model.find(keys[key_idx]); it != model.end()) expected.emplace_back(it->first, it->second);
        }
        ASSERT_EQ(*many, expected);
      }

      if (op % 10 == 0 || op + 1 == ops) {
        const std::vector<std::string> violations = check(root);
        ASSERT_TRUE(violations.empty()) << "after op " << op << ": " << violations.front();
      }
    }

    // Final state: full scan, max key, lookup cost, and every page accounted for.
    auto scan = tree_full_scan(*pager_, root);
    ASSERT_TRUE(scan);
    ASSERT_EQ(*scan, std::vector<KeyValue>(model.begin(), model.end()));
    auto max = tree_max_key(*pager_, root);
    ASSERT_TRUE(max);
    EXPECT_EQ(*max, model.empty() ? std::nullopt : std::optional<int64_t>(model.rbegin()->first));
    // A lookup of an inline value costs height + 1 counted reads (an
    // overflow value adds its chain's pages).
    const uint32_t levels = height(root);
    for (const auto& [key, value] : model) {
      if (value.size() > kMaxInlinePayload) continue;
      pager_->reset_page_reads();
      ASSERT_TRUE(tree_get(*pager_, root, key));
      EXPECT_EQ(pager_->page_reads(), levels + 1u);
      break;
    }
    audit({root});
  }
};

TEST_F(TreeModelTest, DefaultLimit) { run(1, {std::nullopt}); }
TEST_F(TreeModelTest, LimitOfTwo) { run(2, {"2"}); }
TEST_F(TreeModelTest, LimitOfThree) { run(3, {"3"}); }
TEST_F(TreeModelTest, LimitOfFour) { run(4, {"4"}); }
TEST_F(TreeModelTest, LimitJustBelowDefault) { run(5, {"9998"}); }
TEST_F(TreeModelTest, LimitChangingMidRun) { run(6, {"3", std::nullopt, "2", "9998", "4"}); }

TEST_F(TreeModelTest, SameSeedGivesByteIdenticalFiles) {
  const FixedRandomBytesForTesting fixed_store_ids;  // the one random part of a store file
  auto build = [&](const std::string& path, Bytes* bytes) {
    pager_.reset();
    path_ = path;
    reopen();
    run(7, {"4"});
    ASSERT_TRUE(pager_->begin_write());
    ASSERT_TRUE(pager_->commit());
    pager_.reset();
    std::ifstream in(path, std::ios::binary);
    *bytes = Bytes(std::istreambuf_iterator<char>(in), {});
  };
  Bytes first, second;
  build((dir_ / "a.db").string(), &first);
  build((dir_ / "b.db").string(), &second);
  ASSERT_GT(first.size(), 4u * kPageSize);
  EXPECT_TRUE(first == second);
  reopen();
}

TEST_F(TreeModelTest, ManyTreesShareOneFile) {
  EnvGuard env("MORVA_LEAF_MAX_CELLS", "3");
  std::mt19937_64 rng(8);
  std::vector<uint32_t> roots;
  std::vector<std::map<int64_t, Bytes>> models(4);
  for (size_t tree_idx = 0; tree_idx < models.size(); ++tree_idx) roots.push_back(create_tree());
  for (uint64_t op = 0; op < OpsPerRun(); ++op) {
    const size_t tree_idx = rng() % roots.size();
    const int64_t key = static_cast<int64_t>(rng() % 500);
    const Bytes value = PatternBytes(rng() % 2 ? rng() % 100 : 8000 + rng() % 9000, static_cast<uint32_t>(op));
    ASSERT_TRUE(tree_insert(*pager_, roots[tree_idx], key, value));
    models[tree_idx][key] = value;
  }
  for (size_t tree_idx = 0; tree_idx < roots.size(); ++tree_idx) {
    auto scan = tree_full_scan(*pager_, roots[tree_idx]);
    ASSERT_TRUE(scan);
    EXPECT_EQ(*scan, std::vector<KeyValue>(models[tree_idx].begin(), models[tree_idx].end()));
  }
  audit(roots);
}

}  // namespace
}  // namespace qel::store
