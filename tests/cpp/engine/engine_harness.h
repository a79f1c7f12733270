// A small stand-in for the engine connection, for executor tests: it owns a
// store, the catalog, the table-root map, the counters and the four index
// maps, makes the slots a statement receives the way the connection does,
// and runs BEGIN / COMMIT / ROLLBACK with the failed-write rules.
//
// verify_indexes checks every built index of a table against a fresh
// rebuild from the store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/catalog.h"
#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/eval/binding.h"
#include "engine/exec/bulk_insert.h"
#include "engine/exec/insert.h"
#include "engine/exec/update.h"
#include "exec/exec_fixture.h"
#include "sql/parser.h"
#include "store/pager.h"
#include "store/store.h"

namespace qel::engine::testing {

// State is public so that tests can inspect it or call a step directly. A statement goes from
// run() to dispatch(), which pairs context() with the index slots for its table; run() then
// records a failure for commit() and rollback() to act on. Going straight to dispatch() skips that
// record.
class EngineHarness {
 public:
  // Deletes dir with everything in it before starting, so files left by an aborted run cannot show
  // up as stored rows. Pass a directory that belongs to this harness alone.
  explicit EngineHarness(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    open();
  }
  // The store is destroyed before its directory is removed, so that it does not outlive its own
  // files.
  ~EngineHarness() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Rebuilds the in-memory state from the file alone: catalog and roots start empty and are filled
  // by replaying the meta table. It is a separate void function because ASSERT macros return from
  // the function they are in, which a constructor does not allow. After a failed assert the
  // members below that point are not set up.
  void open() {
    auto opened = store::Pager::open((dir_ / "store.db").string());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_unique<store::Store>(std::move(*opened));
    catalog_ = {};
    roots_ = {};
    auto meta = open_meta_table(*store_);
    ASSERT_TRUE(meta) << meta.error().display();
    meta_ = std::move(*meta);
    auto replayed = replay_meta_table(meta_, *store_, catalog_, roots_);
    ASSERT_TRUE(replayed) << replayed.error().display();
    drop_indexes();
  }
  // The old store is released first, so the same file is not held by two stores at once. Call this
  // outside a transaction, since the transaction flags keep their values.
  void reopen() {
    store_.reset();
    open();
  }

  // CREATE TABLE and CREATE INDEX, logged as the connection does.
  void ddl(const std::string& text) {
    // rfind with position 0 can match only at the start, and the match is case-sensitive. CREATE
    // TABLE has its own branch because it also needs roots_, which the path below does not pass
    // on.
    if (text.rfind("CREATE TABLE", 0) == 0) {
      auto created = record_create_table(meta_, *store_, catalog_, roots_, text, in_txn_);
      ASSERT_TRUE(created) << text << ": " << created.error().display();
      return;
    }
    auto parsed = sql::parse_sql(text);
    ASSERT_TRUE(parsed) << text;
    // The catalog is changed first, so a statement it refuses returns here and leaves no row in
    // the meta table.
    auto applied = apply_ddl(catalog_, *parsed, DdlMode::Live);
    ASSERT_TRUE(applied) << text << ": " << applied.error().display();
    auto logged = append_ddl_row(meta_, *store_, std::get<sql::Ddl>(*parsed).sql, in_txn_);
    ASSERT_TRUE(logged) << logged.error().display();
  }

  // The three transaction words must match exactly, in capitals and without a semicolon; other
  // text goes to the parser.
  Result<DmlOutcome, EngineError> run(const std::string& text, std::vector<Value> params = {}) {
    if (text == "BEGIN") return begin();
    if (text == "COMMIT") return commit();
    if (text == "ROLLBACK") return rollback();
    auto parsed = sql::parse_sql(text);
    if (!parsed) return EngineError::operational(std::string(parsed.error().message()));
    // Cleared for each statement, so that wrote speaks of this one and not of the one before.
    last_progress_ = {};
    Result<DmlOutcome, EngineError> outcome = dispatch(*parsed, BindParams{std::move(params), std::nullopt});
    // Two grades of failure inside a transaction. A statement refused before it wrote anything
    // sets failed_write_ alone: COMMIT still works but drops the indexes. One that failed after
    // writing also sets failed_after_write_, and COMMIT is refused until a ROLLBACK. A parse error
    // has already returned above and sets neither.
    if (!outcome && in_txn_) {
      failed_write_ = true;
      if (last_progress_.wrote) failed_after_write_ = true;
    }
    return outcome;
  }

  Result<DmlOutcome, EngineError> dispatch(const sql::Statement& statement, BindParams params) {
    if (const auto* insert = std::get_if<sql::Insert>(&statement)) {
      return execute_insert(*insert, context(), std::move(params), insert_slots(insert->table), &last_progress_);
    }
    if (const auto* update = std::get_if<sql::Update>(&statement)) {
      return execute_update(*update, context(), std::move(params), existing_slots(update->table), &last_progress_);
    }
    if (const auto* del = std::get_if<sql::Delete>(&statement)) {
      return execute_delete(*del, context(), std::move(params), existing_slots(del->table), &last_progress_);
    }
    return EngineError::operational("harness: statement not handled");
  }

  // executemany of an INSERT outside a transaction, as the connection runs it.
  Result<DmlOutcome, EngineError> run_many(const std::string& text, std::vector<std::vector<Value>> rows) {
    auto parsed = sql::parse_sql(text);
    if (!parsed) return EngineError::operational(std::string(parsed.error().message()));
    // Throws std::bad_variant_access if the text parses to something other than an INSERT.
    const auto& insert = std::get<sql::Insert>(*parsed);
    // insert_many is handed only the unique-key slot, so the other three structures would miss the
    // new rows. They are erased beforehand and stay erased if the batch fails.
    id_indexes_.erase(insert.table);
    column_indexes_.erase(insert.table);
    ordered_indexes_.erase(insert.table);
    TableIndexHandles handles;
    handles.unique = &unique_keys_[insert.table];
    return insert_many(insert, context(), std::move(rows), handles);
  }

  DmlContext context() { return DmlContext{*store_, meta_, catalog_, roots_, in_txn_}; }

  // The handles point into the maps. std::map keeps its nodes in place, so adding other tables
  // does not disturb them, but erasing the entry or calling drop_indexes() leaves them dangling.
  TableIndexHandles insert_slots(const std::string& table) {
    TableIndexHandles handles;
    handles.id = &id_indexes_[table];
    handles.unique = &unique_keys_[table];
    handles.column = column_slot(table);
    // An ordered index is passed on only if ordered_slot() has made one for this table; an INSERT
    // does not create it.
    auto ordered = ordered_indexes_.find(table);
    if (ordered != ordered_indexes_.end()) handles.ordered = &ordered->second;
    return handles;
  }
  // The table's existing structures, without creating any (UPDATE, DELETE).
  TableIndexHandles existing_slots(const std::string& table) {
    TableIndexHandles handles;
    // operator[] adds the id slot if the table has none, and column_slot() can add one as well;
    // the unique and ordered slots are only looked up.
    handles.id = &id_indexes_[table];
    auto unique = unique_keys_.find(table);
    if (unique != unique_keys_.end()) handles.unique = &unique->second;
    handles.column = column_slot(table);
    auto ordered = ordered_indexes_.find(table);
    if (ordered != ordered_indexes_.end()) handles.ordered = &ordered->second;
    return handles;
  }
  // Returns null when the catalog gives the table no columns for a column index. A slot that
  // exists keeps the column list it was created with, even if the catalog has changed since.
  ColumnIndex* column_slot(const std::string& table) {
    std::vector<std::string> columns = column_index_columns(indexed_columns(catalog_, table));
    if (columns.empty()) return nullptr;
    auto found = column_indexes_.find(table);
    if (found == column_indexes_.end()) found = column_indexes_.emplace(table, new_column_index(columns)).first;
    return &found->second;
  }
  // A table has one ordered index at a time. Asking for a different column replaces it with an
  // empty map over that column; asking for the same one returns it with its contents.
  OrderedIndex& ordered_slot(const std::string& table, const std::string& column) {
    OrderedIndex& index = ordered_indexes_[table];
    if (index.column != column) index = OrderedIndex{column, new_shared_map<OrderedIndexMap>(), false};
    return index;
  }

  Result<DmlOutcome, EngineError> begin() {
    if (in_txn_) return EngineError::operational("cannot start a transaction within a transaction");
    auto begun = store_->begin_write();
    if (!begun) return store_error_to_engine_error(begun.error());
    // Set only once the store has begun its write, so a failed BEGIN leaves the harness outside a
    // transaction.
    in_txn_ = true;
    return DmlOutcome{};
  }
  Result<DmlOutcome, EngineError> commit() {
    if (!in_txn_) return EngineError::operational("cannot commit - no transaction is active");
    // The transaction stays open after this refusal, and rollback() is what clears the flag.
    if (failed_after_write_) return EngineError::operational("a failed statement must be rolled back first");
    auto committed = store_->commit();
    if (!committed) return store_error_to_engine_error(committed.error());
    in_txn_ = false;
    // The failed statement may have touched the index structures before it gave up, so they are
    // dropped and not carried past the commit.
    if (failed_write_) drop_indexes();
    failed_write_ = false;
    return DmlOutcome{};
  }
  Result<DmlOutcome, EngineError> rollback() {
    if (!in_txn_) return EngineError::operational("cannot rollback - no transaction is active");
    auto rolled = store_->rollback();
    // Flags, indexes and catalog are reset even when the store's rollback failed; that error is
    // reported only at the end. The reload must follow the store rollback, because it reads the
    // catalog back from the store.
    in_txn_ = false;
    failed_write_ = false;
    failed_after_write_ = false;
    drop_indexes();
    EXPECT_TRUE(reload_after_rollback(*store_, catalog_, roots_, meta_));
    if (!rolled) return store_error_to_engine_error(rolled.error());
    return DmlOutcome{};
  }
  void drop_indexes() {
    id_indexes_.clear();
    unique_keys_.clear();
    column_indexes_.clear();
    ordered_indexes_.clear();
  }

  // The table must be in the catalog, since the result is dereferenced unchecked; root() throws
  // for a table it does not know.
  std::vector<std::string> names(const std::string& table) { return *column_names(catalog_, table); }
  uint32_t root(const std::string& table) { return roots_.at(table); }
  ScanSource source(const std::string& table) { return ScanSource{*store_, root(table)}; }

  // Every stored row: rowid -> values.
  std::map<int64_t, std::vector<Value>> rows(const std::string& table) {
    std::map<int64_t, std::vector<Value>> out;
    auto pairs = store_->tree(root(table)).full_scan();
    EXPECT_TRUE(pairs);
    for (auto& [rowid, record] : *pairs) out[rowid] = *decode_row(record);
    return out;
  }

  Counters counters() const { return {store_->read_count(), store_->cells_visited_count(), store_->full_scan_count()}; }

  // Every built index of the table equals a fresh rebuild (column-index
  // lists compared as sets; id entries beyond the rebuild must name rows
  // whose stored id is not Text, the Text id given for a number column).
  void verify_indexes(const std::string& table) {
    const std::vector<std::string> columns = names(table);
    // An index that is absent or not built passes without a check, here and in the blocks below,
    // so a test that needs one built must assert that itself.
    if (auto found = column_indexes_.find(table); found != column_indexes_.end() && found->second.built) {
      ColumnIndex fresh = new_column_index(found->second.columns);
      ASSERT_TRUE(build_column_index(fresh, source(table), columns));
      ASSERT_EQ(sorted(*found->second.map), sorted(*fresh.map)) << "column index of " << table;
      // Checked on the live lists, because sorted() orders its copies and would hide a broken
      // promise.
      if (found->second.lists_ascending) {
        for (const auto& [key, rowids] : *found->second.map) {
          ASSERT_TRUE(std::is_sorted(rowids.begin(), rowids.end()))
              << "column index of " << table << " vouches for the order of " << key.first << " = " << key.second;
        }
      }
    }
    if (auto found = id_indexes_.find(table); found != id_indexes_.end() && found->second.built) {
      IdIndex fresh;
      ASSERT_TRUE(build_id_index(fresh, source(table), columns));
      const auto stored = rows(table);
      // First direction: each id text of the rebuild must be in the live index. When ids repeat,
      // one text stands for several rows and the two sides may hold different ones, so the rowid
      // is compared only for unique ids.
      for (const auto& [text, rowid] : *fresh.map) {
        auto live = found->second.map->find(text);
        ASSERT_NE(live, found->second.map->end()) << "id index lacks " << text;
        if (!fresh.not_unique) {
          ASSERT_EQ(live->second, rowid) << "id " << text;
        }
      }
      auto id_position = std::find(columns.begin(), columns.end(), "id") - columns.begin();
      // Second direction: entries the rebuild does not have. If the text '5' is given for a number
      // column and stored as the integer 5, the live index may keep "5" with that rowid; this
      // passes while the row exists and its stored id is not Text.
      for (const auto& [text, rowid] : *found->second.map) {
        if (fresh.map->contains(text)) continue;
        auto row = stored.find(rowid);
        ASSERT_NE(row, stored.end()) << "id index names a missing row for " << text;
        ASSERT_FALSE(row->second.at(id_position).is_text()) << "stale id entry " << text;
      }
      // Checked one way only: the live flag may stay set after the repeat is gone, but it must not
      // be clear while a repeat exists.
      if (fresh.not_unique) {
        ASSERT_TRUE(found->second.not_unique) << "missed a repeated id";
      }
    }
    if (auto found = ordered_indexes_.find(table); found != ordered_indexes_.end() && found->second.built) {
      OrderedIndex fresh{found->second.column, new_shared_map<OrderedIndexMap>(), false};
      ASSERT_TRUE(build_ordered_index(fresh, source(table), columns));
      ASSERT_TRUE(*found->second.map == *fresh.map) << "ordered index of " << table;
    }
    if (auto found = unique_keys_.find(table); found != unique_keys_.end()) {
      // One entry for each column list with a unique key; those not yet built are passed over.
      for (const auto& [list, entry] : found->second) {
        if (!entry.built) continue;
        UniqueKeySets fresh;
        ASSERT_TRUE(build_unique_key_set(fresh, list, source(table), columns));
        using Keys = std::map<std::string, int64_t>;
        const Keys live(entry.keys.begin(), entry.keys.end());
        const Keys rebuilt(fresh.at(list).keys.begin(), fresh.at(list).keys.end());
        ASSERT_EQ(live, rebuilt) << "unique keys of " << table << " over " << list.front();
      }
    }
  }

  // Sorts copies, so the live lists keep their order for later checks.
  static std::map<std::pair<std::string, std::string>, std::vector<int64_t>> sorted(const ColumnIndexMap& map) {
    std::map<std::pair<std::string, std::string>, std::vector<int64_t>> out;
    for (const auto& [key, rowids] : map) {
      std::vector<int64_t> copy = rowids;
      std::sort(copy.begin(), copy.end());
      out.emplace(key, std::move(copy));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  MetaState meta_;
  Catalog catalog_;
  TableRoots roots_;
  std::map<std::string, IdIndex> id_indexes_;
  // Keyed by table, then by the list of columns that a key covers.
  std::map<std::string, UniqueKeySets> unique_keys_;
  std::map<std::string, ColumnIndex> column_indexes_;
  std::map<std::string, OrderedIndex> ordered_indexes_;
  bool in_txn_ = false;
  bool failed_write_ = false;
  bool failed_after_write_ = false;
  // Kept after run() returns, so a test can read how far the last statement got. BEGIN, COMMIT and
  // ROLLBACK leave it alone.
  DmlProgress last_progress_;
};

// Call this from inside a running test, since current_test_info() is null elsewhere. The process
// id keeps parallel runs apart; fixtures that share a test name need different prefixes.
inline std::filesystem::path test_dir(const std::string& prefix) {
  return std::filesystem::temp_directory_path() /
         (prefix + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

}  // namespace qel::engine::testing
