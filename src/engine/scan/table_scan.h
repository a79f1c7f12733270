// Table scans over tree pages: the engine reads a table by walking its leaf
// level itself instead of asking the tree for every (key, payload) pair.
//
// The walk, shared by the seven members below:
//  1. `leftmost_leaf` descends from the root with counted reads through the
//     page cache (page reads +1 per page, the leaf included).
//  2. The leaves are read uncounted and without entering the cache. The
//     interior pages (read the same way) list them ahead, and while the
//     sibling pointers agree with that list they are read in batches of up
//     to 64 (`read_pages_for_scan`: the pages not cached come from the file
//     together, under one check of a read-only store's fences before and
//     after the batch); a cached page (the open transaction's uncommitted
//     pages included) is copied from the cache, or read in place by the
//     index-building members. Once a sibling pointer leaves the list, or
//     the list could not be made, each leaf is read on its own. One batch is
//     alive at a time.
//  3. Per cell in slot order: `leaf_cell_at`; the payload (inline, bounded by
//     the page; or the overflow chain, with counted reads); cells visited +1
//     (added to the store's counter once per page and before any return, so
//     it reads the same to anyone who can look); the record decoded for the
//     columns of the mask; the member's action.
//  4. The right-sibling pointer names the next leaf; 0 ends the walk.
// Rows come in ascending rowid order. The walk is bounded: a chain that
// visits more leaves than the store has pages is a cycle, and a sibling that
// is not a leaf is damage; both end the scan with Corrupt (integrity).
//
// Errors: store failures convert as everywhere in the engine (Corrupt with the
// store's text and kind, Io, SnapshotFence); an undecodable record is
// Operational "row decode: {store error}", after its cell was counted. On an
// error the caller's containers keep what was put into them.
//
// Counters are a contract: later access-path tests read them exactly.
//
// Thread safety: runs on the caller's thread; takes no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/hash/hash.h"
#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"
#include "engine/eval/index_keys.h"
#include "engine/eval/row_context.h"
#include "sql/ast.h"
#include "store/store.h"
#include "store/store_error.h"

namespace qel::engine {

// One flag per table column in catalog order; a false flag, or a position
// past the end, reads as NULL without being decoded.
using ColumnMask = std::vector<uint8_t>;

// True for the needed names (exact) and always for "vec_label".
ColumnMask needed_column_mask(const std::vector<std::string>& column_names,
                              const absl::flat_hash_set<std::string>& needed);

// Where a scan reads: the store and the table's root page.
struct ScanSource {
  store::Store& store;
  uint32_t root;
};

// The key of the column-index map, (column name, key text), hashed and
// compared alike whether held as strings or as views, so that a build or a
// probe can look a key up without making its strings.
using ColumnKey = std::pair<std::string, std::string>;
using ColumnKeyView = std::pair<std::string_view, std::string_view>;
struct ColumnKeyHash {
  using is_transparent = void;
  size_t operator()(const ColumnKey& key) const { return (*this)(ColumnKeyView(key.first, key.second)); }
  size_t operator()(const ColumnKeyView& key) const { return absl::HashOf(key.first, key.second); }
};
struct ColumnKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && a.second == b.second;
  }
};

// The maps the index-building members fill.
using IdScanMap = absl::flat_hash_map<std::string, int64_t>;
using ColumnScanMap = absl::flat_hash_map<ColumnKey, std::vector<int64_t>, ColumnKeyHash, ColumnKeyEq>;
using OrderedScanMap = std::map<OrderedKey, std::vector<int64_t>>;
using KeyScanMap = absl::flat_hash_map<std::string, int64_t>;

// How a limited scan ended.
enum class ScanEnd : uint8_t { Completed, StoppedAtLimit };

Result<void, EngineError> scan_select(ScanSource source, const ColumnMask& mask,
                                      const std::vector<std::string>& column_names, std::vector<RowContext>& out);

struct FilterLimitArgs {
  ColumnMask phase1_mask;
  const std::vector<std::string>* column_names = nullptr;
  const sql::Expr* where = nullptr;  // absent: every row
  bool phase2 = false;
  ColumnMask phase2_mask;
  std::optional<uint64_t> limit;
};
// The rows whose WHERE (on the phase-1 columns) is true, with the phase-2
// columns decoded for kept rows only, up to the limit; the walk stops at the
// cell that reached it.
Result<ScanEnd, EngineError> scan_filter_limit(ScanSource source, const FilterLimitArgs& args,
                                               std::vector<RowContext>& out);

// The walk with row building for callers that consume rows as they come
// (expression items evaluated per row): `on_row` sees each row in a context
// reused for the next one, and returns false to end the walk.
using RowVisitor = std::function<bool(const RowContext& row)>;
Result<ScanEnd, EngineError> scan_each_row(ScanSource source, const ColumnMask& mask,
                                           const std::vector<std::string>& column_names, const RowVisitor& on_row);

// ORDER BY with LIMIT: the first `keep` rows of the stable sort of the rows
// whose WHERE is true (sort_rows: the keys, then walk order), in that order,
// without gathering the others. Sort keys and WHERE see the phase-1 columns;
// a row entering the kept set is decoded again with the phase-1 and phase-2
// columns, so it holds what scan_filter_limit's row would. Every cell is
// visited.
struct TopRowsArgs {
  ColumnMask phase1_mask;
  ColumnMask phase2_mask;
  const std::vector<std::string>* column_names = nullptr;
  const sql::Expr* where = nullptr;
  // The row-context names to sort by (see sort_column_for) with their terms.
  std::string first_column;
  sql::OrderByTerm first;
  std::optional<std::pair<std::string, sql::OrderByTerm>> second;
  size_t keep = 0;
};
Result<void, EngineError> scan_top_rows(ScanSource source, const TopRowsArgs& args, std::vector<RowContext>& out);
// The same over the one-pass full scan (full_scan_rows: counted as
// Tree::full_scan; a record is checked whole only when its row is kept); a
// kept row holds every column and "_rowkey", whatever the phase-2 mask.
Result<void, EngineError> full_scan_top_rows(store::Store& store, uint32_t root, const TopRowsArgs& args,
                                             std::vector<RowContext>& out);

Result<void, EngineError> scan_count_where(ScanSource source, const ColumnMask& mask,
                                           const std::vector<std::string>& column_names, const sql::Expr& where,
                                           uint64_t& counter);

// `repeated`, when given, is raised by one for every row whose text was
// already in the map (its rowid replaced the earlier one).
Result<void, EngineError> scan_build_id_index(ScanSource source, const ColumnMask& mask, size_t id_position,
                                              IdScanMap& map, uint64_t* repeated = nullptr);
Result<void, EngineError> scan_build_col_index(ScanSource source, const ColumnMask& mask,
                                               const std::vector<std::pair<size_t, std::string>>& columns,
                                               ColumnScanMap& map);
Result<void, EngineError> scan_build_ordered_index(ScanSource source, const ColumnMask& mask, size_t position,
                                                   OrderedScanMap& map);
Result<void, EngineError> scan_build_key_index(ScanSource source, const ColumnMask& mask,
                                               const std::vector<std::string>& unique_columns,
                                               const std::vector<std::pair<size_t, std::string>>& positions,
                                               KeyScanMap& map);

// Every row through Tree::full_scan (full-scan counter +1, no cells
// visited), all columns decoded, "_rowkey" last: the table held whole, as
// no statement reads it (they use full_scan_rows). Kept as the plain
// reference the tests compare the statements' reads with.
Result<std::vector<RowContext>, EngineError> load_table_rows(store::Store& store, uint32_t root,
                                                             const std::vector<std::string>& column_names);

// The one-pass full scan: the whole table read through
// Tree::full_scan_into, counted as Tree::full_scan is (full-scan counter +1,
// its page reads, no cell visited), so that a statement that must see every
// row holds one row at a time, not the table.
//
// Every record is checked as decode_record checks it, whole (unless
// `check_whole` is false), but decoded only for the columns `tested` flags; a visitor that keeps a row asks for
// the rest (ScannedRow::whole). So a statement answers and fails as if it
// had decoded every row before looking at any: a failed walk reports its
// store error (the walk reads every page, whatever the visitor said); else
// the first unsound record in rowid order gives its "row decode: " error,
// and the visitor sees no row from it on.
//
// Records reach the visitor in ascending rowid order. Those behind an
// overflow record on a leaf wait, copied, until the walk has filled its
// buffer: at most one leaf's worth.
class ScannedRow {
 public:
  int64_t rowid() const { return rowid_; }
  // The tested columns decoded, every other column NULL, "_rowkey" bound
  // when the scan binds it. The context is reused for the next row.
  const RowContext& tested() const { return tested_; }
  // Every column decoded, as decode_row_context gives the row ("_rowkey"
  // bound when the scan binds it). The context is reused for the next row's
  // whole(): a visitor copies what it keeps.
  const RowContext& whole();

 private:
  friend class OnePassScan;
  explicit ScannedRow(const RowLayoutPtr& layout);

  int64_t rowid_ = 0;
  std::span<const uint8_t> record_;
  RowContext tested_;
  RowContext whole_;
  bool whole_ready_ = false;
  std::optional<EngineError> failure_;  // whole() could not decode (never for a checked record)
  bool tested_is_whole_ = false;        // every column tested: whole() is tested()
  const uint32_t* slots_ = nullptr;
  size_t column_count_ = 0;
  std::optional<uint32_t> rowkey_slot_;
};

// false: the visitor wants no more rows (the rest are neither decoded nor
// checked; the walk still reads every page, as Tree::full_scan does).
using ScannedRowVisitor = absl::FunctionRef<bool(ScannedRow& row)>;

struct OnePassArgs {
  // The names the rows are made of: table_row_layout of the table's
  // columns ("_rowkey" bound) or RowLayout::make of them (no "_rowkey").
  RowLayoutPtr layout;
  size_t column_count = 0;
  bool bind_rowkey = false;
  // The columns tested() holds, one flag per table column.
  ColumnMask tested;
  // false: a record is checked only for the tested columns (and whole when
  // a visitor asks for whole()), so a fault in a column of a row nobody
  // keeps goes unnoticed, as in the page scans. Only the ORDER BY ... LIMIT
  // read, which has always read that way, asks for it.
  bool check_whole = true;
};
Result<void, EngineError> full_scan_rows(store::Store& store, uint32_t root, const OnePassArgs& args,
                                         ScannedRowVisitor visit);

// The columns a WHERE can read on a row of the table's columns: those it
// names, and for a dotted name the part after its first dot (which the
// evaluator tries when the whole name is no column). With "vec_label".
ColumnMask where_read_mask(const std::vector<std::string>& column_names, const sql::Expr* where);
// The same with `extra` names besides.
ColumnMask where_read_mask(const std::vector<std::string>& column_names, const sql::Expr* where,
                           const std::vector<std::string>& extra);

// One stored record as a context of all columns, without "_rowkey".
Result<RowContext, EngineError> decode_row_context(std::span<const uint8_t> record,
                                                   const std::vector<std::string>& column_names);
// The same over a layout made once for many records: RowLayout::make of the
// column names, or table_row_layout of them (its "_rowkey" then reads NULL
// until bound, and binding it takes no allocation). `column_count` is the
// number of column names the layout was made from.
Result<RowContext, EngineError> decode_row_context(std::span<const uint8_t> record, const RowLayoutPtr& layout,
                                                   size_t column_count);
// A table row ("_rowkey" bound to `rowid`) of the columns `mask` flags, the
// others NULL, decoded as the scans decode it: a fault in a column left out
// goes unnoticed. `layout` is table_row_layout of `column_count` names.
Result<RowContext, EngineError> decode_table_row(std::span<const uint8_t> record, const RowLayoutPtr& layout,
                                                 size_t column_count, const ColumnMask& mask, int64_t rowid);

// Every column name an expression mentions, as written, plus for a dotted
// name the part after its last dot. Walks any depth without recursion.
absl::flat_hash_set<std::string> where_columns(const sql::Expr* expr);
// The names where_columns would hold, each handed to `visit` as met (a name
// met twice is handed over twice), without building the set.
void for_each_column_name(const sql::Expr* expr, absl::FunctionRef<void(std::string_view)> visit);
// Sets the flag of every table column that where_columns(expr) holds, as
// needed_column_mask would. REQUIRES: mask.size() == column_names.size().
void mark_expr_columns(const std::vector<std::string>& column_names, const sql::Expr* expr, ColumnMask& mask);

// The layout of table rows: the column names, then "_rowkey". Each thread
// keeps the last layout it made and hands it out again for the same names
// (a layout is immutable), so a statement's repeated calls and a stream of
// statements on one table make it once.
RowLayoutPtr table_row_layout(const std::vector<std::string>& column_names);

}  // namespace qel::engine
