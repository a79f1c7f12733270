// Commit and checkpoint cost of the pager in write-ahead-log mode against
// SQLite's C library in WAL mode, both with 8192-byte pages:
//   SQLite: journal_mode=WAL, synchronous=FULL, wal_autocheckpoint=1000,
//           page_size=8192; one row of a 7000-byte blob per page, each commit
//           updates K rows (K leaf pages become K frames).
//   pager:  each commit rewrites K whole pages (K frames).
// Both sync the log once per commit and checkpoint automatically at 1000
// frames, so the commit figures include their share of checkpoints. SQLite
// syncs with fdatasync on Linux, so the pager runs with MORVA_FSYNC_MODE=fast
// for the same kind of sync.
// Checkpoint: one transaction rewrites 999 pages (rows), then an explicit
// checkpoint is timed (SQLite: wal_checkpoint(TRUNCATE) with the automatic
// checkpoint off, so both copy the frames, sync the log and the main file,
// and leave an empty log).
// Runs in QEL_BENCH_DIR (default: the current directory, so syncs reach a
// real disk rather than a tmpfs). Each figure is the median of
// QEL_BENCH_ROUNDS interleaved rounds, with the range [min - max] of the
// rounds; ratios are the pager's speed relative to SQLite's in this run:
// SQLite's time / the pager's (above 1: the pager is faster), of the medians.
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
constexpr int kCheckpointPages = 999;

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

template <typename R>
void must(R&& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "pager %s: %s\n", what, result.error().display().c_str());
    std::exit(1);
  }
}

void remove_sqlite(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* update = nullptr;
  std::vector<uint8_t> blob = std::vector<uint8_t>(7000, 0x5a);

  Sqlite(const std::string& path, int rows, bool autocheckpoint) {
    remove_sqlite(path);
    check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
    exec(db, "PRAGMA page_size=8192");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");
    exec(db, autocheckpoint ? "PRAGMA wal_autocheckpoint=1000" : "PRAGMA wal_autocheckpoint=0");
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    sqlite3_stmt* insert = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr), db, "prepare");
    exec(db, "BEGIN");
    for (int row = 0; row < rows; ++row) {
      sqlite3_bind_int(insert, 1, row);
      sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      check_sqlite(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
    sqlite3_finalize(insert);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    check_sqlite(sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr), db, "prepare");
  }
  ~Sqlite() {
    sqlite3_finalize(update);
    sqlite3_close(db);
  }
  void update_row(int row, uint8_t tag) {
    blob[0] = tag;
    sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int(update, 2, row);
    check_sqlite(sqlite3_step(update), db, "update");
    sqlite3_reset(update);
  }
};

double bench_sqlite_commits(const fs::path& dir, int commits, int pages_per_commit) {
  const std::string path = (dir / "peer.sqlite").string();
  double seconds;
  {
    Sqlite peer(path, kRows, true);
    const auto start = Clock::now();
    for (int commit = 0; commit < commits; ++commit) {
      exec(peer.db, "BEGIN");
      for (int page = 0; page < pages_per_commit; ++page) {
        peer.update_row((commit * pages_per_commit + page) % kRows, static_cast<uint8_t>(commit));
      }
      exec(peer.db, "COMMIT");
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  remove_sqlite(path);
  return seconds / commits;
}

double bench_sqlite_checkpoint(const fs::path& dir) {
  const std::string path = (dir / "peer.sqlite").string();
  double seconds;
  {
    Sqlite peer(path, kCheckpointPages, false);
    exec(peer.db, "BEGIN");
    for (int row = 0; row < kCheckpointPages; ++row) peer.update_row(row, 1);
    exec(peer.db, "COMMIT");
    const auto start = Clock::now();
    exec(peer.db, "PRAGMA wal_checkpoint(TRUNCATE)");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  remove_sqlite(path);
  return seconds;
}

std::unique_ptr<qel::store::Pager> open_pager(const std::string& path, int pages) {
  using namespace qel::store;
  fs::remove(path);
  fs::remove(path + "-wal");
  auto opened = Pager::open(path);
  must(opened, "open");
  Pager& pager = **opened;
  must(pager.begin_write(), "begin");
  for (int row = 0; row < pages; ++row) must(pager.append_page(), "append");
  must(pager.commit(), "commit");
  must(pager.enable_wal_mode(), "enable_wal_mode");
  return std::move(*opened);
}

double bench_pager_commits(const fs::path& dir, int commits, int pages_per_commit) {
  using namespace qel::store;
  const std::string path = (dir / "pager.qel").string();
  auto pager = open_pager(path, kRows);
  PageBuf page(kPageSize, 0x5a);
  const auto start = Clock::now();
  for (int commit = 0; commit < commits; ++commit) {
    must(pager->begin_write(), "begin");
    for (int idx = 0; idx < pages_per_commit; ++idx) {
      page[0] = static_cast<uint8_t>(commit);
      must(pager->write_page(4 + static_cast<uint32_t>((commit * pages_per_commit + idx) % kRows), page), "write");
    }
    must(pager->commit(), "commit");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  must(pager->close(), "close");
  fs::remove(path);
  fs::remove(path + "-wal");
  return seconds / commits;
}

double bench_pager_checkpoint(const fs::path& dir) {
  using namespace qel::store;
  const std::string path = (dir / "pager.qel").string();
  auto pager = open_pager(path, kCheckpointPages);
  PageBuf page(kPageSize, 0x11);
  must(pager->begin_write(), "begin");
  for (uint32_t idx = 0; idx < kCheckpointPages; ++idx) must(pager->write_page(4 + idx, page), "write");
  must(pager->commit(), "commit");
  const auto start = Clock::now();
  must(pager->checkpoint(), "checkpoint");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  must(pager->close(), "close");
  fs::remove(path);
  fs::remove(path + "-wal");
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// SQLite's median / ours, and the range of the rounds' ratios.
std::string speed(const std::vector<double>& ours, const std::vector<double>& theirs) {
  const qel::bench::Spread r = qel::bench::spread_of(qel::bench::speed_ratios(ours, theirs));
  char out[64];
  std::snprintf(out, sizeof out, "%.2f [%.2f - %.2f]", median(theirs) / median(ours), r.min, r.max);
  return out;
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("QEL_BENCH_DIR");
  const fs::path dir = fs::path(dir_env ? dir_env : ".") / ("qel_wal_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int commits = env_int("QEL_BENCH_COMMITS", 200);
  const int rounds = env_int("QEL_BENCH_ROUNDS", 5);
  ::setenv("MORVA_FSYNC_MODE", "fast", 1);
  std::printf(
      "pager (log mode) vs SQLite %s WAL, synchronous=FULL, wal_autocheckpoint=1000, 8192-byte pages, "
      "median [min - max] of %d rounds, in %s\n",
      sqlite3_libversion(), rounds, dir.string().c_str());
  std::printf(
      "speed = SQLite's time / the pager's, of the medians [rounds' min - max] (above 1: the pager is faster)\n");
  std::printf("commit cost, %d commits per round\n", commits);
  std::printf("%-14s %26s %26s %22s\n", "pages/commit", "pager ms", "sqlite ms", "speed");
  for (int pages : {1, 8, 32}) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      ours.push_back(bench_pager_commits(dir, commits, pages));
      theirs.push_back(bench_sqlite_commits(dir, commits, pages));
    }
    std::printf("%-14d %26s %26s %22s\n", pages, qel::bench::with_range(ours, 1e3, "%.3f").c_str(),
                qel::bench::with_range(theirs, 1e3, "%.3f").c_str(), speed(ours, theirs).c_str());
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(bench_pager_checkpoint(dir));
    theirs.push_back(bench_sqlite_checkpoint(dir));
  }
  std::printf("checkpoint of %d frames: pager %s ms, sqlite %s ms, speed %s\n", kCheckpointPages,
              qel::bench::with_range(ours, 1e3, "%.3f").c_str(), qel::bench::with_range(theirs, 1e3, "%.3f").c_str(),
              speed(ours, theirs).c_str());
  fs::remove_all(dir);
  return 0;
}
