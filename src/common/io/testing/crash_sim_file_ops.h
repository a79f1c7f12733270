// CrashSimFileOps: an in-memory file system that can be "crashed" at any call.
//
// Test double. Each file (inode) keeps its durable image plus the writes and
// truncations made since its last sync; the directory keeps its durable table
// of names plus the creations and removals made since the last directory
// sync. `after_crash` builds the disk as a reboot would find it:
//   ProcessCrash  every completed call is kept (the kernel outlives us);
//   PowerLoss     only synced file contents and synced directory entries;
//   Adversarial   synced state, plus a random subset of the unsynced file
//                 writes (in order; the last one applied torn at a random
//                 byte, any other one torn too with probability 1/4) and a
//                 random prefix of the unsynced directory changes.
// A failed sync (`writeback_failed`, which the fault injector calls when it
// fails a sync of a file of this simulator) drops the file's unsynced writes
// as Linux may after a writeback error: reads still see them, but no later
// sync makes them durable, so code that retries a failed sync and trusts
// the data is caught.
// `crash_at_call(n)` makes the n-th call from now the moment of the crash: it
// and every later call fail with EIO and change nothing, so the code under
// test runs its error paths against a dead disk.
//
// Locks follow flock: they belong to a handle, conflict between handles of
// one process, and go away when the handle is closed. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/io/file_ops.h"
#include "common/io/testing/call_kind.h"

namespace qel::io::testing {

class CrashSimFileOps final : public FileOps {
 public:
  enum class CrashMode : uint8_t { ProcessCrash, PowerLoss, Adversarial };

  CrashSimFileOps();
  ~CrashSimFileOps() override;

  // The crash happens at the n-th call counted from now (0 = the next call).
  void crash_at_call(uint64_t n);
  bool crashed();
  uint64_t call_count();
  std::vector<Call> calls();
  void clear_calls();

  // The disk as a restart finds it: after the crash if there was one, else now.
  std::unique_ptr<CrashSimFileOps> after_crash(CrashMode mode, uint64_t seed);

  // A sync of `path` failed: its unsynced writes never reach the disk.
  void writeback_failed(const std::string& path);

  // Current contents of a file (what a reader in this "boot" sees).
  std::optional<std::vector<uint8_t>> contents(const std::string& path);
  bool exists(const std::string& path);
  // Replaces a file's contents durably (creating it), for forging inputs.
  void put_file(const std::string& path, const std::vector<uint8_t>& bytes);

  Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) override;
  // An inode without a name: a crash before File::link named it loses it.
  Result<std::unique_ptr<File>, IoError> create_unnamed(const std::string& dir_path) override;
  Result<std::vector<std::string>, IoError> list_dir(const std::string& dir_path) override;
  Result<void, IoError> sync_dir(const std::string& dir_path) override;
  Result<void, IoError> remove(const std::string& path) override;
  Result<void, IoError> rename(const std::string& from, const std::string& to) override;
  Result<uint64_t, IoError> file_size(const std::string& path) override;

  struct Inode;
  struct State;

 private:
  explicit CrashSimFileOps(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qel::io::testing
