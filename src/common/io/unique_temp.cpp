#include "common/io/unique_temp.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/random/random_bytes.h"

namespace qel::io {

namespace {

constexpr int kNameAttempts = 64;
constexpr size_t kHexDigits = 16;

std::string temporary_name(const std::string& prefix) {
  char suffix[kHexDigits + 2];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random_u64()));
  return prefix + suffix;
}

// `name` is `prefix_name`, a dot and 16 lowercase hex digits.
bool is_temporary_name(const std::string& name, const std::string& prefix_name) {
  if (name.size() != prefix_name.size() + 1 + kHexDigits) return false;
  if (name.compare(0, prefix_name.size(), prefix_name) != 0 || name[prefix_name.size()] != '.') return false;
  for (size_t i = prefix_name.size() + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A file whose lock can be taken has no writer any more.
void remove_abandoned_temporaries(FileOps& ops, const std::string& prefix) {
  const size_t slash = prefix.find_last_of('/');
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  const std::string prefix_name = prefix.substr(name_begin);
  auto names = ops.list_dir(parent_dir(prefix));
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_temporary_name(name, prefix_name)) continue;
    // The folder part is kept as the caller spelled it.
    const std::string path = prefix.substr(0, name_begin) + name;
    auto file = ops.open(path, OpenMode::ReadOnlyNoWait);
    if (!file || !(*file)->try_lock_exclusive()) continue;
    (void)ops.remove(path);
  }
}

// The name of a temporary file, removed again unless the rename took it.
class NameGuard {
 public:
  NameGuard(FileOps& ops, std::string name) : ops_(ops), name_(std::move(name)) {}
  ~NameGuard() {
    if (!name_.empty()) (void)ops_.remove(name_);
  }
  NameGuard(const NameGuard&) = delete;
  NameGuard& operator=(const NameGuard&) = delete;
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  FileOps& ops_;
  std::string name_;
};

// Renames the named, locked temporary file over the target while its lock is
// still held (the caller's descriptor is open), so no sweep removes it first.
Result<void, ReplaceError> rename_into_place(FileOps& ops, NameGuard& temp, const std::string& target) {
  auto renamed = ops.rename(temp.name(), target);
  if (!renamed) return ReplaceError{ReplaceError::Step::Rename, renamed.error()};
  temp.release();
  return {};
}

ReplaceError write_error(IoError error) { return ReplaceError{ReplaceError::Step::Write, std::move(error)}; }

// The unnamed way: nullopt when the file system gives no unnamed file or
// cannot name one, for the caller to go the named way.
std::optional<Result<void, ReplaceError>> replace_through_unnamed(
    FileOps& ops, const std::string& target, const std::string& prefix,
    const std::function<Result<void, IoError>(File&)>& write) {
  auto created = ops.create_unnamed(parent_dir(prefix));
  if (!created) {
    const int err = created.error().os_code();
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return std::nullopt;
    return write_error(created.error());
  }
  File& file = **created;
  // Locked before it has a name: no sweep can ever take it for a leftover.
  // Where the file system has no such locks, no sweep can take one either.
  (void)file.try_lock_exclusive();
  if (auto written = write(file); !written) return write_error(written.error());
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(prefix);
    auto linked = file.link(name);
    if (linked) {
      NameGuard temp(ops, std::move(name));
      return rename_into_place(ops, temp, target);
    }
    if (linked.error().os_code() != EEXIST) return std::nullopt;
    if (attempt + 1 == kNameAttempts) return ReplaceError{ReplaceError::Step::Rename, linked.error()};
  }
}

// The named way: the file is created under its name, locked, and checked to
// be still the file its name gives (a sweep may have taken and removed it
// between the creation and the lock).
Result<void, ReplaceError> replace_through_named(FileOps& ops, const std::string& target, const std::string& prefix,
                                                 const std::function<Result<void, IoError>(File&)>& write) {
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(prefix);
    auto created = ops.open(name, OpenMode::CreateNew);
    if (!created) {
      if (created.error().os_code() == EEXIST && attempt + 1 < kNameAttempts) continue;
      return write_error(created.error());
    }
    NameGuard temp(ops, std::move(name));
    File& file = **created;
    // Taken by a sweep: start again under a new name. A file system without
    // such locks lets no sweep take any, so the file is written unlocked.
    auto locked = file.try_lock_exclusive();
    if (!locked && locked.error().kind() == IoKind::WouldBlock) {
      if (attempt + 1 < kNameAttempts) continue;
      return write_error(locked.error());
    }
    auto mine = file.status();
    if (!mine) return write_error(mine.error());
    auto named = ops.open(temp.name(), OpenMode::ReadOnlyNoWait);
    std::optional<FileStatus> theirs;
    if (named) {
      auto status = (*named)->status();
      if (!status) return write_error(status.error());
      theirs = *status;
    } else if (named.error().kind() != IoKind::NotFound) {
      return write_error(named.error());
    }
    if (!theirs || theirs->device != mine->device || theirs->inode != mine->inode) {
      temp.release();  // the name is gone, or another file's now
      if (attempt + 1 < kNameAttempts) continue;
      return write_error(IoError::from_errno(ENOENT));
    }
    if (auto written = write(file); !written) return write_error(written.error());
    return rename_into_place(ops, temp, target);
  }
}

}  // namespace

Result<void, ReplaceError> replace_file(FileOps& ops, const std::string& target, const std::string& temp_prefix,
                                        const std::function<Result<void, IoError>(File&)>& write) {
  remove_abandoned_temporaries(ops, temp_prefix);
  if (auto replaced = replace_through_unnamed(ops, target, temp_prefix, write)) return std::move(*replaced);
  return replace_through_named(ops, target, temp_prefix, write);
}

}  // namespace qel::io
