// Bulk insert in one transaction through the native store against SQLite's C
// library, both in rollback-journal mode with full syncs, 8192-byte pages
// and the same cache budget in pages:
//   SQLite: journal_mode=DELETE, synchronous=FULL, page_size=8192,
//           cache_size=<budget>, `CREATE TABLE t(k INTEGER PRIMARY KEY, v
//           BLOB)`, one prepared INSERT per row between BEGIN and COMMIT.
//   store:  set_cache_pages(<budget>), begin_write, Tree::insert per row,
//           commit (MORVA_FSYNC_MODE as set by the caller).
// Keys are ascending (the common load order), values random bytes.
//
//   bench_store_bulk [rows] [value bytes ...]
// Defaults: 100000 rows of 1024 and of 10240 bytes. QEL_BENCH_CACHE_PAGES
// sets the budget (default 2000), QEL_BENCH_ROUNDS the rounds (default 3;
// each side's best on fresh files), QEL_BENCH_DIR the folder (default: the
// current directory, so syncs reach a real disk), QEL_BENCH_ONLY=store or
// sqlite runs one side alone (for a profiler), QEL_BENCH_SPLIT=1 prints each
// round's insert and commit times. Prints rows per second of both (the
// best round's, the slowest round's beside it) and the store's speed
// relative to SQLite's: SQLite's time / the store's (above 1: the store is
// faster), of the best rounds, with the range [min - max] of the rounds'
// ratios.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store_bulk: %s\n", what.c_str());
  std::exit(1);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void remove_store_files(const std::string& path) {
  for (const char* suffix : {"", ".journal", "-wal", "-journal"}) fs::remove(path + suffix);
}

double run_store(const std::string& path, size_t rows, const std::vector<uint8_t>& value, int budget) {
  remove_store_files(path);
  auto opened = qel::store::Pager::open(path);
  if (!opened) die(opened.error().display());
  qel::store::Store store(std::move(*opened));
  store.set_cache_pages(static_cast<uint64_t>(budget));
  auto root = store.create_tree();
  if (!root) die(root.error().display());
  qel::store::Tree tree = store.tree(*root);
  const auto start = Clock::now();
  if (auto begun = store.begin_write(); !begun) die(begun.error().display());
  for (size_t row = 0; row < rows; ++row) {
    if (auto inserted = tree.insert(static_cast<int64_t>(row), value); !inserted) die(inserted.error().display());
  }
  const double before_commit = seconds_since(start);
  if (auto committed = store.commit(); !committed) die(committed.error().display());
  if (std::getenv("QEL_BENCH_SPLIT") != nullptr) {
    std::printf("  store: inserts %.3f s, commit %.3f s\n", before_commit, seconds_since(start) - before_commit);
  }
  const double seconds = seconds_since(start);
  if (auto closed = store.close(); !closed) die(closed.error().display());
  remove_store_files(path);
  return seconds;
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) die(std::string(sql) + ": " + error);
}

double run_sqlite(const std::string& path, size_t rows, const std::vector<uint8_t>& value, int budget) {
  remove_store_files(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  exec(db, "PRAGMA page_size=8192");
  exec(db, "PRAGMA journal_mode=DELETE");
  exec(db, "PRAGMA synchronous=FULL");
  exec(db, ("PRAGMA cache_size=" + std::to_string(budget)).c_str());
  exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  const auto start = Clock::now();
  exec(db, "BEGIN");
  for (size_t row = 0; row < rows; ++row) {
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(row));
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  const double before_commit = seconds_since(start);
  exec(db, "COMMIT");
  if (std::getenv("QEL_BENCH_SPLIT") != nullptr) {
    std::printf("  sqlite: inserts %.3f s, commit %.3f s\n", before_commit, seconds_since(start) - before_commit);
  }
  const double seconds = seconds_since(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  remove_store_files(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::vector<size_t> sizes;
  for (int arg = 2; arg < argc; ++arg) sizes.push_back(std::strtoull(argv[arg], nullptr, 10));
  if (sizes.empty()) sizes = {1024, 10240};
  const int budget = env_int("QEL_BENCH_CACHE_PAGES", 2000);
  const int rounds = env_int("QEL_BENCH_ROUNDS", 3);
  const char* only_env = std::getenv("QEL_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  if (!only.empty() && only != "store" && only != "sqlite") die("QEL_BENCH_ONLY must be store or sqlite");
  const char* dir_env = std::getenv("QEL_BENCH_DIR");
  const fs::path dir = fs::path(dir_env ? dir_env : ".") / ("qel_bench_bulk_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string store_path = (dir / "bulk.store").string();
  const std::string sqlite_path = (dir / "bulk.sqlite").string();
  std::printf(
      "rows %zu, cache budget %d pages, best of %d rounds (slowest); speed = SQLite's time / the store's"
      " (above 1: the store is faster), of the bests [rounds' min - max]\n",
      rows, budget, rounds);
  for (const size_t size : sizes) {
    std::mt19937_64 rng(size);
    std::vector<uint8_t> value(size);
    for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
    double store = 1e300, sqlite = 1e300;
    std::vector<double> stores, sqlites;
    for (int round = 0; round < rounds; ++round) {
      if (only != "sqlite") stores.push_back(run_store(store_path, rows, value, budget));
      if (only != "store") sqlites.push_back(run_sqlite(sqlite_path, rows, value, budget));
    }
    for (double seconds : stores) store = std::min(store, seconds);
    for (double seconds : sqlites) sqlite = std::min(sqlite, seconds);
    const double n = static_cast<double>(rows);
    if (!only.empty()) {
      const double seconds = only == "store" ? store : sqlite;
      std::printf("%6zu B  %s %9.0f rows/s (%.3f s)\n", size, only.c_str(), n / seconds, seconds);
      continue;
    }
    const qel::bench::Spread ratios = qel::bench::spread_of(qel::bench::speed_ratios(stores, sqlites));
    std::printf(
        "%6zu B  store %9.0f rows/s (%9.0f; %.3f s)  sqlite %9.0f rows/s (%9.0f; %.3f s)  speed %.2f [%.2f - %.2f]\n",
        size, n / store, n / qel::bench::spread_of(stores).max, store, n / sqlite,
        n / qel::bench::spread_of(sqlites).max, sqlite, sqlite / store, ratios.min, ratios.max);
  }
  fs::remove_all(dir);
  return 0;
}
