/*
 * Keeps a whole disk in memory in two versions, current and durable, so that a test can stop it at
 * a chosen call and see what is left. Handles share one State with the CrashSimFileOps that opened
 * them. File and folder calls pass State::enter under its mutex, then change the current version
 * and queue the same change; syncs move queued changes to the durable version, contents and folder
 * entries separately. after_crash builds a new, independent disk from what survives. Helpers such
 * as put_file, contents and exists bypass enter, so they are not counted and still work on a dead
 * disk.
 */
#include "common/io/testing/crash_sim_file_ops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/thread_annotations.h"

namespace qel::io::testing {

// One file's contents, apart from its names: directory maps and open handles share it, so it lives
// on after its last name is removed while a handle is open. Reads see `current`; `durable` changes
// only when a sync replays `pending` onto it, in the order the changes were made.
struct CrashSimFileOps::Inode {
  struct Pending {
    bool is_truncate = false;
    uint64_t offset = 0;  // write offset, or new length for a truncate
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> durable;
  std::vector<uint8_t> current;
  std::vector<Pending> pending;
  uint64_t lock_owner = 0;  // handle id, 0 = unlocked
  // What status() reports: a number of its own (the inode number), and a
  // count of the changes made to it (the modification time).
  uint64_t serial = next_serial();
  int64_t changes = 0;

  static uint64_t next_serial() {
    // Atomic because inodes of different simulated disks are made under different mutexes. The
    // count starts at 1 and is shared by the whole process, so inodes rebuilt by after_crash get
    // new numbers.
    static std::atomic<uint64_t> serials{1};
    return serials.fetch_add(1);
  }
};

namespace {

using InodePtr = std::shared_ptr<CrashSimFileOps::Inode>;

void apply_write(std::vector<uint8_t>& bytes, uint64_t offset, const uint8_t* data, size_t size) {
  // A write past the end fills the gap with zeros: 2 bytes at offset 6 of a 4-byte file give 8
  // bytes, with bytes 4 and 5 zero.
  if (bytes.size() < offset + size) bytes.resize(offset + size, 0);
  std::memcpy(bytes.data() + offset, data, size);
}

// `size` is how many leading bytes of a write to apply, which lets after_crash tear it; sync
// passes the full size. A truncate ignores it and takes its new length from `offset`.
void apply_pending(std::vector<uint8_t>& bytes, const CrashSimFileOps::Inode::Pending& op, size_t size) {
  if (op.is_truncate) {
    bytes.resize(op.offset, 0);
  } else {
    apply_write(bytes, op.offset, op.data.data(), size);
  }
}

// One queued change to a folder's entries. It holds the inode itself, so a file created and then
// removed can still be brought back when only the first of the two changes survives.
struct DirOp {
  std::string path;
  InodePtr inode;  // null = removal
};

}  // namespace

// The inodes' fields are guarded by `mu` as well.
struct CrashSimFileOps::State {
  Mutex mu;
  std::map<std::string, InodePtr> current_dir QEL_GUARDED_BY(mu);
  std::map<std::string, InodePtr> durable_dir QEL_GUARDED_BY(mu);
  std::vector<DirOp> pending_dir QEL_GUARDED_BY(mu);
  uint64_t calls QEL_GUARDED_BY(mu) = 0;
  std::optional<uint64_t> crash_at QEL_GUARDED_BY(mu);  // absolute call index
  bool dead QEL_GUARDED_BY(mu) = false;
  std::vector<Call> log QEL_GUARDED_BY(mu);
  uint64_t next_handle QEL_GUARDED_BY(mu) = 1;

  // Counts a call; false when the disk is dead (this call is the crash or
  // comes after it).
  bool enter(CallKind kind, const std::string& path, uint64_t offset = 0, uint64_t size = 0) QEL_REQUIRES(mu) {
    // Calls on a dead disk still count but are not logged, so call_count() can exceed the length
    // of the log. `dead` is never reset here: a disk that has crashed stays down, and the way on
    // is after_crash.
    const uint64_t index = calls++;
    if (crash_at && index >= *crash_at) dead = true;
    if (dead) return false;
    log.push_back(Call{kind, path, offset, size});
    return true;
  }

  void dir_change(const std::string& path, InodePtr inode) QEL_REQUIRES(mu) {
    if (inode) {
      current_dir[path] = inode;
    } else {
      current_dir.erase(path);
    }
    // Queued in the order made, since sync_dir and after_crash replay the entries one after
    // another. The inode is moved only here, after the map has taken its own reference.
    pending_dir.push_back(DirOp{path, std::move(inode)});
  }
};

namespace {

IoError dead_error() { return IoError::from_errno(EIO); }

class SimFile final : public File {
 public:
  SimFile(std::shared_ptr<CrashSimFileOps::State> state, InodePtr inode, std::string path, bool writable, uint64_t id)
      : state_(std::move(state)), inode_(std::move(inode)), path_(std::move(path)), writable_(writable), id_(id) {}

  ~SimFile() override {
    // Closing is not a counted call and does not ask whether the disk is dead, so the lock is
    // released even after a crash. The handle's shared hold on the State keeps the mutex alive if
    // the CrashSimFileOps went first.
    MutexLock lock(state_->mu);
    if (inode_->lock_owner == id_) inode_->lock_owner = 0;
  }

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Read, path_, offset, out.size())) return dead_error();
    const auto& bytes = inode_->current;
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= bytes.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes.size() - offset));
    std::memcpy(out.data(), bytes.data() + offset, n);
    return n;
  }

  Result<size_t, IoError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Write, path_, offset, data.size())) return dead_error();
    // Checked after enter, so a write refused on a read-only handle still counts as a call and
    // appears in the log.
    if (!writable_) return IoError::from_errno(EBADF);
    apply_write(inode_->current, offset, data.data(), data.size());
    // Keeps its own copy of the bytes, because the caller may reuse its buffer long before the
    // sync.
    inode_->pending.push_back({false, offset, std::vector<uint8_t>(data.begin(), data.end())});
    ++inode_->changes;
    return data.size();
  }

  Result<void, IoError> sync_data() override { return sync(CallKind::SyncData); }
  Result<void, IoError> sync_all() override { return sync(CallKind::SyncAll); }

  Result<void, IoError> truncate(uint64_t length) override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Truncate, path_, 0, length)) return dead_error();
    if (!writable_) return IoError::from_errno(EBADF);
    inode_->current.resize(length, 0);
    inode_->pending.push_back({true, length, {}});
    ++inode_->changes;
    return {};
  }

  Result<uint64_t, IoError> length() override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Length, path_)) return dead_error();
    return static_cast<uint64_t>(inode_->current.size());
  }

  Result<FileStatus, IoError> status() override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Status, path_)) return dead_error();
    FileStatus out;
    out.inode = inode_->serial;
    out.length = inode_->current.size();
    out.mtime_ns = inode_->changes;
    out.regular = true;
    return out;
  }

  Result<void, IoError> try_lock_exclusive() override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Lock, path_)) return dead_error();
    // Ownership goes by handle, not by process: a second handle of the same file gets WouldBlock,
    // while the owner may lock again and succeeds.
    if (inode_->lock_owner != 0 && inode_->lock_owner != id_) {
      return IoError::custom(IoKind::WouldBlock, kWouldBlockText);
    }
    inode_->lock_owner = id_;
    return {};
  }

  Result<void, IoError> unlock() override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Unlock, path_)) return dead_error();
    if (inode_->lock_owner == id_) inode_->lock_owner = 0;
    return {};
  }

  Result<void, IoError> link(const std::string& path) override {
    MutexLock lock(state_->mu);
    if (!state_->enter(CallKind::Link, path)) return dead_error();
    if (state_->current_dir.contains(path)) return IoError::from_errno(EEXIST);
    state_->dir_change(path, inode_);
    // From here on this handle's calls are logged under the new name; until then an unnamed file's
    // calls carry its folder's path.
    path_ = path;
    return {};
  }

 private:
  // Both syncs act alike and differ only in the kind that is logged. Neither touches folder
  // entries: a new file also needs sync_dir to survive a power loss.
  Result<void, IoError> sync(CallKind kind) {
    MutexLock lock(state_->mu);
    if (!state_->enter(kind, path_)) return dead_error();
    // Only what is pending reaches the disk: writes dropped by a failed
    // writeback (writeback_failed) stay lost, as on Linux.
    for (const CrashSimFileOps::Inode::Pending& op : inode_->pending) {
      apply_pending(inode_->durable, op, op.data.size());
    }
    inode_->pending.clear();
    return {};
  }

  std::shared_ptr<CrashSimFileOps::State> state_;
  InodePtr inode_;
  std::string path_;
  bool writable_;
  uint64_t id_;
};

}  // namespace

CrashSimFileOps::CrashSimFileOps() : state_(std::make_shared<State>()) {}
CrashSimFileOps::CrashSimFileOps(std::shared_ptr<State> state) : state_(std::move(state)) {}
CrashSimFileOps::~CrashSimFileOps() = default;

void CrashSimFileOps::crash_at_call(uint64_t n) {
  MutexLock lock(state_->mu);
  // `n` counts from now: after 10 calls, crash_at_call(0) makes the very next call (index 10)
  // fail, and crash_at_call(2) lets two more through first.
  state_->crash_at = state_->calls + n;
}

bool CrashSimFileOps::crashed() {
  MutexLock lock(state_->mu);
  return state_->dead;
}

uint64_t CrashSimFileOps::call_count() {
  MutexLock lock(state_->mu);
  return state_->calls;
}

std::vector<Call> CrashSimFileOps::calls() {
  MutexLock lock(state_->mu);
  return state_->log;
}

void CrashSimFileOps::clear_calls() {
  MutexLock lock(state_->mu);
  state_->log.clear();
}

// Reads the old disk without changing it, so one stopped run can be examined under several modes
// and seeds; the same seed on the same state takes the same choices. The new disk starts alive,
// with no calls counted, no crash set and no locks held.
std::unique_ptr<CrashSimFileOps> CrashSimFileOps::after_crash(CrashMode mode, uint64_t seed) {
  MutexLock lock(state_->mu);
  auto next = std::make_shared<State>();
  MutexLock next_lock(next->mu);  // nobody else sees it yet; taken for the analysis
  std::mt19937_64 rng(seed);
  // Copies the bytes into a new inode with nothing pending, so later writes on the new disk cannot
  // reach the old one or handles still open on it.
  auto fresh = [](const std::vector<uint8_t>& bytes) {
    auto inode = std::make_shared<Inode>();
    inode->durable = bytes;
    inode->current = bytes;
    return inode;
  };
  switch (mode) {
    case CrashMode::ProcessCrash:
      // The system outlives the process, so everything written is kept, synced or not.
      for (const auto& [path, inode] : state_->current_dir) next->current_dir[path] = fresh(inode->current);
      break;
    case CrashMode::PowerLoss:
      // Only what was synced is left, entry and contents each for itself: a file whose folder was
      // never synced is missing, and one whose folder was synced but whose data was not comes back
      // empty.
      for (const auto& [path, inode] : state_->durable_dir) next->current_dir[path] = fresh(inode->durable);
      break;
    case CrashMode::Adversarial: {
      std::map<std::string, InodePtr> dir = state_->durable_dir;
      // Folder changes survive as a prefix of their queue. With 3 pending, `keep` is 0 to 3, both
      // ends included, so none or all of them may have reached the disk.
      const size_t keep = std::uniform_int_distribution<size_t>(0, state_->pending_dir.size())(rng);
      for (size_t op_idx = 0; op_idx < keep; ++op_idx) {
        const DirOp& op = state_->pending_dir[op_idx];
        if (op.inode) {
          dir[op.path] = op.inode;
        } else {
          dir.erase(op.path);
        }
      }
      for (const auto& [path, inode] : dir) {
        std::vector<uint8_t> bytes = inode->durable;
        std::vector<size_t> chosen;
        for (size_t op_idx = 0; op_idx < inode->pending.size(); ++op_idx) {
          // Each pending change survives with an even chance, whatever became of the ones before
          // it, so a later write can be on disk without an earlier one. The survivors are still
          // applied in their original order.
          if (rng() & 1) chosen.push_back(op_idx);
        }
        for (size_t pick = 0; pick < chosen.size(); ++pick) {
          const Inode::Pending& op = inode->pending[chosen[pick]];
          size_t size = op.data.size();
          // The last write that made it is torn, and any other one may be.
          const bool torn = pick + 1 == chosen.size() || rng() % 4 == 0;
          // A torn write keeps a strict prefix: of 100 bytes, 0 to 99 remain. Truncates are never
          // torn.
          if (!op.is_truncate && torn && size > 0) size = std::uniform_int_distribution<size_t>(0, size - 1)(rng);
          apply_pending(bytes, op, size);
        }
        next->current_dir[path] = fresh(bytes);
      }
      break;
    }
  }
  // What survived is by definition on disk, so the new run starts with both directories equal and
  // no folder change pending.
  next->durable_dir = next->current_dir;
  return std::unique_ptr<CrashSimFileOps>(new CrashSimFileOps(next));
}

void CrashSimFileOps::writeback_failed(const std::string& path) {
  MutexLock lock(state_->mu);
  auto it = state_->current_dir.find(path);
  // Drops the queued changes but leaves `current` alone: reads still return the data and the next
  // sync succeeds, yet those bytes never become durable. An unknown path is ignored.
  if (it != state_->current_dir.end()) it->second->pending.clear();
}

std::optional<std::vector<uint8_t>> CrashSimFileOps::contents(const std::string& path) {
  MutexLock lock(state_->mu);
  auto it = state_->current_dir.find(path);
  if (it == state_->current_dir.end()) return std::nullopt;
  return it->second->current;
}

bool CrashSimFileOps::exists(const std::string& path) {
  MutexLock lock(state_->mu);
  return state_->current_dir.contains(path);
}

void CrashSimFileOps::put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  MutexLock lock(state_->mu);
  auto it = state_->current_dir.find(path);
  InodePtr inode;
  if (it == state_->current_dir.end()) {
    inode = std::make_shared<Inode>();
    state_->current_dir[path] = inode;
  } else {
    // Reuses the inode so that handles already open on the path see the new bytes.
    inode = it->second;
  }
  // The contents, and the folder entry below, are durable at once: a test can set up its starting
  // files without any sync.
  inode->durable = bytes;
  inode->current = bytes;
  inode->pending.clear();
  state_->durable_dir[path] = inode;
}

Result<std::unique_ptr<File>, IoError> CrashSimFileOps::open(const std::string& path, OpenMode mode) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::Open, path)) return dead_error();
  auto it = state_->current_dir.find(path);
  InodePtr inode;
  if (it != state_->current_dir.end()) {
    if (mode == OpenMode::CreateNew) return IoError::from_errno(EEXIST);
    inode = it->second;
  } else if (mode == OpenMode::ReadWriteCreate || mode == OpenMode::ReadWriteCreateTruncate ||
             mode == OpenMode::CreateNew) {
    inode = std::make_shared<Inode>();
    state_->dir_change(path, inode);
  } else {
    return IoError::from_errno(ENOENT);
  }
  if (mode == OpenMode::ReadWriteCreateTruncate && !inode->current.empty()) {
    inode->current.clear();
    // Emptying the file on open is a pending change like any truncate, so the old contents can
    // return after a power loss until the file is synced.
    inode->pending.push_back({true, 0, {}});
  }
  const bool writable = mode != OpenMode::ReadOnly && mode != OpenMode::ReadOnlyNoWait;
  return std::unique_ptr<File>(new SimFile(state_, inode, path, writable, state_->next_handle++));
}

Result<std::unique_ptr<File>, IoError> CrashSimFileOps::create_unnamed(const std::string& dir_path) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::CreateUnnamed, dir_path)) return dead_error();
  // The inode enters no directory map, so only the handle keeps it alive: it vanishes on close,
  // and after_crash cannot find it, unless link named it first.
  return std::unique_ptr<File>(
      new SimFile(state_, std::make_shared<Inode>(), dir_path, /*writable=*/true, state_->next_handle++));
}

Result<std::vector<std::string>, IoError> CrashSimFileOps::list_dir(const std::string& dir_path) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::ListDir, dir_path)) return dead_error();
  std::vector<std::string> names;
  for (const auto& [path, inode] : state_->current_dir) {
    // Keeps direct children only: "/a/b" is listed for "/a", "/a/b/c" is not. Folders are compared
    // as text and do not exist on their own, so "/a/" matches nothing and an unknown folder gives
    // an empty list, not an error.
    if (parent_dir(path) == dir_path) names.push_back(path.substr(path.find_last_of('/') + 1));
  }
  return names;
}

Result<void, IoError> CrashSimFileOps::sync_dir(const std::string& dir_path) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::SyncDir, dir_path)) return dead_error();
  std::vector<DirOp> rest;
  for (DirOp& op : state_->pending_dir) {
    if (parent_dir(op.path) != dir_path) {
      // Changes in other folders stay queued, in their order, until their own folder is synced.
      rest.push_back(std::move(op));
      continue;
    }
    if (op.inode) {
      // Makes the name durable, not the contents: the inode's pending writes still wait for a sync
      // of the file.
      state_->durable_dir[op.path] = op.inode;
    } else {
      state_->durable_dir.erase(op.path);
    }
  }
  state_->pending_dir = std::move(rest);
  return {};
}

Result<void, IoError> CrashSimFileOps::remove(const std::string& path) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::Remove, path)) return dead_error();
  if (!state_->current_dir.contains(path)) return IoError::from_errno(ENOENT);
  // Handles open on the file keep its inode and go on working, as after unlink.
  state_->dir_change(path, nullptr);
  return {};
}

Result<void, IoError> CrashSimFileOps::rename(const std::string& from, const std::string& to) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::Rename, from)) return dead_error();
  auto it = state_->current_dir.find(from);
  if (it == state_->current_dir.end()) return IoError::from_errno(ENOENT);
  // Takes its own reference first, because the removal below erases the entry `it` points to.
  // Removing before adding also keeps the file when `from` and `to` are the same path; a file
  // already at `to` is replaced.
  InodePtr inode = it->second;
  state_->dir_change(from, nullptr);
  state_->dir_change(to, inode);
  return {};
}

Result<uint64_t, IoError> CrashSimFileOps::file_size(const std::string& path) {
  MutexLock lock(state_->mu);
  if (!state_->enter(CallKind::FileSize, path)) return dead_error();
  auto it = state_->current_dir.find(path);
  if (it == state_->current_dir.end()) return IoError::from_errno(ENOENT);
  return static_cast<uint64_t>(it->second->current.size());
}

}  // namespace qel::io::testing
