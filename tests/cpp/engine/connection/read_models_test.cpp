// Read models between a writer and readers of one store in this process,
// index snapshots, and the read-only refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "connection_fixture.h"
#include "engine/settings.h"
#include "engine/state/index_slots.h"
#include "engine/state/refresh.h"
#include "engine/state/snapshots.h"

namespace qel::engine::testing {
namespace {

class ReadModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sidecar_caches_for_testing();
    reset_read_model_registries_for_testing();
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    store_ = dir_ / "store.db";
    writer_ = open_rw(store_);
    ASSERT_TRUE(writer_->store->enable_wal_mode());
    ddl(*writer_, "CREATE TABLE docs (id TEXT, kind TEXT)");
    ddl(*writer_, "CREATE INDEX docs_kind ON docs (kind)");
    ddl(*writer_, "CREATE TABLE other (tag TEXT)");
    ddl(*writer_, "CREATE INDEX other_tag ON other (tag)");
    for (int row = 0; row < 5; ++row) add_doc(row % 2 ? "x" : "y");
    insert(*writer_, "INSERT INTO other (tag) VALUES ('red')");
  }
  void TearDown() override {
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  void add_doc(const std::string& kind) {
    insert(*writer_, "INSERT INTO docs (id, kind) VALUES (?, ?)",
           {Value::text("d" + std::to_string(next_id_++)), Value::text(kind)});
  }
  void committed_doc(const std::string& kind) {
    begin(*writer_);
    add_doc(kind);
    commit(*writer_);
  }
  std::optional<PublishedMapsForTesting> published(const std::string& table) {
    return published_read_model_for_testing(*writer_, table, stamp_of(*writer_, table));
  }

  std::filesystem::path dir_;
  std::filesystem::path store_;
  std::unique_ptr<EngineConnection> writer_;
  int next_id_ = 0;
};

TEST_F(ReadModelTest, PublishedOnlyAfterExplicitCommitsOfDemandedTables) {
  committed_doc("x");  // nobody asked yet
  EXPECT_EQ(published_read_model_count_for_testing(), 0u);

  auto reader = open_ro(store_);
  EXPECT_EQ(index_demand_count_for_testing(), 2u);
  add_doc("y");  // autocommit: the implicit commit publishes nothing
  EXPECT_EQ(published_read_model_count_for_testing(), 0u);

  committed_doc("x");
  auto model = published("docs");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->column_map, writer_->col_indexes.at("docs").map.get());
  EXPECT_TRUE(model->id_built);
  EXPECT_EQ(model->row_count, std::optional<uint64_t>(8));

  ASSERT_EQ(refresh_read_view(*reader).value(), true);
  EXPECT_EQ(reader->col_indexes.at("docs").map.get(), model->column_map);  // shared, not copied
  EXPECT_EQ(reader->id_indexes.at("docs").map.get(), model->id_map);
  EXPECT_EQ(reader->count_cache.at("docs").count, 8u);
  EXPECT_EQ(sorted(*reader->col_indexes.at("docs").map), fresh_column_map(*reader, "docs"));

  // The writer's next write copies the shared map; the reader's stays.
  SortedColumnMap seen = sorted(*reader->col_indexes.at("docs").map);
  add_doc("x");
  EXPECT_NE(writer_->col_indexes.at("docs").map.get(), model->column_map);
  EXPECT_EQ(sorted(*reader->col_indexes.at("docs").map), seen);
}

TEST_F(ReadModelTest, ThrottleParksCommitsAndTheDrainPublishesThem) {
  auto reader = open_ro(store_);
  committed_doc("x");
  ASSERT_TRUE(published("docs"));
  committed_doc("y");  // within the interval: parked
  EXPECT_FALSE(published("docs"));
  EXPECT_TRUE(is_pending_publish(*writer_, "docs"));

  drain_pending_publish(*writer_);  // the drain's own throttle has no stamp yet
  EXPECT_TRUE(published("docs"));
  EXPECT_FALSE(is_pending_publish(*writer_, "docs"));

  committed_doc("x");  // the post-commit attempt was stamped just now: parked
  EXPECT_TRUE(is_pending_publish(*writer_, "docs"));
  drain_pending_publish(*writer_);  // the drain published moments ago
  EXPECT_FALSE(published("docs"));
  std::this_thread::sleep_for(std::chrono::milliseconds(index_publish_min_interval_ms() + 20));
  drain_pending_publish(*writer_);
  EXPECT_TRUE(published("docs"));
}

TEST_F(ReadModelTest, PublishReadModelsRules) {
  auto reader = open_ro(store_);
  auto refused = publish_read_models(*reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "publish_read_models: connection is not read-write");
  begin(*writer_);
  refused = publish_read_models(*writer_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "publish_read_models: cannot run inside an open transaction");
  ASSERT_TRUE(writer_->store->rollback());
  writer_->in_txn = false;

  reset_read_model_registries_for_testing();  // no demand: publishes anyway
  writer_->col_indexes.clear();
  ASSERT_TRUE(publish_read_models(*writer_));
  EXPECT_TRUE(published("docs"));
  EXPECT_TRUE(published("other"));
  EXPECT_FALSE(published("other")->id_built);  // no "id" column
}

TEST_F(ReadModelTest, NotUniqueIdIndexIsNeverHandedOver) {
  insert(*writer_, "INSERT INTO docs (id, kind) VALUES ('d0', 'z')");  // d0 again
  writer_->id_indexes.erase("docs");
  ASSERT_TRUE(publish_read_models(*writer_));
  ASSERT_TRUE(writer_->id_indexes.at("docs").not_unique);
  EXPECT_FALSE(published("docs")->id_built);
  auto exported = export_built_indexes(*writer_);
  ASSERT_TRUE(exported);
  for (const auto& entry : *exported) EXPECT_FALSE(entry.id_built) << entry.table;

  auto reader = open_ro(store_);
  EXPECT_TRUE(reader->col_indexes.at("docs").built);
  EXPECT_FALSE(reader->id_indexes.contains("docs"));
}

TEST_F(ReadModelTest, RegistryEmptiesBeforeA33rdKey) {
  // docs at each new generation, plus "other" once: 32 keys.
  for (int round = 0; round < 31; ++round) {
    add_doc("x");  // a new generation, so a new key
    ASSERT_TRUE(publish_read_models(*writer_));
  }
  EXPECT_EQ(published_read_model_count_for_testing(), 32u);
  ASSERT_TRUE(publish_read_models(*writer_));  // keys already present: no clear
  EXPECT_EQ(published_read_model_count_for_testing(), 32u);
  add_doc("x");
  ASSERT_TRUE(publish_read_models(*writer_));  // emptied, then docs and other
  EXPECT_EQ(published_read_model_count_for_testing(), 2u);
}

TEST_F(ReadModelTest, ReaderOfAnotherGenerationAdoptsNothingButStillAsks) {
  auto reader = open_ro(store_);
  add_doc("x");  // the reader does not see this write
  ASSERT_TRUE(publish_read_models(*writer_));
  reset_read_model_registries_for_testing();
  ASSERT_TRUE(publish_read_models(*writer_));
  reader->col_indexes.clear();
  adopt_published_read_models(*reader);
  EXPECT_FALSE(reader->col_indexes.contains("docs"));
  EXPECT_EQ(index_demand_count_for_testing(), 2u);
}

// A store replaced at the same path is another store: published read models
// of the old file are not given to it.
TEST_F(ReadModelTest, StoreReplacedAtTheSamePathGetsNoStaleReadModels) {
  auto other = dir_ / "other.db";
  ASSERT_TRUE(writer_->store->checkpoint());
  writer_.reset();
  std::filesystem::copy_file(store_, other);
  writer_ = open_rw(store_);
  ASSERT_TRUE(publish_read_models(*writer_));
  writer_.reset();
  {
    // Same schema and generations, different rows.
    auto w = open_rw(other);
    ASSERT_TRUE(w->store->tree(w->table_roots.at("docs")).delete_key(1));
    ASSERT_TRUE(w->store->checkpoint());
  }
  std::filesystem::rename(other, store_);
  auto reader = open_ro(store_);
  EXPECT_FALSE(reader->col_indexes.contains("docs"));
  EXPECT_FALSE(reader->count_cache.contains("docs"));
}

TEST_F(ReadModelTest, ReadOnlyCommitPublishesWhatItBuiltWithItsCachedCount) {
  auto reader = open_ro(store_);  // stamps demand; nothing published yet
  ColumnIndex* slot = column_slot(*reader, "docs");
  ASSERT_TRUE(build_column_index(*slot, ScanSource{*reader->store, reader->table_roots.at("docs")},
                                 columns_of(*reader, "docs")));
  GenerationStamp generation = stamp_of(*reader, "docs");
  reader->count_cache["docs"] = CountCacheEntry{generation, 5};
  post_commit_publish(*reader);  // commit() without a transaction
  auto model = published_read_model_for_testing(*reader, "docs", generation);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->column_map, reader->col_indexes.at("docs").map.get());
  EXPECT_FALSE(model->id_built);  // a reader builds nothing
  EXPECT_EQ(model->row_count, std::optional<uint64_t>(5));
  EXPECT_FALSE(reader->id_indexes.contains("docs"));
}

TEST_F(ReadModelTest, SnapshotsExportAndAdoptByGenerationAndColumnSet) {
  ASSERT_TRUE(publish_read_models(*writer_));  // builds both tables' indexes
  writer_->ordered_indexes["docs"] = OrderedIndex{"kind", new_shared_map<OrderedIndexMap>(), false};
  ASSERT_TRUE(build_ordered_index(writer_->ordered_indexes["docs"],
                                  ScanSource{*writer_->store, writer_->table_roots.at("docs")},
                                  columns_of(*writer_, "docs")));
  auto snapshot = export_built_indexes(*writer_);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 2u);

  reset_read_model_registries_for_testing();
  auto reader = open_ro(store_);
  reader->col_indexes.clear();
  reader->id_indexes.clear();
  reader->ordered_indexes["docs"] =
      OrderedIndex{"id", new_shared_map<OrderedIndexMap>(), false};  // unbuilt, other column
  ASSERT_TRUE(adopt_built_indexes(*reader, *snapshot));
  EXPECT_EQ(reader->col_indexes.at("docs").map.get(), writer_->col_indexes.at("docs").map.get());
  EXPECT_TRUE(reader->id_indexes.at("docs").built);
  EXPECT_EQ(reader->ordered_indexes.at("docs").column, "kind");
  EXPECT_TRUE(reader->ordered_indexes.at("docs").built);
  // The ordered map travels shared, and the writer's later insert copies it
  // first: the snapshot and the reader keep the map they were given.
  const OrderedIndexMap* shared_ordered = writer_->ordered_indexes.at("docs").map.get();
  EXPECT_EQ(reader->ordered_indexes.at("docs").map.get(), shared_ordered);
  const OrderedIndexMap ordered_before = *shared_ordered;

  // A column list that differs in letter case is another set.
  auto renamed = *snapshot;
  for (auto& entry : renamed) {
    for (auto& column : entry.columns) column[0] = static_cast<char>(std::toupper(column[0]));
  }
  auto other_reader = open_ro(store_);
  other_reader->col_indexes.clear();
  ASSERT_TRUE(adopt_built_indexes(*other_reader, renamed));
  EXPECT_TRUE(other_reader->col_indexes.empty());

  // After a write to docs, a refreshed reader takes only the other table.
  add_doc("z");
  EXPECT_NE(writer_->ordered_indexes.at("docs").map.get(), shared_ordered);
  EXPECT_TRUE(writer_->ordered_indexes.at("docs").map->contains(ordered_key_of(Value::text("z"))));
  EXPECT_EQ(*shared_ordered, ordered_before);
  for (const auto& entry : *snapshot) {
    if (entry.table == "docs") {
      EXPECT_EQ(entry.ordered_map.get(), shared_ordered);
    }
  }
  ASSERT_EQ(refresh_read_view(*reader).value(), true);
  reader->col_indexes.clear();
  ASSERT_TRUE(adopt_built_indexes(*reader, *snapshot));
  EXPECT_FALSE(reader->col_indexes.contains("docs"));
  EXPECT_TRUE(reader->col_indexes.contains("other"));

  begin(*writer_);
  auto inside = export_built_indexes(*writer_);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->empty());
  ASSERT_TRUE(writer_->store->rollback());
  writer_->in_txn = false;
}

TEST_F(ReadModelTest, RefreshKeepsUnchangedTablesAndDropsChangedOnes) {
  auto reader = open_ro(store_);
  auto refused = refresh_read_view(*writer_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "refresh_read_view: connection is not read-only");

  reset_read_model_registries_for_testing();  // nothing published, nothing demanded
  for (const char* table : {"docs", "other"}) {
    ColumnIndex* slot = column_slot(*reader, table);
    ASSERT_TRUE(build_column_index(*slot, ScanSource{*reader->store, reader->table_roots.at(table)},
                                   columns_of(*reader, table)));
  }
  EXPECT_EQ(refresh_read_view(*reader).value(), false);
  const ColumnIndexMap* kept = reader->col_indexes.at("other").map.get();

  add_doc("x");  // autocommit: nothing published
  ddl(*writer_, "CREATE TABLE fresh (tag TEXT)");
  ASSERT_EQ(refresh_read_view(*reader).value(), true);
  EXPECT_EQ(reader->col_indexes.at("other").map.get(), kept);
  // The changed table's index is caught up with the commit's rows (the
  // store's log tells which pages changed), equal to a fresh build.
  ASSERT_TRUE(reader->col_indexes.contains("docs") && reader->col_indexes.at("docs").built);
  EXPECT_EQ(sorted(*reader->col_indexes.at("docs").map), fresh_column_map(*reader, "docs"));
  EXPECT_TRUE(reader->table_roots.contains("fresh"));
}

TEST_F(ReadModelTest, FailedReplayDuringRefreshIsReplayedBeforeAnythingElse) {
  auto reader = open_ro(store_);
  ColumnIndex* slot = column_slot(*reader, "other");
  ASSERT_TRUE(build_column_index(*slot, ScanSource{*reader->store, reader->table_roots.at("other")},
                                 columns_of(*reader, "other")));

  std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(writer_->store->tree(3).insert(1'000'000, garbage));
  auto failed = refresh_read_view(*reader);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(reader->replay_pending);
  EXPECT_TRUE(reader->col_indexes.empty());
  EXPECT_TRUE(reader->count_cache.empty());
  auto exported = export_built_indexes(*reader);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().display(), failed.error().display());
  EXPECT_FALSE(adopt_built_indexes(*reader, {}));

  ASSERT_TRUE(writer_->store->tree(3).delete_key(1'000'000));
  add_doc("x");
  ASSERT_EQ(refresh_read_view(*reader).value(), true);
  EXPECT_FALSE(reader->replay_pending);
  EXPECT_EQ(reader->table_roots.size(), 2u);
  EXPECT_EQ(refresh_read_view(*reader).value(), false);
}

// A writer committing while readers refresh and check what they adopted
// against scans of their own snapshot. Runs under ThreadSanitizer in the
// sanitizer builds; QEL_STRESS_MS sets the time budget (default 300 ms).
TEST_F(ReadModelTest, ReadersAgreeWithScansWhileTheWriterCommits) {
  long budget_ms = 300;
  if (const char* env = std::getenv("QEL_STRESS_MS")) budget_ms = std::strtol(env, nullptr, 10);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  std::atomic<bool> done{false};
  std::atomic<int> adopted{0};

  std::vector<std::thread> readers;
  for (int reader_idx = 0; reader_idx < 3; ++reader_idx) {
    readers.emplace_back([&] {
      auto reader = open_ro(store_);
      ASSERT_TRUE(reader);
      while (!done.load()) {
        auto moved = refresh_read_view(*reader);
        if (!moved) continue;  // a fence tripped by a checkpoint: retry
        auto found = reader->col_indexes.find("docs");
        if (found != reader->col_indexes.end() && found->second.built) {
          ASSERT_EQ(sorted(*found->second.map), fresh_column_map(*reader, "docs"));
          adopted.fetch_add(1);
        }
        auto count = reader->count_cache.find("docs");
        if (count != reader->count_cache.end()) {
          auto rows = reader->store->tree(reader->table_roots.at("docs")).entry_count();
          ASSERT_TRUE(rows);
          ASSERT_EQ(count->second.count, *rows);
        }
      }
    });
  }
  while (std::chrono::steady_clock::now() < deadline) {
    committed_doc(next_id_ % 3 ? "x" : "y");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last publication every reader can see.
  std::this_thread::sleep_for(std::chrono::milliseconds(index_publish_min_interval_ms() + 20));
  committed_doc("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done.store(true);
  for (auto& thread : readers) thread.join();
  // A reader may have moved between the last commit and its publication and
  // adopts at its next move; a fresh reader takes the model at once.
  auto last = open_ro(store_);
  ASSERT_TRUE(last->col_indexes.contains("docs"));
  EXPECT_EQ(sorted(*last->col_indexes.at("docs").map), fresh_column_map(*last, "docs"));
  std::printf("readers adopted a published model %d times\n", adopted.load());
}

}  // namespace
}  // namespace qel::engine::testing

namespace qel::engine::testing {
namespace {

// The demand registry empties when full before any stamp, even one that
// repeats a recorded (store, table): another store's demand is forgotten.
TEST(DemandRegistry, FullRegistryEmptiesEvenForAKeyItHolds) {
  reset_read_model_registries_for_testing();
  auto dir = fresh_dir("demand_cap");
  {
    auto a = open_rw(dir / "a.db");
    for (int table_idx = 0; table_idx < 31; ++table_idx) {
      std::string name = "t" + std::to_string(table_idx);
      ddl(*a, "CREATE TABLE " + name + " (tag TEXT)");
      ddl(*a, "CREATE INDEX " + name + "_tag ON " + name + " (tag)");
    }
    auto b = open_rw(dir / "b.db");
    ddl(*b, "CREATE TABLE only (tag TEXT)");
    ddl(*b, "CREATE INDEX only_tag ON only (tag)");
  }
  auto reader_a = open_ro(dir / "a.db");  // 31 demands
  auto reader_b = open_ro(dir / "b.db");  // the 32nd
  EXPECT_EQ(index_demand_count_for_testing(), 32u);
  EXPECT_TRUE(index_demanded_recently(*reader_b, "only"));
  adopt_published_read_models(*reader_a);  // first stamp repeats a held key
  EXPECT_EQ(index_demand_count_for_testing(), 31u);
  EXPECT_FALSE(index_demanded_recently(*reader_b, "only"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::engine::testing
