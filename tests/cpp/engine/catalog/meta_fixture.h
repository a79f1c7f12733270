// A fresh store file per test with the engine's schema state over it, and a
// small stand-in for the dispatcher's DDL routes, so tests drive the meta
// table exactly as the connection will.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "engine/catalog/catalog.h"
#include "engine/catalog/catalog_fixture.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/ddl_cursor.h"
#include "engine/catalog/drop_column_rows.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/text_space.h"
#include "sql/parser.h"
#include "store/pager.h"
#include "store/store.h"

namespace qel::engine::testing {

// Catalog, table roots and MetaState of one "connection".
struct SchemaState {
  Catalog catalog;
  TableRoots roots;
  MetaState meta;
};

// Opens the meta table and replays it into fresh objects.
inline Result<SchemaState, EngineError> open_schema(store::Store& store) {
  QEL_ASSIGN_OR_RETURN(MetaState meta, open_meta_table(store));
  SchemaState state;
  state.meta = std::move(meta);
  QEL_TRY(replay_meta_table(state.meta, store, state.catalog, state.roots));
  return state;
}

// The dispatcher's DDL routes: CREATE TABLE through record_create_table;
// every other DDL applied live, then logged; a rename logs the root under
// the new name; DROP COLUMN rewrites the stored rows in the same transaction.
inline Result<void, EngineError> run_ddl(store::Store& store, SchemaState& state, std::string_view text,
                                         bool in_transaction) {
  std::string upper = ascii_upper(trim_space(text));
  if (upper.starts_with("CREATE TABLE")) {
    QEL_TRY(record_create_table(state.meta, store, state.catalog, state.roots, text, in_transaction));
    return {};
  }
  Result<sql::Statement, sql::SqlError> parsed = sql::parse_sql(text);
  if (!parsed) return from_sql_error(std::move(parsed).error());
  const sql::Ddl* ddl = std::get_if<sql::Ddl>(&*parsed);
  if (ddl == nullptr) return EngineError::operational("expected a DDL statement, got: " + std::string(text));
  if (ddl->kind == "create_index") {
    QEL_ASSIGN_OR_RETURN(ParsedCreateIndex index, parse_create_index(ddl->sql));
    if (find_index(state.catalog, index.table, index.name)) {
      if (index.if_not_exists) return {};
      return EngineError::operational("index " + index.name + " already exists");
    }
  }
  // What a rename and a drop need from the catalog before it changes.
  std::string table;
  std::string new_name;
  std::vector<size_t> dropped;
  if (ddl->kind == "alter_rename_table" || ddl->kind == "alter_drop_column" || ddl->kind == "drop_table") {
    QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(ddl->sql));
    cursor.advance(2);
    if (ddl->kind == "drop_table" && ddl_token_upper(cursor) == "IF") cursor.advance(2);
    table = ddl_token_text(cursor);
    if (ddl->kind == "alter_rename_table") {
      cursor.advance(3);
      new_name = ddl_token_text(cursor);
    }
    if (ddl->kind == "alter_drop_column") {
      cursor.advance(2);
      if (ddl_token_upper(cursor) == "COLUMN") cursor.advance();
      dropped = dropped_column_positions(state.catalog, table, ddl_token_text(cursor));
    }
  }
  std::optional<uint32_t> root;
  if (auto entry = state.roots.find(table); entry != state.roots.end()) root = entry->second;

  Catalog before = state.catalog;
  QEL_TRY(apply_ddl(state.catalog, *parsed, DdlMode::Live));
  bool own = !in_transaction;
  if (own) {
    Result<void, store::StoreError> begun = store.begin_write();
    if (!begun) {
      state.catalog = std::move(before);
      return store_error_to_engine_error(begun.error());
    }
  }
  Result<void, EngineError> logged = [&]() -> Result<void, EngineError> {
    QEL_TRY(append_ddl_row(state.meta, store, text, /*in_transaction=*/true));
    if (ddl->kind == "alter_rename_table" && root) {
      QEL_TRY(append_root_row(state.meta, store, new_name, *root, /*in_transaction=*/true));
      QEL_TRY(carry_vec_label_hwm(state.meta, store, table, new_name));
      state.roots.erase(table);
      state.roots.insert_or_assign(new_name, *root);
    }
    if (ddl->kind == "alter_drop_column" && root && !dropped.empty()) {
      QEL_TRY(drop_column_from_rows(state.meta, store, table, *root, dropped, /*in_transaction=*/true));
    }
    return {};
  }();
  if (!logged) {
    if (own) (void)store.rollback();
    state.catalog = std::move(before);
    return logged;
  }
  if (own) {
    Result<void, store::StoreError> committed = store.commit();
    if (!committed) return store_error_to_engine_error(committed.error());
  }
  if (ddl->kind == "drop_table") state.roots.erase(table);
  return {};
}

class MetaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name ends in "/<value>": one folder, not two,
    // so that TearDown removes everything the test made.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("qel_engine_meta_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    reopen_store();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void reopen_store() {
    store_.reset();
    auto opened = store::Pager::open(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_unique<store::Store>(std::move(*opened));
  }
  // Reopens the store and replays it into `state`.
  void reopen(SchemaState& state) {
    reopen_store();
    Result<SchemaState, EngineError> opened = open_schema(*store_);
    ASSERT_TRUE(opened) << opened.error().display();
    state = std::move(*opened);
  }
  SchemaState open_fresh() {
    Result<SchemaState, EngineError> opened = open_schema(*store_);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? std::move(*opened) : SchemaState{};
  }
  std::string ddl(SchemaState& state, std::string_view text, bool in_transaction = false) {
    Result<void, EngineError> done = run_ddl(*store_, state, text, in_transaction);
    return done ? std::string() : done.error().display();
  }
  std::vector<std::pair<int64_t, MetaRow>> rows() {
    auto keyed = read_keyed_meta_rows(*store_);
    EXPECT_TRUE(keyed) << keyed.error().display();
    return keyed ? std::move(*keyed) : std::vector<std::pair<int64_t, MetaRow>>{};
  }
  // "key: v | v | v" per meta row.
  std::vector<std::string> row_texts() {
    std::vector<std::string> out;
    for (const auto& [key, row] : rows()) {
      std::string line = std::to_string(key) + ":";
      for (const Value& value : row) line += " " + value_text(value);
      out.push_back(line);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace qel::engine::testing
