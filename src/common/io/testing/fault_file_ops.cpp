/*
 * Puts one decision point, `intercept`, in front of the wrapped file system: each file or
 * directory operation here asks it first, and reaches the inner object only if no rule claims the
 * call. `open` and `create_unnamed` wrap the inner file in a FaultFile that refers back to the
 * same FaultFileOps, so calls on handles and calls on paths share one rule list, one call log and
 * one fired count. A claimed call returns an error without touching the inner object, except that
 * a write may be shortened or report zero bytes. The FaultFileOps must outlive the files it hands
 * out.
 */
#include "common/io/testing/fault_file_ops.h"

#include "common/io/testing/crash_sim_file_ops.h"

#include <cerrno>

namespace qel::io::testing {

const char* call_kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::Open: return "open";
    case CallKind::Read: return "read";
    case CallKind::Write: return "write";
    case CallKind::SyncData: return "sync_data";
    case CallKind::SyncAll: return "sync_all";
    case CallKind::Truncate: return "truncate";
    case CallKind::Length: return "length";
    case CallKind::Lock: return "lock";
    case CallKind::Unlock: return "unlock";
    case CallKind::SyncDir: return "sync_dir";
    case CallKind::Remove: return "remove";
    case CallKind::Rename: return "rename";
    case CallKind::FileSize: return "file_size";
    case CallKind::Status: return "status";
    case CallKind::CreateUnnamed: return "create_unnamed";
    case CallKind::Link: return "link";
    case CallKind::ListDir: return "list_dir";
  }
  // Reached only for a value outside the cases above.
  return "?";
}

namespace {

// The size test comes first because `s.size() - suffix.size()` is unsigned and would wrap for a
// suffix longer than `s`.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class FaultFile final : public File {
 public:
  FaultFile(FaultFileOps& ops, std::unique_ptr<File> inner, std::string path)
      : ops_(ops), inner_(std::move(inner)), path_(std::move(path)) {}

  // The write effects have no meaning for a read, so a rule carrying one fails the read with the
  // rule's `err`.
  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
    int err = 0;
    auto effect = ops_.intercept(CallKind::Read, path_, offset, out.size(), &err);
    if (effect) return IoError::from_errno(*effect == FaultFileOps::Effect::Interrupted ? EINTR : err);
    return inner_->read_at(offset, out);
  }

  Result<size_t, IoError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    int err = 0;
    auto effect = ops_.intercept(CallKind::Write, path_, offset, data.size(), &err);
    if (effect) {
      switch (*effect) {
        case FaultFileOps::Effect::ShortWrite: {
          // Rounds down but never turns a non-empty write into an empty one: 7 bytes become 3, 1
          // byte stays 1. These bytes do reach the inner file, so the caller must continue from
          // the returned count.
          const size_t half = data.size() > 1 ? data.size() / 2 : data.size();
          return inner_->write_at(offset, data.first(half));
        }
        // Success with a count of zero, not an error; the inner file is left unchanged.
        case FaultFileOps::Effect::ZeroWrite: return size_t{0};
        case FaultFileOps::Effect::Interrupted: return IoError::from_errno(EINTR);
        case FaultFileOps::Effect::Errno: return IoError::from_errno(err);
      }
    }
    return inner_->write_at(offset, data);
  }

  Result<void, IoError> sync_data() override {
    return sync(CallKind::SyncData, [&] { return inner_->sync_data(); });
  }
  Result<void, IoError> sync_all() override {
    return sync(CallKind::SyncAll, [&] { return inner_->sync_all(); });
  }
  Result<void, IoError> truncate(uint64_t length) override {
    // The requested length goes into the log as the call's size, with offset 0.
    return simple(
        CallKind::Truncate, [&] { return inner_->truncate(length); }, length);
  }
  Result<uint64_t, IoError> length() override {
    int err = 0;
    if (auto effect = ops_.intercept(CallKind::Length, path_, 0, 0, &err)) {
      return IoError::from_errno(*effect == FaultFileOps::Effect::Interrupted ? EINTR : err);
    }
    return inner_->length();
  }
  Result<FileStatus, IoError> status() override {
    int err = 0;
    if (auto effect = ops_.intercept(CallKind::Status, path_, 0, 0, &err)) {
      return IoError::from_errno(*effect == FaultFileOps::Effect::Interrupted ? EINTR : err);
    }
    return inner_->status();
  }
  Result<void, IoError> try_lock_exclusive() override {
    return simple(CallKind::Lock, [&] { return inner_->try_lock_exclusive(); });
  }
  Result<void, IoError> unlock() override {
    return simple(CallKind::Unlock, [&] { return inner_->unlock(); });
  }
  Result<void, IoError> link(const std::string& path) override {
    int err = 0;
    // Rules match the new name here, not the current `path_`, so a suffix rule can pick out the
    // link by its destination.
    if (auto effect = ops_.intercept(CallKind::Link, path, 0, 0, &err)) {
      return IoError::from_errno(*effect == FaultFileOps::Effect::Interrupted ? EINTR : err);
    }
    QEL_TRY(inner_->link(path));
    path_ = path;  // the calls that follow name the file by its new name
    return {};
  }

 private:
  // A failed sync of a simulated file drops its unsynced writes.
  template <class Fn>
  Result<void, IoError> sync(CallKind kind, Fn fn) {
    // An injected failure returns before the inner sync runs, so the simulator can't notice it by
    // itself and has to be told. EINTR is left out because an interrupted sync is to be retried
    // and must still find its writes pending.
    auto synced = simple(kind, fn);
    if (!synced && synced.error().os_code() != EINTR) ops_.sync_failed(path_);
    return synced;
  }

  template <class Fn>
  Result<void, IoError> simple(CallKind kind, Fn fn, uint64_t size = 0) {
    int err = 0;
    if (auto effect = ops_.intercept(kind, path_, 0, size, &err)) {
      return IoError::from_errno(*effect == FaultFileOps::Effect::Interrupted ? EINTR : err);
    }
    return fn();
  }

  FaultFileOps& ops_;
  std::unique_ptr<File> inner_;
  // Starts as the path given at opening, or the directory for an unnamed file, and changes only
  // after a successful `link`.
  std::string path_;
};

}  // namespace

// Does nothing unless the directly wrapped object is the simulator; one hidden behind another
// decorator isn't found.
void FaultFileOps::sync_failed(const std::string& path) {
  if (auto* sim = dynamic_cast<CrashSimFileOps*>(&inner_)) sim->writeback_failed(path);
}

void FaultFileOps::add_rule(Rule rule) {
  MutexLock lock(mu_);
  rules_.push_back(std::move(rule));
}

// The fired count goes with the rules it describes; the call log is kept.
void FaultFileOps::clear_rules() {
  MutexLock lock(mu_);
  rules_.clear();
  fired_ = 0;
}

int FaultFileOps::fired_count() {
  MutexLock lock(mu_);
  return fired_;
}

// Returns a copy made under the lock, so later calls don't alter what the caller holds.
std::vector<Call> FaultFileOps::calls() {
  MutexLock lock(mu_);
  return calls_;
}

void FaultFileOps::clear_calls() {
  MutexLock lock(mu_);
  calls_.clear();
}

// Returns the effect of the first rule that claims the call, or nothing to let it through; `*err`
// is written only when a rule claims it. The lock covers this decision alone, so the inner
// operation runs unlocked and concurrent calls may reach it in another order than the log shows.
std::optional<FaultFileOps::Effect> FaultFileOps::intercept(CallKind kind, const std::string& path, uint64_t offset,
                                                            uint64_t size, int* err) {
  MutexLock lock(mu_);
  // Logged before the rules are consulted, so failed calls appear too.
  calls_.push_back(Call{kind, path, offset, size});
  std::optional<Effect> result;
  for (Rule& rule : rules_) {
    if (rule.kind && *rule.kind != kind) continue;
    if (!rule.path_suffix.empty() && !ends_with(path, rule.path_suffix)) continue;
    // Counts even when an earlier rule has already claimed the call, which keeps each rule's
    // numbering independent. With two write rules of `nth` 0 and 1, the first write fires the
    // first rule and raises both counters; the second write then has index 1 and fires the second.
    const uint64_t index = rule.seen++;
    if (result) continue;
    if (index == rule.nth || (rule.sticky && index > rule.nth)) {
      // A sticky rule with `nth` 2 claims indexes 2, 3, 4 and on, but adds to the count once.
      if (!rule.fired) ++fired_;
      rule.fired = true;
      *err = rule.err;
      result = rule.effect;
    }
  }
  return result;
}

Result<std::unique_ptr<File>, IoError> FaultFileOps::open(const std::string& path, OpenMode mode) {
  int err = 0;
  if (auto effect = intercept(CallKind::Open, path, 0, 0, &err)) {
    return IoError::from_errno(*effect == Effect::Interrupted ? EINTR : err);
  }
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, inner_.open(path, mode));
  return std::unique_ptr<File>(new FaultFile(*this, std::move(file), path));
}

Result<std::unique_ptr<File>, IoError> FaultFileOps::create_unnamed(const std::string& dir_path) {
  int err = 0;
  if (auto effect = intercept(CallKind::CreateUnnamed, dir_path, 0, 0, &err)) {
    return IoError::from_errno(*effect == Effect::Interrupted ? EINTR : err);
  }
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, inner_.create_unnamed(dir_path));
  // Until `link` succeeds, the file's calls are logged and matched under the directory path.
  return std::unique_ptr<File>(new FaultFile(*this, std::move(file), dir_path));
}

Result<std::vector<std::string>, IoError> FaultFileOps::list_dir(const std::string& dir_path) {
  int err = 0;
  if (auto effect = intercept(CallKind::ListDir, dir_path, 0, 0, &err)) {
    return IoError::from_errno(*effect == Effect::Interrupted ? EINTR : err);
  }
  return inner_.list_dir(dir_path);
}

// An injected failure leaves the inner directory's pending changes as they were; unlike a failed
// file sync, nothing is dropped.
Result<void, IoError> FaultFileOps::sync_dir(const std::string& dir_path) {
  int err = 0;
  if (auto effect = intercept(CallKind::SyncDir, dir_path, 0, 0, &err)) return IoError::from_errno(err);
  return inner_.sync_dir(dir_path);
}

Result<void, IoError> FaultFileOps::remove(const std::string& path) {
  int err = 0;
  if (auto effect = intercept(CallKind::Remove, path, 0, 0, &err)) return IoError::from_errno(err);
  return inner_.remove(path);
}

// Only `from` is matched and logged, so a suffix rule meant for a rename must name the source.
Result<void, IoError> FaultFileOps::rename(const std::string& from, const std::string& to) {
  int err = 0;
  if (auto effect = intercept(CallKind::Rename, from, 0, 0, &err)) return IoError::from_errno(err);
  return inner_.rename(from, to);
}

// Counted as its own kind, apart from `length` on an open file.
Result<uint64_t, IoError> FaultFileOps::file_size(const std::string& path) {
  int err = 0;
  if (auto effect = intercept(CallKind::FileSize, path, 0, 0, &err)) return IoError::from_errno(err);
  return inner_.file_size(path);
}

}  // namespace qel::io::testing
