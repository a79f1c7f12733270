// Expression-item SELECTs: the limited scan's early stop (counted cells),
// ORDER BY reading everything, LIMIT 0, and column-index candidates read by
// one get_many and re-tested against the whole WHERE.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "dml_test_util.h"
#include "engine/exec/filtered_select.h"

namespace qel::engine {
namespace {

class FilteredSelectTest : public testing::DmlFixture {
 protected:
  void SetUp() override {
    DmlFixture::SetUp();
    db_->ddl("CREATE TABLE t (c INTEGER, d INTEGER, b TEXT)");
    db_->ddl("CREATE INDEX t_c ON t (c)");
    std::vector<std::vector<Value>> rows;
    // Rows 1..20: c = rowid % 2, d = rowid % 3, b NULL on every fourth row.
    for (int64_t i = 1; i <= 20; ++i) {
      rows.push_back(
          {Value::integer(i % 2), Value::integer(i % 3), i % 4 == 0 ? Value() : Value::text("b" + std::to_string(i))});
    }
    ASSERT_TRUE(db_->run_many("INSERT INTO t (c, d, b) VALUES (?, ?, ?)", rows));
  }
  // "v|v|", with the counters' deltas.
  // With `matches_needed` the candidates stop after that many matches, and
  // `candidate_count` receives how many were decoded.
  std::string select(const std::string& query, bool use_index, testing::Counters* delta = nullptr,
                     std::optional<uint64_t> matches_needed = std::nullopt, size_t* candidate_count = nullptr) {
    testing::PlannedSelect planned = testing::plan_and_bind(*db_, query);
    const auto names = db_->names("t");
    const auto before = db_->counters();
    std::optional<std::vector<RowContext>> candidates;
    if (use_index && planned.where() != nullptr) {
      size_t records_read = 0;
      auto found = column_index_candidates(*db_->store_, db_->root("t"), names, *planned.where(),
                                           *db_->column_slot("t"), matches_needed, nullptr, &records_read);
      EXPECT_TRUE(found);
      candidates = std::move(*found);
      if (candidate_count != nullptr) *candidate_count = candidates ? records_read : 0;
    }
    FilteredSelect request{&planned.bound.projections, planned.where(), planned.bound.limit,
                           planned.bound.offset,       &planned.plan,   false};
    auto output = select_filtered_rows(*db_->store_, db_->root("t"), names, request, std::move(candidates));
    if (delta != nullptr) {
      const auto after = db_->counters();
      *delta = {after.page_reads - before.page_reads, after.cells_visited - before.cells_visited,
                after.full_scans - before.full_scans};
    }
    if (!output) return output.error().display();
    return testing::render_output(*output);
  }
};

TEST_F(FilteredSelectTest, LimitedScanStopsAfterLimitPlusOffsetMatches) {
  struct Case {
    const char* query;
    const char* rows;
    uint64_t cells;
  };
  const Case cases[] = {
      // c = 1 on odd rowids: the fifth match is rowid 9.
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1 LIMIT 2 OFFSET 3", "'b7'|'b9'|", 9},
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 0 ORDER BY d DESC LIMIT 2 OFFSET 3", "'none'|'none'|", 20},
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 0 LIMIT 0", "", 20},
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 0 LIMIT 3", "'b2'|'none'|'b6'|", 6},
      {"SELECT COALESCE(b, rowid) AS x FROM t WHERE d = 0 AND c = 0 LIMIT 9223372036854775807 OFFSET 1", "12|'b18'|",
       20},
  };
  for (const Case& c : cases) {
    testing::Counters delta;
    EXPECT_EQ(select(c.query, false, &delta), c.rows) << c.query;
    EXPECT_EQ(delta.cells_visited, c.cells) << c.query;
    EXPECT_EQ(delta.full_scans, 0u) << c.query;
  }
}

TEST_F(FilteredSelectTest, CandidatesAreRetestedAgainstTheWholeWhere) {
  testing::Counters delta;
  // Build the index first so the timed query reads candidates only.
  select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1", true);
  EXPECT_EQ(select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1 AND d = 2", true, &delta), "'b5'|'b11'|'b17'|");
  EXPECT_EQ(delta.cells_visited, 0u) << "no page scan";
  EXPECT_EQ(delta.full_scans, 0u);
  EXPECT_EQ(select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c IN (5, 7) OR c = 9", true), "");
  EXPECT_EQ(select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 0 AND d = 0", true),
            select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 0 AND d = 0", false));
}

// SELECT decodes candidates only until LIMIT + OFFSET of them match; the
// output equals the scan's, and the page reads equal the full get_many's.
TEST_F(FilteredSelectTest, CandidatesStopAfterLimitPlusOffsetMatches) {
  struct Case {
    const char* query;
    uint64_t needed;
    size_t decoded;
  };
  const Case cases[] = {
      // c = 1 AND d = 2 matches rowids 5, 11, 17; c = 1 names the odd rowids.
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1 AND d = 2 LIMIT 2 OFFSET 1", 3, 9},
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1 LIMIT 1", 1, 1},
      // Fewer matches than needed: every candidate is decoded.
      {"SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 0 AND d = 0 LIMIT 5 OFFSET 9", 14, 10},
      {"SELECT COALESCE(b, rowid) AS x FROM t WHERE c = 1 AND d = 2 LIMIT 9223372036854775807 OFFSET 2",
       std::numeric_limits<uint64_t>::max(), 10},
  };
  select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1", true);  // builds the index
  for (const Case& c : cases) {
    testing::Counters whole;
    testing::Counters stopped;
    size_t decoded = 0;
    const std::string expected = select(c.query, false);
    EXPECT_EQ(select(c.query, true, &whole), expected) << c.query;
    EXPECT_EQ(select(c.query, true, &stopped, c.needed, &decoded), expected) << c.query;
    EXPECT_EQ(decoded, c.decoded) << c.query;
    EXPECT_EQ(stopped.page_reads, whole.page_reads) << c.query;
    EXPECT_EQ(stopped.cells_visited, 0u) << c.query;
  }
}

// The columns an expression-item SELECT decodes: the WHERE's, the ORDER BY
// keys' but "rowid", the items', a dotted name's last part too, as the sets
// of names would give them.
TEST_F(FilteredSelectTest, DecodedColumnsAreTheNamedOnes) {
  const char* queries[] = {
      "SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1",
      "SELECT COALESCE(t.b, 0) AS x FROM t WHERE t.c = 1 ORDER BY rowid",
      "SELECT COALESCE(b, rowid) AS x FROM t ORDER BY d DESC",
      "SELECT COALESCE(rowid, 1) AS x FROM t WHERE c IN (1, 2) OR NOT (b IS NULL)",
      "SELECT COALESCE(nope, 1) AS x FROM t",
  };
  const auto names = db_->names("t");
  for (const char* query : queries) {
    testing::PlannedSelect planned = testing::plan_and_bind(*db_, query);
    const FilteredSelect request{&planned.bound.projections, planned.where(), planned.bound.limit,
                                 planned.bound.offset,       &planned.plan,   false};
    absl::flat_hash_set<std::string> wanted = where_columns(planned.where());
    for (const auto& term : planned.plan.order_by) {
      if (term && term->column != "rowid") wanted.insert(term->column);
    }
    for (const sql::ProjectionItem& item : planned.bound.projections) {
      for (const std::string& name : where_columns(&item.expr)) wanted.insert(name);
    }
    EXPECT_EQ(filtered_select_mask(names, request), needed_column_mask(names, wanted)) << query;
  }
}

// A list the index keeps in insertion order falls out of rowid order when a
// row moves to it; the candidates are still read in rowid order, as the scan
// gives them, wherever in the list (and in its eight-pair blocks) the
// descent sits.
TEST_F(FilteredSelectTest, CandidatesFromAListOutOfRowidOrder) {
  select("SELECT COALESCE(b, 'none') AS x FROM t WHERE c = 1", true);  // builds the index
  // The c = 1 list: the odd rowids 1..19, then rowid 2 moved to it, then
  // the rows appended after it; the descent 19 -> 2 sits at pair 9 of a
  // list of 11 to 27 rowids.
  ASSERT_EQ(run("UPDATE t SET c = 1 WHERE b = 'b2'"), "");
  for (int appended = 0; appended <= 16; ++appended) {
    SCOPED_TRACE(appended);
    if (appended > 0) {
      ASSERT_EQ(run("INSERT INTO t (c, d, b) VALUES (1, 0, 'new')"), "");
    }
    for (const char* query : {"SELECT COALESCE(b, rowid) AS x FROM t WHERE c = 1",
                              "SELECT COALESCE(b, rowid) AS x FROM t WHERE c = 1 LIMIT 3"}) {
      const std::string expected = select(query, false);
      EXPECT_EQ(select(query, true), expected) << query;
    }
  }
}

}  // namespace
}  // namespace qel::engine
