// Time to turn a typical statement into something executable: parse_sql
// here, sqlite3_prepare_v2 + finalize for the peer (the library Python's
// sqlite3 module runs on, without its statement cache). Prints microseconds
// per statement and our speed relative to SQLite's, SQLite's time / ours
// (above 1: ours is faster), measured in the same run: the median of
// QEL_BENCH_ROUNDS rounds (default 5, the sides taking turns) with the range
// [min - max] of the rounds.
//
//   bench_sql_parse [iterations]   (default 20000 a round, or QEL_BENCH_ITERATIONS)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "sql/parser.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double micros_per_call(long iterations, F&& call) {
  for (long i = 0; i < iterations / 10 + 1; ++i) call();  // warm up
  auto start = Clock::now();
  for (long i = 0; i < iterations; ++i) call();
  std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(iterations);
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 20000;
  if (const char* env = std::getenv("QEL_BENCH_ITERATIONS")) iterations = std::atol(env);
  if (argc > 1) iterations = std::atol(argv[1]);

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  sqlite3_exec(db,
               "CREATE TABLE memories (id INTEGER PRIMARY KEY, vec_label INTEGER, kind TEXT, "
               "body TEXT, score REAL, created TEXT, tags TEXT)",
               nullptr, nullptr, nullptr);

  const struct {
    const char* name;
    const char* sql;
  } statements[] = {
      {"INSERT",
       "INSERT INTO memories (vec_label, kind, body, score, created, tags) "
       "VALUES (?, ?, ?, ?, ?, ?)"},
      {"INSERT ON CONFLICT",
       "INSERT INTO memories (id, body, score) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
       "body = excluded.body, score = excluded.score"},
      {"SELECT",
       "SELECT id, body, score FROM memories WHERE kind = ? AND score >= ? "
       "ORDER BY datetime(created) DESC LIMIT ?"},
      {"SELECT IN",
       "SELECT * FROM memories WHERE vec_label IN (?, ?, ?, ?, ?, ?, ?, ?) AND "
       "tags LIKE ?"},
      {"UPDATE", "UPDATE memories SET body = ?, score = COALESCE(score, 0) WHERE id = ?"},
  };

  int rounds = 5;
  if (const char* env = std::getenv("QEL_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::printf("median [min - max] of %d rounds of %ld calls; speed = SQLite's time / ours (above 1: ours is faster)\n",
              rounds, iterations);
  std::printf("%-20s %26s %26s %22s\n", "statement", "ours (us)", "sqlite (us)", "speed");
  for (const auto& statement : statements) {
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
      ours.push_back(micros_per_call(iterations, [&] {
        qel::Result<qel::sql::Statement, qel::sql::SqlError> parsed = qel::sql::parse_sql(statement.sql);
        if (!parsed) std::abort();
      }));
      theirs.push_back(micros_per_call(iterations, [&] {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, statement.sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        sqlite3_finalize(stmt);
      }));
    }
    std::printf("%-20s %26s %26s %22s\n", statement.name, qel::bench::with_range(ours, 1.0, "%.3f").c_str(),
                qel::bench::with_range(theirs, 1.0, "%.3f").c_str(), qel::bench::speed_cell(ours, theirs).c_str());
  }
  sqlite3_close(db);
  return 0;
}
