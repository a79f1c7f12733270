// bench_btree [rows_100B] [rows_10KiB]: inserts rows in random key order into
// a fresh tree inside one write transaction (then commits), and looks every
// key up again in random order; the same against SQLite on
// `CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)` with page_size=8192,
// rollback journal and synchronous=FULL. Prints rows per second of both (the
// best of three rounds, the slowest round's beside it) and the store's speed
// relative to SQLite's (SQLite's time / the store's; above 1 means the store
// is faster), of the best rounds, with the range [min - max] of the rounds'
// ratios.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "store/btree/cursor.h"
#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store/pager.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::store::Bytes;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Exits through std::exit, which does not unwind the stack, so main's closing remove_all is not
// reached after a failure. Being noreturn, it lets callers dereference a result straight after
// their check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_btree: %s\n", what.c_str());
  std::exit(1);
}

// Seconds for a whole pass over the keys, not per row. Compare fills it by position, so the order
// of the two fields matters.
struct Timing {
  double insert_seconds = 0;
  double lookup_seconds = 0;
};

Timing RunStore(const std::string& path, const std::vector<int64_t>& keys, const std::vector<int64_t>& probes,
                const Bytes& value) {
  auto opened = qel::store::Pager::open(path);
  if (!opened) Die(opened.error().display());
  auto pager = std::move(*opened);
  auto root = pager->append_page();
  // The chain stops at the first failure, so *root is read only once append_page has succeeded.
  // All of this setup runs before the clock starts.
  if (!root || !qel::store::write_empty_leaf(*pager, *root) || !pager->begin_write() || !pager->commit()) {
    Die("cannot create the tree");
  }
  Timing timing;
  auto start = Clock::now();
  if (!pager->begin_write()) Die("begin_write");
  for (const int64_t key : keys) {
    auto inserted = qel::store::tree_insert(*pager, *root, key, value);
    if (!inserted) Die(inserted.error().display());
  }
  // The commit falls inside the timed span, as SQLite's COMMIT does in RunSqlite, so both insert
  // figures include the cost of making the rows durable.
  if (auto committed = pager->commit(); !committed) Die(committed.error().display());
  timing.insert_seconds = Seconds(start);

  start = Clock::now();
  size_t found_bytes = 0;
  for (const int64_t key : probes) {
    auto found = qel::store::tree_get(*pager, *root, key);
    // Two checks: the outer one catches a failed read, the inner one a key that is absent. Every
    // probe was inserted, so an absent key is an error here.
    if (!found || !*found) Die("lookup failed");
    found_bytes += (*found)->size();
  }
  timing.lookup_seconds = Seconds(start);
  // Uses the sum, so the lookups have a checked result: 100,000 probes of 100 bytes must give
  // 10,000,000. The check runs after the clock has been read.
  if (found_bytes != probes.size() * value.size()) Die("lookup returned wrong sizes");
  return timing;
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) Die(std::string(sql) + ": " + error);
}

Timing RunSqlite(const std::string& path, const std::vector<int64_t>& keys, const std::vector<int64_t>& probes,
                 const Bytes& value) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite3_open");
  Exec(db, "PRAGMA page_size=8192");
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  Timing timing;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &insert, nullptr);
  auto start = Clock::now();
  Exec(db, "BEGIN");
  for (const int64_t key : keys) {
    sqlite3_bind_int64(insert, 1, key);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes. That holds because
    // value outlives the statement and is not changed during the run.
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    // A stepped statement must be reset before it takes new bindings; otherwise the next bind
    // fails with SQLITE_MISUSE.
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  timing.insert_seconds = Seconds(start);
  sqlite3_finalize(insert);

  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr);
  start = Clock::now();
  size_t found_bytes = 0;
  for (const int64_t key : probes) {
    sqlite3_bind_int64(select, 1, key);
    if (sqlite3_step(select) != SQLITE_ROW) Die("sqlite lookup failed");
    // The column is valid only while the statement stands on its row, so its size is read before
    // the reset.
    found_bytes += static_cast<size_t>(sqlite3_column_bytes(select, 0));
    sqlite3_reset(select);
  }
  timing.lookup_seconds = Seconds(start);
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (found_bytes != probes.size() * value.size()) Die("sqlite lookup returned wrong sizes");
  return timing;
}

void Compare(const std::filesystem::path& dir, size_t rows, size_t value_size) {
  // Seeding with the value size gives every run the same keys and order for a given size and row
  // count.
  std::mt19937_64 rng(value_size);
  std::vector<int64_t> keys(rows);
  // Dropping the lowest bit of the draw leaves 63 bits, so the key fits int64_t and is never
  // negative.
  for (int64_t& key : keys) key = static_cast<int64_t>(rng() >> 1);
  // unique removes only adjacent duplicates, hence the sort; a repeated key would break SQLite's
  // primary key. The shuffle then restores random order. The list may end up shorter than rows, so
  // later figures use keys.size().
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<int64_t> probes = keys;
  std::shuffle(probes.begin(), probes.end(), rng);
  Bytes value(value_size);
  for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());

  const std::string label =
      value_size >= 1024 ? std::to_string(value_size / 1024) + " KiB" : std::to_string(value_size) + " B";
  // Best of three rounds on fresh files: on a virtual machine the first
  // touch of fresh memory (page caches, ours and the kernel's) can cost more
  // than the work measured.
  Timing store{1e300, 1e300}, sqlite{1e300, 1e300};
  std::vector<double> store_inserts, store_lookups, sqlite_inserts, sqlite_lookups;
  for (int round = 0; round < 3; ++round) {
    // The names are the same in each round, so the removal at the end of the round is what makes
    // the next files fresh. A leftover SQLite file would make CREATE TABLE fail.
    const std::string store_path = (dir / ("store_" + label)).string();
    const std::string sqlite_path = (dir / ("sqlite_" + label)).string();
    const Timing ours = RunStore(store_path, keys, probes, value);
    const Timing theirs = RunSqlite(sqlite_path, keys, probes, value);
    store_inserts.push_back(ours.insert_seconds);
    store_lookups.push_back(ours.lookup_seconds);
    sqlite_inserts.push_back(theirs.insert_seconds);
    sqlite_lookups.push_back(theirs.lookup_seconds);
    // Each field takes its own minimum, so the best insert and the best lookup may come from
    // different rounds.
    store = {std::min(store.insert_seconds, ours.insert_seconds), std::min(store.lookup_seconds, ours.lookup_seconds)};
    sqlite = {std::min(sqlite.insert_seconds, theirs.insert_seconds),
              std::min(sqlite.lookup_seconds, theirs.lookup_seconds)};
    std::filesystem::remove(store_path);
    std::filesystem::remove(sqlite_path);
  }
  const double n = static_cast<double>(keys.size());
  // Turns seconds into rates: 100,000 rows with a best of 0.5 s and a slowest of 0.8 s print as
  // 200000 (125000). If SQLite's best is 1.0 s, speed is 2.00. With nonzero times, this ratio of
  // bests always lies within the printed range of the rounds' ratios.
  auto line = [&](const char* what, double ours, double theirs, const std::vector<double>& ours_all,
                  const std::vector<double>& theirs_all) {
    const qel::bench::Spread ratios = qel::bench::spread_of(qel::bench::speed_ratios(ours_all, theirs_all));
    std::printf(
        "%-7s rows %7zu  %s: store %9.0f rows/s (%9.0f), sqlite %9.0f rows/s (%9.0f), speed %.2f [%.2f - %.2f]\n",
        label.c_str(), keys.size(), what, n / ours, n / qel::bench::spread_of(ours_all).max, n / theirs,
        n / qel::bench::spread_of(theirs_all).max, theirs / ours, ratios.min, ratios.max);
  };
  line("insert", store.insert_seconds, sqlite.insert_seconds, store_inserts, sqlite_inserts);
  line("lookup", store.lookup_seconds, sqlite.lookup_seconds, store_lookups, sqlite_lookups);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t small_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t large_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  // The process id keeps simultaneous runs apart; the remove_all below clears what an earlier
  // process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("qel_bench_btree_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf(
      "rows/s of the best of 3 rounds (the slowest's); speed = SQLite's time / the store's (above 1: the store"
      " is faster), of the bests [rounds' min - max]\n");
  Compare(dir, small_rows, 100);
  // At 10,240 bytes a value is larger than SQLite's 8192-byte page, so this case also exercises
  // its overflow pages.
  Compare(dir, large_rows, 10 * 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
