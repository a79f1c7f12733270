// Opening a store plus its first indexed query, against SQLite's C library.
//
//   records(id TEXT, kind TEXT, created TEXT, score REAL,
//           embedding_pending INTEGER, body TEXT of 0.5 to 2 KB)
// indexed on kind, created and embedding_pending (SQLite also on id), both
// sides in log mode and checkpointed before timing, page size 8192.
//
// The query: every row whose kind is one value (1% of the table), rows
// fetched whole. On the engine: the column index (adopted, or built lazily),
// then one sorted get_many; on SQLite: SELECT * ... WHERE kind = ?. The
// sidecar holds the column, id and ordered (on created) indexes.
//
// Cases, each the median of QEL_BENCH_ROUNDS (default 7):
//   cold:  the sidecar and row-count caches emptied before the open (the
//          operating system's file cache stays warm on both sides)
//   warm:  both caches hit (an earlier open of the same store)
//   with / without the sidecar (without: the first query builds the index)
//   a sidecar the store cannot adopt, cold: its entries as a version 4 file
//          (no tags, as after an upgrade), or stamped with another store's
//          identity (as when another store of the folder persisted last);
//          the first query builds the index, as without a sidecar. Also the
//          open alone, against the open alone without a sidecar.
//   read-only and read-write opens; SQLite's open_v2 with the same mode
//   refresh: a reader's refresh after a writer's commit (read models
//          published) plus the query, against SQLite's BEGIN + the query
// Rows: 100,000 and 1,000,000 (QEL_BENCH_ROWS picks one size).
//
// QEL_BENCH_KEEP=1 keeps both stores in $TMPDIR/qel_bench_open_<rows> and
// reuses them on the next run (delete the folder when done: about 1.5 GB a
// side at 1M rows). QEL_BENCH_PROFILE=<n> runs only n rounds of the warm
// read-only open + query, ours and SQLite's alternating, and prints the
// medians of wall and thread CPU time with the speed (SQLite's time / ours)
// (QEL_BENCH_PROFILE_OURS=1: ours alone, for a profiler;
// QEL_BENCH_PROFILE_RW=1: the read-write open instead).
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_table.h"
#include "engine/connection/open.h"
#include "engine/exec/bulk_insert.h"
#include "engine/index/ordered_index.h"
#include "engine/index/sidecar_codec.h"
#include "engine/state/index_slots.h"
#include "engine/state/read_models.h"
#include "engine/state/refresh.h"
#include "engine/state/sidecar.h"
#include "records_table.h"
#include "sql/parser.h"
#include "sqlite_drain.h"
#include "store/pager.h"

// The harness drives each connection from the one thread that opened it and
// times the engine alone, without the connection's mutex; Clang's lock
// analysis is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace qel::engine;

namespace {

using bench::die;
using bench::kCreate;
using bench::kIndexes;
using bench::kInsert;
using bench::make_record;

std::vector<Value> make_row(int64_t i, std::mt19937_64& rng) { return bench::values_of(make_record(i, rng)); }

void engine_ddl(EngineConnection& c, const std::string& text) {
  if (text.rfind("CREATE TABLE", 0) == 0) {
    if (!record_create_table(c.meta, *c.store, c.catalog, c.table_roots, text, false)) die(text);
    return;
  }
  auto parsed = sql::parse_sql(text);
  if (!parsed || !apply_ddl(c.catalog, *parsed, DdlMode::Live)) die(text);
  if (!append_ddl_row(c.meta, *c.store, std::get<sql::Ddl>(*parsed).sql, false)) die("log");
}

const sql::Insert& insert_statement() {
  static auto parsed = sql::parse_sql(kInsert);
  return std::get<sql::Insert>(*parsed);
}

void engine_insert(EngineConnection& c, std::vector<std::vector<Value>> rows) {
  auto done = insert_many(insert_statement(), DmlContext{*c.store, c.meta, c.catalog, c.table_roots, c.in_txn},
                          std::move(rows), TableIndexHandles{nullptr, &c.unique_keys["records"]});
  if (!done) die(done.error().display());
}

// The first indexed query: rows of one kind, fetched whole.
size_t engine_query(EngineConnection& c) {
  ColumnIndex* index = column_slot(c, "records");
  uint32_t root = c.table_roots.at("records");
  if (!index->built) {
    auto columns = column_names(c.catalog, "records");
    if (!build_column_index(*index, ScanSource{*c.store, root}, *columns)) die("build");
  }
  auto found = column_index_lookup(*index->map, "kind", Value::text("kind7"));
  std::vector<int64_t> rowids(found.begin(), found.end());
  std::sort(rowids.begin(), rowids.end());
  auto rows = c.store->tree(root).get_many(rowids);
  if (!rows) die("get_many");
  return rows->size();
}

size_t sqlite_query(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM records WHERE kind = ?", -1, &stmt, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  sqlite3_bind_text(stmt, 1, "kind7", -1, SQLITE_STATIC);
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int col = 0; col < 6; ++col) (void)sqlite3_column_value(stmt, col);
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

void sqlite_exec(sqlite3* db, const std::string& text) {
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

sqlite3* sqlite_open(const fs::path& path, bool read_only) {
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die("sqlite open");
  return db;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::vector<uint8_t> out(fs::file_size(path));
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr || std::fread(out.data(), 1, out.size(), in) != out.size()) die("read " + path.string());
  std::fclose(in);
  return out;
}

// Written to a new file renamed over `path`, as a persist replaces it.
void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const fs::path temp = path.string() + ".bench";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) die("write " + temp.string());
  std::fclose(out);
  fs::rename(temp, path);
}

// A case's rounds in ms: the median and the range.
struct Ms {
  bench::Spread s;
  double median() const { return s.median; }
  std::string text() const {
    char out[64];
    std::snprintf(out, sizeof out, "%8.2f ms [%.2f - %.2f]", s.median, s.min, s.max);
    return out;
  }
};

Ms median_ms(int rounds, const std::function<void()>& before, const std::function<void()>& timed) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    before();
    auto start = Clock::now();
    timed();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Ms{bench::spread_of(samples)};
}

// Both stores with the same rows, checkpointed.
void build_stores(int64_t rows, const fs::path& dir, const fs::path& store, const fs::path& lite) {
  fs::remove_all(dir);
  fs::create_directories(dir / "lite");

  std::mt19937_64 rng(7);
  std::vector<std::vector<Value>> data;
  data.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) data.push_back(make_row(i, rng));
  {
    auto opened = open_engine(store.string());
    if (!opened) die(opened.error().display());
    EngineConnection& c = **opened;
    if (!c.store->enable_wal_mode()) die("wal");
    engine_ddl(c, kCreate);
    for (const char* ddl : kIndexes) engine_ddl(c, ddl);
    engine_insert(c, data);
    // The sidecar also holds an ordered index, as after ORDER BY created
    // queries: an open adopts it with the others.
    auto columns = column_names(c.catalog, "records");
    if (!columns) die("columns");
    OrderedIndex ordered;
    ordered.column = "created";
    if (!build_ordered_index(ordered, ScanSource{*c.store, c.table_roots.at("records")}, *columns)) die("ordered");
    c.ordered_indexes["records"] = std::move(ordered);
    if (!persist_col_indexes(c)) die("persist");
    if (!c.store->checkpoint()) die("checkpoint");
  }
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(lite.c_str(), &db) != SQLITE_OK) die("sqlite create");
    sqlite_exec(db, "PRAGMA page_size=8192");
    sqlite_exec(db, "PRAGMA journal_mode=WAL");
    sqlite_exec(db, kCreate);
    for (const char* ddl : kIndexes) sqlite_exec(db, ddl);
    sqlite_exec(db, "CREATE INDEX records_id ON records (id)");
    sqlite_exec(db, "BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    for (const auto& row : data) {
      for (int col = 0; col < 6; ++col) bench::bind_value(stmt, col + 1, row[static_cast<size_t>(col)]);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite_exec(db, "COMMIT");
    sqlite_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }
}

// The machine's load average over the last minute, printed with each
// table: the figures are only comparable on a quiet machine.
std::string load_average() {
  std::FILE* in = std::fopen("/proc/loadavg", "r");
  if (in == nullptr) return "?";
  char text[64] = {0};
  if (std::fscanf(in, "%63s", text) != 1) text[0] = '?';
  std::fclose(in);
  return text;
}

// QEL_BENCH_PROFILE: the warm read-only (or read-write) open + query
// alone, ours and SQLite's alternating.
void profile_warm_read_only(const fs::path& store, const fs::path& lite, int loops) {
  const bool read_write = std::getenv("QEL_BENCH_PROFILE_RW") != nullptr;
  std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
  {
    auto warm = open_engine_read_only(store.string());  // fill the caches
    if (!warm) die("open");
  }
  for (int i = 0; i < loops; ++i) {
    auto cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    double c0 = cpu();
    auto t0 = Clock::now();
    {
      auto opened = read_write ? open_engine(store.string()) : open_engine_read_only(store.string());
      if (!opened) die("open");
      engine_query(**opened);
    }
    auto t1 = Clock::now();
    double c1 = cpu();
    ours_cpu.push_back(c1 - c0);
    if (std::getenv("QEL_BENCH_PROFILE_OURS") == nullptr) {
      sqlite3* db = sqlite_open(lite, !read_write);
      sqlite_query(db);
      sqlite3_close(db);
    }
    auto t2 = Clock::now();
    theirs_cpu.push_back(cpu() - c1);
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("profile (load %s): ours %.2f ms sqlite %.2f ms (speed %.2f)\n", load_average().c_str(),
              ours[ours.size() / 2], theirs[theirs.size() / 2], theirs[theirs.size() / 2] / ours[ours.size() / 2]);
  std::sort(ours_cpu.begin(), ours_cpu.end());
  std::sort(theirs_cpu.begin(), theirs_cpu.end());
  std::printf("profile cpu: ours %.2f ms sqlite %.2f ms (speed %.2f)\n", ours_cpu[ours.size() / 2],
              theirs_cpu[theirs.size() / 2], theirs_cpu[theirs.size() / 2] / ours_cpu[ours.size() / 2]);
}

void run(int64_t rows, int rounds) {
  fs::path dir = fs::temp_directory_path() / ("qel_bench_open_" + std::to_string(rows));
  fs::path store = dir / "store.db";
  fs::path lite = dir / "lite" / "lite.db";
  const bool keep = std::getenv("QEL_BENCH_KEEP") != nullptr;
  if (!keep || !fs::exists(lite)) build_stores(rows, dir, store, lite);
  if (const char* env = std::getenv("QEL_BENCH_PROFILE")) {
    profile_warm_read_only(store, lite, std::max(1, std::atoi(env)));
    return;
  }

  auto nothing = [] {};
  auto cold = [] { reset_sidecar_caches_for_testing(); };
  auto engine_open_query = [&](bool read_only) {
    return [&store, read_only] {
      auto opened = read_only ? open_engine_read_only(store.string()) : open_engine(store.string());
      if (!opened) die(opened.error().display());
      if (engine_query(**opened) == 0) die("no rows");
    };
  };
  auto lite_open_query = [&](bool read_only) {
    return [&lite, read_only] {
      sqlite3* db = sqlite_open(lite, read_only);
      if (sqlite_query(db) == 0) die("no rows");
      sqlite3_close(db);
    };
  };

  {
    // Where a warm read-only open spends its time.
    engine_open_query(true)();
    auto t0 = Clock::now();
    auto pager = store::Pager::open_read_only(store.string());
    if (!pager) die("pager");
    auto st = std::make_unique<store::Store>(std::move(*pager));
    auto t1 = Clock::now();
    auto meta = open_meta_table(*st);
    Catalog catalog;
    TableRoots roots;
    if (!meta || !replay_meta_table(*meta, *st, catalog, roots)) die("replay");
    auto t2 = Clock::now();
    auto c = init_connection(std::move(st), true);
    auto t3 = Clock::now();
    engine_query(**c);
    auto t4 = Clock::now();
    auto bytes = [&] {
      std::FILE* in = std::fopen(sidecar_path_for(store.string()).c_str(), "rb");
      std::vector<uint8_t> out(fs::file_size(sidecar_path_for(store.string())));
      if (std::fread(out.data(), 1, out.size(), in) != out.size()) die("read sidecar");
      std::fclose(in);
      return out;
    }();
    auto t5 = Clock::now();
    if (!decode_persisted_col_indexes(bytes)) die("decode");
    auto t6 = Clock::now();
    auto counted = (*c)->store->tree((*c)->table_roots.at("records")).entry_count();
    auto t7 = Clock::now();
    auto reopened = open_engine_read_only(store.string());
    auto t8 = Clock::now();
    auto fresh_count = (*reopened)->store->tree((*reopened)->table_roots.at("records")).entry_count();
    auto t9 = Clock::now();
    if (!counted || !fresh_count) die("count");
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::printf(
        "  warm read-only breakdown: pager open %.2f ms, meta replay %.2f ms, init_connection %.2f ms, "
        "query %.2f ms; sidecar decode %.2f ms; tree count on a used / fresh connection %.2f / %.2f ms\n",
        ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t5, t6), ms(t6, t7), ms(t8, t9));
  }
  {
    // Where a warm read-write open spends its time, against a read-only one:
    // the store's open (the writer's lock and log), init_connection, the
    // first query, and the drop (which frees whatever the writer owns).
    std::vector<double> pager_ms, init_ms, init_ro_ms, query_ms, drop_ms;
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    for (int round = 0; round < rounds; ++round) {
      for (bool read_only : {false, true}) {
        auto t0 = Clock::now();
        auto pager = read_only ? store::Pager::open_read_only(store.string()) : store::Pager::open(store.string());
        if (!pager) die("pager");
        auto t1 = Clock::now();
        auto c = init_connection(std::make_unique<store::Store>(std::move(*pager)), read_only);
        auto t2 = Clock::now();
        if (!c) die("init_connection");
        if (read_only) {
          init_ro_ms.push_back(ms(t1, t2));
          continue;
        }
        engine_query(**c);
        auto t3 = Clock::now();
        c->reset();
        auto t4 = Clock::now();
        pager_ms.push_back(ms(t0, t1));
        init_ms.push_back(ms(t1, t2));
        query_ms.push_back(ms(t2, t3));
        drop_ms.push_back(ms(t3, t4));
      }
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "  warm read-write breakdown: pager open %.2f ms, init_connection %.2f ms (read-only %.2f ms), "
        "query %.2f ms, drop %.2f ms\n",
        med(pager_ms), med(init_ms), med(init_ro_ms), med(query_ms), med(drop_ms));
  }
  auto engine_open_only = [&](bool read_only) {
    return [&store, read_only] {
      auto opened = read_only ? open_engine_read_only(store.string()) : open_engine(store.string());
      if (!opened) die(opened.error().display());
    };
  };
  // The sidecars this store cannot adopt: its own entries as a version 4
  // file (no tags), and stamped with another store's identity.
  const fs::path sidecar = sidecar_path_for(store.string());
  const std::vector<uint8_t> good = read_file(sidecar);
  std::vector<std::pair<const char*, std::vector<uint8_t>>> unadoptable;
  {
    auto decoded = decode_sidecar_file(good);
    if (!decoded) die("decode");
    PersistedColIndexes v4 = *decoded;
    v4.format_version = 4;
    for (PersistedTableIndex& entry : v4.tables) entry.tag = 0;
    PersistedColIndexes foreign = *decoded;
    for (PersistedTableIndex& entry : foreign.tables) entry.store.id[0] ^= 0xFF;
    for (auto [name, file] : {std::pair{"version 4 ", &v4}, std::pair{"other's   ", &foreign}}) {
      auto encoded = encode_sidecar_file(*file);
      if (!encoded) die("encode");
      unadoptable.emplace_back(name, std::move(*encoded));
    }
  }
  std::printf("rows=%lld (sidecar %.1f MB, load %s)\n", static_cast<long long>(rows),
              static_cast<double>(good.size()) / 1e6, load_average().c_str());
  for (bool read_only : {true, false}) {
    const char* mode = read_only ? "read-only " : "read-write";
    Ms lite_ms = median_ms(rounds, nothing, lite_open_query(read_only));
    engine_open_query(read_only)();  // fill the caches
    Ms warm = median_ms(rounds, nothing, engine_open_query(read_only));
    Ms cold_ms = median_ms(rounds, cold, engine_open_query(read_only));
    fs::rename(sidecar, dir / "saved.colindex");
    Ms lazy = median_ms(rounds, cold, engine_open_query(read_only));
    Ms lazy_open = median_ms(rounds, cold, engine_open_only(read_only));
    fs::rename(dir / "saved.colindex", sidecar);
    std::printf(
        "  %s  sqlite %s | warm sidecar %s (speed %.2f) | cold sidecar %s (speed %.2f) | "
        "no sidecar %s (speed %.2f)\n",
        mode, lite_ms.text().c_str(), warm.text().c_str(), lite_ms.median() / warm.median(), cold_ms.text().c_str(),
        lite_ms.median() / cold_ms.median(), lazy.text().c_str(), lite_ms.median() / lazy.median());
    for (const auto& [name, bytes] : unadoptable) {
      write_file(sidecar, bytes);
      Ms with_query = median_ms(rounds, cold, engine_open_query(read_only));
      Ms open_alone = median_ms(rounds, cold, engine_open_only(read_only));
      std::printf(
          "  %s  %s sidecar, cold: open + query %s (speed %.2f of sqlite's, %.2f of no sidecar's) | "
          "open alone %s (no sidecar %s, speed %.2f)\n",
          mode, name, with_query.text().c_str(), lite_ms.median() / with_query.median(),
          lazy.median() / with_query.median(), open_alone.text().c_str(), lazy_open.text().c_str(),
          lazy_open.median() / open_alone.median());
    }
    write_file(sidecar, good);
  }

  // Refresh after a writer commit with published read models.
  {
    auto writer = open_engine(store.string());
    if (!writer) die(writer.error().display());
    EngineConnection& w = **writer;
    auto reader = open_engine_read_only(store.string());
    if (!reader) die("reader");
    EngineConnection& r = **reader;
    sqlite3* lite_writer = sqlite_open(lite, false);
    sqlite3* lite_reader = sqlite_open(lite, true);
    std::mt19937_64 more(11);
    int64_t next = rows;
    auto engine_commit = [&] {
      if (!w.store->begin_write()) die("begin");
      w.in_txn = true;
      auto one = execute_insert(insert_statement(), DmlContext{*w.store, w.meta, w.catalog, w.table_roots, true},
                                BindParams{make_row(next++, more), std::nullopt}, insert_slots(w, "records"));
      if (!one) die(one.error().display());
      if (!w.store->commit()) die("commit");
      w.in_txn = false;
      post_commit_publish(w);
    };
    auto lite_commit = [&] {
      auto row = make_row(next++, more);
      std::string text = "INSERT INTO records (id, kind) VALUES ('" + row[0].as_text() + "', 'kind7')";
      sqlite_exec(lite_writer, text);
    };
    Ms ours = median_ms(rounds, engine_commit, [&] {
      auto moved = refresh_read_view(r);
      if (!moved || !*moved) die("refresh did not move");
      if (engine_query(r) == 0) die("no rows");
    });
    Ms theirs = median_ms(rounds, lite_commit, [&] {
      sqlite_exec(lite_reader, "BEGIN");
      if (sqlite_query(lite_reader) == 0) die("no rows");
      sqlite_exec(lite_reader, "COMMIT");
    });
    std::printf("  refresh + query after a commit: engine %s, sqlite BEGIN + query %s (speed %.2f)\n",
                ours.text().c_str(), theirs.text().c_str(), theirs.median() / ours.median());
    sqlite3_close(lite_reader);
    sqlite3_close(lite_writer);
  }
  if (!keep) fs::remove_all(dir);
}

}  // namespace

int main() {
  // Every commit of the refresh case publishes (no throttle).
  setenv("MORVA_INDEX_PUBLISH_MIN_INTERVAL_MS", "0", 1);
  int rounds = 7;
  if (const char* env = std::getenv("QEL_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::vector<int64_t> sizes = {100'000, 1'000'000};
  if (const char* env = std::getenv("QEL_BENCH_ROWS")) sizes = {std::max<int64_t>(1000, std::atoll(env))};
  std::printf(
      "ms: median [min - max] of %d rounds per case; speed = SQLite's (or the other case's) time / ours, of"
      " the medians (above 1: ours is faster)\n",
      rounds);
  for (int64_t rows : sizes) run(rows, rounds);
  return 0;
}
