// LIKE on short texts: the engine's matcher and its WHERE paths against
// SQLite's matcher and statement, on the same rows.
//
// Rows: 100,000 of s(id TEXT, kind TEXT, created TEXT, n INTEGER, body
// TEXT), body 40 bytes drawn from letters of both cases, digits and spaces,
// "marker123" written into every 100th. The engine's loop is a scan's: one
// RowContext refilled in place for each row (Value::assign_text, no
// allocation once warm), then the filter asked; SQLite's rows are a table of
// an in-memory database.
//
// Per pattern, in ms for all rows:
//   refill       the loop alone, no filter (what the two after it include)
//   prepared     refill + PreparedFilter::passes, the path of a scan's WHERE
//   eval_truth   refill + the generic evaluator (copies the column's value)
//   compiled     LikePattern::matches on each body
//   like_bytes   the plain matcher on each body
//   strlike      sqlite3_strlike, SQLite's matcher, on each body
//   sqlite stmt  SELECT COUNT(*) FROM s WHERE body LIKE ?, SQLite's scan
//                included (and, for scale, the same with n = -1)
// The last column is strlike / compiled (above 1: ours faster). Each figure
// is the best of QEL_BENCH_ROUNDS (default 9) rounds.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/eval/expr_eval.h"
#include "engine/eval/like.h"
#include "engine/eval/prepared_filter.h"
#include "sql/ast.h"
#include "sql/parser.h"
#include "sqlite_drain.h"

using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace qel::engine;

namespace {

constexpr size_t kRows = 100000;
constexpr size_t kBodyBytes = 40;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> make_bodies() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxy ABCDEFGHIJKLMNOPQRSTUVWXY0123456789";
  std::mt19937_64 rng(7);
  std::vector<std::string> bodies;
  bodies.reserve(kRows);
  for (size_t row = 0; row < kRows; ++row) {
    std::string body(kBodyBytes, ' ');
    for (char& c : body) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    if (row % 100 == 0) body.replace(rng() % (kBodyBytes - 8), 9, "marker123");
    bodies.push_back(std::move(body));
  }
  return bodies;
}

double best_ms(int rounds, const std::function<size_t()>& run, size_t& result) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    result = run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

sql::Expr where_of(const std::string& condition) {
  auto parsed = sql::parse_sql("SELECT id FROM s WHERE " + condition);
  if (!parsed) die(condition + ": " + parsed.error().display());
  return std::move(*std::get<sql::SelectStatement>(*parsed).where);
}

sqlite3_stmt* prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  return stmt;
}

}  // namespace

int main() {
  const int rounds = env_int("QEL_BENCH_ROUNDS", 9);
  const std::vector<std::string> bodies = make_bodies();

  const RowLayoutPtr layout = RowLayout::make({"id", "kind", "created", "n", "body", "_rowkey"});
  auto row_values = [&](size_t row) {
    const auto n = static_cast<int64_t>(row);
    return std::vector<Value>{Value::text("id" + std::to_string(row)),
                              Value::text("k" + std::to_string(row % 50)),
                              Value::text("2026-01-01 00:00:00"),
                              Value::integer(n),
                              Value::text(bodies[row]),
                              Value::integer(n + 1)};
  };
  std::vector<std::string> ids;
  ids.reserve(kRows);
  for (size_t row = 0; row < kRows; ++row) ids.push_back("id" + std::to_string(row));
  RowContext scanned(layout, row_values(0));
  // One scan over every row, `test` asked of each; the count it passed.
  auto scan = [&](const std::function<bool(const RowContext&)>& test) {
    size_t count = 0;
    std::vector<Value>& values = scanned.mutable_layout_values();
    for (size_t row = 0; row < kRows; ++row) {
      values[0].assign_text(ids[row]);
      values[3] = Value::integer(static_cast<int64_t>(row));
      values[4].assign_text(bodies[row]);
      count += test(scanned) ? 1 : 0;
    }
    return count;
  };

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("open");
  sqlite3_exec(db, "CREATE TABLE s(id TEXT, kind TEXT, created TEXT, n INTEGER, body TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = prepare(db, "INSERT INTO s VALUES (?, ?, ?, ?, ?)");
  for (size_t row = 0; row < kRows; ++row) {
    const std::vector<Value> values = row_values(row);
    for (int column = 0; column < 5; ++column) bench::bind_value(insert, column + 1, values[column]);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* count_like = prepare(db, "SELECT COUNT(*) FROM s WHERE body LIKE ?");
  sqlite3_stmt* count_n = prepare(db, "SELECT COUNT(*) FROM s WHERE n = -1");

  std::printf("%zu rows of %zu-byte bodies, best of %d rounds, ms for all rows\n", kRows, kBodyBytes, rounds);
  std::printf("%-14s %7s %7s %9s %10s %9s %10s %8s %11s %8s\n", "pattern", "matches", "refill", "prepared",
              "eval_truth", "compiled", "like_bytes", "strlike", "sqlite stmt", "strlike/");
  const char* patterns[] = {"%zzz%", "%marker123%", "ab%", "%ab", "%a_c%x%", "%q%r%s%", "abc", "%"};
  for (const char* pattern : patterns) {
    const sql::Expr where = where_of(std::string("body LIKE '") + pattern + "'");
    const PreparedFilter filter(&where, *layout);
    const LikePattern compiled(pattern);
    size_t counts[7] = {};
    const double refill_ms = best_ms(
        rounds, [&] { return scan([&](const RowContext& row) { return row.size() == 0; }); }, counts[0]);
    const double prepared_ms = best_ms(
        rounds, [&] { return scan([&](const RowContext& row) { return filter.passes(row); }); }, counts[1]);
    const double eval_ms = best_ms(
        rounds, [&] { return scan([&](const RowContext& row) { return eval_truth(where, row) == Truth::True; }); },
        counts[2]);
    auto each_body = [&](const std::function<bool(const std::string&)>& test) {
      size_t count = 0;
      for (const std::string& body : bodies) count += test(body) ? 1 : 0;
      return count;
    };
    const double compiled_ms = best_ms(
        rounds, [&] { return each_body([&](const std::string& body) { return compiled.matches(body); }); }, counts[3]);
    const double bytes_ms = best_ms(
        rounds, [&] { return each_body([&](const std::string& body) { return like_bytes(body, pattern); }); },
        counts[4]);
    const double strlike_ms = best_ms(
        rounds,
        [&] {
          return each_body([&](const std::string& body) { return sqlite3_strlike(pattern, body.c_str(), 0) == 0; });
        },
        counts[5]);
    const std::vector<Value> params = {Value::text(pattern)};
    const double stmt_ms = best_ms(
        rounds,
        // The one row's one value is the count.
        [&] { return static_cast<size_t>(bench::sqlite_drain(count_like, params).checksum); }, counts[6]);
    for (size_t at = 2; at < 7; ++at) {
      if (counts[at] != counts[1]) die(std::string("counts differ for ") + pattern);
    }
    std::printf("%-14s %7zu %7.2f %9.2f %10.2f %9.2f %10.2f %8.2f %11.2f %8.2f\n", pattern, counts[1], refill_ms,
                prepared_ms, eval_ms, compiled_ms, bytes_ms, strlike_ms, stmt_ms, strlike_ms / compiled_ms);
  }
  size_t ignored = 0;
  const double scan_ms = best_ms(
      rounds,
      [&] {
        bench::sqlite_drain(count_n, {});
        return size_t{0};
      },
      ignored);
  std::printf("sqlite stmt with n = -1 instead: %.2f ms\n", scan_ms);
  sqlite3_finalize(count_like);
  sqlite3_finalize(count_n);
  sqlite3_close(db);
  return 0;
}
