// A file-operations decorator over the POSIX files that runs a hook just
// before a commit ends its journal (the write of count 0 at offset 12): the
// main file then holds the new pages and the journal is hot. The hook may
// end the process; tests use it to leave a hot journal behind.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "store/io.h"
#include "store/journal.h"

namespace qel::store::test {

class JournalEndHook final : public FileOps {
 public:
  explicit JournalEndHook(std::function<void()> hook) : hook_(std::move(hook)) {}
  bool armed = false;

  Result<std::unique_ptr<File>, io::IoError> open(const std::string& path, OpenMode mode) override {
    QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, FileOps::posix().open(path, mode));
    if (!path.ends_with(".journal")) return file;
    return std::unique_ptr<File>(new JournalFile(*this, std::move(file)));
  }
  Result<void, io::IoError> sync_dir(const std::string& dir) override { return FileOps::posix().sync_dir(dir); }
  Result<void, io::IoError> remove(const std::string& path) override { return FileOps::posix().remove(path); }
  Result<void, io::IoError> rename(const std::string& from, const std::string& to) override {
    return FileOps::posix().rename(from, to);
  }
  Result<uint64_t, io::IoError> file_size(const std::string& path) override { return FileOps::posix().file_size(path); }

 private:
  class JournalFile final : public File {
   public:
    JournalFile(JournalEndHook& ops, std::unique_ptr<File> inner) : ops_(ops), inner_(std::move(inner)) {}
    Result<size_t, io::IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
      return inner_->read_at(offset, out);
    }
    Result<size_t, io::IoError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
      const bool zero_count = data.size() == 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0;
      if (ops_.armed && offset == kJournalCountOffset && zero_count) ops_.hook_();
      return inner_->write_at(offset, data);
    }
    Result<void, io::IoError> sync_data() override { return inner_->sync_data(); }
    Result<void, io::IoError> sync_all() override { return inner_->sync_all(); }
    Result<void, io::IoError> truncate(uint64_t length) override { return inner_->truncate(length); }
    Result<uint64_t, io::IoError> length() override { return inner_->length(); }
    Result<io::FileStatus, io::IoError> status() override { return inner_->status(); }
    Result<void, io::IoError> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }
    Result<void, io::IoError> unlock() override { return inner_->unlock(); }

   private:
    JournalEndHook& ops_;
    std::unique_ptr<File> inner_;
  };

  std::function<void()> hook_;
};

}  // namespace qel::store::test
