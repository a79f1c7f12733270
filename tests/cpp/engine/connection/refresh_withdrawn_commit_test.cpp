// A commit the writer withdrew (its log sync failed, and the writer cut its
// frames off the log) after readers had adopted it: 21 rows, the commit of
// row w (kind k9) is withdrawn, then the writer commits v1 (k8) and v2 (k0)
// in one commit, which takes the table to the withdrawn commit's write
// generation again. A reader that had adopted the withdrawn commit gets the
// retryable fence from its next refresh, whenever it comes; after the retry
// every connection, refreshed, adopting or new, in this process or another,
// answers as one opened fresh at the store's durable state: no row, posting
// or count of the withdrawn commit, and nothing built on it handed on through
// published read models, index snapshots or the sidecar. When the withdrawn
// commit was the one that gave a file its store id, the readers end with
// the id the file holds, and share with the store's other connections.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
#include "engine/state/snapshots.h"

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

const std::vector<std::string> kBefore = {"count 21", "k0: r0 r12 r16 r20 r4 r8", "k8:", "k9:", "w -", "v1 -"};
const std::vector<std::string> kInWindow = {"count 22", "k0: r0 r12 r16 r20 r4 r8", "k8:", "k9: w", "w k9", "v1 -"};
const std::vector<std::string> kAfter = {"count 23", "k0: r0 r12 r16 r20 r4 r8 v2", "k8: v1", "k9:", "w -", "v1 k8"};

// A read-only connection in a process of its own, forked before any
// connection of this one existed: it shares no registry with them, only the
// files. Commands: 'o' opens it, 'r' refreshes it, 'a' gives its answers,
// 'q' ends the process.
class ChildReader {
 public:
  explicit ChildReader(const std::filesystem::path& path) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(path, to_child[0], from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~ChildReader() {
    // Said, not only the end of the pipe: a child forked later holds its
    // write end too.
    const char quit = 'q';
    [[maybe_unused]] const ssize_t sent = ::write(to_, &quit, 1);
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  std::vector<std::string> ask(char command) {
    EXPECT_EQ(::write(to_, &command, 1), 1);
    std::string text;
    char byte = 0;
    while (::read(from_, &byte, 1) == 1 && byte != '\0') text.push_back(byte);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

 private:
  static void serve(const std::filesystem::path& path, int in, int out) {
    std::unique_ptr<EngineConnection> reader;
    char command = 0;
    while (::read(in, &command, 1) == 1 && command != 'q') {
      std::vector<std::string> reply;
      if (command == 'o') {
        reader = open_ro(path);
        bool adopted = false;
        if (reader) {
          auto index = reader->col_indexes.find("t");
          adopted = index != reader->col_indexes.end() && index->second.built;
        }
        reply = {reader ? "opened" : "open failed", adopted ? "indexes from the sidecar" : "no indexes"};
      } else if (command == 'r') {
        auto moved = refresh_read_view(*reader);
        reply = {moved                                                      ? (*moved ? "moved" : "same")
                 : moved.error().kind() == EngineError::Kind::SnapshotFence ? "fence"
                                                                            : moved.error().display()};
      } else if (command == 'a') {
        reply = answers(*reader);
      }
      std::string text;
      for (const std::string& line : reply) text += line + "\n";
      text.push_back('\0');
      if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class RefreshWithdrawnCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sidecar_caches_for_testing();
    reset_read_model_registries_for_testing();
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = dir_ / "records.db";
    ASSERT_NO_FATAL_FAILURE(build_store());
  }

  // Rows r0..r19 at `path_`, in log mode.
  void build_store() {
    auto setup = open_rw(path_);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(run(*setup, "PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(run(*setup, "CREATE TABLE t (id TEXT, k TEXT)"));
    ASSERT_TRUE(run(*setup, "CREATE INDEX t_k ON t (k)"));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(run(*setup, "INSERT INTO t (id, k) VALUES (?, ?)",
                      {Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 4))}));
    }
  }

  void TearDown() override {
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The writer of the tests, through the fault layer, with row r20 in the
  // log.
  void open_writer() {
    writer_ = open_rw_through(path_, hooked_);
    ASSERT_TRUE(writer_);
    ASSERT_TRUE(run(*writer_, "INSERT INTO t (id, k) VALUES ('r20', 'k0')"));
  }

  // The writer's commit of row w, withdrawn: `in_window` runs after its
  // frames are in the log, before the sync that fails. The first commit
  // into a log of an earlier generation syncs the log's new header first
  // (`header_sync_first`): that sync passes.
  void withdraw_row_w(const std::function<void()>& in_window, bool header_sync_first = false) {
    std::function<void(io::testing::CallKind)> fail_sync = [&](io::testing::CallKind kind) {
      faults_.add_rule({.kind = kind, .path_suffix = "-wal"});  // fails the sync about to run
      in_window();
    };
    if (header_sync_first) {
      hooked_.before_log_sync = [&](io::testing::CallKind) { hooked_.before_log_sync = fail_sync; };
    } else {
      hooked_.before_log_sync = fail_sync;
    }
    auto failed = run(*writer_, "INSERT INTO t (id, k) VALUES ('w', 'k9')");
    ASSERT_EQ(faults_.fired_count(), 1);
    faults_.clear_rules();
    ASSERT_FALSE(failed);
  }

  // The writer's next commit: the same write generation, a log at least as
  // long.
  void commit_v1_v2() {
    ASSERT_TRUE(executemany(*writer_, "INSERT INTO t (id, k) VALUES (?, ?)",
                            {{Value::text("v1"), Value::text("k8")}, {Value::text("v2"), Value::text("k0")}}));
  }

  // Moves a reader into the withdrawn commit and checks it answers from it.
  static void adopt_in_window(EngineConnection& reader) {
    auto moved = refresh_read_view(reader);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(answers(reader), kInWindow);
  }

  // The reader's next refresh reports the fence, the retry answers afresh:
  // `fresh` (kBefore before the writer's next commit, kAfter after it).
  static void expect_fence_then_fresh(EngineConnection& reader, const std::vector<std::string>& fresh = kAfter) {
    auto fenced = refresh_read_view(reader);
    ASSERT_FALSE(fenced) << "the refresh took a withdrawn commit for a move";
    EXPECT_EQ(fenced.error().kind(), EngineError::Kind::SnapshotFence) << fenced.error().display();
    auto retried = refresh_read_view(reader);
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(answers(reader), fresh);
  }

  // The writer (open_writer), and in `reader` a read-only connection that
  // adopted the writer's withdrawn commit of row w and published what it
  // built on it.
  void open_reader_on_withdrawn_commit(std::unique_ptr<EngineConnection>& reader) {
    open_writer();
    reader = open_ro(path_);
    ASSERT_TRUE(reader);
    ASSERT_EQ(answers(*reader), kBefore);
    withdraw_row_w([&] {
      adopt_in_window(*reader);
      ASSERT_TRUE(commit_connection(*reader));  // a reader publishes what it built
    });
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  io::testing::FaultFileOps faults_{io::FileOps::posix()};
  LogSyncHookOps hooked_{faults_};
  std::unique_ptr<EngineConnection> writer_;
};

// The reader refreshes between the failed sync and the writer's next commit.
TEST_F(RefreshWithdrawnCommit, TheRetryAnswersAsAFreshReader) {
  std::unique_ptr<EngineConnection> reader;
  ASSERT_NO_FATAL_FAILURE(open_reader_on_withdrawn_commit(reader));

  ASSERT_NO_FATAL_FAILURE(expect_fence_then_fresh(*reader, kBefore));

  commit_v1_v2();
  auto moved = refresh_read_view(*reader);
  ASSERT_TRUE(moved) << moved.error().display();
  auto fresh = open_ro(path_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(answers(*writer_), kAfter);
  EXPECT_EQ(answers(*reader), kAfter);
  EXPECT_EQ(answers(*fresh), kAfter);
}

// The reader refreshes only after the writer's next commit, which wrote a
// log at least as long at the same generation; meanwhile what it published
// on the withdrawn commit is in the registry under that generation.
TEST_F(RefreshWithdrawnCommit, ALateRefreshIsAFenceAndNothingBuiltOnTheCommitIsAdopted) {
  std::unique_ptr<EngineConnection> reader;
  ASSERT_NO_FATAL_FAILURE(open_reader_on_withdrawn_commit(reader));
  commit_v1_v2();
  EXPECT_EQ(answers(*reader), kInWindow) << "not refreshed yet: still the withdrawn commit";
  auto before_refresh = open_ro(path_);
  ASSERT_TRUE(before_refresh);
  EXPECT_EQ(answers(*before_refresh), kAfter);

  ASSERT_NO_FATAL_FAILURE(expect_fence_then_fresh(*reader));
  auto after_refresh = open_ro(path_);
  ASSERT_TRUE(after_refresh);
  EXPECT_EQ(answers(*after_refresh), kAfter);
  EXPECT_EQ(answers(*writer_), kAfter);
}

// A checkpoint comes between the writer's next commit and the late refresh:
// the log starts a new generation, so the refresh cannot tell a withdrawal
// from a move. The generations' tags still tell the rows apart.
TEST_F(RefreshWithdrawnCommit, ALateRefreshAfterACheckpointStillDropsTheWithdrawnRows) {
  std::unique_ptr<EngineConnection> reader;
  ASSERT_NO_FATAL_FAILURE(open_reader_on_withdrawn_commit(reader));
  commit_v1_v2();
  ASSERT_TRUE(run(*writer_, "PRAGMA wal_checkpoint"));
  auto moved = refresh_read_view(*reader);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(answers(*reader), kAfter);
  auto fresh = open_ro(path_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(answers(*fresh), kAfter);
}

// Two readers adopt the withdrawn commit. The first learns of the withdrawal
// (its refresh is fenced); the second, not yet refreshed, answers once more
// and publishes its model at the withdrawn commit's generation. The writer's
// next commit reaches it: a reader opened then must not adopt that model.
TEST_F(RefreshWithdrawnCommit, ASecondReaderPublishingOnTheCommitMisleadsNoOne) {
  open_writer();
  auto first = open_ro(path_);
  auto second = open_ro(path_);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(answers(*first), kBefore);
  ASSERT_EQ(answers(*second), kBefore);
  withdraw_row_w([&] {
    adopt_in_window(*first);
    adopt_in_window(*second);
  });
  auto fenced = refresh_read_view(*first);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().kind(), EngineError::Kind::SnapshotFence);
  ASSERT_TRUE(refresh_read_view(*first));
  EXPECT_EQ(answers(*second), kInWindow);  // publishes after its SELECTs
  ASSERT_TRUE(commit_connection(*second));

  commit_v1_v2();
  auto fresh = open_ro(path_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(answers(*fresh), kAfter);
  ASSERT_TRUE(refresh_read_view(*first));
  EXPECT_EQ(answers(*first), kAfter);
  expect_fence_then_fresh(*second);
  EXPECT_EQ(answers(*writer_), kAfter);
}

// Across processes: a reader of another process adopts the withdrawn
// commit and refreshes late; an index snapshot exported on the withdrawn
// commit is offered to the writer, which then persists the sidecar; a
// process that opens afterwards takes its indexes from that sidecar.
TEST_F(RefreshWithdrawnCommit, OtherProcessesAndTheSidecarNeverSeeTheWithdrawnCommit) {
  ChildReader late(path_);
  ChildReader fresh(path_);
  open_writer();
  auto exporter = open_ro(path_);
  ASSERT_TRUE(exporter);
  ASSERT_EQ(answers(*exporter), kBefore);
  std::vector<ExportedTableIndexes> exported;
  withdraw_row_w([&] {
    EXPECT_EQ(late.ask('o'), (std::vector<std::string>{"opened", "no indexes"}));
    EXPECT_EQ(late.ask('a'), kInWindow);
    adopt_in_window(*exporter);
    auto snapshot = export_built_indexes(*exporter);
    ASSERT_TRUE(snapshot);
    exported = std::move(*snapshot);
  });
  ASSERT_FALSE(exported.empty());
  commit_v1_v2();
  // The writer holds no index of its own, so a matching entry would be
  // installed; the snapshot's generation is the writer's, its tag is not.
  ASSERT_TRUE(rollback_connection(*writer_));
  ASSERT_TRUE(adopt_built_indexes(*writer_, exported));
  ASSERT_TRUE(persist_col_indexes(*writer_));
  EXPECT_EQ(answers(*writer_), kAfter);

  EXPECT_EQ(late.ask('r'), std::vector<std::string>{"fence"});
  EXPECT_EQ(late.ask('r'), std::vector<std::string>{"same"});
  EXPECT_EQ(late.ask('a'), kAfter);
  EXPECT_EQ(fresh.ask('o'), (std::vector<std::string>{"opened", "indexes from the sidecar"}));
  EXPECT_EQ(fresh.ask('a'), kAfter);
}

// A file made before store ids existed, 21 rows. The writer's first commit
// is the one that gives the file an id, and it is withdrawn after a reader
// adopted it, id and all; the writer's next commit draws another id.
// However the reader meets the withdrawal, it ends with the id the file
// holds: it adopts the read models the writer publishes, and it shares with
// a reader opened afterwards, as every connection of one store does.
TEST_F(RefreshWithdrawnCommit, AReaderDropsTheStoreIdOfAWithdrawnFirstCommit) {
  struct Case {
    const char* name;
    // From the reader on the withdrawn commit to the reader on the writer's
    // next commit, which the writer has published by then.
    std::function<void(EngineConnection& reader)> meet_withdrawal;
  };
  auto next_commit_published = [&] {
    commit_v1_v2();
    ASSERT_TRUE(publish_read_models(*writer_));
  };
  const std::vector<Case> cases = {
      {"fence before the next commit",
       [&](EngineConnection& reader) {
         ASSERT_NO_FATAL_FAILURE(expect_fence_then_fresh(reader, kBefore));
         EXPECT_FALSE(reader.identity.known()) << "the file has no id at this snapshot";
         next_commit_published();
         auto moved = refresh_read_view(reader);
         ASSERT_TRUE(moved) << moved.error().display();
         EXPECT_TRUE(*moved);
       }},
      {"fence after the next commit",
       [&](EngineConnection& reader) {
         next_commit_published();
         ASSERT_NO_FATAL_FAILURE(expect_fence_then_fresh(reader));
       }},
      {"a checkpoint hides the withdrawal",
       [&](EngineConnection& reader) {
         commit_v1_v2();
         ASSERT_TRUE(run(*writer_, "PRAGMA wal_checkpoint"));
         ASSERT_TRUE(publish_read_models(*writer_));
         auto moved = refresh_read_view(reader);
         ASSERT_TRUE(moved) << moved.error().display();
         EXPECT_TRUE(*moved);
       }},
  };
  for (size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    const Case& c = cases[case_idx];
    SCOPED_TRACE(c.name);
    reset_read_model_registries_for_testing();
    path_ = dir_ / ("case" + std::to_string(case_idx) + ".db");
    ASSERT_NO_FATAL_FAILURE(build_store());
    {
      auto setup = open_rw(path_);
      ASSERT_TRUE(run(*setup, "INSERT INTO t (id, k) VALUES ('r20', 'k0')"));
      ASSERT_TRUE(run(*setup, "PRAGMA wal_checkpoint"));  // page 1 into the main file, none left in the log
    }
    remove_store_id(path_);

    writer_ = open_rw_through(path_, hooked_);
    ASSERT_TRUE(writer_);
    auto reader = open_ro(path_);
    ASSERT_TRUE(reader);
    ASSERT_FALSE(reader->identity.known());
    ASSERT_EQ(answers(*reader), kBefore);
    withdraw_row_w(
        [&] {
          adopt_in_window(*reader);
          ASSERT_TRUE(commit_connection(*reader));  // published under the withdrawn id
        },
        /*header_sync_first=*/true);
    const StoreIdentity withdrawn = reader->identity;
    ASSERT_TRUE(withdrawn.known()) << "the withdrawn commit carried the file's first id";

    ASSERT_NO_FATAL_FAILURE(c.meet_withdrawal(*reader));
    ASSERT_TRUE(writer_->identity.known());
    EXPECT_NE(writer_->identity.id, withdrawn.id) << "the writer's next commit drew another id";
    EXPECT_EQ(reader->identity, writer_->identity);
    ASSERT_TRUE(reader->col_indexes.contains("t"));
    EXPECT_EQ(reader->col_indexes.at("t").map, writer_->col_indexes.at("t").map)
        << "the reader adopted the writer's published column index";
    EXPECT_EQ(answers(*reader), kAfter);

    auto later = open_ro(path_);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->identity, writer_->identity);
    ASSERT_TRUE(later->col_indexes.contains("t"));
    EXPECT_EQ(later->col_indexes.at("t").map, writer_->col_indexes.at("t").map);
    EXPECT_EQ(answers(*later), kAfter);
    EXPECT_EQ(answers(*writer_), kAfter);
    writer_.reset();
  }
}

}  // namespace
}  // namespace qel::engine::testing
