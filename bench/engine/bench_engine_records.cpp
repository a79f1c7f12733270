// The write paths of the executors against SQLite's C library on the
// records table (records_table.h).
//
// Both sides in log mode with equal syncs: the engine with
// MORVA_FSYNC_MODE=fast and its write-ahead log, SQLite with
// journal_mode=WAL, synchronous=FULL, wal_autocheckpoint=1000; page size
// 8192, QEL_BENCH_CACHE_PAGES pages of cache on each (default 2000).
// Statement parsing is done once outside the timing on both sides.
//
// Stages, each timed on both sides:
//   bulk:        N rows in one transaction (the engine's insert_many; SQLite
//                BEGIN, one prepared INSERT per row, COMMIT)
//   index build: the engine's lazy builds after the bulk insert (column
//                index over kind, created, embedding_pending; id index),
//                which its next indexed query pays; SQLite maintained its
//                indexes during the bulk insert
//   autocommit:  QEL_BENCH_AUTOCOMMIT single-row INSERTs (default 200), each
//                its own transaction
//   update:      UPDATE records SET score = ? WHERE id = ?, 1000 times
//   delete:      DELETE FROM records WHERE id = ?, 200 times (the engine's
//                DELETE scans the table by design)
// N = 10,000 and 100,000 (QEL_BENCH_ROWS overrides, e.g. 1000000).
// Ratios are engine / SQLite in this run; the in-memory index size is an
// estimate from the maps' entries.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_table.h"
#include "engine/exec/bulk_insert.h"
#include "engine/exec/update.h"
#include "engine/support.h"
#include "records_table.h"
#include "sql/parser.h"
#include "store/pager.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::engine;
using namespace qel::bench;

namespace {

struct Engine {
  std::unique_ptr<store::Store> store;
  MetaState meta;
  Catalog catalog;
  TableRoots roots;
  IdIndex id;
  UniqueKeySets unique;
  std::optional<ColumnIndex> column;

  explicit Engine(const fs::path& path, int cache_pages) {
    auto pager = store::Pager::open(path.string());
    if (!pager) die(pager.error().to_string());
    store = std::make_unique<store::Store>(std::move(*pager));
    if (!store->enable_wal_mode()) die("wal mode");
    store->set_cache_pages(static_cast<uint64_t>(cache_pages));
    auto opened = open_meta_table(*store);
    if (!opened) die(opened.error().display());
    meta = std::move(*opened);
    if (!record_create_table(meta, *store, catalog, roots, kCreate, false)) die("create");
    for (const char* ddl : kIndexes) {
      auto parsed = sql::parse_sql(ddl);
      if (!parsed || !apply_ddl(catalog, *parsed, DdlMode::Live)) die(ddl);
      if (!append_ddl_row(meta, *store, std::get<sql::Ddl>(*parsed).sql, false)) die("log");
    }
    column = new_column_index(column_index_columns(indexed_columns(catalog, "records")));
  }
  DmlContext context() { return DmlContext{*store, meta, catalog, roots, false}; }
  TableIndexHandles handles() { return TableIndexHandles{&id, &unique, &*column, nullptr}; }
  size_t index_bytes() const {
    size_t bytes = 0;
    for (const auto& [key, rowids] : *column->map) {
      bytes += key.first.size() + key.second.size() + 2 * sizeof(std::string) + rowids.capacity() * 8 + 24 + 16;
    }
    for (const auto& [text, rowid] : *id.map) bytes += text.size() + sizeof(std::string) + 8 + 8;
    return bytes;
  }
};

void report(const char* stage, int64_t rows, double ours, double theirs) {
  std::printf("%-12s rows=%-8lld engine %9.3f ms  sqlite %9.3f ms  ratio %.2f\n", stage, static_cast<long long>(rows),
              ours * 1e3, theirs * 1e3, theirs > 0 ? ours / theirs : 0.0);
}

void run(int64_t rows, const fs::path& dir, int cache_pages) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) records.push_back(make_record(i, rng));

  Engine engine(dir / "engine.db", cache_pages);
  Lite lite(dir / "sqlite.db", cache_pages);
  auto parsed_insert = sql::parse_sql(kInsert);
  const auto& insert = std::get<sql::Insert>(*parsed_insert);

  // bulk
  std::vector<std::vector<Value>> params;
  params.reserve(records.size());
  for (const Record& r : records) params.push_back(values_of(r));
  auto start = Clock::now();
  auto bulk = insert_many(insert, engine.context(), std::move(params), TableIndexHandles{nullptr, &engine.unique});
  if (!bulk) die(bulk.error().display());
  const double ours_bulk = seconds_since(start);
  sqlite3_stmt* lite_insert = lite.prepare(kInsert);
  start = Clock::now();
  lite.exec("BEGIN");
  for (const Record& r : records) {
    lite.bind_record(lite_insert, r);
    lite.step(lite_insert);
  }
  lite.exec("COMMIT");
  const double lite_bulk = seconds_since(start);
  report("bulk", rows, ours_bulk, lite_bulk);

  start = Clock::now();
  const std::vector<std::string> names = *column_names(engine.catalog, "records");
  const ScanSource source{*engine.store, engine.roots.at("records")};
  if (!build_column_index(*engine.column, source, names)) die("column build");
  if (!build_id_index(engine.id, source, names)) die("id build");
  const double build = seconds_since(start);
  std::printf("%-12s rows=%-8lld engine %9.3f ms  (bulk + build against SQLite's bulk: ratio %.2f)\n", "index build",
              static_cast<long long>(rows), build * 1e3, (ours_bulk + build) / lite_bulk);
  std::printf("%-12s rows=%-8lld in-memory indexes about %.1f MiB\n", "memory", static_cast<long long>(rows),
              static_cast<double>(engine.index_bytes()) / (1024.0 * 1024.0));

  // autocommit inserts
  const int autocommit = env_int("QEL_BENCH_AUTOCOMMIT", 200);
  start = Clock::now();
  for (int i = 0; i < autocommit; ++i) {
    auto done = execute_insert(insert, engine.context(),
                               BindParams{values_of(make_record(rows + i, rng)), std::nullopt}, engine.handles());
    if (!done) die(done.error().display());
  }
  const double ours_auto = seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < autocommit; ++i) {
    const Record r = make_record(rows + i, rng);
    lite.bind_record(lite_insert, r);
    lite.step(lite_insert);
  }
  const double lite_auto = seconds_since(start);
  report("autocommit", autocommit, ours_auto, lite_auto);
  sqlite3_finalize(lite_insert);

  // update by id
  auto parsed_update = sql::parse_sql("UPDATE records SET score = ? WHERE id = ?");
  const auto& update = std::get<sql::Update>(*parsed_update);
  sqlite3_stmt* lite_update = lite.prepare("UPDATE records SET score = ? WHERE id = ?");
  const int updates = 1000;
  start = Clock::now();
  for (int i = 0; i < updates; ++i) {
    const std::string id = "r" + std::to_string((i * 7919) % rows);
    auto done = execute_update(update, engine.context(),
                               BindParams{{Value::real(i * 0.5), Value::text(id)}, std::nullopt}, engine.handles());
    if (!done || done->rows_affected != 1) die("update");
  }
  const double ours_update = seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < updates; ++i) {
    const std::string id = "r" + std::to_string((i * 7919) % rows);
    sqlite3_bind_double(lite_update, 1, i * 0.5);
    sqlite3_bind_text(lite_update, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    lite.step(lite_update);
  }
  const double lite_update_time = seconds_since(start);
  report("update", updates, ours_update, lite_update_time);
  sqlite3_finalize(lite_update);

  // delete by id
  auto parsed_delete = sql::parse_sql("DELETE FROM records WHERE id = ?");
  const auto& del = std::get<sql::Delete>(*parsed_delete);
  sqlite3_stmt* lite_delete = lite.prepare("DELETE FROM records WHERE id = ?");
  const int deletes = rows >= 100000 ? 20 : 200;
  start = Clock::now();
  for (int i = 0; i < deletes; ++i) {
    const std::string id = "r" + std::to_string((i * 104729) % rows);
    auto done = execute_delete(del, engine.context(), BindParams{{Value::text(id)}, std::nullopt}, engine.handles());
    if (!done) die(done.error().display());
  }
  const double ours_delete = seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < deletes; ++i) {
    const std::string id = "r" + std::to_string((i * 104729) % rows);
    sqlite3_bind_text(lite_delete, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    lite.step(lite_delete);
  }
  const double lite_delete_time = seconds_since(start);
  report("delete", deletes, ours_delete, lite_delete_time);
  sqlite3_finalize(lite_delete);
  fs::remove_all(dir);
}

}  // namespace

int main() {
  ::setenv("MORVA_FSYNC_MODE", "fast", 1);
  const int cache_pages = env_int("QEL_BENCH_CACHE_PAGES", 2000);
  const fs::path dir = fs::temp_directory_path() / ("qel_bench_records_" + std::to_string(::getpid()));
  std::vector<int64_t> sizes = {10000, 100000};
  if (const char* rows = std::getenv("QEL_BENCH_ROWS")) sizes = {std::atoll(rows)};
  for (int64_t rows : sizes) run(rows, dir, cache_pages);
  return 0;
}
