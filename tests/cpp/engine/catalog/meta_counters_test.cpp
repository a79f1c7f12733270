/*
 * Checks the per-table counters kept in the meta table: the vec_label high-water mark in "hwm"
 * rows and the generation with its tag in "colgen" rows. MetaState remembers the values together
 * with the key of each row, so a later write replaces the row instead of adding one. The tests
 * move the counters through DDL, renames, rollbacks and reopened states, then compare memory with
 * the stored rows. After a rollback one of the reload functions has to run before the counters are
 * used again, because remembered keys may name rows that are gone. Dropping a column is covered
 * here as well, since it raises the generation.
 */
#include "engine/catalog/meta_counters.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "engine/catalog/meta_fixture.h"
#include "store/record_codec.h"

namespace qel::engine {
namespace {

using testing::MetaStoreTest;
using testing::SchemaState;

// Both counters are signed 64-bit values, and this is the last one they may reach.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// Each test starts with table t and two meta rows, its "ddl" row at key 1 and its "root" row at
// key 2. That is why the first counter row in these tests appears at key 3.
class MetaCountersTest : public MetaStoreTest {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    state_ = open_fresh();
    ASSERT_EQ(ddl(state_, "CREATE TABLE t (vec_label INTEGER PRIMARY KEY, v TEXT)"), "");
  }
  SchemaState state_;
};

TEST_F(MetaCountersTest, VecLabelsCountFromTheMarkUnderOneRow) {
  // The label handed out is also the new mark: the first call returns 1 and stores i1, the second
  // returns 2 and rewrites the same row.
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 1);
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i1");
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 2);
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i2");
  // With true as the last argument the call opens and commits its own transaction, so none may be
  // left open.
  EXPECT_FALSE(store_->in_txn());

  // Raising sets the mark itself, so the next label is one above it: 100 gives 101.
  ASSERT_TRUE(raise_vec_label_hwm(state_.meta, *store_, "t", 100));
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 101);
  ASSERT_TRUE(raise_vec_label_hwm(state_.meta, *store_, "t", 50));  // below: nothing written
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 102);
  // Four labels and one raise still leave a single "hwm" row beside the two from the fixture.
  EXPECT_EQ(rows().size(), 3u);

  // The new state knows just what was stored, so getting 103 shows that the row held 102.
  SchemaState reopened;
  reopen(reopened);
  EXPECT_EQ(*next_vec_label(reopened.meta, *store_, "t", true), 103);
}

TEST_F(MetaCountersTest, RaisingTheMark) {
  // No row: 0 and negative values write nothing, also inside a transaction.
  ASSERT_TRUE(raise_vec_label_hwm(state_.meta, *store_, "t", 0));
  ASSERT_TRUE(raise_vec_label_hwm(state_.meta, *store_, "t", -5));
  EXPECT_EQ(rows().size(), 2u);
  // A raise that changes nothing leaves no entry in memory either.
  EXPECT_FALSE(state_.meta.hwm_marks.contains("t"));

  // A fresh connection loads the stored mark before comparing.
  ASSERT_TRUE(raise_vec_label_hwm(state_.meta, *store_, "t", 7));
  SchemaState other;
  reopen(other);
  // Emptying both maps makes this state look as if it had never loaded the marks. If 5 were
  // compared with a missing mark, it would overwrite the stored 7.
  other.meta.hwm_marks.clear();
  other.meta.hwm_keys.clear();
  ASSERT_TRUE(raise_vec_label_hwm(other.meta, *store_, "t", 5));
  EXPECT_EQ(other.meta.hwm_marks.at("t"), 7);
  EXPECT_EQ(other.meta.hwm_keys.at("t"), 3);

  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(raise_vec_label_hwm(other.meta, *store_, "t", 7));  // at the mark: fine in a transaction
  // Going above the mark needs a write, and this function begins its own transaction, which fails
  // inside an open one. At or below the mark it returns before that point.
  Result<void, EngineError> inside = raise_vec_label_hwm(other.meta, *store_, "t", 8);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().display(),
            "meta-table storage error: integrity violation: begin_write: a transaction is already open");
  // The mark in memory may rise only after the write succeeds; otherwise it would run ahead of the
  // store.
  EXPECT_EQ(other.meta.hwm_marks.at("t"), 7);
  ASSERT_TRUE(store_->rollback());
}

// A label a row stores above the mark lifts the mark in the row's own
// transaction: it commits with the row and rolls back with it, while the
// memory keeps the larger value (a rollback never lowers a mark in memory).
TEST_F(MetaCountersTest, StoredLabelsLiftTheMarkInTheCallersTransaction) {
  ASSERT_TRUE(store_->begin_write());
  // Unlike raise_vec_label_hwm, this writes inside the transaction that is already open.
  ASSERT_TRUE(lift_vec_label_hwm(state_.meta, *store_, "t", 5));
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i5");
  ASSERT_TRUE(lift_vec_label_hwm(state_.meta, *store_, "t", 3));  // below: nothing written
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i5");
  ASSERT_TRUE(store_->rollback());
  ASSERT_TRUE(reload_after_rollback(*store_, state_.catalog, state_.roots, state_.meta));
  EXPECT_EQ(rows().size(), 2u) << "the mark row went with the transaction";
  // The reload keeps the larger of the stored mark, here none, and the 5 in memory.
  EXPECT_EQ(state_.meta.hwm_marks.at("t"), 5);

  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(lift_vec_label_hwm(state_.meta, *store_, "t", 9));
  ASSERT_TRUE(store_->commit());
  SchemaState reopened;
  reopen(reopened);
  EXPECT_EQ(reopened.meta.hwm_marks.at("t"), 9);
  EXPECT_EQ(*next_vec_label(reopened.meta, *store_, "t", true), 10);
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i10") << "one row, rewritten under its key";

  // The batch form: memory only, then one write.
  EXPECT_TRUE(raise_vec_label_mark(reopened.meta, "t", 40));
  // The result says whether the mark rose, so an equal or lower label reports false and a batch
  // needs no write for it.
  EXPECT_FALSE(raise_vec_label_mark(reopened.meta, "t", 40));
  EXPECT_FALSE(raise_vec_label_mark(reopened.meta, "t", 12));
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i10");
  ASSERT_TRUE(store_->begin_write());
  // Writes the mark from memory to the store, here lifting the row from 10 to 40 within the
  // caller's transaction.
  ASSERT_TRUE(store_vec_label_hwm(reopened.meta, *store_, "t"));
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(row_texts().back(), "3: t'hwm' t't' i40");
}

// Marks are kept by name: a renamed table takes the larger of its old name's
// mark and the new name's (left by a dropped table of that name).
TEST_F(MetaCountersTest, RenameCarriesTheMarkToTheNewName) {
  ASSERT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 1);
  ASSERT_EQ(ddl(state_, "ALTER TABLE t RENAME TO u"), "");
  EXPECT_EQ(state_.meta.hwm_marks.at("u"), 1);
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "u", true), 2);

  ASSERT_EQ(ddl(state_, "CREATE TABLE w (vec_label INTEGER PRIMARY KEY)"), "");
  // Sets up a mark of 20 that outlives its table: the drop below removes w but not its mark, and u
  // arrives there with just 2.
  ASSERT_TRUE(raise_vec_label_hwm(state_.meta, *store_, "w", 20));
  ASSERT_EQ(ddl(state_, "DROP TABLE w"), "");
  // Counted before the rename so that an extra "hwm" row would show up in the difference.
  const size_t before = rows().size();
  ASSERT_EQ(ddl(state_, "ALTER TABLE u RENAME TO w"), "");
  EXPECT_EQ(rows().size(), before + 2) << "the ddl and root rows; w's mark is already the larger";
  ASSERT_EQ(ddl(state_, "ALTER TABLE w RENAME TO t"), "");  // back to t, whose mark is 1

  SchemaState reopened;
  reopen(reopened);
  // t's own old mark is 1 and w brings 20; the larger one wins, so no label up to 20 is handed out
  // twice.
  EXPECT_EQ(reopened.meta.hwm_marks.at("t"), 20);
  EXPECT_EQ(*next_vec_label(reopened.meta, *store_, "t", true), 21);
  // A fresh connection that never loaded the marks reads them first.
  reopened.meta.hwm_marks.clear();
  reopened.meta.hwm_keys.clear();
  ASSERT_TRUE(store_->begin_write());
  // With the maps empty, the old name's mark has to be loaded before it is compared, or v would
  // start from nothing. The 21 comes from the label drawn just above.
  ASSERT_TRUE(carry_vec_label_hwm(reopened.meta, *store_, "t", "v"));
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(reopened.meta.hwm_marks.at("v"), 21);
}

TEST_F(MetaCountersTest, GenerationsLoadOnceAndCountUp) {
  EXPECT_EQ(*table_generation(state_.meta, *store_, "t"), 0);
  EXPECT_EQ(*table_generation(state_.meta, *store_, "nosuch"), 0);
  // A table without a row reads as generation 0, and that answer is remembered too, so asking
  // again needs no search of the store.
  EXPECT_TRUE(state_.meta.generations.contains("nosuch"));
  std::set<uint64_t> tags;
  for (int64_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(*bump_generation(state_.meta, *store_, "t"), expected);
    tags.insert(state_.meta.generation_tags.at("t"));
  }
  EXPECT_EQ(tags.size(), 3u) << "every raise draws its own tag";
  EXPECT_FALSE(tags.contains(0));
  EXPECT_EQ(*table_generation(state_.meta, *store_, "t"), 3);
  const uint64_t tag = state_.meta.generation_tags.at("t");
  // The row holds the generation and then the tag. The tag is unsigned in memory but stored as a
  // signed integer, so the cast is needed to get the same digits.
  EXPECT_EQ(row_texts().back(), "3: t'colgen' t't' i3 i" + std::to_string(static_cast<int64_t>(tag)));
  // An empty state must load the number and its tag as a pair, along with the key of their row.
  MetaState fresh;
  EXPECT_EQ(*generation_stamp(fresh, *store_, "t"), (GenerationStamp{3, tag}));
  EXPECT_EQ(fresh.colgen_keys.at("t"), 3);
  EXPECT_EQ(*generation_stamp(fresh, *store_, "nosuch"), (GenerationStamp{0, 0}));
}

// Counters belong to the name, not to one life of the table. If the drop reset them, the new t
// would hand out label 1 again and return to generation 1; instead they go on to 2.
TEST_F(MetaCountersTest, DroppedAndRecreatedTableKeepsCounting) {
  ASSERT_TRUE(next_vec_label(state_.meta, *store_, "t", true));
  ASSERT_TRUE(bump_generation(state_.meta, *store_, "t"));
  ASSERT_EQ(ddl(state_, "DROP TABLE t"), "");
  ASSERT_EQ(ddl(state_, "CREATE TABLE t (vec_label INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 2);
  EXPECT_EQ(*bump_generation(state_.meta, *store_, "t"), 2);
  SchemaState reopened;
  reopen(reopened);
  EXPECT_EQ(*next_vec_label(reopened.meta, *store_, "t", true), 3);
  EXPECT_EQ(*table_generation(reopened.meta, *store_, "t"), 2);
}

TEST_F(MetaCountersTest, CountersRefuseToWrapAndWriteNothing) {
  // Written straight into memory, since counting up to the limit isn't practical.
  state_.meta.hwm_marks["t"] = kLargest;
  state_.meta.generations["t"] = kLargest;
  const std::vector<std::string> before = row_texts();
  struct Case {
    const char* what;
    // The calls run while the array is being built, so the stored rows had to be copied before it.
    Result<int64_t, EngineError> result;
    const char* error;
  } cases[] = {
      {"next_vec_label own", next_vec_label(state_.meta, *store_, "t", true), "vec_label overflow"},
      {"next_vec_label inside", next_vec_label(state_.meta, *store_, "t", false), "vec_label overflow"},
      {"bump_generation", bump_generation(state_.meta, *store_, "t"), "generation overflow"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().display(), c.error) << c.what;
    EXPECT_EQ(c.result.error().kind(), EngineError::Kind::Operational) << c.what;
  }
  EXPECT_EQ(row_texts(), before);
  EXPECT_EQ(state_.meta.hwm_marks.at("t"), kLargest);
  EXPECT_EQ(state_.meta.generations.at("t"), kLargest);
  // One below the largest still works, and lands exactly on it.
  state_.meta.hwm_marks["t"] = kLargest - 1;
  // The limit itself is a valid label; what is refused is the step past it.
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), kLargest);
}

// Without a reload the remembered "colgen" key may name a row the rollback
// removed, and the next meta row can get that key: a counter write would
// then replace a DDL row. The rollback reload restores the store's keys.
TEST_F(MetaCountersTest, RollbackReloadKeepsCounterWritesOffOtherRows) {
  ASSERT_TRUE(next_vec_label(state_.meta, *store_, "t", true));  // hwm at key 3, committed
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(bump_generation(state_.meta, *store_, "t"));  // colgen at key 4
  // Joins the open transaction, so the rollback takes the stored mark back to 1 while memory stays
  // at 2.
  ASSERT_EQ(*next_vec_label(state_.meta, *store_, "t", /*own_transaction=*/false), 2);
  ASSERT_TRUE(store_->rollback());
  EXPECT_EQ(state_.meta.colgen_keys.at("t"), 4);  // names a row that is gone
  ASSERT_TRUE(reload_after_rollback(*store_, state_.catalog, state_.roots, state_.meta));
  EXPECT_FALSE(state_.meta.colgen_keys.contains("t"));
  // The bump was the first for t, so after the rollback there is no "colgen" row and the
  // generation is 0 again.
  EXPECT_EQ(state_.meta.generations.at("t"), 0);
  EXPECT_EQ(state_.meta.hwm_marks.at("t"), 2);  // a label handed out stays consumed
  // The "hwm" row was committed before the transaction began, so its key is still good.
  EXPECT_EQ(state_.meta.hwm_keys.at("t"), 3);

  ASSERT_EQ(ddl(state_, "CREATE INDEX i ON t (v)"), "");  // takes key 4 again
  // Has to go to a new row at key 5. Had the old key 4 been remembered, this write would have
  // replaced the CREATE INDEX row.
  EXPECT_EQ(*bump_generation(state_.meta, *store_, "t"), 1);
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 3);
  const auto tag = static_cast<int64_t>(state_.meta.generation_tags.at("t"));
  EXPECT_EQ(row_texts(), (std::vector<std::string>{
                             "1: t'ddl' i0 t'CREATE TABLE t (vec_label INTEGER PRIMARY KEY, v TEXT)'",
                             "2: t'root' t't' i4", "3: t'hwm' t't' i3", "4: t'ddl' i1 t'CREATE INDEX i ON t (v)'",
                             "5: t'colgen' t't' i1 i" + std::to_string(tag)}));
}

// Generation 1 is committed and generation 2 is rolled back, so the reload must return to 1 with
// the tag that belongs to it. The label drawn in the same transaction stays used, although its row
// is gone.
TEST_F(MetaCountersTest, CheapReloadRebuildsOnlyTheMaps) {
  ASSERT_TRUE(bump_generation(state_.meta, *store_, "t"));
  const uint64_t committed_tag = state_.meta.generation_tags.at("t");
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(bump_generation(state_.meta, *store_, "t"));
  ASSERT_TRUE(next_vec_label(state_.meta, *store_, "t", false));
  ASSERT_TRUE(store_->rollback());
  EXPECT_EQ(state_.meta.generations.at("t"), 2);
  ASSERT_TRUE(reload_meta_state_after_rollback(*store_, state_.meta));
  EXPECT_EQ(state_.meta.generations.at("t"), 1);
  EXPECT_EQ(state_.meta.generation_tags.at("t"), committed_tag);
  EXPECT_EQ(state_.meta.colgen_keys.at("t"), 3);
  EXPECT_EQ(state_.meta.hwm_marks.at("t"), 1);
  EXPECT_FALSE(state_.meta.hwm_keys.contains("t"));  // the store has no "hwm" row
  // With no remembered key this adds a new "hwm" row, and the reopened state below shows that the
  // 2 was stored.
  EXPECT_EQ(*next_vec_label(state_.meta, *store_, "t", true), 2);
  SchemaState reopened;
  reopen(reopened);
  EXPECT_EQ(reopened.meta.hwm_marks.at("t"), 2);
}

TEST_F(MetaCountersTest, FailedReloadForgetsKeysAndGenerationsButKeepsMarks) {
  ASSERT_TRUE(next_vec_label(state_.meta, *store_, "t", true));
  ASSERT_TRUE(bump_generation(state_.meta, *store_, "t"));
  // Damage the meta table: a row that does not decode.
  ASSERT_TRUE(store_->tree(kMetaRoot).insert(99, std::vector<uint8_t>{0x02, 0x03}));
  for (bool full : {true, false}) {
    // Both reloads get fresh copies, so what the first one clears can't make the second one pass.
    MetaState meta = state_.meta;
    Catalog catalog = state_.catalog;
    TableRoots roots = state_.roots;
    Result<void, EngineError> reloaded =
        full ? reload_after_rollback(*store_, catalog, roots, meta) : reload_meta_state_after_rollback(*store_, meta);
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().display(),
              "meta-table storage error: integrity violation: record: unknown serial type 3");
    // Keys and generations can be read again and may be stale, so they are dropped. The mark
    // stays, because forgetting it could hand out a label twice.
    EXPECT_TRUE(meta.hwm_keys.empty());
    EXPECT_TRUE(meta.colgen_keys.empty());
    EXPECT_TRUE(meta.generations.empty());
    EXPECT_EQ(meta.hwm_marks.at("t"), 1);
    // A full reload that fails must leave the catalog as it was, not half rebuilt.
    EXPECT_EQ(testing::dump(catalog), testing::dump(state_.catalog));
  }
}

// Rows may hold fewer values than the table has columns, because ADD COLUMN doesn't touch them.
// Dropping v removes position 1 where a row has it: (1, a, 10) becomes (1, 10), (2, b) becomes
// (2), and (3) stays as it is.
TEST_F(MetaCountersTest, DropColumnRewritesStoredRows) {
  const uint32_t root = state_.roots.at("t");
  ASSERT_EQ(ddl(state_, "ALTER TABLE t ADD COLUMN w INTEGER"), "");
  store::Tree tree = store_->tree(root);
  ASSERT_TRUE(tree.insert(1, store::encode_record({Value::integer(1), Value::text("a"), Value::integer(10)})));
  ASSERT_TRUE(tree.insert(2, store::encode_record({Value::integer(2), Value::text("b")})));  // before ADD COLUMN
  ASSERT_TRUE(tree.insert(3, store::encode_record({Value::integer(3)})));
  ASSERT_EQ(ddl(state_, "ALTER TABLE t DROP COLUMN v"), "");
  // Reads a row directly from the tree, without the column list, so the test sees what is stored
  // and not how a query would fill it.
  auto row = [&](int64_t key) {
    auto bytes = tree.get(key);
    EXPECT_TRUE(bytes && bytes->has_value());
    return bytes && bytes->has_value() ? *decode_row(**bytes) : std::vector<Value>{};
  };
  EXPECT_EQ(row(1), (std::vector<Value>{Value::integer(1), Value::integer(10)}));
  EXPECT_EQ(row(2), (std::vector<Value>{Value::integer(2)}));
  EXPECT_EQ(row(3), (std::vector<Value>{Value::integer(3)}));
  EXPECT_EQ(*table_generation(state_.meta, *store_, "t"), 1);

  // Dropping the last column and adding one back must not revive old values.
  ASSERT_EQ(ddl(state_, "ALTER TABLE t DROP COLUMN w"), "");
  ASSERT_EQ(ddl(state_, "ALTER TABLE t ADD COLUMN z"), "");
  // Had the 10 stayed in the row, the new column z would sit at its position and show it.
  EXPECT_EQ(row(1), (std::vector<Value>{Value::integer(1)}));
  EXPECT_EQ(*table_generation(state_.meta, *store_, "t"), 2);
  // A drop that removed nothing rewrites nothing and keeps the generation.
  ASSERT_EQ(ddl(state_, "ALTER TABLE t DROP COLUMN nosuch"), "");
  EXPECT_EQ(*table_generation(state_.meta, *store_, "t"), 2);

  // Columns are given by position, and the result counts the rows: the three rows here each still
  // have a value at position 0.
  Result<uint64_t, EngineError> counted = drop_column_from_rows(state_.meta, *store_, "t", root, {0}, false);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 3u);
}

// The first row decodes and the second doesn't. The failure must undo the whole rewrite, so row 1
// keeps both values, the generation doesn't move and no transaction stays open.
TEST_F(MetaCountersTest, DropColumnRewriteFailsWholeOnAnUndecodableRow) {
  const uint32_t root = state_.roots.at("t");
  store::Tree tree = store_->tree(root);
  ASSERT_TRUE(tree.insert(1, store::encode_record({Value::integer(1), Value::text("a")})));
  ASSERT_TRUE(tree.insert(2, std::vector<uint8_t>{0x02, 0x03}));
  const NameMap<int64_t> generations = state_.meta.generations;
  Result<uint64_t, EngineError> rewritten = drop_column_from_rows(state_.meta, *store_, "t", root, {1}, false);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().display(), "row decode: integrity violation: record: unknown serial type 3");
  EXPECT_FALSE(store_->in_txn());
  EXPECT_EQ(*decode_row(**tree.get(1)), (std::vector<Value>{Value::integer(1), Value::text("a")}));
  EXPECT_EQ(state_.meta.generations, generations);
}

}  // namespace
}  // namespace qel::engine
