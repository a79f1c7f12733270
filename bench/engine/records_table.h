// The records table of the engine benchmarks, its row maker and SQLite's
// side of it:
//   records(id TEXT, kind TEXT, created TEXT, score REAL,
//           embedding_pending INTEGER, body TEXT of 0.5 to 2 KB)
// with indexes on kind, created and embedding_pending (SQLite also on id).
// SQLite runs in log mode with synchronous=FULL, wal_autocheckpoint=1000,
// page size 8192, no memory map and the given page-cache budget.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/value.h"

namespace qel::bench {

using Clock = std::chrono::steady_clock;

// std::exit does not unwind the stack, so a live local Lite is not closed when this ends the
// process.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fallback applies only when the variable is unset. A set value is raised to at least 1, so
// "0", "-3" and "abc" (which atoi reads as 0) all give 1.
inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

struct Record {
  std::string id, kind, created;
  double score;
  int64_t pending;
  std::string body;
};

// Only the id and the body's letter come from i; the rest is drawn from rng, so each call advances
// the generator and a record depends on the calls before it.
inline Record make_record(int64_t i, std::mt19937_64& rng) {
  char created[32];
  // Days stop at 28 so that every month is valid, and zero padding makes text order on created the
  // same as time order.
  std::snprintf(created, sizeof created, "2026-%02d-%02d %02d:%02d:%02d", 1 + static_cast<int>(rng() % 12),
                1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                static_cast<int>(rng() % 60));
  // The remainder is 0 to 1536, giving 512 to 2048 bytes.
  const size_t body_bytes = 512 + rng() % 1537;
  // Braces evaluate their items left to right, which fixes the order of the kind, score and
  // pending draws. With i = 27 the id is "r27" and the body repeats 'b'.
  return Record{"r" + std::to_string(i),
                "kind" + std::to_string(rng() % 100),
                created,
                static_cast<double>(rng() % 100000) / 100.0,
                static_cast<int64_t>(rng() % 10),
                std::string(body_bytes, static_cast<char>('a' + i % 26))};
}

// The order must match the column list in kInsert, as must the indexes in bind_record.
inline std::vector<Value> values_of(const Record& r) {
  return {Value::text(r.id),    Value::text(r.kind),       Value::text(r.created),
          Value::real(r.score), Value::integer(r.pending), Value::text(r.body)};
}

inline const char* kCreate =
    "CREATE TABLE records (id TEXT, kind TEXT, created TEXT, score REAL, embedding_pending INTEGER, body TEXT)";
inline const char* kIndexes[] = {"CREATE INDEX records_kind ON records (kind)",
                                 "CREATE INDEX records_created ON records (created)",
                                 "CREATE INDEX records_pending ON records (embedding_pending)"};
inline const char* kInsert =
    "INSERT INTO records (id, kind, created, score, embedding_pending, body) VALUES (?, ?, ?, ?, ?, ?)";

struct Lite {
  sqlite3* db = nullptr;
  // A copy would close the same handle twice.
  Lite(const Lite&) = delete;
  Lite& operator=(const Lite&) = delete;
  Lite(const std::filesystem::path& path, int cache_pages) {
    if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) die("sqlite open");
    // The page size must be set before WAL mode and the first table, since SQLite cannot change it
    // once in WAL mode.
    exec("PRAGMA page_size=8192");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA wal_autocheckpoint=1000");
    exec("PRAGMA mmap_size=0");
    // SQLite reads a positive number as pages and a negative one as KiB.
    exec("PRAGMA cache_size=" + std::to_string(cache_pages));
    // There is no IF NOT EXISTS, so a file that already holds a records table ends the run here.
    exec(kCreate);
    for (const char* ddl : kIndexes) exec(ddl);
    exec("CREATE INDEX records_id ON records (id)");
  }
  // Statements from prepare must be finalized first, or sqlite3_close returns SQLITE_BUSY and
  // leaves the connection open.
  ~Lite() { sqlite3_close(db); }
  void exec(const std::string& text) {
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  sqlite3_stmt* prepare(const char* text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return statement;
  }
  // SQLITE_STATIC makes SQLite keep pointers into r instead of copies, so r must stay alive and
  // unchanged until step has run.
  void bind_record(sqlite3_stmt* st, const Record& r) {
    sqlite3_bind_text(st, 1, r.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.kind.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.created.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 4, r.score);
    sqlite3_bind_int64(st, 5, r.pending);
    sqlite3_bind_text(st, 6, r.body.c_str(), -1, SQLITE_STATIC);
  }
  // Accepts only SQLITE_DONE, so a statement that returns a row ends the process. The reset
  // readies it for the next bind_record but keeps the old bindings.
  void step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
};

}  // namespace qel::bench
