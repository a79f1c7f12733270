// A writer and readers of one store, each on its own thread and connection,
// all statements through execute(): read models are published only after a
// commit, the throttle parks close commits and the writer's next statement
// drains them, and whatever a reader adopts agrees with its own snapshot.
// Runs under ThreadSanitizer in the sanitizer stage; QEL_STRESS_MS sets the
// time budget of the threaded test (default 300 ms).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection/commit_rollback.h"
#include "engine/connection/executemany.h"
#include "engine/settings.h"
#include "engine/state/refresh.h"
#include "execute_fixture.h"

namespace qel::engine::testing {
namespace {

std::map<std::string, int64_t> sorted_ids(const IdIndexMap& map) { return {map.begin(), map.end()}; }

// Every index and count a connection holds for `docs`, against fresh builds
// from its own snapshot; "" when all agree.
std::string index_disagreement(EngineConnection& c) {
  const uint32_t root = c.table_roots.at("docs");
  const std::vector<std::string> columns = columns_of(c, "docs");
  if (auto column = c.col_indexes.find("docs"); column != c.col_indexes.end() && column->second.built) {
    if (sorted(*column->second.map) != fresh_column_map(c, "docs")) return "column index";
  }
  if (auto id = c.id_indexes.find("docs"); id != c.id_indexes.end() && id_index_shareable(id->second)) {
    IdIndex fresh;
    if (!build_id_index(fresh, ScanSource{*c.store, root}, columns)) return "id build";
    if (sorted_ids(*id->second.map) != sorted_ids(*fresh.map)) return "id index";
  }
  if (auto count = c.count_cache.find("docs"); count != c.count_cache.end()) {
    auto rows = c.store->tree(root).entry_count();
    if (!rows || *rows != count->second.count) return "row count";
  }
  return "";
}

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sidecar_caches_for_testing();
    reset_read_model_registries_for_testing();
    dir_ = fresh_dir("publish_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    path_ = dir_ / "records.db";
    writer_ = open_rw(path_);
    ASSERT_TRUE(writer_);
    for (const char* sql : {"PRAGMA journal_mode = WAL", "CREATE TABLE docs (id TEXT UNIQUE, kind TEXT, n INTEGER)",
                            "CREATE INDEX docs_kind ON docs (kind)"}) {
      ASSERT_TRUE(execute(*writer_, sql, {})) << sql;
    }
    for (int row = 0; row < 20; ++row) insert_doc();
  }
  void TearDown() override {
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }
  void insert_doc() {
    const int id = next_id_++;
    ASSERT_EQ(run_sql(*writer_, "INSERT INTO docs (id, kind, n) VALUES (?, ?, ?)",
                      {Value::text("d" + std::to_string(id)), Value::text(id % 3 ? "x" : "y"), Value::integer(id)}),
              "rowcount=1");
  }
  void committed_doc() {
    ASSERT_EQ(run_sql(*writer_, "BEGIN"), "ok");
    insert_doc();
    // Nothing uncommitted is ever offered to readers.
    EXPECT_FALSE(published_read_model_for_testing(*writer_, "docs", stamp_of(*writer_, "docs")));
    ASSERT_EQ(run_sql(*writer_, "COMMIT"), "ok");
  }
  std::optional<PublishedMapsForTesting> published_now() {
    return published_read_model_for_testing(*writer_, "docs", stamp_of(*writer_, "docs"));
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::unique_ptr<EngineConnection> writer_;
  int next_id_ = 0;
};

TEST_F(PublicationTest, CommitPublishesTheThrottleParksAndTheNextStatementDrains) {
  auto reader = open_ro(path_);  // demands docs
  ASSERT_TRUE(reader);
  committed_doc();
  ASSERT_TRUE(published_now());
  EXPECT_EQ(published_now()->row_count, std::optional<uint64_t>(21));

  committed_doc();  // within the interval: parked
  EXPECT_FALSE(published_now());
  EXPECT_TRUE(is_pending_publish(*writer_, "docs"));
  // The drain keeps an interval of its own: its first turn publishes.
  EXPECT_EQ(run_sql(*writer_, "SELECT COUNT(*) FROM docs"), "22|");
  EXPECT_FALSE(is_pending_publish(*writer_, "docs"));
  ASSERT_TRUE(published_now());

  committed_doc();  // parked again, and too early for the drain as well
  EXPECT_EQ(run_sql(*writer_, "SELECT COUNT(*) FROM docs"), "23|");
  EXPECT_TRUE(is_pending_publish(*writer_, "docs"));
  EXPECT_FALSE(published_now());
  std::this_thread::sleep_for(std::chrono::milliseconds(index_publish_min_interval_ms() + 20));
  EXPECT_EQ(run_sql(*writer_, "SELECT COUNT(*) FROM docs"), "23|");
  EXPECT_FALSE(is_pending_publish(*writer_, "docs"));
  ASSERT_TRUE(published_now());

  // A transaction does not drain; a failed write inside one publishes
  // nothing at its commit.
  ASSERT_EQ(run_sql(*writer_, "BEGIN"), "ok");
  EXPECT_EQ(run_sql(*writer_, "INSERT INTO docs (id) VALUES ('d1')"), "UNIQUE constraint failed: docs.id");
  ASSERT_EQ(run_sql(*writer_, "COMMIT"), "ok");
  EXPECT_TRUE(writer_->col_indexes.empty());

  ASSERT_TRUE(refresh_read_view(*reader));
  EXPECT_EQ(index_disagreement(*reader), "");
  EXPECT_EQ(run_sql(*reader, "SELECT COUNT(*) FROM docs WHERE kind = 'y'"), "8|");  // d0, d3, ..., d21
}

// Bulk INSERT OR REPLACE and UPDATE SET id rewrite rows a published model
// describes: what a reader adopts afterwards must still be its snapshot.
TEST_F(PublicationTest, ReplacingBulkInsertAndIdUpdateLeaveReadersConsistent) {
  auto reader = open_ro(path_);
  ASSERT_TRUE(reader);
  ASSERT_EQ(run_sql(*reader, "SELECT id FROM docs WHERE kind = 'y' ORDER BY n LIMIT 2"), "'d0'|'d3'|");
  committed_doc();
  ASSERT_TRUE(published_now());

  // d0 to d18 exist and are rewritten in place; d21 to d27 are new.
  std::vector<std::vector<Value>> rows;
  for (int id = 0; id < 30; id += 3) rows.push_back({Value::text("d" + std::to_string(id)), Value::text("z")});
  ASSERT_EQ(
      render_result(executemany(*writer_, "INSERT OR REPLACE INTO docs (id, kind) VALUES (?, ?)", std::move(rows))),
      "rowcount=3");
  ASSERT_EQ(run_sql(*writer_, "UPDATE docs SET id = 'renamed' WHERE id = 'd12'"), "rowcount=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(index_publish_min_interval_ms() + 20));
  ASSERT_TRUE(commit_connection(*writer_));  // publishes the rebuilt models
  ASSERT_TRUE(published_now());

  ASSERT_TRUE(refresh_read_view(*reader));
  EXPECT_EQ(index_disagreement(*reader), "");
  for (const char* sql :
       {"SELECT COUNT(*) FROM docs WHERE kind = 'z'", "SELECT id, kind FROM docs WHERE id = 'd3' LIMIT 1",
        "SELECT id FROM docs WHERE id = 'd12' LIMIT 1", "SELECT n FROM docs WHERE id = 'renamed' LIMIT 1",
        "SELECT COUNT(*) FROM docs"}) {
    EXPECT_EQ(run_sql(*reader, sql), run_sql(*writer_, sql)) << sql;
  }
  auto fresh = open_ro(path_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(index_disagreement(*fresh), "");
}

TEST_F(PublicationTest, ReadersAgreeWithTheirSnapshotsWhileTheWriterCommits) {
  long budget_ms = 300;
  if (const char* env = std::getenv("QEL_STRESS_MS")) budget_ms = std::strtol(env, nullptr, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> readers;
  for (int reader_idx = 0; reader_idx < 3; ++reader_idx) {
    readers.emplace_back([&, reader_idx] {
      auto reader = open_ro(path_);
      ASSERT_TRUE(reader);
      while (!done.load()) {
        if (!refresh_read_view(*reader)) continue;  // a checkpoint tripped a fence: retry
        // Each SELECT may build indexes and offer them to the other readers.
        auto by_kind = execute(*reader, "SELECT COUNT(*) FROM docs WHERE kind = 'x'", {});
        auto by_id = execute(*reader, "SELECT kind FROM docs WHERE id = 'd1' LIMIT 1", {});
        const auto fenced = [](const auto& result) {
          return !result && result.error().kind() == EngineError::Kind::SnapshotFence;
        };
        if (fenced(by_kind) || fenced(by_id)) continue;
        ASSERT_TRUE(by_kind) << by_kind.error().display();
        ASSERT_EQ(render_result(by_id), "'x'|");
        ASSERT_EQ(index_disagreement(*reader), "") << "reader " << reader_idx;
        checks.fetch_add(1);
      }
    });
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (next_id_ % 4 == 0) {
      ASSERT_EQ(run_sql(*writer_, "UPDATE docs SET kind = 'x' WHERE kind = 'y' AND n < ?", {Value::integer(next_id_)})
                    .substr(0, 9),
                "rowcount=");
    }
    committed_doc();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  done.store(true);
  for (auto& thread : readers) thread.join();
  std::printf("readers checked their snapshots %d times\n", checks.load());
}

}  // namespace
}  // namespace qel::engine::testing
