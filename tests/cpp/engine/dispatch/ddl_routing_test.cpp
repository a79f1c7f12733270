// DDL routes on a real store: what is logged, what memory holds afterwards,
// what a reopen sees, and that a failed log write leaves memory unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../connection/connection_fixture.h"
#include "common/io/testing/fault_file_ops.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/ddl_routing.h"
#include "engine/state/read_models.h"
#include "engine/state/refresh.h"
#include "engine/state/sidecar.h"
#include "execute_fixture.h"

namespace qel::engine {
namespace {

using testing::fresh_dir;
using testing::generation_of;
using testing::insert;
using testing::open_ro;
using testing::open_rw;
using testing::run_sql;

size_t meta_row_count(EngineConnection& c) {
  auto rows = read_meta_rows(*c.store);
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? rows->size() : 0;
}

std::vector<std::vector<Value>> stored_rows(EngineConnection& c, const std::string& table) {
  auto entries = c.store->tree(c.table_roots.at(table)).full_scan();
  EXPECT_TRUE(entries.ok());
  std::vector<std::vector<Value>> rows;
  for (const auto& entry : *entries) {
    auto row = decode_row(entry.second);
    EXPECT_TRUE(row.ok());
    rows.push_back(*row);
  }
  return rows;
}

void must(Result<void, EngineError> outcome, std::string_view what) {
  ASSERT_TRUE(outcome.ok()) << what << ": " << outcome.error().display();
}

class DdlRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = (dir_ / "records.db").string();
    connection_ = open_rw(path_);
    ASSERT_TRUE(connection_);
    must(create_table_stmt(*connection_, "CREATE TABLE t (id TEXT, kind TEXT, score REAL)"), "create");
    must(execute_ddl(*connection_, "CREATE INDEX idx_kind ON t (kind)"), "index");
    insert(*connection_, "INSERT INTO t (id, kind, score) VALUES ('a', 'x', 1.5)");
  }
  void TearDown() override {
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }
  void reopen() {
    connection_.reset();
    connection_ = open_rw(path_);
    ASSERT_TRUE(connection_);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<EngineConnection> connection_;
};

TEST_F(DdlRoutes, ExistingIndexNameFailsOrIsANoOpWithIfNotExists) {
  EngineConnection& c = *connection_;
  const size_t rows_before = meta_row_count(c);
  must(execute_ddl(c, "CREATE INDEX IF NOT EXISTS idx_kind ON t (score)"), "if not exists");
  EXPECT_EQ(meta_row_count(c), rows_before);
  auto again = execute_ddl(c, "create index IDX_KIND on t (score)");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "index IDX_KIND already exists");
  EXPECT_EQ(meta_row_count(c), rows_before);

  auto not_ddl = execute_ddl(c, "SELECT * FROM t");
  ASSERT_FALSE(not_ddl.ok());
  EXPECT_EQ(not_ddl.error().display(), "expected a DDL statement, got: SELECT * FROM t");
}

// The raw text hides the rename behind a comment and a doubled blank; the
// parsed rendering does not, so the root moves and survives a reopen.
TEST_F(DdlRoutes, RenameBehindACommentMovesTheRootDurably) {
  EngineConnection& c = *connection_;
  const uint32_t root = c.table_roots.at("t");
  ASSERT_FALSE(c.id_indexes.empty());
  must(execute_ddl(c, "-- rename\nALTER  TABLE t RENAME TO [u];"), "rename");
  EXPECT_FALSE(c.table_roots.contains("t"));
  EXPECT_EQ(c.table_roots.at("u"), root);
  EXPECT_FALSE(c.id_indexes.contains("t"));
  EXPECT_FALSE(c.unique_keys.contains("t"));
  reopen();
  EXPECT_EQ(connection_->table_roots.at("u"), root);
  EXPECT_TRUE(catalog_lacks_table(connection_->catalog, "t"));
  EXPECT_EQ(stored_rows(*connection_, "u").size(), 1u);
}

TEST_F(DdlRoutes, DropTableForgetsRootAndIndexes) {
  EngineConnection& c = *connection_;
  must(execute_ddl(c, "DROP TABLE IF EXISTS t;"), "drop");
  EXPECT_FALSE(c.table_roots.contains("t"));
  EXPECT_FALSE(c.id_indexes.contains("t"));
  EXPECT_TRUE(catalog_lacks_table(c.catalog, "t"));
  reopen();
  EXPECT_FALSE(connection_->table_roots.contains("t"));
  EXPECT_TRUE(catalog_lacks_table(connection_->catalog, "t"));
}

TEST_F(DdlRoutes, DropColumnRewritesRowsBumpsGenerationAndForgetsIndexes) {
  EngineConnection& c = *connection_;
  const int64_t generation = generation_of(c, "t");
  must(execute_ddl(c, "ALTER TABLE t DROP COLUMN kind"), "drop column");
  EXPECT_GT(generation_of(c, "t"), generation);
  EXPECT_FALSE(c.id_indexes.contains("t"));
  auto rows = stored_rows(c, "t");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].as_text(), "a");
  EXPECT_EQ(rows[0][1].as_real(), 1.5);

  // The last column too: a later ADD COLUMN must not read old values back.
  must(execute_ddl(c, "ALTER TABLE t DROP COLUMN score"), "drop last");
  must(execute_ddl(c, "ALTER TABLE t ADD COLUMN score REAL"), "add back");
  reopen();
  rows = stored_rows(*connection_, "t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 1u);
}

// A schema change whose log write fails leaves catalog and roots as they
// were, in memory and on disk.
TEST_F(DdlRoutes, FailedLogWriteLeavesMemoryAndStoreUnchanged) {
  connection_.reset();
  io::testing::FaultFileOps ops(io::FileOps::posix());
  auto pager = store::Pager::open(path_, ops);
  ASSERT_TRUE(pager.ok());
  auto opened = init_connection(std::make_unique<store::Store>(std::move(*pager)), false);
  ASSERT_TRUE(opened.ok());
  EngineConnection& c = **opened;
  const uint32_t root = c.table_roots.at("t");

  ops.add_rule({.kind = io::testing::CallKind::Write, .path_suffix = "records.db"});
  auto failed = execute_ddl(c, "ALTER TABLE t RENAME TO u");
  ops.clear_rules();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(c.in_txn);
  EXPECT_FALSE(c.store->in_txn());
  EXPECT_EQ(c.table_roots.at("t"), root);
  EXPECT_FALSE(c.table_roots.contains("u"));
  EXPECT_FALSE(catalog_lacks_table(c.catalog, "t"));
  EXPECT_TRUE(catalog_lacks_table(c.catalog, "u"));

  // The same statement works once the disk does, and only once.
  must(execute_ddl(c, "ALTER TABLE t RENAME TO u"), "retry");
  opened->reset();
  reopen();
  EXPECT_EQ(connection_->table_roots.at("u"), root);
  EXPECT_FALSE(connection_->table_roots.contains("t"));
}

// CREATE TABLE inside BEGIN whose store reads start failing at every point in
// turn: once the table's tree is allocated, a failure leaves part of the
// table in the transaction, so COMMIT must be refused; whatever is committed
// leaves the store as it was: no page of the table, no log row.
TEST_F(DdlRoutes, CreateTableFailingInsideATransactionIsNeverHalfCommitted) {
  const uint32_t pages_before = *connection_->store->db_size();
  const size_t meta_rows_before = meta_row_count(*connection_);
  connection_.reset();
  bool refused_once = false;
  for (uint64_t nth = 0; nth < 40; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth));
    io::testing::FaultFileOps ops(io::FileOps::posix());
    auto opened = testing::open_rw_through(path_, ops);
    ASSERT_TRUE(opened);
    EngineConnection& c = *opened;
    c.store->set_cache_pages(1);  // every page read goes to the file
    ASSERT_TRUE(begin_statement(c).ok());
    ops.add_rule({.kind = io::testing::CallKind::Read, .nth = nth, .sticky = true, .path_suffix = "records.db"});
    const bool created = create_table_stmt(c, "CREATE TABLE added (id TEXT)").ok();
    ops.clear_rules();
    if (created) {
      ASSERT_TRUE(rollback_statement(c).ok());
      break;  // the fault came too late to matter
    }
    auto committed = commit_statement(c);
    if (!committed) {
      refused_once = true;
      EXPECT_EQ(committed.error().display(), "a failed statement must be rolled back first");
      ASSERT_TRUE(rollback_statement(c).ok());
    }
    opened.reset();
    reopen();
    EXPECT_TRUE(catalog_lacks_table(connection_->catalog, "added"));
    EXPECT_FALSE(connection_->table_roots.contains("added"));
    EXPECT_EQ(*connection_->store->db_size(), pages_before);
    EXPECT_EQ(meta_row_count(*connection_), meta_rows_before);
    connection_.reset();
  }
  EXPECT_TRUE(refused_once) << "no read failed after the tree was allocated";
  reopen();
}

TEST_F(DdlRoutes, InsideATransactionTheChangeJoinsItAndRollbackUndoesIt) {
  EngineConnection& c = *connection_;
  ASSERT_TRUE(begin_statement(c).ok());
  must(execute_ddl(c, "ALTER TABLE t RENAME TO u"), "rename");
  EXPECT_TRUE(c.table_roots.contains("u"));
  ASSERT_TRUE(rollback_statement(c).ok());
  EXPECT_TRUE(c.table_roots.contains("t"));
  EXPECT_FALSE(c.table_roots.contains("u"));
  EXPECT_FALSE(catalog_lacks_table(c.catalog, "t"));
}

// A table name that comes to denote another table (a new table after the
// old one was renamed away; a rebuilt table renamed over a dropped one, with
// as many rows): nothing stamped with the old table's generation (a reader's
// indexes and counts, a published read model, the sidecar) may answer for
// the new one.
TEST(DdlNames, ANameGivenToAnotherTableMatchesNothingBuiltForTheOldOne) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    std::string count;
    std::string kind_x;
    std::string kind_y;
  };
  const Case cases[] = {
      {"new table under the old name",
       {"ALTER TABLE t RENAME TO old_t", "CREATE TABLE t (id TEXT, kind TEXT)", "CREATE INDEX t_kind2 ON t (kind)"},
       "0|",
       "",
       ""},
      {"rebuilt table renamed over the dropped one",
       {"CREATE TABLE t_new (id TEXT, kind TEXT)", "CREATE INDEX n_kind ON t_new (kind)",
        "INSERT INTO t_new (id, kind) VALUES ('c', 'y')", "INSERT INTO t_new (id, kind) VALUES ('d', 'y')",
        "DROP TABLE t", "ALTER TABLE t_new RENAME TO t"},
       "2|",
       "",
       "'c'|'d'|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sidecar_caches_for_testing();
    reset_read_model_registries_for_testing();
    const auto dir = fresh_dir("ddl_names");
    const auto path = dir / "records.db";
    auto writer = open_rw(path);
    ASSERT_TRUE(writer);
    for (const char* sql :
         {"PRAGMA journal_mode = WAL", "CREATE TABLE t (id TEXT, kind TEXT)", "CREATE INDEX t_kind ON t (kind)",
          "INSERT INTO t (id, kind) VALUES ('a', 'x')", "INSERT INTO t (id, kind) VALUES ('b', 'x')"}) {
      ASSERT_TRUE(execute(*writer, sql, {})) << sql;
    }
    auto reader = open_ro(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(run_sql(*reader, "SELECT COUNT(*) FROM t"), "2|");
    ASSERT_EQ(run_sql(*reader, "SELECT id FROM t WHERE kind = 'x'"), "'a'|'b'|");
    ASSERT_TRUE(commit_connection(*writer));
    ASSERT_TRUE(persist_col_indexes(*writer));

    for (const std::string& sql : c.statements) {
      const std::string outcome = run_sql(*writer, sql);
      ASSERT_TRUE(outcome == "ok" || outcome == "rowcount=1") << sql << ": " << outcome;
    }
    ASSERT_TRUE(refresh_read_view(*reader));
    auto fresh = open_ro(path);  // reads the sidecar written before the change
    ASSERT_TRUE(fresh);
    for (EngineConnection* conn : {writer.get(), reader.get(), fresh.get()}) {
      SCOPED_TRACE(conn == writer.get() ? "writer" : conn == reader.get() ? "refreshed reader" : "new reader");
      EXPECT_EQ(run_sql(*conn, "SELECT COUNT(*) FROM t"), c.count);
      EXPECT_EQ(run_sql(*conn, "SELECT id FROM t WHERE kind = 'x' ORDER BY id"), c.kind_x);
      EXPECT_EQ(run_sql(*conn, "SELECT id FROM t WHERE kind = 'y' ORDER BY id"), c.kind_y);
    }
    fresh.reset();
    reader.reset();
    writer.reset();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace qel::engine
