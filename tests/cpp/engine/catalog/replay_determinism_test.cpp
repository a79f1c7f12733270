// Whatever a connection does to its schema and counters (DDL that succeeds or
// fails, explicit transactions that commit or roll back, compaction), a fresh
// open of the store must rebuild exactly the live catalog, table roots and
// counters. Random sequences over a small name pool make names collide often.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "engine/catalog/meta_fixture.h"

namespace qel::engine {
namespace {

using testing::MetaStoreTest;
using testing::SchemaState;

class ReplayDeterminismTest : public MetaStoreTest {
 protected:
  // Picks one option uniformly; the list must not be empty, since its size is the divisor.
  std::string pick(std::initializer_list<const char*> options) {
    auto at = options.begin();
    std::advance(at, rng_() % options.size());
    return *at;
  }
  std::string table() { return "t" + std::to_string(rng_() % 4); }
  std::string column() { return "c" + std::to_string(rng_() % 5); }
  std::string type() { return pick({"INTEGER", "TEXT", "REAL", "", "BLOB", "numeric", "VARCHAR(9)"}); }

  // Of nine equally likely draws, two create a table, five give the other DDL kinds and two return
  // an empty string, which the caller takes as a request for counter_step. Statements need not be
  // valid: names may be missing, taken or repeated, and failed DDL is part of what replay must
  // cope with.
  std::string random_ddl() {
    switch (rng_() % 9) {
      case 0:
      case 1: {
        std::string sql = "CREATE TABLE " + pick({"", "IF NOT EXISTS "}) + table() + " (";
        int columns = static_cast<int>(rng_() % 4);
        // Zero to three columns, possibly with the same name twice. Zero columns give "()" or a
        // list that starts with a comma.
        for (int i = 0; i < columns; ++i) {
          sql += (i ? ", " : "") + column() + " " + type() + pick({"", " NOT NULL", " DEFAULT 7", " UNIQUE"});
        }
        // The last choice leaves the parenthesis open, so unterminated text is tried as well.
        return sql + pick({")", ", PRIMARY KEY (c1))", ""});
      }
      case 2:
        return "CREATE " + pick({"", "UNIQUE "}) + "INDEX " + pick({"", "IF NOT EXISTS "}) + "i" +
               std::to_string(rng_() % 4) + " ON " + table() + " (" + column() + ")" + pick({"", " WHERE c1 > 0"});
      case 3: return "ALTER TABLE " + table() + " ADD COLUMN " + column() + " " + type();
      case 4: return "ALTER TABLE " + table() + " DROP COLUMN " + column();
      case 5: return "ALTER TABLE " + table() + " RENAME TO " + table();
      case 6: return "DROP TABLE " + pick({"", "IF EXISTS "}) + table();
      default: return "";  // a counter operation instead
    }
  }

  // Changes one counter of a random table that has a root, and does nothing when the table is
  // absent. A failed ASSERT here returns from this helper but does not by itself stop the test's
  // loop.
  void counter_step(SchemaState& state, bool in_transaction) {
    std::string name = table();
    if (!state.roots.contains(name)) return;
    switch (rng_() % 3) {
      case 0:
        ASSERT_TRUE(next_vec_label(state.meta, *store_, name, !in_transaction));
        // Remembered until the transaction ends, because a rollback leaves the memory mark ahead
        // of the stored one.
        if (in_transaction) marks_in_txn_.insert(name);
        break;
      case 1: ASSERT_TRUE(bump_generation(state.meta, *store_, name)); break;
      default:
        // Inside an explicit transaction this draw is a no-op.
        if (!in_transaction) {
          ASSERT_TRUE(raise_vec_label_hwm(state.meta, *store_, name, static_cast<int64_t>(rng_() % 40)));
        }
    }
  }

  // Rebuilds the state from the store and requires it to match the live one, with the history as
  // the failure message. Call it outside a transaction. On success the live state is replaced, so
  // later steps run on the replayed state and errors in it can surface there too.
  void compare_with_reopened(SchemaState& live, const std::string& history) {
    SchemaState reopened;
    reopen(reopened);
    ASSERT_EQ(testing::schema_dump(reopened.catalog), testing::schema_dump(live.catalog)) << history;
    ASSERT_EQ(reopened.roots, live.roots) << history;
    ASSERT_EQ(reopened.meta.colgen_keys, live.meta.colgen_keys) << history;
    for (const auto& [name, root] : live.roots) {
      ASSERT_EQ(*table_generation(reopened.meta, *store_, name), *table_generation(live.meta, *store_, name))
          << name << history;
      // A missing mark counts as 0, so an absent entry and a stored 0 agree.
      int64_t stored = reopened.meta.hwm_marks.contains(name) ? reopened.meta.hwm_marks.at(name) : 0;
      int64_t memory = live.meta.hwm_marks.contains(name) ? live.meta.hwm_marks.at(name) : 0;
      // A label taken inside a rolled-back transaction stays consumed in
      // memory only; otherwise memory and store agree.
      if (marks_rolled_back_.contains(name)) {
        // For example, a label taken and then rolled back may leave 3 in memory over a stored 2;
        // the reverse would let a used label be handed out again.
        ASSERT_GE(memory, stored) << name << history;
      } else {
        ASSERT_EQ(memory, stored) << name << history;
      }
    }
    live = std::move(reopened);  // go on as a new connection
    // The live marks now come from the store, so exact equality is demanded again.
    marks_rolled_back_.clear();
  }

  std::mt19937_64 rng_;
  std::set<std::string> marks_in_txn_;
  // Tables whose memory mark may exceed the stored one since the last comparison.
  std::set<std::string> marks_rolled_back_;
};

TEST_F(ReplayDeterminismTest, LiveStateEqualsReopenedStore) {
  double budget = 0;
  // Without the variable the budget is 0 and just the six fixed seeds run; a positive budget goes
  // on with seed 7 and up until the deadline, which is checked between seeds.
  if (const char* text = std::getenv("QEL_STRESS_SECONDS")) budget = std::atof(text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
  for (uint64_t seed = 1; seed <= 6 || std::chrono::steady_clock::now() < deadline; ++seed) {
    rng_.seed(seed);
    // The side files go too, or the new store could pick up a journal or log of the previous seed.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-journal");
    std::filesystem::remove(path_ + "-wal");
    reopen_store();
    // Even seeds run in WAL mode, so the same checks cover both settings.
    if (seed % 2 == 0) {
      ASSERT_TRUE(store_->enable_wal_mode());
    }
    SchemaState live = open_fresh();
    std::string history = " seed " + std::to_string(seed) + ":";
    for (int step = 0; step < 40; ++step) {
      bool explicit_txn = rng_() % 4 == 0;
      if (explicit_txn) {
        ASSERT_TRUE(store_->begin_write());
      }
      int ops = explicit_txn ? 1 + static_cast<int>(rng_() % 4) : 1;
      for (int op = 0; op < ops; ++op) {
        std::string sql = random_ddl();
        if (sql.empty()) {
          counter_step(live, explicit_txn);
        } else {
          // An error is recorded, not asserted: a refused statement is a normal outcome, and must
          // leave nothing that replay would see differently.
          std::string error = ddl(live, sql, explicit_txn);
          history += "\n  " + sql + (error.empty() ? "" : "  -> " + error);
        }
      }
      if (explicit_txn) {
        if (rng_() % 2) {
          history += "\n  COMMIT";
          ASSERT_TRUE(store_->commit());
        } else {
          history += "\n  ROLLBACK";
          ASSERT_TRUE(store_->rollback());
          // The rollback undoes the store, so the in-memory catalog, roots and counters have to be
          // loaded again before the next step.
          ASSERT_TRUE(reload_after_rollback(*store_, live.catalog, live.roots, live.meta));
          // Must run before the set is cleared below. After a commit the names are simply dropped,
          // as memory and store then have to agree.
          marks_rolled_back_.insert(marks_in_txn_.begin(), marks_in_txn_.end());
        }
        marks_in_txn_.clear();
      } else if (rng_() % 10 == 0) {
        ASSERT_TRUE(compact_ddl_log(live.meta, *store_));
        history += "\n  VACUUM";
      }
      // Compares after steps 12, 25 and 38; the call after the loop covers the last step.
      if (step % 13 == 12) compare_with_reopened(live, history);
    }
    compare_with_reopened(live, history);
  }
}

}  // namespace
}  // namespace qel::engine
