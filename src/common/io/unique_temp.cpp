#include "common/io/unique_temp.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "common/clock/wall_clock.h"
#include "common/random/random_bytes.h"

namespace qel::io {

namespace {

constexpr int kNameAttempts = 64;
constexpr size_t kHexDigits = 16;
// Between the prefix and the digits: this release's, and the earlier form's.
constexpr std::string_view kMarker = ".qel-";
constexpr std::string_view kEarlierMarker = ".";
static_assert(kMarker.size() + kHexDigits == kTempNameTail);
// How long a file of the earlier form must have gone unmodified before a
// sweep takes it for abandoned.
constexpr int64_t kEarlierStaleNs = int64_t{3600} * 1'000'000'000;

std::string temporary_name(const std::string& prefix) {
  char digits[kHexDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random_u64()));
  return prefix + std::string(kMarker) + digits;
}

// `name` is `prefix_name`, `marker` and 16 lowercase hex digits.
bool has_form(std::string_view name, std::string_view prefix_name, std::string_view marker) {
  if (name.size() != prefix_name.size() + marker.size() + kHexDigits) return false;
  if (name.substr(0, prefix_name.size()) != prefix_name || name.substr(prefix_name.size(), marker.size()) != marker) {
    return false;
  }
  for (const char c : name.substr(prefix_name.size() + marker.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The folder part of a path as the caller spelled it, and its final name.
std::pair<std::string, std::string> split_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  return {path.substr(0, name_begin), path.substr(name_begin)};
}

bool is_stale(File& file) {
  auto status = file.status();
  return status && wall_clock_ns() - status->mtime_ns >= kEarlierStaleNs;
}

// Removes the files whose writers are gone (unique_temp.h, "Who removes it").
void remove_abandoned_temporaries(FileOps& ops, const TempNames& names) {
  const auto [folder, prefix_name] = split_name(names.prefix);
  const auto [earlier_folder, earlier_name] = split_name(names.earlier_prefix);
  auto listed = ops.list_dir(parent_dir(names.prefix));
  if (!listed) return;
  for (const std::string& name : *listed) {
    const bool ours = has_form(name, prefix_name, kMarker);
    const bool earlier = !ours && !earlier_name.empty() && has_form(name, earlier_name, kEarlierMarker);
    if (!ours && !earlier) continue;
    const std::string path = (ours ? folder : earlier_folder) + name;
    auto file = ops.open(path, OpenMode::ReadOnlyNoWait);
    if (!file) continue;
    // Some earlier releases wrote this form without a lock, so for such a
    // file a free lock proves nothing and its age must tell.
    if (earlier && !is_stale(**file)) continue;
    if (!(*file)->try_lock_exclusive()) continue;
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

Result<void, ReplaceError> replace_file(FileOps& ops, const std::string& target, const TempNames& names,
                                        const std::function<Result<void, IoError>(File&)>& write) {
  remove_abandoned_temporaries(ops, names);
  if (auto replaced = replace_through_unnamed(ops, target, names.prefix, write)) return std::move(*replaced);
  return replace_through_named(ops, target, names.prefix, write);
}

}  // namespace qel::io
