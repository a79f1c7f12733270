// Rollback journal: before-images that make a journal-mode commit atomic.
//
// File "<store path>.journal", all integers big-endian:
//   0   8  "MORVA-JR"
//   8   2  variant "N2" (written) or "NL" (accepted by replay: no trailer)
//   10  2  zero
//   12  4  record count n; 0 from creation until the commit point
//   16  n*8196 records: page number (4) + the page's 8192-byte committed image
//   16+n*8196  8  trailer: checksum words A, B (variant N2 only)
//
// Commit order (driven by Pager::commit):
//   1. records + trailer in one write at offset 16
//   2. sync journal
//   3. write n at offset 12             <- commit point once durable
//   4. sync journal                        (the journal is now "hot")
//   5. write dirty pages into the main file
//   6. sync main file
//   7. write 0 at offset 12             <- the transaction is permanent
//   8. sync journal                        once this sync is done
// A crash before 4 leaves count 0 and an untouched main file: the next open
// deletes the journal. A crash between 4 and 8 leaves a hot journal (unless
// the zero already reached the disk): the next open writes the before-images
// back (replay_journal). Only pages that existed when the transaction began
// are journaled; pages appended by it lie beyond the restored page count.
//
// The file outlives its transaction: the writer keeps it open, with count 0
// durable, and the next transaction writes its records over the old ones
// (bytes past a journal's own records and trailer are never read). So a
// commit opens, creates and deletes nothing, and syncs no directory; the
// journal is created (and its directory synced) once, and removed when the
// pager closes. A sync that only covers bytes within the file's durable size
// (no growth, no new blocks) is a data-only flush, which is then complete
// whatever MORVA_FSYNC_MODE says; a sync after growth follows the mode.
//
// Replay checks the trailer and every record's bounds before it writes a byte.
// After writing the before-images back it cuts the main file to the page
// count of the restored header page (when the journal holds page 1 with a
// valid checksum), so no page the interrupted transaction appended is left
// past the end the header records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/result.h"
#include "store/io.h"
#include "store/page_format.h"

namespace qel::store {

inline constexpr char kJournalMagic[8] = {'M', 'O', 'R', 'V', 'A', '-', 'J', 'R'};
inline constexpr size_t kJournalHeaderSize = 16;
inline constexpr size_t kJournalCountOffset = 12;
inline constexpr size_t kJournalRecordSize = 4 + kPageSize;  // 8196
inline constexpr size_t kJournalTrailerSize = 8;

std::string journal_path(const std::string& store_path);

// The trailer over `n` serialized records (n * 8196 bytes at `records`).
std::array<uint8_t, 8> journal_checksum(uint32_t n, const uint8_t* records);

class Journal {
 public:
  struct Record {
    uint32_t page_no;
    PageBuf image;
  };

  // Creates (or empties) the journal file, writes its header with count 0 and
  // syncs the directory so the file's existence is durable.
  static Result<std::unique_ptr<Journal>, StoreError> create(FileOps& ops, const std::string& store_path);

  const std::string& path() const { return path_; }
  bool contains(uint32_t page_no) const { return journaled_.contains(page_no); }
  // Keeps the first image of each page; later calls for the page do nothing.
  void record(uint32_t page_no, std::span<const uint8_t> image);
  const std::vector<Record>& records() const { return records_; }
  bool empty() const { return records_.empty(); }
  // Forgets the records, ready for the next transaction. REQUIRES: the count
  // on disk is durably 0.
  void clear_records();

  // Commit steps 1 to 4 and 7 to 8 (see the file comment). After
  // `write_count` has been attempted the journal may be hot on disk, failure
  // or not, until `write_zero_count` and `sync` succeed.
  Result<void, StoreError> write_records();
  Result<void, StoreError> write_count();
  Result<void, StoreError> write_zero_count();
  // The durability sync: data-only when every byte written lies within the
  // durable size, else by MORVA_FSYNC_MODE.
  Result<void, StoreError> sync();
  bool commit_point_attempted() const { return count_attempted_; }

  // Closes the handle; the file stays.
  void close() { file_.reset(); }

 private:
  Journal(std::string path, std::unique_ptr<File> file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  std::unique_ptr<File> file_;
  absl::flat_hash_set<uint32_t> journaled_;
  std::vector<Record> records_;
  bool count_attempted_ = false;
  // Bytes of the file whose size and blocks a sync has made durable, and the
  // end of everything written.
  uint64_t durable_size_ = 0;
  uint64_t written_end_ = 0;
};

// Hot-journal recovery at open. Only a missing journal means "nothing to do";
// any other failure to look at or read it fails (the journal stays, so the
// next open can try again). A journal that never reached its commit point
// (count 0, foreign header) is deleted.
Result<void, StoreError> replay_journal(FileOps& ops, const std::string& store_path, const std::string& journal_path);

}  // namespace qel::store
