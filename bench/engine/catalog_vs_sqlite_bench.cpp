// Schema cost of the engine against SQLite's C library, 8192-byte pages,
// warm OS cache, equal syncs (the engine with MORVA_FSYNC_MODE=fast, SQLite
// with synchronous=EXTRA in rollback-journal mode and FULL in log mode; both
// sync with fdatasync):
//
//  1. open + first statement: a store holding 200 tables built by 1,000
//     logged DDL statements is opened and its schema listing read. The
//     engine replays the DDL log (open_meta_table, replay_meta_table,
//     schema_rows); SQLite opens the same schema, made by the same 1,000
//     statements, and steps "SELECT * FROM sqlite_master".
//     Statement mix, in this order per round of 50 tables: 62.5 CREATE TABLE
//     (5 columns, every 5th later dropped), 87.5 CREATE INDEX, 75 ALTER TABLE
//     ADD COLUMN, 12.5 ALTER TABLE RENAME TO, 12.5 DROP TABLE; in all 250
//     CREATE TABLE, 350 CREATE INDEX, 300 ADD COLUMN, 50 RENAME, 50 DROP.
//  2. CREATE TABLE on that store (log of 1,000 statements + one per earlier
//     iteration), each a durable commit: record_create_table against SQLite's
//     CREATE TABLE.
//  3. One appended DDL row (CREATE INDEX on an empty table: apply_ddl, then
//     append_ddl_row in its own commit) against SQLite's CREATE INDEX on an
//     empty table.
// Runs in QEL_BENCH_DIR (default: the current directory, a real disk); each
// figure is the median of QEL_BENCH_ROUNDS interleaved rounds.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_table.h"
#include "engine/catalog/schema_listing.h"
#include "sql/parser.h"
#include "store/pager.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace qel::engine;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class R>
void check(const R& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "engine %s failed\n", what);
    std::exit(1);
  }
}

template <class R>
auto must(R&& result, const char* what) {
  check(result, what);
  return std::forward<R>(result);
}

void check_sqlite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) {
  check_sqlite(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// The 1,000 statements (see the file comment).
std::vector<std::string> schema_statements() {
  std::vector<std::string> out;
  int created = 0;
  auto name = [](int n) { return "t" + std::to_string(n); };
  for (int round = 0; round < 4; ++round) {
    const int first = created;
    for (int n = 0; n < 62 + (round % 2); ++n, ++created) {
      out.push_back("CREATE TABLE " + name(created) +
                    " (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL DEFAULT 0, data BLOB, "
                    "tag TEXT UNIQUE)");
    }
    for (int n = 0; n < 87 + (round % 2); ++n) {
      int table = first + n % (created - first);
      out.push_back("CREATE INDEX i" + std::to_string(round) + "_" + std::to_string(n) + " ON " + name(table) +
                    (n % 2 ? " (name)" : " (score)"));
    }
    for (int n = 0; n < 75; ++n) {
      out.push_back("ALTER TABLE " + name(first + n % (created - first)) + " ADD COLUMN extra" +
                    std::to_string(n / (created - first)) + " INTEGER");
    }
    for (int n = 0; n < 12 + (round % 2); ++n) {
      int table = first + 1 + 5 * n;
      out.push_back("ALTER TABLE " + name(table) + " RENAME TO r" + std::to_string(table));
    }
    for (int n = 0; n < 12 + (round % 2); ++n) out.push_back("DROP TABLE " + name(first + 5 * n));
  }
  return out;
}

struct Engine {
  std::unique_ptr<store::Store> store;
  MetaState meta;
  Catalog catalog;
  TableRoots roots;
};

Engine open_engine(const std::string& path) {
  Engine engine;
  engine.store = std::make_unique<store::Store>(must(store::Pager::open(path), "open").value());
  engine.meta = must(open_meta_table(*engine.store), "open_meta_table").value();
  check(replay_meta_table(engine.meta, *engine.store, engine.catalog, engine.roots), "replay");
  return engine;
}

void engine_ddl(Engine& engine, const std::string& sql) {
  if (sql.starts_with("CREATE TABLE")) {
    check(record_create_table(engine.meta, *engine.store, engine.catalog, engine.roots, sql, false), sql.c_str());
    return;
  }
  auto parsed = must(sql::parse_sql(sql), sql.c_str());
  check(apply_ddl(engine.catalog, *parsed, DdlMode::Live), sql.c_str());
  check(append_ddl_row(engine.meta, *engine.store, sql, false), sql.c_str());
}

void build_engine(const std::string& path, bool wal, const std::vector<std::string>& statements) {
  fs::remove(path);
  fs::remove(path + "-wal");
  Engine engine = open_engine(path);
  if (wal) check(engine.store->enable_wal_mode(), "wal");
  for (const std::string& sql : statements) engine_ddl(engine, sql);
  check(engine.store->close(), "close");
}

sqlite3* open_sqlite(const std::string& path, bool wal) {
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, wal ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=EXTRA");
  return db;
}

void build_sqlite(const std::string& path, bool wal, const std::vector<std::string>& statements) {
  fs::remove(path);
  fs::remove(path + "-wal");
  sqlite3* db = open_sqlite(path, wal);
  exec(db, "PRAGMA page_size=8192");
  exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  for (const std::string& sql : statements) exec(db, sql);
  sqlite3_close(db);
}

// Seconds for the whole open + first statement, and for the part after the
// page store's own open (meta table, replay, listing).
std::pair<double, double> time_engine_open(const std::string& path) {
  const auto start = Clock::now();
  Engine engine;
  engine.store = std::make_unique<store::Store>(must(store::Pager::open(path), "open").value());
  const auto opened = Clock::now();
  engine.meta = must(open_meta_table(*engine.store), "open_meta_table").value();
  check(replay_meta_table(engine.meta, *engine.store, engine.catalog, engine.roots), "replay");
  std::vector<SchemaRow> rows = schema_rows(engine.catalog);
  const auto done = Clock::now();
  if (rows.size() < 200) std::exit(3);
  check(engine.store->close(), "close");
  return {std::chrono::duration<double>(done - start).count(), std::chrono::duration<double>(done - opened).count()};
}

double time_sqlite_open(const std::string& path, bool wal) {
  const auto start = Clock::now();
  sqlite3* db = open_sqlite(path, wal);
  sqlite3_stmt* select = nullptr;
  check_sqlite(sqlite3_prepare_v2(db, "SELECT * FROM sqlite_master", -1, &select, nullptr), db, "prepare");
  int rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) ++rows;
  sqlite3_finalize(select);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // SQLite lists each UNIQUE column's automatic index too.
  if (rows < 200) std::exit(4);
  sqlite3_close(db);
  return seconds;
}

// Per-statement time of `count` CREATE TABLE (or CREATE INDEX when `index`).
double time_engine_ddl(const std::string& path, int count, bool index, int round) {
  Engine engine = open_engine(path);
  const auto start = Clock::now();
  for (int n = 0; n < count; ++n) {
    std::string table = "bench" + std::to_string(round) + "_" + std::to_string(n);
    engine_ddl(engine, index ? "CREATE INDEX ix_" + table + " ON e" + std::to_string(round) + " (b)"
                             : "CREATE TABLE " + table + " (a INTEGER, b TEXT)");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  check(engine.store->close(), "close");
  return seconds / count;
}

double time_sqlite_ddl(const std::string& path, bool wal, int count, bool index, int round) {
  sqlite3* db = open_sqlite(path, wal);
  exec(db, "SELECT count(*) FROM sqlite_master");  // schema loaded before the clock starts
  const auto start = Clock::now();
  for (int n = 0; n < count; ++n) {
    std::string table = "bench" + std::to_string(round) + "_" + std::to_string(n);
    exec(db, index ? "CREATE INDEX ix_" + table + " ON e" + std::to_string(round) + " (b)"
                   : "CREATE TABLE " + table + " (a INTEGER, b TEXT)");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  return seconds / count;
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("QEL_BENCH_DIR");
  const fs::path dir = fs::path(dir_env ? dir_env : ".") / ("qel_catalog_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int rounds = env_int("QEL_BENCH_ROUNDS", 7);
  const int count = env_int("QEL_BENCH_DDL", 20);
  ::setenv("MORVA_FSYNC_MODE", "fast", 1);
  const std::vector<std::string> statements = schema_statements();
  std::printf(
      "engine vs SQLite %s: %zu logged DDL statements, 200 tables, 8192-byte pages, median [min - max] of %d rounds"
      " (opens: %d), in %s\n",
      sqlite3_libversion(), statements.size(), rounds, 3 * rounds, dir.string().c_str());
  std::printf(
      "speed = SQLite's time / the engine's, of the medians [rounds' min - max] (above 1: the engine is"
      " faster)\n");
  std::printf("%-8s %-34s %26s %26s %20s\n", "mode", "operation", "engine ms", "sqlite ms", "speed");
  for (bool wal : {false, true}) {
    const std::string ours = (dir / "engine.qel").string();
    const std::string theirs = (dir / "peer.sqlite").string();
    build_engine(ours, wal, statements);
    build_sqlite(theirs, wal, statements);
    std::vector<double> open_ours, replay_ours, open_theirs, create_ours, create_theirs, index_ours, index_theirs;
    (void)time_engine_open(ours);  // warm the OS cache
    time_sqlite_open(theirs, wal);
    for (int round = 0; round < 3 * rounds; ++round) {
      auto [total, replay] = time_engine_open(ours);
      open_ours.push_back(total);
      replay_ours.push_back(replay);
      open_theirs.push_back(time_sqlite_open(theirs, wal));
    }
    for (int round = 0; round < rounds; ++round) {
      create_ours.push_back(time_engine_ddl(ours, count, false, round));
      create_theirs.push_back(time_sqlite_ddl(theirs, wal, count, false, round));
      // An empty table to index in each store (not timed).
      {
        Engine engine = open_engine(ours);
        engine_ddl(engine, "CREATE TABLE e" + std::to_string(round) + " (a INTEGER, b TEXT)");
        check(engine.store->close(), "close");
        sqlite3* db = open_sqlite(theirs, wal);
        exec(db, "CREATE TABLE e" + std::to_string(round) + " (a INTEGER, b TEXT)");
        sqlite3_close(db);
      }
      index_ours.push_back(time_engine_ddl(ours, count, true, round));
      index_theirs.push_back(time_sqlite_ddl(theirs, wal, count, true, round));
    }
    const char* mode = wal ? "log" : "journal";
    auto line = [&](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
      const bench::Spread r = bench::spread_of(bench::speed_ratios(a, b));
      std::printf("%-8s %-34s %26s %26s %6.2f [%5.2f - %5.2f]\n", mode, what, bench::with_range(a, 1e3, "%.3f").c_str(),
                  bench::with_range(b, 1e3, "%.3f").c_str(), median(b) / median(a), r.min, r.max);
    };
    line("open + first statement", open_ours, open_theirs);
    line("  of which after the store's open", replay_ours, open_theirs);
    line("CREATE TABLE (durable commit)", create_ours, create_theirs);
    line("CREATE INDEX on empty table", index_ours, index_theirs);
  }
  fs::remove_all(dir);
  return 0;
}
