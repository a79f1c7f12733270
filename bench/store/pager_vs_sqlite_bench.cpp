// Page write and commit cost of the pager against SQLite's C library, both in
// rollback-journal mode with full syncs and 8192-byte pages:
//   SQLite: journal_mode=DELETE, synchronous=FULL, page_size=8192; one row of
//           a 7000-byte blob per page, each commit updates K rows.
//   pager:  each commit rewrites K whole pages.
// Both commits sync the journal twice and the main file once and delete the
// journal; both sync the directory when the journal is created, and the pager
// once more after deleting it (5 syncs per commit against SQLite's 4), so
// SQLite also runs with synchronous=EXTRA, which adds that directory sync: the
// same syncs. SQLite syncs with fdatasync on Linux, so the pager runs with
// MORVA_FSYNC_MODE=fast for the same kind of sync (and once more with full
// fsync, for reference).
// Runs in QEL_BENCH_DIR (default: the current directory, so syncs reach a
// real disk rather than a tmpfs). Disk sync times are noisy: each figure is
// the median of QEL_BENCH_ROUNDS interleaved rounds of QEL_BENCH_COMMITS
// commits, with the range [min - max] of the rounds, and the pager's speed
// relative to SQLite's, SQLite's time / the pager's (above 1: the pager is
// faster), is measured in this run: of the medians, with the range of the
// rounds' ratios.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "store/pager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 64;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

void check_sqlite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

double bench_sqlite(const fs::path& dir, int commits, int pages_per_commit, const char* synchronous) {
  const std::string path = (dir / "peer.sqlite").string();
  fs::remove(path);
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, "PRAGMA page_size=8192");
  exec(db, "PRAGMA journal_mode=DELETE");
  exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str());
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  std::vector<uint8_t> blob(7000, 0x5a);
  sqlite3_stmt* insert = nullptr;
  check_sqlite(sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr), db, "prepare");
  exec(db, "BEGIN");
  for (int row = 0; row < kRows; ++row) {
    sqlite3_bind_int(insert, 1, row);
    sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    check_sqlite(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(insert);
  sqlite3_stmt* update = nullptr;
  check_sqlite(sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr), db, "prepare");
  const auto start = Clock::now();
  for (int commit = 0; commit < commits; ++commit) {
    exec(db, "BEGIN");
    for (int page = 0; page < pages_per_commit; ++page) {
      blob[0] = static_cast<uint8_t>(commit);
      sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_bind_int(update, 2, (commit * pages_per_commit + page) % kRows);
      check_sqlite(sqlite3_step(update), db, "update");
      sqlite3_reset(update);
    }
    exec(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(update);
  sqlite3_close(db);
  fs::remove(path);
  return seconds / commits;
}

double bench_pager(const fs::path& dir, int commits, int pages_per_commit) {
  using namespace qel::store;
  const std::string path = (dir / "pager.qel").string();
  fs::remove(path);
  auto opened = Pager::open(path);
  if (!opened) {
    std::fprintf(stderr, "pager open: %s\n", opened.error().display().c_str());
    std::exit(1);
  }
  Pager& pager = **opened;
  auto must = [](auto&& result, const char* what) {
    if (!result) {
      std::fprintf(stderr, "pager %s: %s\n", what, result.error().display().c_str());
      std::exit(1);
    }
  };
  must(pager.begin_write(), "begin");
  for (int row = 0; row < kRows; ++row) must(pager.append_page(), "append");
  must(pager.commit(), "commit");
  PageBuf page(kPageSize, 0x5a);
  const auto start = Clock::now();
  for (int commit = 0; commit < commits; ++commit) {
    must(pager.begin_write(), "begin");
    for (int idx = 0; idx < pages_per_commit; ++idx) {
      page[0] = static_cast<uint8_t>(commit);
      must(pager.write_page(4 + static_cast<uint32_t>((commit * pages_per_commit + idx) % kRows), page), "write");
    }
    must(pager.commit(), "commit");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  must(pager.close(), "close");
  fs::remove(path);
  return seconds / commits;
}

}  // namespace

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main() {
  const char* dir_env = std::getenv("QEL_BENCH_DIR");
  const fs::path dir = fs::path(dir_env ? dir_env : ".") / ("qel_pager_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int commits = env_int("QEL_BENCH_COMMITS", 100);
  const int rounds = env_int("QEL_BENCH_ROUNDS", 5);
  std::printf(
      "pager vs SQLite %s, rollback journal, synchronous=FULL, 8192-byte pages, median [min - max] of %d x %d commits,"
      " in %s\n",
      sqlite3_libversion(), rounds, commits, dir.string().c_str());
  std::printf(
      "speed = SQLite's time / the pager's (fast), of the medians [rounds' min - max] (above 1: the pager is"
      " faster)\n");
  std::printf("%-14s %26s %26s %20s %26s %20s %26s\n", "pages/commit", "pager ms (fast)", "sqlite ms", "speed",
              "sqlite ms (extra)", "speed", "pager ms (full)");
  for (int pages : {1, 8, 32}) {
    std::vector<double> fast, full, peer, peer_extra;
    for (int round = 0; round < rounds; ++round) {
      // Interleaved, so all four share whatever the disk is doing.
      ::setenv("MORVA_FSYNC_MODE", "fast", 1);
      fast.push_back(bench_pager(dir, commits, pages));
      peer.push_back(bench_sqlite(dir, commits, pages, "FULL"));
      peer_extra.push_back(bench_sqlite(dir, commits, pages, "EXTRA"));
      ::unsetenv("MORVA_FSYNC_MODE");
      full.push_back(bench_pager(dir, commits, pages));
    }
    const double ours = median(fast);
    auto speed = [&](const std::vector<double>& theirs) {
      const qel::bench::Spread r = qel::bench::spread_of(qel::bench::speed_ratios(fast, theirs));
      char out[64];
      std::snprintf(out, sizeof out, "%.2f [%.2f - %.2f]", median(theirs) / ours, r.min, r.max);
      return std::string(out);
    };
    std::printf("%-14d %26s %26s %20s %26s %20s %26s\n", pages, qel::bench::with_range(fast, 1e3, "%.3f").c_str(),
                qel::bench::with_range(peer, 1e3, "%.3f").c_str(), speed(peer).c_str(),
                qel::bench::with_range(peer_extra, 1e3, "%.3f").c_str(), speed(peer_extra).c_str(),
                qel::bench::with_range(full, 1e3, "%.3f").c_str());
  }
  fs::remove_all(dir);
  return 0;
}
