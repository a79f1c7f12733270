// Small helpers for connection tests: a fresh directory per test, DDL and
// INSERT through the engine's own routines, explicit transactions with the
// post-commit publication, and index comparisons against fresh builds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/connection/open.h"
#include "engine/exec/insert.h"
#include "engine/state/engine_connection.h"
#include "engine/state/index_slots.h"
#include "engine/state/read_models.h"
#include "engine/state/sidecar.h"
#include "sql/parser.h"
#include "store/page_format.h"
#include "store/pager.h"

// Each of these tests owns its connections: one thread opens a connection,
// works on it and reaches into its members to set up and inspect state,
// without the connection's mutex. Clang's lock analysis, which checks the
// engine and the bindings, is therefore off for the rest of every test file
// that includes this one.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

namespace qel::engine::testing {

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("qel_conn_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::unique_ptr<EngineConnection> open_rw(const std::filesystem::path& path) {
  auto opened = open_engine(path.string());
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : nullptr;
}

// A read-write connection whose store does its file work through `ops`
// (a fault-injecting wrapper, say).
inline std::unique_ptr<EngineConnection> open_rw_through(const std::filesystem::path& path, io::FileOps& ops) {
  auto pager = store::Pager::open(path.string(), ops);
  EXPECT_TRUE(pager) << pager.error().display();
  if (!pager) return nullptr;
  auto opened = init_connection(std::make_unique<store::Store>(std::move(*pager)), false);
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : nullptr;
}

inline std::unique_ptr<EngineConnection> open_ro(const std::filesystem::path& path) {
  auto opened = open_engine_read_only(path.string());
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : nullptr;
}

// CREATE TABLE / CREATE INDEX, logged as the dispatcher logs them.
inline void ddl(EngineConnection& c, const std::string& text) {
  if (text.rfind("CREATE TABLE", 0) == 0) {
    auto created = record_create_table(c.meta, *c.store, c.catalog, c.table_roots, text, c.in_txn);
    ASSERT_TRUE(created) << text << ": " << created.error().display();
    return;
  }
  auto parsed = sql::parse_sql(text);
  ASSERT_TRUE(parsed) << text;
  auto applied = apply_ddl(c.catalog, *parsed, DdlMode::Live);
  ASSERT_TRUE(applied) << text << ": " << applied.error().display();
  auto logged = append_ddl_row(c.meta, *c.store, std::get<sql::Ddl>(*parsed).sql, c.in_txn);
  ASSERT_TRUE(logged) << logged.error().display();
}

inline void insert(EngineConnection& c, const std::string& text, std::vector<Value> params = {}) {
  auto parsed = sql::parse_sql(text);
  ASSERT_TRUE(parsed) << text;
  const auto& statement = std::get<sql::Insert>(*parsed);
  auto done = execute_insert(statement, DmlContext{*c.store, c.meta, c.catalog, c.table_roots, c.in_txn},
                             BindParams{std::move(params), std::nullopt}, insert_slots(c, statement.table));
  ASSERT_TRUE(done) << text << ": " << done.error().display();
}

inline void begin(EngineConnection& c) {
  ASSERT_TRUE(c.store->begin_write());
  c.in_txn = true;
}

// COMMIT as the dispatcher runs it: the store commit, then publication.
inline void commit(EngineConnection& c) {
  ASSERT_TRUE(c.store->commit());
  c.in_txn = false;
  post_commit_publish(c);
}

inline std::vector<std::string> columns_of(EngineConnection& c, const std::string& table) {
  return *column_names(c.catalog, table);
}

inline int64_t generation_of(EngineConnection& c, const std::string& table) {
  auto generation = table_generation(c.meta, *c.store, table);
  EXPECT_TRUE(generation);
  return generation ? *generation : -1;
}

// The table's generation with its tag.
inline GenerationStamp stamp_of(EngineConnection& c, const std::string& table) {
  auto stamp = generation_stamp(c.meta, *c.store, table);
  EXPECT_TRUE(stamp);
  return stamp ? *stamp : GenerationStamp{-1, 0};
}

using SortedColumnMap = std::map<std::pair<std::string, std::string>, std::vector<int64_t>>;
inline SortedColumnMap sorted(const ColumnIndexMap& map) {
  SortedColumnMap out;
  for (const auto& [key, rowids] : map) {
    auto copy = rowids;
    std::sort(copy.begin(), copy.end());
    out.emplace(key, std::move(copy));
  }
  return out;
}

// The table's column index as a fresh scan of this connection's snapshot
// builds it.
inline SortedColumnMap fresh_column_map(EngineConnection& c, const std::string& table) {
  ColumnIndex fresh = new_column_index(column_index_columns(indexed_columns(c.catalog, table)));
  EXPECT_TRUE(build_column_index(fresh, ScanSource{*c.store, c.table_roots.at(table)}, columns_of(c, table)));
  return sorted(*fresh.map);
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a store file's header without its store id, as a file made
// before ids existed has them (the page checksum made again). In log mode
// the log must hold no frame of page 1 that a reopening would copy back.
inline void remove_store_id(const std::filesystem::path& store) {
  std::vector<uint8_t> bytes = read_bytes(store);
  std::fill(bytes.begin() + store::kHeaderStoreIdOffset, bytes.begin() + store::kHeaderStoreIdOffset + 16, 0);
  store::stamp_checksum(bytes.data());
  write_bytes(store, bytes);
}

}  // namespace qel::engine::testing
