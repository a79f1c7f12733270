// A writer process and read-only reader processes on one store, in
// write-ahead-log and in rollback-journal mode, all through the native store
// operations: readers refresh
// their snapshot, retry reads a checkpoint fenced off, and must only ever see
// whole transactions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "store/snapshot.h"
#include "store_fixture.h"

namespace qel::store {
namespace {

constexpr int64_t kCounterKey = -1;
constexpr int64_t kKeysPerTxn = 6;
constexpr int kReaders = 2;

// Shared between the processes: how many snapshots each reader has checked.
// A checkpoint fences off every scan running across it, and the table grows
// all the time, so a fast writer could fence a slower reader's every scan;
// before each checkpoint the writer waits briefly for every reader to finish
// one more scan, so the test always checks snapshots on a busy machine.
struct Progress {
  std::array<std::atomic<int64_t>, kReaders> checked;
};

Bytes tagged(int64_t txn, size_t length) {
  Bytes value(length, static_cast<uint8_t>(txn));
  std::memcpy(value.data(), &txn, sizeof txn);
  return value;
}

int64_t tag_of(const Bytes& value) {
  int64_t txn = 0;
  if (value.size() >= sizeof txn) std::memcpy(&txn, value.data(), sizeof txn);
  return txn;
}

// Runs transactions until the deadline; exit code 0 on success.
int run_writer(const std::string& path, uint32_t root, double seconds, Progress& progress) {
  std::array<int64_t, kReaders> seen{};
  auto opened = Pager::open(path);
  if (!opened) return 10;
  Store store(std::move(*opened));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int64_t txn = 1; std::chrono::steady_clock::now() < deadline; ++txn) {
    if (!store.begin_write()) return 11;
    Tree tree = store.tree(root);
    for (int64_t member = 0; member < kKeysPerTxn; ++member) {
      // Some values span overflow chains, so one transaction spans many pages.
      const size_t length = member == 0 ? 9000 : 64 + static_cast<size_t>(txn % 7) * 500;
      if (!tree.insert(txn * kKeysPerTxn + member, tagged(txn, length))) return 12;
    }
    if (txn > 4 && !tree.delete_key((txn - 4) * kKeysPerTxn + 1)) return 13;
    if (!tree.insert(kCounterKey, tagged(txn, 8))) return 14;
    if (!store.commit()) return 15;
    if (txn % 5 == 0) {
      const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      for (int reader = 0; reader < kReaders; ++reader) {
        while (progress.checked[reader].load() == seen[reader] && std::chrono::steady_clock::now() < patience) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        seen[reader] = progress.checked[reader].load();
      }
      if (!store.checkpoint()) return 16;
    }
  }
  return 0;
}

// What a reader retries: a fence (a checkpoint or a journal commit under
// its feet) and a capture that kept finding the log torn by a busy writer.
bool retryable(const StoreError& err) {
  return err.kind() == StoreError::Kind::SnapshotFence ||
         (err.kind() == StoreError::Kind::Integrity && err.display().find(kCaptureTornText) != std::string::npos);
}

// Reads whole snapshots until the deadline and checks each one. Retryable
// failures of the open, the refreshes and the scans are counted and
// retried; any other failure is printed and ends the reader.
int run_reader(const std::string& path, uint32_t root, double seconds, std::atomic<int64_t>& progress) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int open_retries = 0;
  std::unique_ptr<Pager> pager;
  for (;;) {
    auto opened = Pager::open_read_only(path);
    if (opened) {
      pager = std::move(*opened);
      break;
    }
    if (!retryable(opened.error()) || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "reader: open_read_only after %d retries: %s\n", open_retries,
                   opened.error().display().c_str());
      return 20;
    }
    if (open_retries++ == 0) {
      std::fprintf(stderr, "reader: open_read_only retried: %s\n", opened.error().display().c_str());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Store store(std::move(pager));
  int64_t last_seen = 0;
  int checked = 0;
  int refresh_retries = 0;
  int scan_retries = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto moved = store.refresh_ro_snapshot(); !moved) {
      if (!retryable(moved.error())) {
        std::fprintf(stderr, "reader: refresh: %s\n", moved.error().display().c_str());
        return 27;
      }
      ++refresh_retries;
      continue;
    }
    auto scanned = store.tree(root).full_scan();
    if (!scanned) {
      if (scanned.error().kind() == StoreError::Kind::SnapshotFence) {
        ++scan_retries;
        continue;
      }
      std::fprintf(stderr, "reader: %s\n", scanned.error().display().c_str());
      return 21;
    }
    if (scanned->empty()) continue;
    if (scanned->front().first != kCounterKey) return 22;
    const int64_t committed = tag_of(scanned->front().second);
    if (committed < last_seen) return 23;  // snapshots never go back
    last_seen = committed;
    // Exactly the keys of transactions 1..committed, less the deleted ones.
    size_t expected = 0;
    for (int64_t txn = 1; txn <= committed; ++txn) expected += kKeysPerTxn - (txn + 4 <= committed ? 1 : 0);
    if (scanned->size() != expected + 1) {
      std::fprintf(stderr, "reader: txn %lld: %zu keys, expected %zu\n", static_cast<long long>(committed),
                   scanned->size() - 1, expected);
      return 24;
    }
    for (size_t idx = 1; idx < scanned->size(); ++idx) {
      const auto& [key, value] = (*scanned)[idx];
      if (tag_of(value) != key / kKeysPerTxn || key / kKeysPerTxn > committed) return 25;
    }
    ++checked;
    progress.store(checked);
  }
  std::fprintf(stderr, "reader: %d snapshots checked; retried %d opens, %d refreshes, %d scans\n", checked,
               open_retries, refresh_retries, scan_retries);
  return checked > 0 ? 0 : 26;
}

// Both modes: a log writer (readers fenced by checkpoints) and a journal
// writer (readers fenced by hot journals and the header's commit counter).
class ProcessesTest : public StoreTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, ProcessesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Wal" : "Journal"; });

TEST_P(ProcessesTest, ReadersOfAWritingProcessSeeOnlyWholeTransactions) {
  if (GetParam()) {
    ASSERT_TRUE(store_->enable_wal_mode());
  }
  const uint32_t root = *store_->create_tree();
  store_.reset();  // the writer process takes the file lock
  const double seconds = stress_seconds(1.5);

  void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* progress = new (shared) Progress{};
  std::vector<pid_t> children;
  auto spawn = [&](auto&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  };
  spawn([&] { return run_writer(path_, root, seconds, *progress); });
  for (int reader = 0; reader < kReaders; ++reader) {
    spawn([&] { return run_reader(path_, root, seconds, progress->checked[reader]); });
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child " << pid << " died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
  }
  ::munmap(shared, sizeof(Progress));
  reopen();
  EXPECT_EQ(check(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace qel::store
