// A commit the writer withdrew (its log sync failed, and the writer cut its
// frames off the log) after a reader of the same process had adopted it. The
// reader's refresh reports the retryable fence; the retry must answer as a
// reader opened fresh at the store's snapshot: no row, posting or count of
// the withdrawn commit, and nothing the reader built on it handed on through
// the published read models once the writer's next commit reaches the same
// write generation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/io/testing/fault_file_ops.h"
#include "connection_fixture.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/dispatcher.h"
#include "engine/connection/executemany.h"
#include "engine/state/refresh.h"

namespace qel::engine::testing {
namespace {

// Forwards every call to the file layer below; before a sync of the log
// reaches it, runs `before_log_sync` once with the sync's kind (after the
// commit's frames were written, before the layer below may fail the sync).
class LogSyncHookOps final : public io::FileOps {
 public:
  explicit LogSyncHookOps(io::FileOps& inner) : inner_(inner) {}

  std::function<void(io::testing::CallKind)> before_log_sync;

  Result<std::unique_ptr<io::File>, io::IoError> open(const std::string& path, io::OpenMode mode) override {
    auto opened = inner_.open(path, mode);
    if (!opened || !path.ends_with("-wal")) return opened;
    return std::unique_ptr<io::File>(std::make_unique<HookedFile>(std::move(*opened), *this));
  }
  Result<void, io::IoError> sync_dir(const std::string& dir_path) override { return inner_.sync_dir(dir_path); }
  Result<void, io::IoError> remove(const std::string& path) override { return inner_.remove(path); }
  Result<void, io::IoError> rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  Result<uint64_t, io::IoError> file_size(const std::string& path) override { return inner_.file_size(path); }

 private:
  class HookedFile final : public io::File {
   public:
    HookedFile(std::unique_ptr<io::File> inner, LogSyncHookOps& ops) : inner_(std::move(inner)), ops_(ops) {}
    Result<size_t, io::IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
      return inner_->read_at(offset, out);
    }
    Result<size_t, io::IoError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
      return inner_->write_at(offset, data);
    }
    Result<size_t, io::IoError> write_gather_at(uint64_t offset,
                                                std::span<const std::span<const uint8_t>> parts) override {
      return inner_->write_gather_at(offset, parts);
    }
    void reserve(uint64_t offset, uint64_t length) override { inner_->reserve(offset, length); }
    void start_writeback(uint64_t offset, uint64_t length) override { inner_->start_writeback(offset, length); }
    Result<void, io::IoError> sync_data() override {
      ops_.run_hook(io::testing::CallKind::SyncData);
      return inner_->sync_data();
    }
    Result<void, io::IoError> sync_all() override {
      ops_.run_hook(io::testing::CallKind::SyncAll);
      return inner_->sync_all();
    }
    Result<void, io::IoError> truncate(uint64_t length) override { return inner_->truncate(length); }
    Result<uint64_t, io::IoError> length() override { return inner_->length(); }
    Result<io::FileStatus, io::IoError> status() override { return inner_->status(); }
    Result<void, io::IoError> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }
    Result<void, io::IoError> unlock() override { return inner_->unlock(); }

   private:
    std::unique_ptr<io::File> inner_;
    LogSyncHookOps& ops_;
  };

  void run_hook(io::testing::CallKind kind) {
    if (auto hook = std::exchange(before_log_sync, nullptr)) hook(kind);
  }

  io::FileOps& inner_;
};

Result<ResultSet, EngineError> run(EngineConnection& c, const std::string& sql, std::vector<Value> params = {}) {
  return execute(c, sql, BindParams{std::move(params), std::nullopt});
}

// What the tests compare: the row count and the ids of each kind probed,
// through COUNT(*) and the column and id indexes.
std::vector<std::string> answers(EngineConnection& c) {
  std::vector<std::string> out;
  auto count = run(c, "SELECT COUNT(*) FROM t");
  EXPECT_TRUE(count) << count.error().display();
  out.push_back(count ? "count " + std::to_string(count->rows.at(0).values.at(0).as_integer()) : "count failed");
  for (const char* kind : {"k0", "k8", "k9"}) {
    auto rows = run(c, "SELECT id FROM t WHERE k = ?", {Value::text(kind)});
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<std::string> ids;
    if (rows) {
      for (const Row& row : rows->rows) ids.push_back(row.values.at(0).as_text());
    }
    std::sort(ids.begin(), ids.end());
    std::string line = std::string(kind) + ":";
    for (const std::string& id : ids) line += " " + id;
    out.push_back(line);
  }
  for (const char* id : {"w", "v1"}) {
    auto rows = run(c, "SELECT k FROM t WHERE id = ?", {Value::text(id)});
    EXPECT_TRUE(rows) << rows.error().display();
    out.push_back(std::string(id) + " " + (rows && !rows->rows.empty() ? rows->rows[0].values.at(0).as_text() : "-"));
  }
  return out;
}

TEST(RefreshWithdrawnCommit, TheRetryAnswersAsAFreshReader) {
  reset_sidecar_caches_for_testing();
  reset_read_model_registries_for_testing();
  const auto dir = fresh_dir("withdrawn_commit");
  const auto path = dir / "records.db";
  {
    auto setup = open_rw(path);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(run(*setup, "PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(run(*setup, "CREATE TABLE t (id TEXT, k TEXT)"));
    ASSERT_TRUE(run(*setup, "CREATE INDEX t_k ON t (k)"));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(run(*setup, "INSERT INTO t (id, k) VALUES (?, ?)",
                      {Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 4))}));
    }
  }
  io::testing::FaultFileOps faults(io::FileOps::posix());
  LogSyncHookOps hooked(faults);
  auto writer = open_rw_through(path, hooked);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(run(*writer, "INSERT INTO t (id, k) VALUES ('r20', 'k0')"));  // the log is in use
  auto reader = open_ro(path);
  ASSERT_TRUE(reader);
  const std::vector<std::string> before = answers(*reader);
  ASSERT_EQ(before.front(), "count 21");

  // While the writer's commit of row w waits for its log sync, the reader
  // adopts it, answers from it (counts, column and id indexes) and publishes
  // what it built; then the sync fails and the writer cuts the commit off.
  std::vector<std::string> in_window;
  hooked.before_log_sync = [&](io::testing::CallKind kind) {
    faults.add_rule({.kind = kind, .path_suffix = "-wal"});  // fails the sync about to run
    auto moved = refresh_read_view(*reader);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_TRUE(*moved);
    in_window = answers(*reader);
    ASSERT_TRUE(commit_connection(*reader));  // a reader publishes what it built
  };
  auto failed = run(*writer, "INSERT INTO t (id, k) VALUES ('w', 'k9')");
  ASSERT_EQ(faults.fired_count(), 1);
  faults.clear_rules();
  ASSERT_FALSE(failed);
  ASSERT_EQ(in_window.front(), "count 22") << "the reader did not adopt the commit before it was withdrawn";
  ASSERT_EQ(in_window[3], "k9: w");

  auto fenced = refresh_read_view(*reader);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().kind(), EngineError::Kind::SnapshotFence) << fenced.error().display();
  auto retried = refresh_read_view(*reader);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(answers(*reader), before);

  // The writer's next commit reaches the write generation of the withdrawn
  // one, with other rows: the refreshed reader and a reader opened now, which
  // adopts what is published, answer from those rows alone.
  ASSERT_TRUE(executemany(*writer, "INSERT INTO t (id, k) VALUES (?, ?)",
                          {{Value::text("v1"), Value::text("k8")}, {Value::text("v2"), Value::text("k0")}}));
  auto moved = refresh_read_view(*reader);
  ASSERT_TRUE(moved) << moved.error().display();
  auto fresh = open_ro(path);
  ASSERT_TRUE(fresh);
  const std::vector<std::string> expected = {"count 23", "k0: r0 r12 r16 r20 r4 r8 v2", "k8: v1", "k9:", "w -",
                                             "v1 k8"};
  EXPECT_EQ(answers(*writer), expected);
  EXPECT_EQ(answers(*reader), expected);
  EXPECT_EQ(answers(*fresh), expected);

  fresh.reset();
  reader.reset();
  writer.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::engine::testing
