// A read-only connection's refresh brings the indexes it keeps up to the
// writer's newest commit from the rows that commit changed. After every
// refresh each built index must equal a fresh build from the new snapshot,
// whatever the writer did: inserts that split leaves, deletes that empty and
// free them, updates in and out of overflow chains, repeated ids, numbers of
// two forms, rollbacks, checkpoints, DDL (also DDL followed by writes from a
// writer whose indexes predate it).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "engine/connection/dispatcher.h"
#include "engine/index/ordered_index.h"
#include "engine/state/refresh.h"

namespace qel::engine::testing {
namespace {

const char* const kInsert = "INSERT INTO records (id, kind, created, n, seq, body) VALUES (?, ?, ?, ?, ?, ?)";

class RefreshCatchUp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fresh_dir(std::string("catch_up_") + (GetParam() ? "log" : "journal"));
    path_ = dir_ / "db";
    writer_ = open_rw(path_);
    ASSERT_TRUE(writer_);
    if (GetParam()) run(*writer_, "PRAGMA journal_mode = WAL");
    run(*writer_, "CREATE TABLE records (id TEXT, kind TEXT, created TEXT, n BLOB, seq INTEGER, body TEXT)");
    for (const char* column : {"kind", "created", "n"}) {
      run(*writer_, std::string("CREATE INDEX records_") + column + " ON records (" + column + ")");
    }
    run(*writer_, "BEGIN");
    for (int i = 0; i < 600; ++i) insert_row();
    run(*writer_, "COMMIT");
    reader_ = open_ro(path_);
    ASSERT_TRUE(reader_);
    build_reader_indexes();
  }

  void TearDown() override {
    reader_.reset();
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  static void run(EngineConnection& c, const std::string& sql, std::vector<Value> params = {}) {
    auto done = execute(c, sql, BindParams{std::move(params), std::nullopt});
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  Value number() {
    switch (rng_() % 5) {
      case 0: return Value::integer(1);
      case 1: return Value::real(1.0);
      case 2: return Value::integer(static_cast<int64_t>(rng_() % 4));
      case 3: return Value::null();
      default: return Value::text("t");
    }
  }

  std::string body() {
    static const size_t lengths[] = {10, 600, 9000, 20000};
    return std::string(lengths[rng_() % 4], static_cast<char>('a' + rng_() % 26));
  }

  void insert_row(std::optional<std::string> id = std::nullopt) {
    const int64_t seq = next_++;
    run(*writer_, kInsert,
        {Value::text(id ? *id : "r" + std::to_string(seq)), Value::text("k" + std::to_string(rng_() % 5)),
         Value::text("2026-01-0" + std::to_string(1 + rng_() % 4)), number(), Value::integer(seq),
         Value::text(body())});
  }

  std::string some_id() { return "r" + std::to_string(rng_() % static_cast<uint64_t>(next_)); }

  // Queries that build the column, id and ordered indexes.
  void build_reader_indexes() {
    run(*reader_, "SELECT id FROM records WHERE kind = 'k1'");
    run(*reader_, "SELECT kind FROM records WHERE id = 'r1'");
    run(*reader_, ordered_query_);
  }

  // Every built index of the reader equals a fresh build at its snapshot.
  void expect_indexes_rebuilt(const std::string& step) {
    EngineConnection& r = *reader_;
    const auto columns = columns_of(r, "records");
    const ScanSource source{*r.store, r.table_roots.at("records")};
    if (auto found = r.col_indexes.find("records"); found != r.col_indexes.end() && found->second.built) {
      EXPECT_EQ(sorted(*found->second.map), fresh_column_map(r, "records")) << step;
    }
    if (auto found = r.id_indexes.find("records"); found != r.id_indexes.end() && found->second.built) {
      IdIndex fresh;
      ASSERT_TRUE(build_id_index(fresh, source, columns));
      EXPECT_EQ(*found->second.map, *fresh.map) << step;
      EXPECT_EQ(found->second.not_unique, fresh.not_unique) << step;
    }
    if (auto found = r.ordered_indexes.find("records"); found != r.ordered_indexes.end() && found->second.built) {
      OrderedIndex fresh{found->second.column, new_shared_map<OrderedIndexMap>(), false};
      ASSERT_TRUE(build_ordered_index(fresh, source, columns));
      ASSERT_EQ(found->second.map->size(), fresh.map->size()) << step;
      for (auto a = found->second.map->begin(), b = fresh.map->begin(); a != found->second.map->end(); ++a, ++b) {
        EXPECT_TRUE(a->first.key.repr == b->first.key.repr && a->second == b->second) << step;
      }
    }
  }

  void refresh_and_check(const std::string& step) {
    auto moved = refresh_read_view(*reader_);
    ASSERT_TRUE(moved) << step << ": " << moved.error().display();
    expect_indexes_rebuilt(step);
    build_reader_indexes();  // what the refresh dropped is built again
  }

  std::filesystem::path dir_, path_;
  std::unique_ptr<EngineConnection> writer_, reader_;
  std::mt19937_64 rng_{11};
  int64_t next_ = 0;
  // The table's one ordered index: on a text column, or on numbers of two
  // forms (1 and 1.0 share an entry keyed by the form of its first rowid).
  std::string ordered_query_ = "SELECT id FROM records ORDER BY created DESC LIMIT 3";
};

TEST_P(RefreshCatchUp, IndexesEqualAFreshBuildAfterEveryKindOfCommit) {
  struct Step {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Step> steps = {
      {"insert", [&] { insert_row(); }},
      {"update kind and number",
       [&] {
         run(*writer_, "UPDATE records SET kind = ?, n = ? WHERE id = ?",
             {Value::text("k" + std::to_string(rng_() % 5)), number(), Value::text(some_id())});
       }},
      {"index body, then insert (DDL, then writes from the same writer)",
       [&] {
         // The writer's column index predates the DDL; the reader's next
         // one covers body, which the next step updates.
         run(*writer_, "SELECT id FROM records WHERE kind = 'k1'");
         run(*writer_, "CREATE INDEX IF NOT EXISTS records_body ON records (body)");
         insert_row();
       }},
      {"update body across the overflow limit",
       [&] {
         run(*writer_, "UPDATE records SET body = ? WHERE id = ?", {Value::text(body()), Value::text(some_id())});
       }},
      {"delete one", [&] { run(*writer_, "DELETE FROM records WHERE id = ?", {Value::text(some_id())}); }},
      {"delete a run of rows (whole leaves freed)",
       [&] {
         const int64_t from = static_cast<int64_t>(rng_() % static_cast<uint64_t>(next_));
         run(*writer_, "DELETE FROM records WHERE seq >= ? AND seq < ?",
             {Value::integer(from), Value::integer(from + 60)});
       }},
      {"bulk (leaves split)",
       [&] {
         run(*writer_, "BEGIN");
         for (int i = 0; i < 150; ++i) insert_row();
         run(*writer_, "COMMIT");
       }},
      {"repeated id", [&] { insert_row(some_id()); }},
      {"rolled back",
       [&] {
         run(*writer_, "BEGIN");
         insert_row();
         run(*writer_, "DELETE FROM records WHERE id = ?", {Value::text(some_id())});
         run(*writer_, "ROLLBACK");
       }},
      {"checkpoint, then insert",
       [&] {
         run(*writer_, "PRAGMA wal_checkpoint");
         insert_row();
       }},
  };
  for (int round = 0; round < 4; ++round) {
    if (round == 2) {
      ordered_query_ = "SELECT MIN(n) FROM records";
      build_reader_indexes();
      ASSERT_EQ(reader_->ordered_indexes.at("records").column, "n");
    }
    for (const Step& step : steps) {
      step.apply();
      refresh_and_check(std::string(step.name) + " (round " + std::to_string(round) + ")");
    }
  }
  run(*writer_, "ALTER TABLE records ADD COLUMN extra TEXT");
  insert_row();
  refresh_and_check("a new column, then an insert");
}

TEST_P(RefreshCatchUp, ASmallCommitKeepsTheIndexesBuilt) {
  insert_row();
  auto moved = refresh_read_view(*reader_);
  ASSERT_TRUE(moved && *moved);
  // Caught up in place in log mode; a journal-mode store shows no changed
  // pages, so its reader drops them as before.
  auto kept = reader_->col_indexes.find("records");
  EXPECT_EQ(kept != reader_->col_indexes.end() && kept->second.built, GetParam());
  expect_indexes_rebuilt("one insert");
}

TEST_P(RefreshCatchUp, AnEntryOfEqualNumbersTakesTheFormOfItsFirstRow) {
  // 1 and 1.0 share one ordered entry keyed by the form of its first rowid:
  // once that row is gone, a build keys it by the next one's form.
  run(*writer_, "CREATE TABLE nums (id TEXT, n BLOB)");
  run(*writer_, "CREATE INDEX nums_n ON nums (n)");
  run(*writer_, "INSERT INTO nums (id, n) VALUES ('a', 1)");
  run(*writer_, "INSERT INTO nums (id, n) VALUES ('b', 1.0)");
  ASSERT_TRUE(refresh_read_view(*reader_));
  run(*reader_, "SELECT MIN(n) FROM nums");
  ASSERT_TRUE(reader_->ordered_indexes.at("nums").built);
  ASSERT_EQ(reader_->ordered_indexes.at("nums").map->begin()->first.key.repr.index(), 1u);  // Int
  run(*writer_, "DELETE FROM nums WHERE id = 'a'");
  ASSERT_TRUE(refresh_read_view(*reader_));
  auto kept = reader_->ordered_indexes.find("nums");
  if (kept == reader_->ordered_indexes.end() || !kept->second.built) return;  // dropped: rebuilt on demand
  OrderedIndex fresh{"n", new_shared_map<OrderedIndexMap>(), false};
  ASSERT_TRUE(build_ordered_index(fresh, ScanSource{*reader_->store, reader_->table_roots.at("nums")},
                                  columns_of(*reader_, "nums")));
  ASSERT_EQ(kept->second.map->size(), 1u);
  EXPECT_EQ(kept->second.map->begin()->first.key.repr, fresh.map->begin()->first.key.repr);
}

INSTANTIATE_TEST_SUITE_P(Modes, RefreshCatchUp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Log" : "Journal"; });

}  // namespace
}  // namespace qel::engine::testing
