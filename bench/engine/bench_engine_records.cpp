// The executors against SQLite's C library on the records table (see
// records_table.h for its rows):
//   records(id TEXT, kind TEXT, created TEXT, score REAL,
//           embedding_pending INTEGER, body TEXT of 0.5 to 2 KB)
// with indexes on kind, created and embedding_pending (SQLite also on id).
//
// Both sides in log mode with equal syncs: the engine with
// MORVA_FSYNC_MODE=fast and its write-ahead log, SQLite with
// journal_mode=WAL, synchronous=FULL, wal_autocheckpoint=1000; page size
// 8192, QEL_BENCH_CACHE_PAGES pages of cache on each (default 2000), SQLite
// with mmap_size=0. Statement parsing (SQLite's prepare, our parse) is done
// once outside the timing on both sides; binding is inside on both. A
// SELECT runs as the connection runs it: plan_select with the parameters,
// then run_select with the table's index slots (the id index and the column
// index always; the ordered index on "created" only for the statements whose
// ORDER BY or MIN/MAX column it is). SQLite reads every column of every row.
//
// Stages, each timed on both sides:
//   bulk:        N rows in one transaction (the engine's insert_many; SQLite
//                BEGIN, one prepared INSERT per row, COMMIT)
//   first query: the next indexed query after the bulk insert,
//                SELECT * FROM records WHERE kind = ?; the engine builds its
//                column index lazily here (SQLite maintained its indexes
//                during the bulk insert), so bulk + first query is compared
//   lookups:     the steady queries below, indexes built by an untimed
//                warm-up run; each figure is the best of QEL_BENCH_ROUNDS
//                (default 3) batches, given per statement
//   autocommit:  QEL_BENCH_AUTOCOMMIT single-row INSERTs (default 200), each
//                its own transaction
//   update:      UPDATE records SET score = ? WHERE id = ?, 1000 times
//   delete:      DELETE FROM records WHERE id = ?, 200 times (the engine's
//                DELETE scans the table by design)
// The steady queries:
//   id           SELECT * FROM records WHERE id = ? LIMIT 1
//   id IN        SELECT * FROM records WHERE id IN (10 placeholders)
//   eq 1%        SELECT * FROM records WHERE kind = ?
//   eq 10%       SELECT * FROM records WHERE embedding_pending = ?
//   count        SELECT COUNT(*) FROM records
//   order        SELECT * FROM records ORDER BY created DESC LIMIT 20
//   min/max      SELECT MIN(created) FROM records, then MAX(created)
//   coalesce     SELECT id, COALESCE(score, 0.0) AS s FROM records
//                WHERE embedding_pending = ? LIMIT 50
//   group by     SELECT kind, COUNT(*) FROM records GROUP BY kind
//                (reported, no target)
// N = 10,000 and 100,000; QEL_BENCH_LARGE=1 adds 1,000,000 (about 3 GB of
// files and a few minutes); QEL_BENCH_ROWS runs one size instead.
// Ratios are the engine's speed relative to SQLite's in this run: SQLite's
// time / the engine's (above 1: the engine is faster). The bulk, first
// query, autocommit, update and delete lines are one run each (no spread);
// a steady query's figures are the best of its rounds, with the range of
// the rounds [min - max] beside it, its speed the ratio of the bests with
// the range of the rounds' ratios. The in-memory index size is an estimate
// from the maps' entries.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_table.h"
#include "engine/exec/bulk_insert.h"
#include "engine/exec/select.h"
#include "engine/exec/update.h"
#include "engine/plan/planner.h"
#include "records_table.h"
#include "sql/parser.h"
#include "sqlite_drain.h"
#include "store/pager.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::engine;
using bench::Clock;
using bench::die;
using bench::env_int;
using bench::Lite;
using bench::make_record;
using bench::Record;
using bench::seconds_since;
using bench::values_of;

namespace {

struct Engine {
  std::unique_ptr<store::Store> store;
  MetaState meta;
  Catalog catalog;
  TableRoots roots;
  IdIndex id;
  UniqueKeySets unique;
  std::optional<ColumnIndex> column;
  OrderedIndex ordered{"created", new_shared_map<OrderedIndexMap>(), false};
  bool ordered_exists = false;  // the connection keeps the slot once made

  explicit Engine(const fs::path& path, int cache_pages) {
    auto pager = store::Pager::open(path.string());
    if (!pager) die(pager.error().display());
    store = std::make_unique<store::Store>(std::move(*pager));
    if (!store->enable_wal_mode()) die("wal mode");
    store->set_cache_pages(static_cast<uint64_t>(cache_pages));
    auto opened = open_meta_table(*store);
    if (!opened) die(opened.error().display());
    meta = std::move(*opened);
    if (!record_create_table(meta, *store, catalog, roots, bench::kCreate, false)) die("create");
    for (const char* ddl : bench::kIndexes) {
      auto parsed = sql::parse_sql(ddl);
      if (!parsed || !apply_ddl(catalog, *parsed, DdlMode::Live)) die(ddl);
      if (!append_ddl_row(meta, *store, std::get<sql::Ddl>(*parsed).sql, false)) die("log");
    }
    column = new_column_index(column_index_columns(indexed_columns(catalog, "records")));
  }
  DmlContext context() { return DmlContext{*store, meta, catalog, roots, false}; }
  TableIndexHandles handles() { return TableIndexHandles{&id, &unique, &*column, ordered_exists ? &ordered : nullptr}; }
  // plan_select + run_select, as the connection runs a SELECT; the row count.
  size_t select(const sql::SelectStatement& statement, std::vector<Value> params, bool with_ordered,
                std::vector<OutputRow>* rows = nullptr) {
    auto plan = plan_select(statement, catalog, std::move(params), {});
    if (!plan) die(plan.error().display());
    if (with_ordered) ordered_exists = true;
    auto output = run_select(*plan, SelectContext{*store, catalog, roots},
                             SelectIndexes{&id, &*column, with_ordered ? &ordered : nullptr});
    if (!output) die(output.error().display());
    const size_t count = output->rows.size();
    if (rows) *rows = std::move(output->rows);
    return count;
  }
  size_t index_bytes() const {
    size_t bytes = 0;
    for (const auto& [key, rowids] : *column->map) {
      bytes += key.first.size() + key.second.size() + 2 * sizeof(std::string) + rowids.capacity() * 8 + 24 + 16;
    }
    for (const auto& [text, rowid] : *id.map) bytes += text.size() + sizeof(std::string) + 8 + 8;
    for (const auto& [key, rowids] : *ordered.map) bytes += sizeof(key) + rowids.capacity() * 8 + 24 + 48;
    return bytes;
  }
};

// Binds, steps to the end reading every column of every row; the row count
// (and the first row's first column as text, for the checks).
size_t drain(Lite& lite, sqlite3_stmt* st, const std::vector<Value>& params, std::string* first = nullptr) {
  const bench::Drained drained = bench::sqlite_drain(st, params);
  if (!drained.done) die(sqlite3_errmsg(lite.db));
  if (first) *first = drained.first;
  return drained.rows;
}

void report(const char* stage, int64_t rows, double ours, double theirs) {
  std::printf("%-12s rows=%-8lld engine %9.3f ms  sqlite %9.3f ms  speed %.2f (1 run)\n", stage,
              static_cast<long long>(rows), ours * 1e3, theirs * 1e3, ours > 0 ? theirs / ours : 0.0);
}

const sql::SelectStatement& parsed_select(const char* text) {
  static std::vector<std::unique_ptr<sql::Statement>> kept;
  auto parsed = sql::parse_sql(text);
  if (!parsed) die(std::string(text) + ": " + std::string(parsed.error().message()));
  kept.push_back(std::make_unique<sql::Statement>(std::move(*parsed)));
  return std::get<sql::SelectStatement>(*kept.back());
}

// One steady query: its text, how many executions make a batch, the
// parameters of execution i, whether the ordered index is passed, and
// whether the first value must agree on both sides (a unique answer).
struct Query {
  const char* name;
  const char* text;
  int ops;
  std::function<std::vector<Value>(int)> params;
  bool ordered = false;
  bool same_first = false;
};

// The time of each round.
std::vector<double> rounds_of(int rounds, const std::function<void()>& batch) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    batch();
    times.push_back(seconds_since(start));
  }
  return times;
}

std::string first_text(const std::vector<OutputRow>& rows) {
  if (rows.empty() || rows[0].empty()) return "";
  const Value& value = rows[0][0];
  if (value.is_text()) return value.as_text();
  if (value.is_integer()) return std::to_string(value.as_integer());
  return "";
}

void run_lookups(int64_t rows, Engine& engine, Lite& lite, int rounds) {
  auto id_of = [rows](int64_t i) { return Value::text("r" + std::to_string((i * 7919) % rows)); };
  const auto batch = [rows](int small, int large) {
    return rows >= 1000000 ? large : rows >= 100000 ? small : 5 * small;
  };
  std::vector<Query> queries = {
      {"id", "SELECT * FROM records WHERE id = ? LIMIT 1", 2000, [&](int i) { return std::vector<Value>{id_of(i)}; },
       false, true},
      {"id IN (10)", "SELECT * FROM records WHERE id IN (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 300,
       [&](int i) {
         std::vector<Value> ids;
         for (int k = 0; k < 10; ++k) ids.push_back(id_of(10 * i + k + 1));
         return ids;
       }},
      {"eq 1%", "SELECT * FROM records WHERE kind = ?", batch(10, 2),
       [](int i) { return std::vector<Value>{Value::text("kind" + std::to_string(i * 37 % 100))}; }},
      {"eq 10%", "SELECT * FROM records WHERE embedding_pending = ?", batch(2, 1),
       [](int i) { return std::vector<Value>{Value::integer(i % 10)}; }},
      {"count", "SELECT COUNT(*) FROM records", 200, [](int) { return std::vector<Value>{}; }, false, true},
      {"order desc 20", "SELECT * FROM records ORDER BY created DESC LIMIT 20", 200,
       [](int) { return std::vector<Value>{}; }, true},
      {"min", "SELECT MIN(created) FROM records", 200, [](int) { return std::vector<Value>{}; }, true, true},
      {"max", "SELECT MAX(created) FROM records", 200, [](int) { return std::vector<Value>{}; }, true, true},
      {"coalesce 50", "SELECT id, COALESCE(score, 0.0) AS s FROM records WHERE embedding_pending = ? LIMIT 50",
       batch(20, 2), [](int i) { return std::vector<Value>{Value::integer(i % 10)}; }},
      {"group by", "SELECT kind, COUNT(*) FROM records GROUP BY kind", batch(2, 1),
       [](int) { return std::vector<Value>{}; }},
  };
  std::printf(
      "best of %d rounds [min - max]; speed = SQLite's time / the engine's (above 1: the engine is faster),"
      " of the bests [rounds' min - max]\n",
      rounds);
  std::printf("%-14s rows=%-8lld %8s %26s %26s %20s\n", "query", static_cast<long long>(rows), "ops", "engine us/op",
              "sqlite us/op", "speed");
  // QEL_BENCH_ONLY names one query to run (for profiling).
  const std::string only = std::getenv("QEL_BENCH_ONLY") ? std::getenv("QEL_BENCH_ONLY") : "";
  for (const Query& query : queries) {
    if (!only.empty() && only != query.name) continue;
    const sql::SelectStatement& statement = parsed_select(query.text);
    sqlite3_stmt* st = lite.prepare(query.text);
    // Untimed warm-up: builds the engine's indexes, fills both caches, and
    // checks that both sides agree.
    for (int i = 0; i < query.ops; ++i) {
      std::vector<OutputRow> ours;
      std::string theirs_first;
      const size_t engine_rows = engine.select(statement, query.params(i), query.ordered, &ours);
      const size_t lite_rows = drain(lite, st, query.params(i), &theirs_first);
      if (engine_rows != lite_rows) {
        die(std::string(query.name) + ": " + std::to_string(engine_rows) + " rows against " +
            std::to_string(lite_rows));
      }
      if (query.same_first && first_text(ours) != theirs_first) {
        die(std::string(query.name) + ": " + first_text(ours) + " against " + theirs_first);
      }
    }
    size_t sink = 0;
    const std::vector<double> ours = rounds_of(rounds, [&] {
      for (int i = 0; i < query.ops; ++i) sink += engine.select(statement, query.params(i), query.ordered);
    });
    const std::vector<double> theirs = rounds_of(rounds, [&] {
      for (int i = 0; i < query.ops; ++i) sink += drain(lite, st, query.params(i));
    });
    sqlite3_finalize(st);
    if (sink == 1) std::printf(" ");
    const bench::Spread o = bench::spread_of(ours);
    const bench::Spread t = bench::spread_of(theirs);
    const bench::Spread r = bench::spread_of(bench::speed_ratios(ours, theirs));
    const double us = 1e6 / query.ops;
    std::printf("%-14s rows=%-8lld %8d %8.2f [%7.2f - %7.2f] %8.2f [%7.2f - %7.2f] %6.2f [%5.2f - %5.2f]\n", query.name,
                static_cast<long long>(rows), query.ops, o.min * us, o.min * us, o.max * us, t.min * us, t.min * us,
                t.max * us, t.min / o.min, r.min, r.max);
  }
}

void run(int64_t rows, const fs::path& dir, int cache_pages, int rounds) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) records.push_back(make_record(i, rng));

  Engine engine(dir / "engine.db", cache_pages);
  Lite lite(dir / "sqlite.db", cache_pages);
  auto parsed_insert = sql::parse_sql(bench::kInsert);
  const auto& insert = std::get<sql::Insert>(*parsed_insert);

  // bulk
  std::vector<std::vector<Value>> params;
  params.reserve(records.size());
  for (const Record& r : records) params.push_back(values_of(r));
  auto start = Clock::now();
  auto bulk = insert_many(insert, engine.context(), std::move(params), TableIndexHandles{nullptr, &engine.unique});
  if (!bulk) die(bulk.error().display());
  const double ours_bulk = seconds_since(start);
  sqlite3_stmt* lite_insert = lite.prepare(bench::kInsert);
  start = Clock::now();
  lite.exec("BEGIN");
  for (const Record& r : records) {
    lite.bind_record(lite_insert, r);
    lite.step(lite_insert);
  }
  lite.exec("COMMIT");
  const double lite_bulk = seconds_since(start);
  report("bulk", rows, ours_bulk, lite_bulk);

  // the next indexed query
  const sql::SelectStatement& by_kind = parsed_select("SELECT * FROM records WHERE kind = ?");
  const std::vector<Value> kind7 = {Value::text("kind7")};
  start = Clock::now();
  const size_t ours_first = engine.select(by_kind, kind7, false);
  const double ours_query = seconds_since(start);
  sqlite3_stmt* lite_by_kind = lite.prepare("SELECT * FROM records WHERE kind = ?");
  start = Clock::now();
  const size_t lite_first = drain(lite, lite_by_kind, kind7);
  const double lite_query = seconds_since(start);
  sqlite3_finalize(lite_by_kind);
  if (ours_first != lite_first) die("first query: row counts differ");
  report("first query", rows, ours_query, lite_query);
  report("bulk + first", rows, ours_bulk + ours_query, lite_bulk + lite_query);

  run_lookups(rows, engine, lite, rounds);
  if (std::getenv("QEL_BENCH_ONLY")) {
    fs::remove_all(dir);
    return;
  }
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
  const int deletes = rows >= 1000000 ? 5 : rows >= 100000 ? 20 : 200;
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
  const int rounds = env_int("QEL_BENCH_ROUNDS", 3);
  const char* dir_env = std::getenv("QEL_BENCH_DIR");
  const fs::path dir =
      (dir_env ? fs::path(dir_env) : fs::temp_directory_path()) / ("qel_bench_records_" + std::to_string(::getpid()));
  std::vector<int64_t> sizes = {10000, 100000};
  if (std::getenv("QEL_BENCH_LARGE")) sizes.push_back(1000000);
  if (const char* rows = std::getenv("QEL_BENCH_ROWS")) sizes = {std::atoll(rows)};
  std::printf("speed = SQLite's time / the engine's (above 1: the engine is faster)\n");
  for (int64_t rows : sizes) run(rows, dir, cache_pages, rounds);
  return 0;
}
