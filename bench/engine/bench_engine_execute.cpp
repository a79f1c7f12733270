// Statements through the connection's one entry, execute(), against SQLite's
// C library on the records table (records_table.h), N = 100,000 rows
// (QEL_BENCH_ROWS overrides).
//
// Both sides in log mode with equal syncs (the engine with
// MORVA_FSYNC_MODE=fast, SQLite with synchronous=FULL) and equal page-cache
// budgets: QEL_BENCH_CACHE_PAGES pages of 8192 bytes (default 2000), set on
// the engine through PRAGMA cache_size.
//
//   lookup      SELECT * FROM records WHERE id = ? LIMIT 1 for
//               QEL_BENCH_LOOKUPS random ids per round (default 20,000),
//               QEL_BENCH_ROUNDS rounds (default 7), after one warm-up
//               round on each side. The engine takes the parse from its
//               statement cache and the row through its id index; SQLite
//               reuses one prepared statement (reset, bind, step) over its
//               index on id. Each side materialises every value of the row.
//   autocommit  QEL_BENCH_AUTOCOMMIT single-row INSERTs per round (default
//               200), each its own transaction, the same rounds; the sides
//               take turns in blocks of 10 statements.
// Lookup rounds alternate which side goes first; a line per round, then the
// median of the rounds with their range [min - max]. Speed is the engine's
// relative to SQLite's: SQLite's time / the engine's, round by round (above
// 1: the engine is faster).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "engine/connection/dispatcher.h"
#include "engine/connection/executemany.h"
#include "engine/connection/open.h"
#include "records_table.h"

// The harness drives each connection from the one thread that opened it and
// times the engine alone, without the connection's mutex; Clang's lock
// analysis is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::engine;
using namespace qel::bench;

namespace {

constexpr const char* kLookup = "SELECT * FROM records WHERE id = ? LIMIT 1";

void must(const Result<ResultSet, EngineError>& result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().display());
}

std::unique_ptr<EngineConnection> open_engine_records(const fs::path& path, int cache_pages) {
  auto opened = open_engine(path.string());
  if (!opened) die(opened.error().display());
  std::unique_ptr<EngineConnection> connection = std::move(*opened);
  must(execute(*connection, "PRAGMA journal_mode = WAL", {}), "journal_mode");
  must(execute(*connection, "PRAGMA cache_size = " + std::to_string(cache_pages), {}), "cache_size");
  must(execute(*connection, kCreate, {}), "create");
  for (const char* ddl : kIndexes) must(execute(*connection, ddl, {}), ddl);
  return connection;
}

// One row read out of SQLite as the engine hands it over: every value.
std::vector<Value> sqlite_row(sqlite3_stmt* statement) {
  std::vector<Value> row;
  const int columns = sqlite3_column_count(statement);
  row.reserve(static_cast<size_t>(columns));
  for (int column_idx = 0; column_idx < columns; ++column_idx) {
    switch (sqlite3_column_type(statement, column_idx)) {
      case SQLITE_INTEGER: row.push_back(Value::integer(sqlite3_column_int64(statement, column_idx))); break;
      case SQLITE_FLOAT: row.push_back(Value::real(sqlite3_column_double(statement, column_idx))); break;
      case SQLITE_NULL: row.push_back(Value::null()); break;
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column_idx));
        row.push_back(Value::text(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column_idx)))));
      }
    }
  }
  return row;
}

struct Sides {
  std::vector<double> engine;
  std::vector<double> sqlite;
  void add(double ours, double theirs) {
    engine.push_back(ours);
    sqlite.push_back(theirs);
  }
  void summary(const char* stage, int per_round) const {
    const double us = 1e6 / per_round;
    std::printf("%-10s median [min - max] of %zu rounds: engine %s us/op  sqlite %s us/op  speed %s\n", stage,
                engine.size(), bench::with_range(engine, us, "%.3f").c_str(),
                bench::with_range(sqlite, us, "%.3f").c_str(), bench::speed_cell(engine, sqlite).c_str());
  }
};

void run(int64_t rows, const fs::path& dir) {
  const int cache_pages = env_int("QEL_BENCH_CACHE_PAGES", 2000);
  const int rounds = env_int("QEL_BENCH_ROUNDS", 7);
  const int lookups = env_int("QEL_BENCH_LOOKUPS", 20000);
  const int autocommit = env_int("QEL_BENCH_AUTOCOMMIT", 200);
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto engine = open_engine_records(dir / "engine.db", cache_pages);
  Lite lite(dir / "sqlite.db", cache_pages);
  std::mt19937_64 rng(42);
  {
    std::vector<std::vector<Value>> params;
    params.reserve(static_cast<size_t>(rows));
    sqlite3_stmt* insert = lite.prepare(kInsert);
    lite.exec("BEGIN");
    for (int64_t i = 0; i < rows; ++i) {
      const Record record = make_record(i, rng);
      lite.bind_record(insert, record);
      lite.step(insert);
      params.push_back(values_of(record));
    }
    lite.exec("COMMIT");
    sqlite3_finalize(insert);
    must(executemany(*engine, kInsert, std::move(params)), "bulk");
  }

  sqlite3_stmt* lookup = lite.prepare(kLookup);
  auto engine_lookups = [&](const std::vector<std::string>& ids) {
    const auto start = Clock::now();
    for (const std::string& id : ids) {
      auto result = execute(*engine, kLookup, BindParams{{Value::text(id)}, std::nullopt});
      if (!result || result->rows.size() != 1) die("engine lookup of " + id);
    }
    return seconds_since(start);
  };
  auto sqlite_lookups = [&](const std::vector<std::string>& ids) {
    const auto start = Clock::now();
    for (const std::string& id : ids) {
      sqlite3_bind_text(lookup, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(lookup) != SQLITE_ROW) die("sqlite lookup of " + id);
      std::vector<Value> row = sqlite_row(lookup);
      if (row.size() != 6) die("sqlite row");
      sqlite3_reset(lookup);
    }
    return seconds_since(start);
  };
  auto random_ids = [&]() {
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(lookups));
    for (int i = 0; i < lookups; ++i) ids.push_back("r" + std::to_string(rng() % static_cast<uint64_t>(rows)));
    return ids;
  };
  {
    const auto warm = random_ids();
    std::printf("lookup     warm-up (the engine builds its id index): engine %.1f ms  sqlite %.1f ms\n",
                engine_lookups(warm) * 1e3, sqlite_lookups(warm) * 1e3);
  }
  Sides lookup_times;
  for (int round = 0; round < rounds; ++round) {
    const auto ids = random_ids();
    const bool engine_first = round % 2 == 0;
    const double first = engine_first ? engine_lookups(ids) : sqlite_lookups(ids);
    const double second = engine_first ? sqlite_lookups(ids) : engine_lookups(ids);
    const double ours = engine_first ? first : second;
    const double theirs = engine_first ? second : first;
    lookup_times.add(ours, theirs);
    std::printf("lookup     round %d rows=%lld n=%d: engine %8.2f ms  sqlite %8.2f ms  speed %.2f\n", round,
                static_cast<long long>(rows), lookups, ours * 1e3, theirs * 1e3, theirs / ours);
  }
  sqlite3_finalize(lookup);
  lookup_times.summary("lookup", lookups);

  sqlite3_stmt* insert = lite.prepare(kInsert);
  int64_t next_row = rows;
  auto engine_inserts = [&](const std::vector<Record>& records) {
    const auto start = Clock::now();
    for (const Record& record : records) {
      must(execute(*engine, kInsert, BindParams{values_of(record), std::nullopt}), "autocommit insert");
    }
    return seconds_since(start);
  };
  auto sqlite_inserts = [&](const std::vector<Record>& records) {
    const auto start = Clock::now();
    for (const Record& record : records) {
      lite.bind_record(insert, record);
      lite.step(insert);
    }
    return seconds_since(start);
  };
  // The disk is shared with whatever else runs: the sides take turns in
  // blocks of 10 statements, so both meet the same load.
  Sides insert_times;
  for (int round = 0; round < rounds; ++round) {
    double ours = 0;
    double theirs = 0;
    for (int done = 0; done < autocommit; done += 10) {
      std::vector<Record> records;
      for (int i = done; i < std::min(autocommit, done + 10); ++i) records.push_back(make_record(next_row++, rng));
      if ((done / 10) % 2 == 0) {
        ours += engine_inserts(records);
        theirs += sqlite_inserts(records);
      } else {
        theirs += sqlite_inserts(records);
        ours += engine_inserts(records);
      }
    }
    insert_times.add(ours, theirs);
    std::printf("autocommit round %d n=%d: engine %8.2f ms  sqlite %8.2f ms  speed %.2f\n", round, autocommit,
                ours * 1e3, theirs * 1e3, theirs / ours);
  }
  sqlite3_finalize(insert);
  insert_times.summary("autocommit", autocommit);
  engine.reset();
  fs::remove_all(dir);
}

}  // namespace

int main() {
  ::setenv("MORVA_FSYNC_MODE", "fast", 1);
  const fs::path dir = fs::temp_directory_path() / ("qel_bench_execute_" + std::to_string(::getpid()));
  int64_t rows = 100000;
  if (const char* env = std::getenv("QEL_BENCH_ROWS")) rows = std::max<int64_t>(1, std::atoll(env));
  // The machine may be shared: the load beside the ratios.
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("speed = SQLite's time / the engine's, round by round (above 1: the engine is faster)\n");
  run(rows, dir);
  if (::getloadavg(load, 3) == 3) std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
