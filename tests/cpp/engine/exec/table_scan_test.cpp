// Page scans: exact counter deltas (page reads, cells visited, full scans)
// with tiny leaves and overflow payloads, decode masks, early stops, the
// index-building members, and damaged leaf chains.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>

#include "../eval/eval_test_util.h"
#include "common/io/testing/fault_file_ops.h"
#include "engine/exec/projection.h"
#include "engine/exec/result_shaping.h"
#include "engine/scan/table_scan.h"
#include "exec_fixture.h"
#include "store/btree/overflow.h"

namespace qel::engine {
namespace {

using testing::Counters;
using testing::where_of;

const std::vector<std::string> kColumns = {"id", "v", "vec_label", "note"};

// Rows of about 3 KB, so that two fill a leaf whatever MORVA_LEAF_MAX_CELLS
// says (appends pack leaves by bytes) and small tables still span several
// leaves and interior levels (interior nodes obey the cell limit).
constexpr size_t kNoteBytes = 3000;

store::Row row_values(int64_t i) {
  return {Value::text("k" + std::to_string(i % 7)), Value::integer(i), Value::integer(1000 + i),
          Value::text(std::string(kNoteBytes + static_cast<size_t>(i % 3), 'x'))};
}

class TableScanTest : public testing::ExecTest {
 protected:
  void fill(int64_t count, int64_t first = 1) {
    std::vector<std::pair<int64_t, store::Row>> rows;
    for (int64_t i = first; i < first + count; ++i) rows.emplace_back(i, row_values(i));
    insert_rows(rows);
  }
  ScanSource source() { return ScanSource{*store_, root_}; }
  ColumnMask all() { return ColumnMask(kColumns.size(), 1); }
};

TEST_F(TableScanTest, EmptyTableReadsOnlyTheRoot) {
  std::vector<RowContext> rows;
  const Counters before = counters();
  ASSERT_TRUE(scan_select(source(), all(), kColumns, rows));
  const Counters d = delta(before);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(d.page_reads, 1u);
  EXPECT_EQ(d.cells_visited, 0u);
  EXPECT_EQ(d.full_scans, 0u);
}

TEST_F(TableScanTest, DescentIsCountedLeavesAreNot) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "2", 1);
  fill(10);
  const std::vector<uint32_t> path = leftmost_path();
  ASSERT_EQ(path.size(), 3u) << "root, one interior level, the leaf";
  ASSERT_GE(leaves().size(), 5u);
  const Counters before = counters();
  std::vector<RowContext> rows;
  ASSERT_TRUE(scan_select(source(), all(), kColumns, rows));
  const Counters d = delta(before);
  EXPECT_EQ(d.page_reads, 3u);
  EXPECT_EQ(d.cells_visited, 10u);
  EXPECT_EQ(d.full_scans, 0u);
  ASSERT_EQ(rows.size(), 10u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(lookup_column_value(rows[i], "_rowkey"), Value::integer(static_cast<int64_t>(i + 1)));
  }
  EXPECT_EQ(rows[9].name_at(4), "_rowkey");
  EXPECT_EQ(lookup_column_value(rows[9], "note").as_text().size(), kNoteBytes + 1);
  // A second scan is as cheap: the leaves did not enter the page cache.
  const Counters again = counters();
  rows.clear();
  ASSERT_TRUE(scan_select(source(), all(), kColumns, rows));
  EXPECT_EQ(delta(again).page_reads, 3u);
}

TEST_F(TableScanTest, OverflowPayloadsCountTheirChainPages) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "3", 1);
  std::vector<std::pair<int64_t, store::Row>> rows;
  uint64_t overflow_pages = 0;
  // Record sizes around the inline limit and well above it.
  for (int64_t i = 1; i <= 12; ++i) {
    const size_t body = i % 4 == 0 ? 8140 + static_cast<size_t>(i) : (i % 4 == 1 ? 20000 : 10);
    store::Row row = {Value::text("id" + std::to_string(i)), Value::integer(i), Value(),
                      Value::text(std::string(body, 'n'))};
    const size_t length = store::encode_record(row).size();
    if (length > store::kMaxInlinePayload) {
      overflow_pages += (length + store::kOverflowPagePayload - 1) / store::kOverflowPagePayload;
    }
    rows.emplace_back(i, std::move(row));
  }
  insert_rows(rows);
  ASSERT_GT(overflow_pages, 8u);
  const uint64_t descent = leftmost_path().size();
  const Counters before = counters();
  std::vector<RowContext> out;
  ASSERT_TRUE(scan_select(source(), all(), kColumns, out));
  const Counters d = delta(before);
  EXPECT_EQ(d.page_reads, descent + overflow_pages);
  EXPECT_EQ(d.cells_visited, 12u);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(lookup_column_value(out[0], "note").as_text().size(), 20000u);
  EXPECT_EQ(lookup_column_value(out[3], "note").as_text().size(), 8144u);
}

TEST_F(TableScanTest, PayloadAtTheInlineLimitStaysInThePage) {
  // A record of exactly 8157 bytes is inline, one of 8158 overflows.
  for (size_t target : {size_t{8157}, size_t{8158}}) {
    store::Row row = {Value::text(std::string(1, 'a'))};
    size_t text = target;
    while (store::encode_record({Value::text(std::string(text, 'a'))}).size() > target) --text;
    row = {Value::text(std::string(text, 'a'))};
    ASSERT_EQ(store::encode_record(row).size(), target);
    insert_rows({{static_cast<int64_t>(target), row}});
  }
  const uint64_t descent = leftmost_path().size();
  const Counters before = counters();
  std::vector<RowContext> out;
  ASSERT_TRUE(scan_select(source(), ColumnMask{1}, {"id"}, out));
  EXPECT_EQ(delta(before).page_reads, descent + 1);  // the one chain page of the 8158-byte record
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(TableScanTest, UncommittedRowsAreVisibleInsideTheTransaction) {
  fill(3);
  ASSERT_TRUE(store_->begin_write());
  fill(4, 100);
  std::vector<RowContext> rows;
  ASSERT_TRUE(scan_select(source(), all(), kColumns, rows));
  EXPECT_EQ(rows.size(), 7u);
  ASSERT_TRUE(store_->rollback());
  rows.clear();
  ASSERT_TRUE(scan_select(source(), all(), kColumns, rows));
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(TableScanTest, MaskDecodesOnlyWantedColumnsAndAlwaysVecLabel) {
  fill(3);
  const ColumnMask mask = needed_column_mask(kColumns, {"v"});
  EXPECT_EQ(mask, (ColumnMask{0, 1, 1, 0}));
  std::vector<RowContext> rows;
  ASSERT_TRUE(scan_select(source(), mask, kColumns, rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(lookup_column_value(rows[1], "id").is_null());
  EXPECT_NE(find_column_value(rows[1], "id"), nullptr);  // present, as NULL
  EXPECT_EQ(lookup_column_value(rows[1], "v"), Value::integer(2));
  EXPECT_EQ(lookup_column_value(rows[1], "vec_label"), Value::integer(1002));
}

TEST_F(TableScanTest, ShortRecordsReadTrailingColumnsAsNull) {
  insert_rows(
      {{1, {Value::text("a")}}, {2, {Value::text("b"), Value::integer(2), Value(), Value(), Value::integer(9)}}});
  std::vector<RowContext> rows;
  ASSERT_TRUE(scan_select(source(), all(), kColumns, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(lookup_column_value(rows[0], "note").is_null());
  EXPECT_EQ(rows[1].size(), kColumns.size() + 1);  // the extra stored value is dropped
}

TEST_F(TableScanTest, ColumnNamedRowkeyReadsTheRowKey) {
  insert_rows({{77, {Value::integer(5)}}});
  std::vector<RowContext> rows;
  ASSERT_TRUE(scan_select(source(), ColumnMask{1}, {"_rowkey"}, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(lookup_column_value(rows[0], "_rowkey"), Value::integer(77));
}

TEST_F(TableScanTest, FilterLimitStopsAfterExactlyTheNeededCells) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "4", 1);
  fill(40);
  const sql::Expr every_third = where_of("v IN (3, 6, 9, 12, 15)");
  FilterLimitArgs args;
  args.phase1_mask = needed_column_mask(kColumns, {"v"});
  args.column_names = &kColumns;
  args.where = &every_third;
  args.phase2 = true;
  args.phase2_mask = needed_column_mask(kColumns, {"id", "note"});
  args.limit = 3;
  std::vector<RowContext> rows;
  const Counters before = counters();
  auto end = scan_filter_limit(source(), args, rows);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ScanEnd::StoppedAtLimit);
  EXPECT_EQ(delta(before).cells_visited, 9u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(lookup_column_value(rows[2], "id"), Value::text("k2"));  // phase 2 filled it
  EXPECT_EQ(lookup_column_value(rows[2], "note").as_text().size(), kNoteBytes);

  // Limit 1 with a first row that matches: one cell.
  const sql::Expr first = where_of("v = 1");
  args.where = &first;
  args.limit = 1;
  rows.clear();
  const Counters again = counters();
  ASSERT_EQ(*scan_filter_limit(source(), args, rows), ScanEnd::StoppedAtLimit);
  EXPECT_EQ(delta(again).cells_visited, 1u);
  // No limit: the whole table, completed.
  args.limit.reset();
  rows.clear();
  ASSERT_EQ(*scan_filter_limit(source(), args, rows), ScanEnd::Completed);
  EXPECT_EQ(rows.size(), 1u);
  // Phase 1 alone leaves unwanted columns NULL.
  args.phase2 = false;
  rows.clear();
  ASSERT_TRUE(scan_filter_limit(source(), args, rows));
  EXPECT_TRUE(lookup_column_value(rows[0], "id").is_null());
}

TEST_F(TableScanTest, CountWhereUsesTheTruthOfTheResult) {
  insert_rows({{1, {Value(), Value::real(std::nan(""))}},
               {2, {Value(), Value::text("")}},
               {3, {Value(), Value::text("yes")}},
               {4, {Value(), Value()}},
               {5, {Value(), Value::integer(0)}}});
  struct Case {
    const char* where;
    uint64_t expected;
  };
  const Case cases[] = {{"v", 2}, {"v IS NULL", 1}, {"v = NULL", 0}, {"v = 7", 1}, {"NOT v", 2}};
  for (const Case& c : cases) {
    uint64_t counter = 0;
    const Counters before = counters();
    ASSERT_TRUE(scan_count_where(source(), ColumnMask{0, 1}, {"id", "v"}, where_of(c.where), counter));
    EXPECT_EQ(counter, c.expected) << c.where;
    EXPECT_EQ(delta(before).cells_visited, 5u);
  }
}

TEST_F(TableScanTest, IndexMembersFillTheirMaps) {
  insert_rows({{1, {Value::text("a"), Value::integer(5), Value()}},
               {2, {Value::integer(7), Value(), Value::text("x")}},
               {3, {Value::text("a"), Value::real(5.0), Value::text("x")}},
               {4, {Value::text("b"), Value::integer(5), Value()}}});
  const std::vector<std::string> columns = {"id", "v", "w"};
  const ColumnMask mask(3, 1);

  IdScanMap ids;
  ASSERT_TRUE(scan_build_id_index(source(), mask, 0, ids));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids["a"], 3);  // the larger rowid of a repeated id
  EXPECT_EQ(ids["b"], 4);

  ColumnScanMap by_column;
  ASSERT_TRUE(scan_build_col_index(source(), mask, {{1, "v"}, {2, "w"}, {9, "gone"}}, by_column));
  EXPECT_EQ(by_column[std::make_pair(std::string("v"), std::string("i5"))], (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(by_column[std::make_pair(std::string("v"), std::string("f4617315517961601024"))],
            (std::vector<int64_t>{3}));
  EXPECT_EQ(by_column[std::make_pair(std::string("w"), std::string("tx"))], (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(by_column.size(), 3u);  // NULLs and positions past the record are not entered

  OrderedScanMap ordered;
  ASSERT_TRUE(scan_build_ordered_index(source(), mask, 1, ordered));
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->second, (std::vector<int64_t>{2}));                   // NULL key first
  EXPECT_EQ(std::next(ordered.begin())->second, (std::vector<int64_t>{1, 3, 4}));  // 5 and 5.0 share a key

  KeyScanMap keys;
  ASSERT_TRUE(scan_build_key_index(source(), mask, {"id", "w"}, {{0, "id"}, {2, "w"}}, keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[std::string("ta\0tx", 5)], 3);
  EXPECT_EQ(keys[std::string("i7\0tx", 5)], 2);
}

// A read-only store checks its fences (which open the log and the journal)
// around each read from the file: an index build reads its leaves in
// batches, so the files it opens do not grow with the leaves, and it fills
// the map the writer's build fills.
TEST_F(TableScanTest, ReadOnlyIndexBuildOpensFilesPerBatchNotPerLeaf) {
  fill(400);
  const size_t leaf_count = leaves().size();
  ASSERT_GE(leaf_count, 150u);
  const ColumnMask mask(kColumns.size(), 1);
  ColumnScanMap expected;
  ASSERT_TRUE(scan_build_col_index(source(), mask, {{0, "id"}}, expected));

  io::testing::FaultFileOps ops(io::FileOps::posix());
  auto opened = store::Pager::open_read_only(path_, ops);
  ASSERT_TRUE(opened) << opened.error().display();
  store::Store reader(std::move(*opened));
  ops.clear_calls();
  const uint64_t cells_before = reader.cells_visited_count();
  ColumnScanMap built;
  ASSERT_TRUE(scan_build_col_index(ScanSource{reader, root_}, mask, {{0, "id"}}, built));
  size_t opens = 0;
  for (const io::testing::Call& call : ops.calls()) opens += call.kind == io::testing::CallKind::Open ? 1 : 0;
  EXPECT_LT(opens, leaf_count / 4) << leaf_count << " leaves";
  EXPECT_EQ(reader.cells_visited_count() - cells_before, 400u);
  EXPECT_EQ(built, expected);
}

// A scan reads each leaf from the file once (the walk learns the leaf
// level from the descent, not by reading the level ahead of itself), both
// for a member that copies cached leaves and for one that reads in place.
TEST_F(TableScanTest, ScanReadsEachLeafFromTheFileOnce) {
  fill(400);
  const size_t leaf_count = leaves().size();
  ASSERT_GE(leaf_count, 150u);
  const ColumnMask mask(kColumns.size(), 1);
  for (const bool in_place : {false, true}) {
    io::testing::FaultFileOps ops(io::FileOps::posix());
    auto opened = store::Pager::open_read_only(path_, ops);
    ASSERT_TRUE(opened) << opened.error().display();
    store::Store reader(std::move(*opened));
    ops.clear_calls();
    if (in_place) {
      ColumnScanMap built;
      ASSERT_TRUE(scan_build_col_index(ScanSource{reader, root_}, mask, {{0, "id"}}, built));
    } else {
      uint64_t counter = 0;
      ASSERT_TRUE(scan_count_where(ScanSource{reader, root_}, mask, kColumns, where_of("v > 0"), counter));
      EXPECT_EQ(counter, 400u);
    }
    uint64_t bytes = 0;
    for (const io::testing::Call& call : ops.calls()) {
      if (call.kind == io::testing::CallKind::Read && call.path == path_) bytes += call.size;
    }
    // The leaves, plus the interior pages and the root: well under a
    // quarter more than the leaves.
    EXPECT_GE(bytes, (leaf_count - 1) * store::kPageSize) << in_place;
    EXPECT_LT(bytes, (leaf_count + leaf_count / 4) * store::kPageSize) << in_place;
  }
}

// A walk that stops at its LIMIT after a few leaves reads those leaves and
// the descent to the first one, not the interior levels of the whole table;
// one that goes on past the first leaves still reads each leaf once.
TEST_F(TableScanTest, LimitedScanReadsOnlyTheLeavesBeforeItsStop) {
  fill(400);
  const size_t leaf_count = leaves().size();
  ASSERT_GE(leaf_count, 150u);
  const sql::Expr every = where_of("v > 0");
  struct Case {
    uint64_t limit;
    uint64_t max_pages;  // main-file pages read, at most
  };
  for (const Case& c : {Case{2, 8}, Case{200, leaf_count + leaf_count / 4}}) {
    io::testing::FaultFileOps ops(io::FileOps::posix());
    auto opened = store::Pager::open_read_only(path_, ops);
    ASSERT_TRUE(opened) << opened.error().display();
    store::Store reader(std::move(*opened));
    FilterLimitArgs args;
    args.phase1_mask = needed_column_mask(kColumns, {"v"});
    args.column_names = &kColumns;
    args.where = &every;
    args.limit = c.limit;
    std::vector<RowContext> rows;
    ops.clear_calls();
    auto end = scan_filter_limit(ScanSource{reader, root_}, args, rows);
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_EQ(*end, ScanEnd::StoppedAtLimit);
    EXPECT_EQ(rows.size(), c.limit);
    uint64_t bytes = 0;
    for (const io::testing::Call& call : ops.calls()) {
      if (call.kind == io::testing::CallKind::Read && call.path == path_) bytes += call.size;
    }
    EXPECT_LE(bytes, c.max_pages * store::kPageSize) << c.limit;
  }
}

TEST_F(TableScanTest, UndecodableRecordEndsTheScanAfterCountingItsCell) {
  fill(2);
  insert_raw(3, {0x02, 0x03});  // header of two bytes declaring serial type 3
  fill(2, 4);
  std::vector<RowContext> rows;
  const Counters before = counters();
  auto scanned = scan_select(source(), all(), kColumns, rows);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), EngineError::Kind::Operational);
  EXPECT_EQ(scanned.error().display(), "row decode: integrity violation: record: unknown serial type 3");
  EXPECT_EQ(delta(before).cells_visited, 3u);
  EXPECT_EQ(rows.size(), 2u);  // what was gathered before the failure stays
}

TEST_F(TableScanTest, SiblingCycleIsCorruptionNotAHang) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "2", 1);
  fill(10);
  const std::vector<uint32_t> chain = leaves();
  ASSERT_GE(chain.size(), 3u);
  set_right_pointer(chain.back(), chain[1]);
  std::vector<RowContext> rows;
  auto scanned = scan_select(source(), all(), kColumns, rows);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(scanned.error().corruption_kind(), CorruptionKind::Integrity);
  const std::string prefix = "storage corruption: integrity violation: leaf chain from page " +
                             std::to_string(chain.front()) + ": cycle at page ";
  EXPECT_EQ(scanned.error().display().substr(0, prefix.size()), prefix);
  uint64_t counter = 0;
  EXPECT_FALSE(scan_count_where(source(), all(), kColumns, where_of("1"), counter));
}

TEST_F(TableScanTest, NonLeafSiblingIsCorruption) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "2", 1);
  fill(10);
  const std::vector<uint32_t> chain = leaves();
  set_right_pointer(chain[1], root_);
  std::vector<RowContext> rows;
  auto scanned = scan_select(source(), all(), kColumns, rows);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().display(),
            "storage corruption: integrity violation: leaf chain: page " + std::to_string(root_) + " is not a leaf");
  EXPECT_FALSE(rows.empty());  // the leaves before the damage were read
  // A sibling beyond the file is the page store's bound error.
  set_right_pointer(chain[1], 100000);
  rows.clear();
  scanned = scan_select(source(), all(), kColumns, rows);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().corruption_kind(), CorruptionKind::PageOutOfBounds);
}

TEST_F(TableScanTest, LoadTableRowsGoesThroughTheTree) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "3", 1);
  fill(20);
  const Counters before = counters();
  auto rows = load_table_rows(*store_, root_, kColumns);
  ASSERT_TRUE(rows);
  const Counters d = delta(before);
  EXPECT_EQ(d.full_scans, 1u);
  EXPECT_EQ(d.cells_visited, 0u);
  ASSERT_EQ(rows->size(), 20u);
  EXPECT_EQ(lookup_column_value(rows->back(), "_rowkey"), Value::integer(20));

  auto context = decode_row_context(store::encode_record({Value::integer(1)}), kColumns);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->size(), kColumns.size());
  EXPECT_EQ(find_column_value(*context, "_rowkey"), nullptr);
  auto bad = decode_row_context(std::vector<uint8_t>{0x02, 0x03}, kColumns);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "row decode: integrity violation: record: unknown serial type 3");
}

TEST_F(TableScanTest, FindRowByTextIdTriesEveryRowWithThatId) {
  insert_rows({{1, {Value::text("x"), Value::integer(1)}},
               {2, {Value::text("y"), Value::integer(2)}},
               {3, {Value::text("x"), Value::integer(3)}}});
  const std::vector<std::string> columns = {"id", "v"};
  const Counters before = counters();
  auto found = find_row_by_text_id(*store_, root_, columns, "x", where_of("id = 'x' AND v > 1"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(lookup_column_value((*found)[0], "_rowkey"), Value::integer(3));
  EXPECT_EQ(delta(before).full_scans, 1u);
  EXPECT_EQ(delta(before).cells_visited, 0u);
  auto none = find_row_by_text_id(*store_, root_, columns, "x", where_of("id = 'x' AND v > 5"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TableScanTest, EachRowVisitsInOrderAndCanStop) {
  fill(6);
  std::vector<int64_t> seen;
  const Counters before = counters();
  auto end = scan_each_row(source(), needed_column_mask(kColumns, {"v"}), kColumns, [&](const RowContext& row) {
    seen.push_back(lookup_column_value(row, "v").as_integer());
    EXPECT_TRUE(lookup_column_value(row, "note").is_null());
    return seen.size() < 4;
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ScanEnd::StoppedAtLimit);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(delta(before).cells_visited, 4u);
}

// scan_top_rows and full_scan_top_rows must give exactly the first rows of
// "gather every row, keep those passing WHERE, stable sort", in order:
// checked against scan_select and finish_rows on data full of ties, NULLs,
// NaNs and mixed kinds, with overflow records among them (the full scan
// handles those after the walk, out of walk order).
TEST_F(TableScanTest, TopRowsEqualThePrefixOfTheFullStableSort) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "5", 1);
  std::mt19937_64 rng(99);
  std::vector<std::pair<int64_t, store::Row>> rows;
  auto random_value = [&]() -> Value {
    switch (rng() % 7) {
      case 0: return Value();
      case 1: return Value::real(std::nan(""));
      case 2: return Value::text(std::string(1, static_cast<char>('a' + rng() % 3)));
      case 3: return Value::real(static_cast<double>(rng() % 5) + 0.5);
      default: return Value::integer(static_cast<int64_t>(rng() % 5));
    }
  };
  for (int64_t i = 1; i <= 600; ++i) {
    std::string note = "n" + std::to_string(i);
    if (i % 17 == 0) note.resize(9000, 'x');
    rows.emplace_back(i * 3, store::Row{random_value(), random_value(), Value::integer(i % 4), Value::text(note)});
  }
  insert_rows(rows);
  const std::vector<std::string> columns = {"a", "b", "w", "note"};
  const sql::Expr where = where_of("w != 0");
  for (bool full_scan : {false, true}) {
    // Two keys of many kinds, or one key of three values (ties everywhere).
    for (int order = 0; order < 4; ++order) {
      const bool descending = order % 2 == 1;
      const bool by_w = order >= 2;
      for (size_t keep : {size_t{1}, size_t{7}, size_t{50}, size_t{1000}}) {
        SCOPED_TRACE(::testing::Message() << "full scan " << full_scan << " order " << order << " keep " << keep);
        SelectPlan plan;
        plan.columns = {"note", "a", "b", "w"};
        plan.order_by = {sql::OrderByTerm{"a", descending, false}, sql::OrderByTerm{"b", !descending, false}};
        if (by_w) plan.order_by = {sql::OrderByTerm{"w", descending, false}, std::nullopt};

        TopRowsArgs args;
        args.column_names = &columns;
        args.where = &where;
        args.first_column = plan.order_by[0]->column;
        args.first = *plan.order_by[0];
        if (!by_w) args.second = std::make_pair(std::string("b"), *plan.order_by[1]);
        args.phase1_mask = needed_column_mask(columns, {"a", "b", "w"});
        args.phase2_mask = needed_column_mask(columns, {"note"});
        args.keep = keep;
        std::vector<RowContext> top;
        const Counters before = counters();
        if (full_scan) {
          ASSERT_TRUE(full_scan_top_rows(*store_, root_, args, top));
          EXPECT_EQ(delta(before).cells_visited, 0u);
          EXPECT_EQ(delta(before).full_scans, 1u);
        } else {
          ASSERT_TRUE(scan_top_rows(source(), args, top));
          EXPECT_EQ(delta(before).cells_visited, 600u);
          EXPECT_EQ(delta(before).full_scans, 0u);
        }

        std::vector<RowContext> all_rows;
        ASSERT_TRUE(scan_select(source(), ColumnMask(columns.size(), 1), columns, all_rows));
        std::vector<RowContext> passing;
        for (RowContext& row : all_rows) {
          if (eval_truth(where, row) == Truth::True) passing.push_back(std::move(row));
        }
        const auto limit = static_cast<int64_t>(keep);
        const SelectOutput expected = finish_rows(std::move(passing), plan, columns, limit, std::nullopt, false);
        const SelectOutput got = finish_sorted_rows(std::move(top), plan, columns, limit, std::nullopt, false);
        ASSERT_EQ(got.rows.size(), expected.rows.size());
        // Equal values, NaN included: the same kind and the same bits of a Real.
        auto same = [](const Value& x, const Value& y) {
          if (x.is_real() && y.is_real()) {
            return std::bit_cast<uint64_t>(x.as_real()) == std::bit_cast<uint64_t>(y.as_real());
          }
          return x == y;
        };
        for (size_t i = 0; i < got.rows.size(); ++i) {
          ASSERT_EQ(got.rows[i].size(), expected.rows[i].size());
          for (size_t c = 0; c < got.rows[i].size(); ++c) {
            ASSERT_TRUE(same(got.rows[i][c], expected.rows[i][c])) << "row " << i << " column " << c;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::engine
