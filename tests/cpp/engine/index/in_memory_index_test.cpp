// In-memory indexes: builds from page scans (one walk each, counted), the
// invariants of maintenance, copy-on-write sharing, the not-unique id flag,
// ordered walks, and the WHERE readers over long AND/OR chains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "../eval/eval_test_util.h"
#include "../exec/exec_fixture.h"
#include "engine/index/column_index.h"
#include "engine/index/id_index.h"
#include "engine/index/ordered_index.h"
#include "engine/index/unique_keys.h"

namespace qel::engine {
namespace {

using testing::Counters;
using testing::row_of;
using testing::where_of;

// The names stand in the same order in which row() lays out its values. The builds get this list
// beside stored rows that carry no names, so a change of order here would pair names with the
// wrong values.
const std::vector<std::string> kColumns = {"id", "kind", "score", "vec_label"};

// Fills the fourth column with a constant 0, so each stored row has as many values as kColumns has
// names.
store::Row row(Value id, Value kind, Value score) {
  return {std::move(id), std::move(kind), std::move(score), Value::integer(0)};
}

// Copies a looked-up span into a vector, because std::span has no operator== and could not be
// compared with the expected list.
std::vector<int64_t> ids(std::span<const int64_t> rowids) { return {rowids.begin(), rowids.end()}; }

class IndexTest : public testing::ExecTest {
 protected:
  // Made anew from the fixture's store_ and root_ on each call, so the tests ask for it after
  // their inserts.
  ScanSource source() { return ScanSource{*store_, root_}; }
  // Rows 1..6: kind a,b,a,NULL,b,a; score 2 (Integer), 2.0 (Real), NULL, 5, 'x', 1.
  void fill_small() {
    // The odd rows carry the tests below: 1 and 3 share the id text u1, 4 has an Integer id and 5
    // a NULL one. Changing a row also changes the totals expected later, such as 10 column
    // entries, 5 ordered keys and 4 composite keys.
    insert_rows({{1, row(Value::text("u1"), Value::text("a"), Value::integer(2))},
                 {2, row(Value::text("u2"), Value::text("b"), Value::real(2.0))},
                 {3, row(Value::text("u1"), Value::text("a"), Value())},
                 {4, row(Value::integer(7), Value(), Value::integer(5))},
                 {5, row(Value(), Value::text("b"), Value::text("x"))},
                 {6, row(Value::text("u6"), Value::text("a"), Value::integer(1))}});
  }
};

// Asks for two stored columns and one that no row has; the unknown one must neither fail the build
// nor add entries.
TEST_F(IndexTest, ColumnIndexBuildsByOneWalkWithTypedKeys) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "2", 1);
  // The fill comes after the setenv, since the setting can shape the pages only if it is in place
  // when the rows are written.
  fill_small();
  ColumnIndex index = new_column_index({"kind", "score", "missing"});
  const Counters before = counters();
  ASSERT_TRUE(build_column_index(index, source(), kColumns));
  const Counters d = delta(before);
  // Six rows give six visited cells although two stored columns are indexed: one walk fills the
  // lists of all columns. A walk per column would count at least twelve.
  EXPECT_EQ(d.cells_visited, 6u);
  EXPECT_EQ(d.full_scans, 0u);
  EXPECT_TRUE(index.built);
  EXPECT_EQ(ids(column_index_lookup(*index.map, "kind", Value::text("a"))), (std::vector<int64_t>{1, 3, 6}));
  // Real 2.0 has its own key, apart from Integer 2.
  EXPECT_EQ(ids(column_index_lookup(*index.map, "score", Value::integer(2))), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(column_index_lookup(*index.map, "score", Value::real(2.0))), (std::vector<int64_t>{2}));
  // NULL is never entered, so its lookup finds nothing, which agrees with SQL, where kind = NULL
  // is not true for any row.
  EXPECT_TRUE(column_index_lookup(*index.map, "kind", Value()).empty());
  EXPECT_TRUE(column_index_lookup(*index.map, "missing", Value::text("a")).empty());
  size_t total = 0;
  // The sum catches stray entries that the single lookups would miss. For kind it is 3 rowids
  // under 'a' and 2 under 'b'; for score it is five lists of one rowid each.
  for (const auto& [key, rowids] : *index.map) total += rowids.size();
  EXPECT_EQ(total, 10u) << "five non-NULL values per column; NULLs are not entered";
  // Built: a second build is free.
  const Counters again = counters();
  ASSERT_TRUE(build_column_index(index, source(), kColumns));
  EXPECT_EQ(delta(again).cells_visited, 0u);
}

// Follows one index through its states: unbuilt, built, maintained by adds and removes, then
// reset.
TEST_F(IndexTest, ColumnIndexMaintenanceKeepsListsExactAndSkipsUnbuilt) {
  fill_small();
  ColumnIndex index = new_column_index({"kind"});
  column_index_add_row(index, row_of({{"kind", Value::text("z")}}), 9);
  EXPECT_TRUE(index.map->empty()) << "maintenance of an unbuilt index is a no-op";
  ASSERT_TRUE(build_column_index(index, source(), kColumns));
  const RowContext z = row_of({{"kind", Value::text("z")}});
  column_index_add_row(index, z, 9);
  // The same row added twice must leave a single 9 in the list, or a lookup would return that row
  // twice.
  column_index_add_row(index, z, 9);
  EXPECT_EQ(ids(column_index_lookup(*index.map, "kind", Value::text("z"))), (std::vector<int64_t>{9}));
  column_index_remove_row(index, z, 9);
  // The map key is the column name paired with a typed text of the value: a 't' for text, then the
  // text itself, so 'z' becomes "tz". An empty list left behind would keep a dead key in the map.
  EXPECT_FALSE(index.map->contains(std::make_pair(std::string("kind"), std::string("tz"))))
      << "an emptied list removes its key";
  // Later additions go to the end of the list.
  column_index_add_row(index, row_of({{"kind", Value::text("a")}}), 0);
  // Rowid 0 is smaller than 1 and still stands last. After maintenance the lists are therefore not
  // in rowid order, and code that needs that order has to sort.
  EXPECT_EQ(ids(column_index_lookup(*index.map, "kind", Value::text("a"))), (std::vector<int64_t>{1, 3, 6, 0}));
  reset_column_index(index);
  EXPECT_FALSE(index.built);
  EXPECT_TRUE(index.map->empty());
  // A reset drops the entries but keeps the column list, so the same index object can be built
  // again.
  EXPECT_EQ(index.columns, (std::vector<std::string>{"kind"}));
}

// Writers may change the map in place only while they hold the sole handle; with a second handle
// out, the write goes to a fresh copy.
TEST_F(IndexTest, SharedColumnMapIsClonedOnFirstWriteOnly) {
  fill_small();
  ColumnIndex index = new_column_index({"kind"});
  ASSERT_TRUE(build_column_index(index, source(), kColumns));
  const RowContext z = row_of({{"kind", Value::text("z")}});

  // Alone: changed in place.
  const ColumnIndexMap* before = index.map.get();
  // The pointer taken before this call has to be a raw one: a second SharedMap handle would count
  // as a holder and make this add clone the map.
  column_index_add_row(index, z, 10);
  EXPECT_EQ(index.map.get(), before);

  // Shared with a published holder: the holder keeps the old map.
  SharedMap<ColumnIndexMap> published = index.map;
  column_index_add_row(index, z, 11);
  EXPECT_NE(index.map.get(), published.get());
  EXPECT_EQ(ids(column_index_lookup(*published, "kind", Value::text("z"))), (std::vector<int64_t>{10}));
  EXPECT_EQ(ids(column_index_lookup(*index.map, "kind", Value::text("z"))), (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(published.use_count(), 1) << "the old handle was released by the writer";

  // A holder on another thread reading while the writer changes its own copy.
  published = index.map;
  // The capture copies the handle, so three holders share the map when the thread starts: index,
  // published and held.
  std::thread reader([held = published] {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(column_index_lookup(*held, "kind", Value::text("z")).size(), 2u);
  });
  // The first add finds other holders and clones; the 99 after it work in place on the writer's
  // own copy. The reader's map thus stays at 2 rowids while the writer's grows to 2 + 100 = 102.
  for (int64_t rowid = 100; rowid < 200; ++rowid) column_index_add_row(index, z, rowid);
  reader.join();
  EXPECT_EQ(column_index_lookup(*published, "kind", Value::text("z")).size(), 2u);
  EXPECT_EQ(column_index_lookup(*index.map, "kind", Value::text("z")).size(), 102u);
}

// Runs each of the four builds against a damaged leaf chain and checks that none of them leaves a
// half-filled structure marked as built.
TEST_F(IndexTest, BuildFailureLeavesTheIndexAsItWas) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "2", 1);
  std::vector<std::pair<int64_t, store::Row>> rows;
  for (int64_t i = 1; i <= 12; ++i) {
    // Long texts help spread the twelve rows over several leaves. The cycle below needs the leaves
    // at positions 0 and 2, hence the check for at least three.
    rows.emplace_back(i, row(Value::text("u" + std::to_string(i)), Value::text(std::string(3000, 'k')), Value()));
  }
  insert_rows(rows);
  ColumnIndex column = new_column_index({"kind"});
  // A second handle on the still empty map. Comparing it after the failure shows that the index
  // kept this very map and did not get another one.
  const SharedMap<ColumnIndexMap> old_map = column.map;
  IdIndex id;
  OrderedIndex ordered{"kind", new_shared_map<OrderedIndexMap>(), false};
  UniqueKeySets keys;
  const std::vector<uint32_t> chain = leaves();
  ASSERT_GE(chain.size(), 3u);
  // The walk meets leaves 0, 1 and 2 and then comes back to 0, so rows have already been read when
  // the error appears. A build that wrote straight into its index would leave those rows there.
  set_right_pointer(chain[2], chain[0]);  // a cycle

  auto failed = build_column_index(column, source(), kColumns);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("cycle"), std::string::npos) << failed.error().display();
  EXPECT_FALSE(column.built);
  EXPECT_EQ(column.map, old_map);
  EXPECT_FALSE(build_id_index(id, source(), kColumns));
  EXPECT_FALSE(id.built);
  EXPECT_TRUE(id.map->empty());
  EXPECT_FALSE(build_ordered_index(ordered, source(), kColumns));
  EXPECT_FALSE(ordered.built);
  EXPECT_FALSE(build_unique_key_set(keys, {"id"}, source(), kColumns));
  EXPECT_FALSE(unique_key_set_built(keys, {"id"}));
}

// The map has room for one rowid per text, so two rows with the same id cannot both be found
// through it; not_unique records that this has happened.
TEST_F(IndexTest, IdIndexTextsOnlyAndTheNotUniqueFlag) {
  fill_small();
  IdIndex index;
  ASSERT_TRUE(build_id_index(index, source(), kColumns));
  EXPECT_TRUE(index.built);
  EXPECT_EQ(id_index_lookup(index, "u1"), 3) << "the later of two rows wins";
  EXPECT_TRUE(index.not_unique);
  // Row 1 also has the id u1 but is missing from the map, so the index must not be handed to
  // others as a full account of the ids.
  EXPECT_FALSE(id_index_shareable(index));
  EXPECT_EQ(id_index_lookup(index, "7"), std::nullopt) << "an Integer id is not entered";
  EXPECT_EQ(id_index_lookup(index, "u6"), 6);

  // Removing from a not-unique index resets it: the other row of the text
  // must not disappear from a map that claims to be built.
  id_index_remove(index, "u1", 3);
  // Flag, marker and map all return to the state before a build, so the next build has to scan the
  // rows again.
  EXPECT_FALSE(index.built);
  EXPECT_FALSE(index.not_unique);
  EXPECT_TRUE(index.map->empty());
}

TEST_F(IndexTest, IdIndexRemovesOnlyTheEntryOfTheDeletedRow) {
  insert_rows({{1, row(Value::text("a"), Value(), Value())}, {2, row(Value::text("b"), Value(), Value())}});
  IdIndex index;
  ASSERT_TRUE(build_id_index(index, source(), kColumns));
  EXPECT_FALSE(index.not_unique);
  EXPECT_TRUE(id_index_shareable(index));
  id_index_remove(index, "a", 2);  // names another row: kept
  EXPECT_EQ(id_index_lookup(index, "a"), 1);
  // This second handle makes the next remove clone the map; without it the entry would be erased
  // in place.
  SharedMap<IdIndexMap> published = index.map;
  id_index_remove(index, "a", 1);
  EXPECT_EQ(id_index_lookup(index, "a"), std::nullopt);
  EXPECT_EQ(published->at("a"), 1) << "copy on write";
  id_index_insert(index, "b", 2);  // the same row again: still unique
  EXPECT_FALSE(index.not_unique);
  // A different row under a text already held takes over the entry. Row 2 can no longer be reached
  // through the map, hence the flag.
  id_index_insert(index, "b", 5);
  EXPECT_TRUE(index.not_unique);
  EXPECT_EQ(id_index_lookup(index, "b"), 5);
}

TEST_F(IndexTest, IdIndexWithoutAnIdColumnIsBuiltAndEmpty) {
  // Only the case of ID differs from kColumns. The id column is matched exactly, so the build
  // finds none and has nothing to read.
  const std::vector<std::string> upper = {"ID", "kind", "score", "vec_label"};
  fill_small();
  IdIndex index;
  const Counters before = counters();
  ASSERT_TRUE(build_id_index(index, source(), upper));
  EXPECT_EQ(delta(before).cells_visited, 0u) << "no scan";
  EXPECT_TRUE(index.built);
  EXPECT_EQ(id_index_lookup(index, "u1"), std::nullopt);
}

// This index serves ordered walks, so unlike the column index it enters NULLs and puts equal
// numbers of different types under one key.
TEST_F(IndexTest, OrderedIndexHoldsNullsAndSortedLists) {
  fill_small();
  OrderedIndex index{"score", new_shared_map<OrderedIndexMap>(), false};
  ASSERT_TRUE(build_ordered_index(index, source(), kColumns));
  // NULL < 1 < 2 = 2.0 < 5 < 'x'.
  auto entries = ordered_index_entries(index, false, std::nullopt);
  // Six rows make five keys, because rows 1 and 2 meet under the number 2.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].first.cls, 0);
  EXPECT_EQ(entries[0].second, (std::vector<int64_t>{3}));
  EXPECT_EQ(entries[2].second, (std::vector<int64_t>{1, 2})) << "Integer 2 and Real 2.0 share a key";
  EXPECT_EQ(entries[4].first.to_value(), Value::text("x"));

  // The last argument is an inclusive lower bound, also in a descending walk. From 'x', 5, 2, 1,
  // NULL it keeps the first three, and the bound's own key comes last.
  auto desc = ordered_index_entries(index, true, ordered_key_of(Value::integer(2)));
  ASSERT_EQ(desc.size(), 3u);
  EXPECT_EQ(desc.front().first.to_value(), Value::text("x"));
  EXPECT_EQ(desc.back().second, (std::vector<int64_t>{1, 2}));

  // Rowid 0 is inserted twice but must appear once, and in front: these lists stay sorted by
  // rowid, where the column index appends.
  ordered_index_insert(index, row_of({{"score", Value::integer(2)}}), 0);
  ordered_index_insert(index, row_of({{"score", Value::integer(2)}}), 0);
  EXPECT_EQ(index.map->at(ordered_key_of(Value::integer(2))), (std::vector<int64_t>{0, 1, 2}));
  // Row 4 is the only one with score 5, so its removal must take the key away too; an empty group
  // would otherwise turn up in the walks.
  ordered_index_remove(index, row_of({{"score", Value::integer(5)}}), 4);
  EXPECT_FALSE(index.map->contains(ordered_key_of(Value::integer(5))));
  ordered_index_insert(index, row_of({{"other", Value::integer(1)}}), 9);
  EXPECT_EQ(index.map->at(ordered_key_of(Value())), (std::vector<int64_t>{3, 9})) << "a missing column is NULL";
}

// NaN compares false with every number, itself included, so plain double comparison gives a sorted
// map no usable order. The key has to give NaN a fixed place, whatever its sign bit.
TEST_F(IndexTest, OrderedIndexNaNIsOneKeyBelowEveryNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four rows make three keys: both NaNs, then minus infinity, then the smallest int64, which is
  // finite and so lies above it.
  insert_rows({{1, row(Value(), Value(), Value::real(nan))},
               {2, row(Value(), Value(), Value::integer(std::numeric_limits<int64_t>::min()))},
               {3, row(Value(), Value(), Value::real(-nan))},
               {4, row(Value(), Value(), Value::real(-INFINITY))}});
  OrderedIndex index{"score", new_shared_map<OrderedIndexMap>(), false};
  ASSERT_TRUE(build_ordered_index(index, source(), kColumns));
  auto entries = ordered_index_entries(index, false, std::nullopt);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].second, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(entries[1].second, (std::vector<int64_t>{4}));
  EXPECT_EQ(entries[2].second, (std::vector<int64_t>{2}));
}

TEST_F(IndexTest, RowidsDescStopsAfterWholeKeyGroups) {
  // The true marks the index as built without a scan, so the test can fill the map by hand and
  // choose its groups.
  OrderedIndex index{"score", new_shared_map<OrderedIndexMap>(), true};
  make_exclusive(index.map)[ordered_key_of(Value::integer(3))] = {1, 2, 3};
  make_exclusive(index.map)[ordered_key_of(Value::integer(2))] = {4};
  make_exclusive(index.map)[ordered_key_of(Value::text("m"))] = {5};
  make_exclusive(index.map)[ordered_key_of(Value::text("a"))] = {6};
  make_exclusive(index.map)[ordered_key_of(Value::blob({1}))] = {7};
  struct Case {
    // The number of rowids at which the walk stops, checked between groups; the result can be
    // longer.
    uint64_t limit;
    // An inclusive lower bound on the key, given as text.
    std::optional<std::string> bound;
    std::vector<int64_t> expected;
  };
  // The walk goes blob, 'm', 'a', 3, 2 and checks the limit after each whole group. Limit 0
  // therefore still yields the first group. With limit 4 the first three groups give 3 rowids, one
  // short, so the group of 3 is added whole and 6 come back. Bound "b" keeps 'm' and drops 'a' and
  // the numbers, while the blob stays because blobs sort above all text.
  const Case cases[] = {
      {0, std::nullopt, {7}},
      {2, std::nullopt, {7, 5}},
      {4, std::nullopt, {7, 5, 6, 1, 2, 3}},
      {100, std::nullopt, {7, 5, 6, 1, 2, 3, 4}},
      {100, std::string("b"), {7, 5}},
      {100, std::string("a"), {7, 5, 6}},
      {100, std::string("zz"), {7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordered_index_rowids_desc(index, c.limit, c.bound), c.expected)
        << "limit " << c.limit << " bound " << c.bound.value_or("-");
  }
  // With numbers only and limit 2, the first group alone has three rowids and is returned uncut,
  // so a caller that wants exactly two must trim the result.
  OrderedIndex numbers{"score", new_shared_map<OrderedIndexMap>(), true};
  make_exclusive(numbers.map)[ordered_key_of(Value::integer(3))] = {1, 2, 3};
  make_exclusive(numbers.map)[ordered_key_of(Value::integer(2))] = {4};
  EXPECT_EQ(ordered_index_rowids_desc(numbers, 2, std::nullopt), (std::vector<int64_t>{1, 2, 3}));
}

// The bound only narrows an ordered walk and does not replace the WHERE: c > 5 gives 5 itself, so
// rows equal to the bound still have to be filtered out.
TEST(WhereLowerBound, GreatestInclusiveBoundOfTheTopAndChain) {
  struct Case {
    const char* where;
    std::optional<Value> expected;
  };
  // Numeric text counts as a number, so '7' beats 5; 'abc' stays text and beats 3, since text
  // sorts above numbers. Terms under OR or NOT give no bound, nor does a column on the right side.
  // Nested ANDs are searched too, which is why 1 beats 0. The largest int64 comes back unchanged,
  // as no step adds one to it.
  const Case cases[] = {
      {"c > 5 AND c >= '7'", Value::integer(7)},
      {"c > 5 OR c > 9", std::nullopt},
      {"5 < c", std::nullopt},
      {"c >= 2.5", Value::real(2.5)},
      {"c > '1e3'", Value::real(1000.0)},
      {"c > 'abc'", Value::text("abc")},
      {"c > 'abc' AND c > 3", Value::text("abc")},
      {"c > NULL", std::nullopt},
      {"c > x'01'", std::nullopt},
      {"NOT c > 5", std::nullopt},
      {"d > 5", std::nullopt},
      {"c < 5 AND (c > 1 AND k = 2) AND c >= 0", Value::integer(1)},
      {"c > 9223372036854775807", Value::integer(std::numeric_limits<int64_t>::max())},
  };
  for (const Case& c : cases) {
    const sql::Expr where = where_of(c.where);
    std::optional<OrderedKey> bound = where_lower_bound(&where, "c");
    // Stops here on a mismatch, so the comparison below never reads an absent expected value.
    ASSERT_EQ(bound.has_value(), c.expected.has_value()) << c.where;
    if (bound) {
      EXPECT_EQ(*bound, ordered_key_of(*c.expected)) << c.where;
    }
  }
  EXPECT_EQ(where_lower_bound(nullptr, "c"), std::nullopt);
}

// The terms are alternatives: the rows to examine are the union of their lookups. That union must
// cover each matching row but may hold more, so the full WHERE still has to be tested.
TEST(IndexEqualityTerms, WhichWheresTheColumnIndexAnswers) {
  const std::vector<std::string> columns = {"kind", "n"};
  struct Case {
    const char* where;
    std::vector<std::pair<std::string, Value>> expected;  // empty: none
  };
  // An OR needs a term from both sides: with other = 3 unindexed, its rows would be missed, so
  // there is no answer. An AND needs only one usable side and takes the first. In the last case
  // the left side fails because of other, so the right side supplies both terms. Column names
  // match by exact case.
  const Case cases[] = {
      {"kind = 'a'", {{"kind", Value::text("a")}}},
      {"'a' = kind", {{"kind", Value::text("a")}}},
      {"kind IN ('a', 'b')", {{"kind", Value::text("a")}, {"kind", Value::text("b")}}},
      {"kind = 'a' OR n = 3", {{"kind", Value::text("a")}, {"n", Value::integer(3)}}},
      {"kind = 'a' OR other = 3", {}},
      {"other = 1 AND n = 2", {{"n", Value::integer(2)}}},
      {"kind = 'a' AND n = 2", {{"kind", Value::text("a")}}},
      {"kind != 'a'", {}},
      {"KIND = 'a'", {}},
      {"kind = n", {}},
      {"NOT kind = 'a'", {}},
      {"(kind = 'a' OR kind = 'b') AND n > 1", {{"kind", Value::text("a")}, {"kind", Value::text("b")}}},
      {"(other = 1 OR kind = 'x') AND (kind = 'c' OR n = 1)", {{"kind", Value::text("c")}, {"n", Value::integer(1)}}},
  };
  for (const Case& c : cases) {
    auto terms = index_equality_terms(where_of(c.where), columns);
    // No answer has to come back as an absent optional; an empty list could be taken for a WHERE
    // that no row meets.
    if (c.expected.empty()) {
      EXPECT_FALSE(terms.has_value()) << c.where;
    } else {
      ASSERT_TRUE(terms.has_value()) << c.where;
      EXPECT_EQ(*terms, c.expected) << c.where;
    }
  }
}

// 10^5-term chains, as a generated query would have them, walked without
// recursion (a recursive walk overflows the stack under ASan long before).
TEST(IndexWhereReaders, LongChainsDoNotRecurse) {
  constexpr int kTerms = 100000;
  sql::ExprPtr or_chain = sql::make_expr(
      sql::BinaryOp{"=", sql::make_expr(sql::Column{"kind"}), sql::make_expr(sql::Literal{Value::integer(0)})});
  sql::ExprPtr and_chain = sql::make_expr(
      sql::BinaryOp{">", sql::make_expr(sql::Column{"c"}), sql::make_expr(sql::Literal{Value::integer(0)})});
  // Each round makes the previous tree the left child of a new root, so both trees end up 99,999
  // operators deep on the left.
  for (int i = 1; i < kTerms; ++i) {
    or_chain =
        sql::make_expr(sql::BinaryOp{"OR", std::move(or_chain),
                                     sql::make_expr(sql::BinaryOp{"=", sql::make_expr(sql::Column{"kind"}),
                                                                  sql::make_expr(sql::Literal{Value::integer(i)})})});
    and_chain =
        sql::make_expr(sql::BinaryOp{"AND", std::move(and_chain),
                                     sql::make_expr(sql::BinaryOp{">=", sql::make_expr(sql::Column{"c"}),
                                                                  sql::make_expr(sql::Literal{Value::integer(i)})})});
  }
  auto terms = index_equality_terms(*or_chain, {"kind"});
  ASSERT_TRUE(terms);
  ASSERT_EQ(terms->size(), static_cast<size_t>(kTerms));
  // Terms come out in the order of the text: 0 sits at the deepest left leaf and 99,999 beside the
  // root.
  EXPECT_EQ(terms->front().second, Value::integer(0));
  EXPECT_EQ(terms->back().second, Value::integer(kTerms - 1));
  EXPECT_EQ(where_lower_bound(and_chain.get(), "c"), ordered_key_of(Value::integer(kTerms - 1)));
  // This chain has only range terms on c, so the reader has to go through all of it before it can
  // answer none.
  auto and_terms = index_equality_terms(*and_chain, {"kind"});
  EXPECT_FALSE(and_terms);
  // Destroying the chains is the front end's business; it must not recurse
  // either, which the expression tree's destructor already guarantees.
}

// Each set belongs to an ordered list of columns and maps a composite key to the rowid that holds
// it.
TEST_F(IndexTest, UniqueKeySetsHoldCompositeKeysOfStoredRows) {
  fill_small();
  UniqueKeySets sets;
  const std::vector<std::string> pair = {"kind", "score"};
  EXPECT_FALSE(unique_key_set_built(sets, pair));
  ASSERT_TRUE(build_unique_key_set(sets, pair, source(), kColumns));
  EXPECT_TRUE(unique_key_set_built(sets, pair));
  EXPECT_FALSE(unique_key_set_built(sets, {"score", "kind"})) << "order matters";
  // The result is dereferenced unchecked, so call this only with values that form a key, which a
  // NULL part prevents.
  auto key = [](const Value& kind, const Value& score) {
    return *composite_key_string(std::vector<std::string>{"kind", "score"},
                                 absl::flat_hash_map<std::string, Value>{{"kind", kind}, {"score", score}});
  };
  EXPECT_EQ(unique_key_exists(sets, pair, key(Value::text("a"), Value::integer(2))), 1);
  EXPECT_EQ(unique_key_exists(sets, pair, key(Value::text("b"), Value::real(2.0))), 2);
  // Row 2 holds Real 2.0, and the key keeps the type, so Integer 2 with the same kind is a
  // different key.
  EXPECT_EQ(unique_key_exists(sets, pair, key(Value::text("b"), Value::integer(2))), std::nullopt);
  EXPECT_EQ(sets.at(pair).keys.size(), 4u) << "rows 3 and 4 have a NULL part";
  unique_key_set_insert(sets, pair, key(Value::text("q"), Value::integer(1)), 9);
  EXPECT_EQ(unique_key_exists(sets, pair, key(Value::text("q"), Value::integer(1))), 9);
  unique_key_set_remove(sets, pair, key(Value::text("q"), Value::integer(1)));
  EXPECT_EQ(unique_key_exists(sets, pair, key(Value::text("q"), Value::integer(1))), std::nullopt);
  unique_key_set_insert(sets, {"id"}, "tz", 3);
  // The new entry knows only the inserted key. Were it taken for built, a key missing from it
  // would wrongly count as free in the table.
  EXPECT_FALSE(unique_key_set_built(sets, {"id"})) << "an insert creates an unbuilt entry";
}

}  // namespace
}  // namespace qel::engine
