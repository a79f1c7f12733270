// Scan, sort and datetime() cost of the engine's page scans and result
// shaping against SQLite's C library, on the same data and the same stages.
//
// Table t, 1,000,000 rows, no index, five columns:
//   id    TEXT     'id' + row number
//   x     INTEGER  uniform in 0..999999
//   price REAL     uniform in 0..1000
//   d     TEXT     a valid 'YYYY-MM-DD HH:MM:SS' date between 1990 and 2030
//   note  TEXT     16 to 40 letters
// and table s, the first 100,000 rows of t, for the sort.
//
// Both sides: page size 8192, a page cache of QEL_BENCH_CACHE_PAGES pages
// (default 2000) on each, SQLite with mmap_size=0; the files were just
// written, so the OS cache is warm, and one untimed run of every query warms
// both page caches before the timed rounds. Statement preparation (SQLite's
// prepare, our parse and plan) happens once, outside the timing; binding the
// parameter is inside on both sides. SQLite reads every result column of
// every row; the engine builds its full output (SelectOutput).
//
// Queries:
//   count:    SELECT COUNT(*) FROM t WHERE x > ?              (? = 500000)
//   project:  SELECT id, x, price FROM t WHERE x < ?          (? = 100000, 10% of rows)
//   sort:     SELECT id, x, price FROM s ORDER BY price DESC LIMIT 20
//             (the engine keeps the 20 best rows during the scan), the
//             scan called by hand, then the statement through run_select,
//             then SELECT * ... in the same order through run_select
//   datetime: SELECT datetime(d) FROM t
//             (the engine evaluates the item per row during the scan)
//   dtcount:  SELECT COUNT(*) FROM t WHERE datetime(d) >= ?  (? = '2010-01-01 00:00:00')
//             (the statement the Python harness times for datetime())
// Each figure is the best of QEL_BENCH_ROUNDS (default 5) rounds, the
// slowest round beside it; the ratio is the engine's speed relative to
// SQLite's in this run: SQLite's time / the engine's (above 1: the engine is
// faster), of the bests, with the range [min - max] of the rounds' ratios.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "engine/eval/binding.h"
#include "engine/eval/expr_eval.h"
#include "engine/exec/result_shaping.h"
#include "engine/exec/select.h"
#include "engine/scan/table_scan.h"
#include "sql/parser.h"
#include "sqlite_drain.h"
#include "store/pager.h"
#include "store/record_codec.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace qel::engine;

namespace {

using bench::bind_value;
using bench::sqlite_drain;

constexpr int64_t kRows = 1000000;
constexpr int64_t kSortRows = 100000;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void check_sqlite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) {
  check_sqlite(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

store::Row make_row(int64_t i, std::mt19937_64& rng) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", 1990 + static_cast<int>(rng() % 41),
                1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
  std::string note(16 + rng() % 25, 'a');
  for (char& c : note) c = static_cast<char>('a' + rng() % 26);
  return {Value::text("id" + std::to_string(i)), Value::integer(static_cast<int64_t>(rng() % 1000000)),
          Value::real(static_cast<double>(rng() % 100000000) / 100000.0), Value::text(date), Value::text(note)};
}

std::vector<store::Row> make_rows() {
  std::mt19937_64 rng(20261212);
  std::vector<store::Row> rows;
  rows.reserve(kRows);
  for (int64_t i = 1; i <= kRows; ++i) rows.push_back(make_row(i, rng));
  return rows;
}

sqlite3* build_sqlite(const fs::path& path, const std::vector<store::Row>& rows, int cache_pages) {
  fs::remove(path);
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open(path.string().c_str(), &db), db, "open");
  exec(db, "PRAGMA page_size=8192");
  exec(db, "PRAGMA mmap_size=0");
  exec(db, "PRAGMA cache_size=" + std::to_string(cache_pages));
  exec(db, "CREATE TABLE t(id TEXT, x INTEGER, price REAL, d TEXT, note TEXT)");
  exec(db, "CREATE TABLE s(id TEXT, x INTEGER, price REAL, d TEXT, note TEXT)");
  exec(db, "BEGIN");
  for (const char* table : {"t", "s"}) {
    sqlite3_stmt* insert = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, (std::string("INSERT INTO ") + table + " VALUES (?, ?, ?, ?, ?)").c_str(), -1,
                                    &insert, nullptr),
                 db, "prepare insert");
    const size_t count = std::string(table) == "t" ? rows.size() : static_cast<size_t>(kSortRows);
    for (size_t i = 0; i < count; ++i) {
      for (int c = 0; c < 5; ++c) bind_value(insert, c + 1, rows[i][c]);
      check_sqlite(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  exec(db, "COMMIT");
  return db;
}

struct EngineTables {
  std::unique_ptr<store::Store> store;
  uint32_t t_root = 0;
  uint32_t s_root = 0;
};

EngineTables build_engine(const fs::path& path, const std::vector<store::Row>& rows, int cache_pages) {
  fs::remove(path);
  fs::remove(path.string() + ".journal");
  auto pager = store::Pager::open(path.string());
  if (!pager) die(pager.error().display());
  EngineTables tables;
  tables.store = std::make_unique<store::Store>(std::move(*pager));
  store::Store& store = *tables.store;
  tables.t_root = *store.create_tree();
  tables.s_root = *store.create_tree();
  if (!store.begin_write()) die("begin");
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<uint8_t> record = store::encode_record(rows[i]);
    if (!store.tree(tables.t_root).insert(static_cast<int64_t>(i + 1), record)) die("insert t");
    if (i < static_cast<size_t>(kSortRows) && !store.tree(tables.s_root).insert(static_cast<int64_t>(i + 1), record)) {
      die("insert s");
    }
  }
  if (!store.commit()) die("commit");
  store.set_cache_pages(static_cast<uint64_t>(cache_pages));
  return tables;
}

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Best of `rounds` timings of `run` in milliseconds, wall clock and this
// thread's CPU time (user and system: the reads are system time); one
// untimed warm-up. On a loaded machine the CPU figure is the steadier one.
struct Timing {
  double wall_ms = 1e300;
  double cpu_ms = 1e300;
  std::vector<double> walls;  // every round's, in order
  std::vector<double> cpus;
};
Timing best_ms(int rounds, const std::function<void()>& run) {
  run();
  Timing best;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    run();
    best.cpus.push_back(thread_cpu_ms() - cpu_start);
    best.walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    best.cpu_ms = std::min(best.cpu_ms, best.cpus.back());
    best.wall_ms = std::min(best.wall_ms, best.walls.back());
  }
  return best;
}

// "best (slowest)" of a side's rounds.
std::string best_cell(double best, const std::vector<double>& all) {
  char out[64];
  std::snprintf(out, sizeof out, "%.2f (%.2f)", best, bench::spread_of(all).max);
  return out;
}

// SQLite's best / the engine's, and the range of the rounds' ratios.
std::string speed_of_bests(double engine, double sqlite, const std::vector<double>& engine_all,
                           const std::vector<double>& sqlite_all) {
  const bench::Spread r = bench::spread_of(bench::speed_ratios(engine_all, sqlite_all));
  char out[64];
  std::snprintf(out, sizeof out, "%.2f [%.2f - %.2f]", sqlite / engine, r.min, r.max);
  return out;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  check_sqlite(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql);
  return stmt;
}

const std::vector<std::string> kColumns = {"id", "x", "price", "d", "note"};

// Tables t and s as the catalog holds them.
const Catalog& bench_catalog() {
  static const Catalog catalog = [] {
    Catalog made;
    for (const char* name : {"t", "s"}) {
      TableDef table;
      table.name = name;
      for (const std::string& column_name : kColumns) {
        ColumnDef column;
        column.name = column_name;
        table.columns.push_back(column);
      }
      made.tables.push_back(table);
    }
    return made;
  }();
  return catalog;
}

// The planner's plan of `sql` over tables t and s (statement preparation:
// outside the timing).
SelectPlan plan_for(const char* sql, std::vector<Value> params) {
  const Catalog& catalog = bench_catalog();
  auto parsed = sql::parse_sql(sql);
  if (!parsed) die(parsed.error().display());
  auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), catalog, std::move(params), {});
  if (!plan) die(plan.error().display());
  return std::move(*plan);
}

}  // namespace

int main() {
  const fs::path dir =
      std::getenv("QEL_BENCH_DIR") ? fs::path(std::getenv("QEL_BENCH_DIR")) : fs::temp_directory_path();
  const int rounds = env_int("QEL_BENCH_ROUNDS", 5);
  const int cache_pages = env_int("QEL_BENCH_CACHE_PAGES", 2000);
  const std::vector<store::Row> rows = make_rows();
  sqlite3* db = build_sqlite(dir / "bench_engine_scan.sqlite", rows, cache_pages);
  EngineTables engine = build_engine(dir / "bench_engine_scan.morva", rows, cache_pages);
  store::Store& store = *engine.store;
  {
    sqlite3_stmt* pages = prepare(db, "PRAGMA page_count");
    sqlite3_step(pages);
    std::printf("pages: engine %u, sqlite %lld (%d-page caches)\n", *store.db_size(),
                static_cast<long long>(sqlite3_column_int64(pages, 0)), cache_pages);
    sqlite3_finalize(pages);
  }

  struct Line {
    const char* name;
    Timing engine;
    Timing sqlite;
  };
  std::vector<Line> lines;
  // QEL_BENCH_ONLY=count|project|sort|datetime|dtcount runs one query (for profiling).
  const std::string only = std::getenv("QEL_BENCH_ONLY") ? std::getenv("QEL_BENCH_ONLY") : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };

  // A counting scan: COUNT(*) with a WHERE over one bound value, on both sides.
  auto count_case = [&](const char* name, const char* sql, const char* label, const Value& bound) {
    if (!wanted(name)) return;
    const SelectPlan plan = plan_for(sql, {bound});
    sqlite3_stmt* stmt = prepare(db, sql);
    uint64_t ours = 0;
    const Timing engine_ms = best_ms(rounds, [&] {
      BindState state(plan.positional, std::nullopt);
      auto where = state.bind_expr(*plan.where);
      if (!where || !state.check_surplus()) die("bind");
      const ColumnMask mask = needed_column_mask(kColumns, where_columns(&*where));
      uint64_t counter = 0;
      if (!scan_count_where(ScanSource{store, engine.t_root}, mask, kColumns, *where, counter)) die("count");
      ours = counter;
    });
    uint64_t theirs = 0;
    const Timing sqlite_ms = best_ms(rounds, [&] { theirs = sqlite_drain(stmt, {bound}).checksum; });
    if (ours != theirs) die(std::string(name) + " differs: " + std::to_string(ours) + " vs " + std::to_string(theirs));
    sqlite3_finalize(stmt);
    lines.push_back({label, engine_ms, sqlite_ms});
  };

  // count: COUNT(*) WHERE x > ?
  count_case("count", "SELECT COUNT(*) FROM t WHERE x > ?", "COUNT(*) WHERE x > ?", Value::integer(500000));

  // project: SELECT id, x, price FROM t WHERE x < ?
  if (wanted("project")) {
    const char* sql = "SELECT id, x, price FROM t WHERE x < ?";
    const SelectPlan plan = plan_for(sql, {Value::integer(100000)});
    sqlite3_stmt* stmt = prepare(db, sql);
    size_t ours = 0;
    const Timing engine_ms = best_ms(rounds, [&] {
      BindState state(plan.positional, std::nullopt);
      auto where = state.bind_expr(*plan.where);
      if (!where || !state.check_surplus()) die("bind");
      absl::flat_hash_set<std::string> wanted(plan.columns.begin(), plan.columns.end());
      FilterLimitArgs args;
      args.phase1_mask = needed_column_mask(kColumns, where_columns(&*where));
      args.column_names = &kColumns;
      args.where = &*where;
      args.phase2 = true;
      args.phase2_mask = needed_column_mask(kColumns, wanted);
      std::vector<RowContext> gathered;
      if (!scan_filter_limit(ScanSource{store, engine.t_root}, args, gathered)) die("scan");
      SelectOutput output = finish_rows(std::move(gathered), plan, kColumns, std::nullopt, std::nullopt, false);
      ours = output.rows.size();
    });
    const Timing sqlite_ms = best_ms(rounds, [&] { sqlite_drain(stmt, {Value::integer(100000)}); });
    lines.push_back({"SELECT id, x, price WHERE x < ? (10%)", engine_ms, sqlite_ms});
    std::printf("projected rows: %zu\n", ours);
    // The same statement as a connection runs it: run_select (binding, the
    // projected scan A11, result shaping) on the plan.
    const TableRoots roots = {{"t", engine.t_root}, {"s", engine.s_root}};
    const Timing select_ms = best_ms(rounds, [&] {
      auto output = run_select(plan, SelectContext{store, bench_catalog(), roots}, SelectIndexes{});
      if (!output || output->rows.size() != ours) die("run_select: projected rows differ");
    });
    const Timing sqlite_again = best_ms(rounds, [&] { sqlite_drain(stmt, {Value::integer(100000)}); });
    sqlite3_finalize(stmt);
    lines.push_back({"  the same through run_select", select_ms, sqlite_again});
  }

  // sort: ORDER BY price DESC LIMIT 20 over 100k rows
  if (wanted("sort")) {
    const char* sql = "SELECT id, x, price FROM s ORDER BY price DESC LIMIT 20";
    const SelectPlan plan = plan_for(sql, {});
    sqlite3_stmt* stmt = prepare(db, sql);
    std::string ours_first;
    const Timing engine_ms = best_ms(rounds, [&] {
      BindState state(plan.positional, std::nullopt);
      auto limit = state.bind_limit(plan.limit, false);
      if (!limit || !state.check_surplus()) die("bind");
      TopRowsArgs args;
      args.column_names = &kColumns;
      args.first_column = sort_column_for(kColumns, plan.order_by[0]->column);
      args.first = *plan.order_by[0];
      args.phase1_mask = needed_column_mask(kColumns, {args.first_column});
      args.phase2_mask = needed_column_mask(kColumns, {plan.columns.begin(), plan.columns.end()});
      args.keep = static_cast<size_t>(**limit);
      std::vector<RowContext> gathered;
      if (!scan_top_rows(ScanSource{store, engine.s_root}, args, gathered)) die("scan");
      SelectOutput output = finish_rows(std::move(gathered), plan, kColumns, *limit, std::nullopt, false);
      ours_first = output.rows.front()[0].as_text();
    });
    const Timing sqlite_ms = best_ms(rounds, [&] { sqlite_drain(stmt, {}); });
    sqlite3_reset(stmt);
    if (sqlite3_step(stmt) != SQLITE_ROW || ours_first != reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) {
      die("sort: first rows differ");
    }
    sqlite3_finalize(stmt);
    lines.push_back({"ORDER BY price DESC LIMIT 20 (100k rows)", engine_ms, sqlite_ms});
    // The same statement as a connection runs it (run_select: binding, A11
    // with the bounded heap, shaping), and its "*" form, whose kept rows
    // carry every column.
    const TableRoots roots = {{"t", engine.t_root}, {"s", engine.s_root}};
    for (const char* query : {sql, "SELECT * FROM s ORDER BY price DESC LIMIT 20"}) {
      const SelectPlan select_plan = plan_for(query, {});
      sqlite3_stmt* again = prepare(db, query);
      const Timing select_ms = best_ms(rounds, [&] {
        auto output = run_select(select_plan, SelectContext{store, bench_catalog(), roots}, SelectIndexes{});
        if (!output || output->rows.size() != 20 || output->rows.front()[0].as_text() != ours_first) {
          die(std::string("run_select: sorted rows differ: ") + query);
        }
      });
      const Timing sqlite_again = best_ms(rounds, [&] { sqlite_drain(again, {}); });
      sqlite3_finalize(again);
      lines.push_back({query == sql ? "  the same through run_select" : "  SELECT * ... through run_select", select_ms,
                       sqlite_again});
    }
  }

  // datetime: SELECT datetime(d) FROM t
  if (wanted("datetime")) {
    auto parsed = sql::parse_sql("SELECT * FROM t WHERE datetime(d)");
    if (!parsed) die(parsed.error().display());
    const sql::Expr& call = *std::get<sql::SelectStatement>(*parsed).where;
    sqlite3_stmt* stmt = prepare(db, "SELECT datetime(d) FROM t");
    size_t ours = 0;
    const Timing engine_ms = best_ms(rounds, [&] {
      BindState state({}, std::nullopt);
      auto bound = state.bind_expr(call);
      if (!bound) die("bind");
      std::vector<OutputRow> output;
      output.reserve(static_cast<size_t>(kRows));
      auto scanned =
          scan_each_row(ScanSource{store, engine.t_root}, needed_column_mask(kColumns, where_columns(&*bound)),
                        kColumns, [&](const RowContext& row) {
                          output.push_back(OutputRow{value_form(eval_expr(*bound, row))});
                          return true;
                        });
      if (!scanned) die("scan");
      ours = output.size();
      if (!output.back()[0].is_text()) die("datetime gave NULL");
    });
    const Timing sqlite_ms = best_ms(rounds, [&] { sqlite_drain(stmt, {}); });
    sqlite3_finalize(stmt);
    lines.push_back({"datetime(d) over 1M rows", engine_ms, sqlite_ms});
    if (ours != static_cast<size_t>(kRows)) die("datetime row count");
  }

  // dtcount: COUNT(*) WHERE datetime(d) >= ?
  count_case("dtcount", "SELECT COUNT(*) FROM t WHERE datetime(d) >= ?", "COUNT(*) WHERE datetime(d) >= ?",
             Value::text("2010-01-01 00:00:00"));

  std::printf(
      "ms, best of %d rounds (slowest); speed = SQLite's time / the engine's (above 1: the engine is faster),"
      " of the bests [rounds' min - max]\n",
      rounds);
  std::printf("%-42s %18s %18s %20s %18s %18s %20s\n", "query", "engine ms", "sqlite ms", "speed", "engine cpu",
              "sqlite cpu", "cpu speed");
  for (const Line& line : lines) {
    std::printf("%-42s %18s %18s %20s %18s %18s %20s\n", line.name,
                best_cell(line.engine.wall_ms, line.engine.walls).c_str(),
                best_cell(line.sqlite.wall_ms, line.sqlite.walls).c_str(),
                speed_of_bests(line.engine.wall_ms, line.sqlite.wall_ms, line.engine.walls, line.sqlite.walls).c_str(),
                best_cell(line.engine.cpu_ms, line.engine.cpus).c_str(),
                best_cell(line.sqlite.cpu_ms, line.sqlite.cpus).c_str(),
                speed_of_bests(line.engine.cpu_ms, line.sqlite.cpu_ms, line.engine.cpus, line.sqlite.cpus).c_str());
  }
  sqlite3_close(db);
  fs::remove(dir / "bench_engine_scan.sqlite");
  fs::remove(dir / "bench_engine_scan.morva");
  return 0;
}
