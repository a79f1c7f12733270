// A command-line driver of the pager in write-ahead-log mode, for the Python
// tests that parse its logs independently and run writers and readers as
// separate processes. Commands:
//   commits PATH N SEED      grow the store to 20 pages, switch to log mode,
//                            make N commits of three pages each (every usable
//                            byte of a page = (SEED + commit + page) & 0xff),
//                            close leaving the log; prints the log identity
//   checkpoint PATH N SEED   the same commits, then an explicit checkpoint;
//                            prints the identity before and after
//   open PATH                open (recovering any log) and close
//   stress-writer PATH SECONDS SEED
//   stress-reader PATH SECONDS
//                            the invariant workload (see below)
// Failures print "error: " and the display text, exit status 1.
//
// Stress workload: pages 4..4+kAccounts-1 each hold one account balance (a
// big-endian u64 at offset 0); their sum is kAccounts * 1000 after every
// commit. The writer moves money between random accounts, touching many
// pages per commit so automatic checkpoints come often, and checkpoints
// explicitly now and then. Readers open read-only and sum every account,
// refreshing before some scans only (so their snapshot lags behind the
// writer's checkpoints) and always after a fence. A wrong sum without a
// fence error is a bug: the reader prints "violation" and exits 2. (Without
// the post-read check of a checkpoint still copying, readers do hit it.)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "store/pager.h"

namespace {

using qel::store::PageBuf;
using qel::store::Pager;
using qel::store::StoreError;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kAccounts = 300;
constexpr uint64_t kStartBalance = 1000;

[[noreturn]] void die(const StoreError& err) {
  std::printf("error: %s\n", err.display().c_str());
  std::fflush(stdout);
  std::exit(1);
}

void must(const qel::Result<void, StoreError>& result) {
  if (!result) die(result.error());
}

template <typename T>
requires(!std::is_void_v<T>) T must(qel::Result<T, StoreError>&& result) {
  if (!result) die(result.error());
  return std::move(*result);
}

uint32_t arg_u32(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 10)); }

void print_identity(const char* label, const std::string& path) {
  const auto id = qel::store::read_wal_header(qel::store::FileOps::posix(), qel::store::wal_path(path));
  std::printf("%s seq=%u salt1=%u salt2=%u\n", label, id.sequence, id.salt1, id.salt2);
}

void make_commits(Pager& pager, uint32_t commits, uint32_t seed) {
  must(pager.begin_write());
  while (must(pager.db_size()) < 20) must(pager.append_page());
  must(pager.commit());
  must(pager.enable_wal_mode());
  for (uint32_t commit = 0; commit < commits; ++commit) {
    must(pager.begin_write());
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t page_no = 4 + (commit * 7 + k * 5) % 16;
      PageBuf page(qel::store::kPageSize, static_cast<uint8_t>((seed + commit + page_no) & 0xff));
      must(pager.write_page(page_no, page));
    }
    must(pager.commit());
  }
}

uint64_t balance(const PageBuf& page) {
  uint64_t v = 0;
  for (int idx = 0; idx < 8; ++idx) v = (v << 8) | page[idx];
  return v;
}

void set_balance(PageBuf& page, uint64_t v) {
  for (int idx = 7; idx >= 0; --idx) {
    page[idx] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

int stress_writer(const std::string& path, double seconds, uint32_t seed) {
  auto pager = must(Pager::open(path));
  must(pager->begin_write());
  while (must(pager->db_size()) < 3 + kAccounts) must(pager->append_page());
  for (uint32_t acct = 0; acct < kAccounts; ++acct) {
    PageBuf page(qel::store::kPageSize, 0);
    set_balance(page, kStartBalance);
    must(pager->write_page(4 + acct, page));
  }
  must(pager->commit());
  must(pager->enable_wal_mode());
  std::printf("ready\n");
  std::fflush(stdout);
  std::mt19937 rng(seed);
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  uint64_t commits = 0, checkpoints = 0;
  while (Clock::now() < deadline) {
    must(pager->begin_write());
    const uint32_t transfers = 1 + rng() % 40;
    for (uint32_t t = 0; t < transfers; ++t) {
      const uint32_t from = 4 + rng() % kAccounts;
      const uint32_t to = 4 + rng() % kAccounts;
      if (from == to) continue;
      PageBuf a = must(pager->read_page(from));
      PageBuf b = must(pager->read_page(to));
      const uint64_t amount = balance(a) == 0 ? 0 : rng() % (balance(a) + 1);
      set_balance(a, balance(a) - amount);
      set_balance(b, balance(b) + amount);
      must(pager->write_page(from, a));
      must(pager->write_page(to, b));
    }
    must(pager->commit());
    ++commits;
    if (rng() % 50 == 0) {
      must(pager->checkpoint());
      ++checkpoints;
    }
  }
  must(pager->close());
  std::printf("writer commits=%llu explicit_checkpoints=%llu\n", static_cast<unsigned long long>(commits),
              static_cast<unsigned long long>(checkpoints));
  return 0;
}

// Sums every account. False on an invariant violation; a fence counts and
// asks for a refresh.
bool scan_accounts(Pager& pager, uint64_t& sums, uint64_t& fences, bool& must_refresh) {
  uint64_t sum = 0;
  for (uint32_t acct = 0; acct < kAccounts; ++acct) {
    auto page = pager.read_page(4 + acct);
    if (!page) {
      if (page.error().kind() != StoreError::Kind::SnapshotFence) die(page.error());
      ++fences;
      must_refresh = true;
      return true;
    }
    sum += balance(*page);
  }
  if (sum != kAccounts * kStartBalance) {
    std::printf("violation: sum %llu\n", static_cast<unsigned long long>(sum));
    std::fflush(stdout);
    return false;
  }
  ++sums;
  return true;
}

int stress_reader(const std::string& path, double seconds) {
  std::unique_ptr<Pager> pager;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pager) {
    auto opened = Pager::open_read_only(path);
    if (opened) {
      pager = std::move(*opened);
    } else if (Clock::now() > deadline) {
      die(opened.error());
    }
  }
  // A small cache makes most reads go to the main file, and a snapshot kept
  // for several scans lags behind the writer: both widen the window in which
  // a checkpoint copies pages newer than the snapshot under the reader.
  pager->set_cache_pages(16);
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  bool must_refresh = true;
  uint64_t sums = 0, fences = 0, moved = 0, capture_retries = 0;
  while (Clock::now() < deadline) {
    if (!must_refresh && rng() % 8 != 0) {
      if (!scan_accounts(*pager, sums, fences, must_refresh)) return 2;
      continue;
    }
    auto refreshed = pager->refresh_ro_snapshot();
    if (!refreshed) {
      // A capture that kept tearing under a busy writer is retried.
      if (refreshed.error().detail().find("kept tearing") != std::string::npos) {
        ++capture_retries;
        continue;
      }
      die(refreshed.error());
    }
    moved += *refreshed ? 1 : 0;
    must_refresh = false;
    if (!scan_accounts(*pager, sums, fences, must_refresh)) return 2;
  }
  std::printf("reader sums=%llu fences=%llu moved=%llu capture_retries=%llu\n", static_cast<unsigned long long>(sums),
              static_cast<unsigned long long>(fences), static_cast<unsigned long long>(moved),
              static_cast<unsigned long long>(capture_retries));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_wal_tool COMMAND PATH ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const std::string path = argv[2];
  if (cmd == "stress-writer" && argc == 5) return stress_writer(path, std::atof(argv[3]), arg_u32(argv[4]));
  if (cmd == "stress-reader" && argc == 4) return stress_reader(path, std::atof(argv[3]));
  if (cmd == "open" && argc == 3) {
    auto pager = must(Pager::open(path));
    std::printf("ok db_size=%u\n", must(pager->db_size()));
    must(pager->close());
    return 0;
  }
  if ((cmd == "commits" || cmd == "checkpoint") && argc == 5) {
    auto pager = must(Pager::open(path));
    make_commits(*pager, arg_u32(argv[3]), arg_u32(argv[4]));
    print_identity("before", path);
    if (cmd == "checkpoint") {
      must(pager->checkpoint());
      print_identity("after", path);
    }
    must(pager->close());
    std::printf("ok\n");
    return 0;
  }
  std::fprintf(stderr, "unknown command or arguments: %s\n", cmd.c_str());
  return 2;
}
