// FaultFileOps: a FileOps decorator that makes chosen calls fail.
//
// Test double. Wraps any FileOps (the POSIX one or the crash simulator) and
// counts every call; a rule makes the n-th call of a kind (or of any kind)
// fail with an errno, return a short transfer, or be interrupted (EINTR).
// Rules count calls from the moment they are added. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io/file_ops.h"
#include "common/io/testing/call_kind.h"
#include "common/thread_annotations.h"

namespace qel::io::testing {

class FaultFileOps final : public FileOps {
 public:
  enum class Effect : uint8_t {
    Errno,        // the call fails with `err`
    ShortWrite,   // a write moves half its bytes (at least 1)
    ZeroWrite,    // a write moves nothing
    Interrupted,  // the call fails with EINTR (the loops must retry)
  };

  struct Rule {
    std::optional<CallKind> kind;  // none = any call
    uint64_t nth = 0;              // 0-based among matching calls since added
    Effect effect = Effect::Errno;
    int err = 5;              // EIO
    bool sticky = false;      // also fail every later matching call
    std::string path_suffix;  // only calls on paths ending in this
    uint64_t seen = 0;
    bool fired = false;
  };

  explicit FaultFileOps(FileOps& inner) : inner_(inner) {}

  void add_rule(Rule rule) QEL_EXCLUDES(mu_);
  void clear_rules() QEL_EXCLUDES(mu_);
  // How many rules have fired since the rules were last cleared.
  int fired_count() QEL_EXCLUDES(mu_);
  std::vector<Call> calls() QEL_EXCLUDES(mu_);
  void clear_calls() QEL_EXCLUDES(mu_);

  Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>, IoError> create_unnamed(const std::string& dir_path) override;
  Result<std::vector<std::string>, IoError> list_dir(const std::string& dir_path) override;
  size_t name_max(const std::string& dir_path) override { return inner_.name_max(dir_path); }
  Result<void, IoError> sync_dir(const std::string& dir_path) override;
  Result<void, IoError> remove(const std::string& path) override;
  Result<void, IoError> rename(const std::string& from, const std::string& to) override;
  Result<uint64_t, IoError> file_size(const std::string& path) override;

  // A sync of `path` failed: over the crash simulator, its unsynced writes
  // are dropped (see CrashSimFileOps::writeback_failed).
  void sync_failed(const std::string& path);

  // Decides the fate of one call; used by the file wrappers too.
  std::optional<Effect> intercept(CallKind kind, const std::string& path, uint64_t offset, uint64_t size, int* err)
      QEL_EXCLUDES(mu_);

 private:
  FileOps& inner_;
  Mutex mu_;
  std::vector<Rule> rules_ QEL_GUARDED_BY(mu_);
  std::vector<Call> calls_ QEL_GUARDED_BY(mu_);
  int fired_ QEL_GUARDED_BY(mu_) = 0;
};

}  // namespace qel::io::testing
