/*
 * Builds and reads back the before-image file that undoes an interrupted commit. A Journal gathers
 * page images in memory through record, write_records serializes them in one go, and write_count
 * and write_zero_count switch the file between live and void by changing four bytes. Two sizes,
 * written_end_ and durable_size_, let sync choose between a data-only flush and a full one.
 * replay_journal works without a Journal object: it validates the whole file in memory before it
 * writes to the store, then restores, syncs, trims and lastly deletes the journal.
 */
#include "store/journal.h"

#include <algorithm>
#include <cstring>

namespace qel::store {

std::string journal_path(const std::string& store_path) { return store_path + ".journal"; }

// Two running sums feed each other, wrapping modulo 2^32, so the result depends on the order of
// the words as well as their values. The count seeds both. For n = 1 and page number 1, a becomes
// 1 + 1 + 1 = 3 and b becomes 1 + 3 = 4; a first group of zeros then gives a = 7 and b = 11.
std::array<uint8_t, 8> journal_checksum(uint32_t n, const uint8_t* records) {
  uint32_t a = n;
  uint32_t b = n;
  for (uint32_t rec_idx = 0; rec_idx < n; ++rec_idx) {
    const uint8_t* rec = records + size_t{rec_idx} * kJournalRecordSize;
    a += get_u32(rec) + b;
    // The page number is a lone word, so zero fills the second half of its pair.
    b += 0 + a;
    const uint8_t* image = rec + 4;
    for (size_t group = 0; group < kPageSize; group += 8) {
      a += get_u32(image + group) + b;
      b += get_u32(image + group + 4) + a;
    }
  }
  std::array<uint8_t, 8> out;
  put_u32(out.data(), a);
  put_u32(out.data() + 4, b);
  return out;
}

Result<std::unique_ptr<Journal>, StoreError> Journal::create(FileOps& ops, const std::string& store_path) {
  std::string path = journal_path(store_path);
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, ops.open(path, OpenMode::ReadWriteCreateTruncate));
  uint8_t header[kJournalHeaderSize] = {};
  std::memcpy(header, kJournalMagic, sizeof kJournalMagic);
  header[8] = 'N';
  header[9] = '2';
  QEL_TRY(write_all_at(*file, header, 0));
  QEL_TRY(sync_parent_dir(ops, path));
  std::unique_ptr<Journal> journal(new Journal(std::move(path), std::move(file)));
  // durable_size_ stays 0 here, so the first sync takes the full path and covers the header too.
  journal->written_end_ = kJournalHeaderSize;
  return journal;
}

void Journal::clear_records() {
  journaled_.clear();
  records_.clear();
  count_attempted_ = false;
}

void Journal::record(uint32_t page_no, std::span<const uint8_t> image) {
  if (!journaled_.insert(page_no).second) return;
  records_.push_back(Record{page_no, PageBuf(image.begin(), image.end())});
}

Result<void, StoreError> Journal::write_records() {
  if (!file_) return file_closed_error();
  if (records_.empty()) return {};
  const size_t n = records_.size();
  std::vector<uint8_t> buf(n * kJournalRecordSize + kJournalTrailerSize);
  for (size_t rec_idx = 0; rec_idx < n; ++rec_idx) {
    uint8_t* rec = buf.data() + rec_idx * kJournalRecordSize;
    put_u32(rec, records_[rec_idx].page_no);
    std::memcpy(rec + 4, records_[rec_idx].image.data(), kPageSize);
  }
  const auto trailer = journal_checksum(static_cast<uint32_t>(n), buf.data());
  std::memcpy(buf.data() + n * kJournalRecordSize, trailer.data(), trailer.size());
  // One record ends at 16 + 8196 + 8 = 8220. Space is reserved only when the write goes past what
  // a sync has already covered.
  const uint64_t end = kJournalHeaderSize + buf.size();
  if (end > durable_size_) file_->reserve(kJournalHeaderSize, buf.size());
  QEL_TRY(write_all_at(*file_, buf, kJournalHeaderSize));
  // A shorter transaction must not pull the end back: after three records (24612) a single one
  // leaves it at 24612.
  written_end_ = std::max(written_end_, end);
  return {};
}

Result<void, StoreError> Journal::sync() {
  if (!file_) return file_closed_error();
  if (written_end_ <= durable_size_) return file_->sync_data();
  QEL_TRY(sync_file(*file_));
  // Moved only after success: a failed sync leaves the gap, so the next call goes through
  // sync_file again.
  durable_size_ = written_end_;
  return {};
}

Result<void, StoreError> Journal::write_zero_count() {
  if (!file_) return file_closed_error();
  const uint8_t zero[4] = {};
  return write_all_at(*file_, zero, kJournalCountOffset);
}

Result<void, StoreError> Journal::write_count() {
  if (!file_) return file_closed_error();
  uint8_t count[4];
  put_u32(count, static_cast<uint32_t>(records_.size()));
  // Set before the write, since a failed write may still have changed the count in the file.
  count_attempted_ = true;
  return write_all_at(*file_, count, kJournalCountOffset);
}

namespace {

bool recognised_header(const std::vector<uint8_t>& bytes) {
  // The length test comes first: the comparisons below and the count read in replay_journal need
  // all 16 bytes.
  if (bytes.size() < kJournalHeaderSize) return false;
  if (std::memcmp(bytes.data(), kJournalMagic, sizeof kJournalMagic) != 0) return false;
  const bool n2 = bytes[8] == 'N' && bytes[9] == '2';
  const bool nl = bytes[8] == 'N' && bytes[9] == 'L';
  return (n2 || nl) && bytes[10] == 0 && bytes[11] == 0;
}

}  // namespace

Result<void, StoreError> replay_journal(FileOps& ops, const std::string& store_path, const std::string& jpath) {
  auto size = ops.file_size(jpath);
  if (!size) {
    if (size.error().is_not_found()) return {};
    return size.error();
  }
  auto jfile = ops.open(jpath, OpenMode::ReadOnly);
  if (!jfile) {
    if (jfile.error().is_not_found()) return {};
    return jfile.error();
  }
  QEL_ASSIGN_OR_RETURN(const uint64_t jlen, (*jfile)->length());
  std::vector<uint8_t> bytes(static_cast<size_t>(jlen));
  QEL_TRY(read_exact_at(**jfile, bytes, 0));
  jfile->reset();

  // A failed removal is ignored, because the file left behind would be judged the same way at the
  // next open.
  if (!recognised_header(bytes) || get_u32(bytes.data() + kJournalCountOffset) == 0) {
    (void)ops.remove(jpath);  // never reached its commit point: nothing to undo
    return {};
  }
  const uint32_t n = get_u32(bytes.data() + kJournalCountOffset);
  const bool has_trailer = bytes[9] == '2';

  QEL_ASSIGN_OR_RETURN(std::unique_ptr<File> main, ops.open(store_path, OpenMode::ReadWrite));
  QEL_ASSIGN_OR_RETURN(const uint64_t main_len, main->length());
  // Rounds down, so a partial last page does not count: 20000 bytes give 2 pages.
  const uint64_t db_pages = main_len / kPageSize;

  // Computed in 64 bits because a large n times 8196 overflows 32. Two N2 records need 16 + 16392
  // + 8 = 16416 bytes; a longer file passes, as older records may follow.
  const uint64_t needed =
      kJournalHeaderSize + uint64_t{n} * kJournalRecordSize + (has_trailer ? kJournalTrailerSize : 0);
  if (bytes.size() < needed) {
    return StoreError::integrity("journal truncated: have " + std::to_string(bytes.size()) + " bytes, need " +
                                 std::to_string(needed) + " for " + std::to_string(n) + " pages");
  }
  const uint8_t* records = bytes.data() + kJournalHeaderSize;
  for (uint32_t rec_idx = 0; rec_idx < n; ++rec_idx) {
    const uint32_t page_no = get_u32(records + size_t{rec_idx} * kJournalRecordSize);
    // Page 0 would make page_offset wrap to a huge offset, and a number past db_pages would make
    // the restore grow the file.
    if (page_no == 0 || page_no > db_pages) {
      return StoreError::integrity("journal page " + std::to_string(page_no) +
                                   " out of bounds (db_pages=" + std::to_string(db_pages) + ")");
    }
  }
  if (has_trailer) {
    const auto trailer = journal_checksum(n, records);
    if (std::memcmp(trailer.data(), records + size_t{n} * kJournalRecordSize, trailer.size()) != 0) {
      return StoreError::integrity("journal integrity trailer mismatch");
    }
  }
  // The restored header page says how many pages the store had before the
  // interrupted transaction (the last record of page 1 wins, as on disk).
  uint32_t restored_count = 0;  // 0: no trusted header image
  for (uint32_t rec_idx = 0; rec_idx < n; ++rec_idx) {
    const uint8_t* rec = records + size_t{rec_idx} * kJournalRecordSize;
    QEL_TRY(write_all_at(*main, std::span<const uint8_t>(rec + 4, kPageSize), page_offset(get_u32(rec))));
    if (get_u32(rec) == 1) {
      restored_count = verify_checksum(1, rec + 4) ? get_u32(rec + 4 + kHeaderPageCountOffset) : 0;
    }
  }
  // The restored pages must be durable before the journal is deleted, or a crash could lose both.
  QEL_TRY(sync_file(*main));
  // Pages the transaction appended lie past the restored count: cut them
  // off, so the file is exactly as long as its header says. Only a count
  // from a checksummed header image is trusted to shorten a file.
  if (restored_count >= 1 && main_len > uint64_t{restored_count} * kPageSize) {
    // With a restored count of 3, a 40960-byte file is cut to 24576.
    QEL_TRY(main->truncate(uint64_t{restored_count} * kPageSize));
    QEL_TRY(sync_file(*main));
  }
  main.reset();
  auto removed = ops.remove(jpath);
  if (!removed && !removed.error().is_not_found()) {
    return removed.error();
  }
  // Makes the deletion durable; otherwise a crash could bring the journal back, and its old images
  // would overwrite later commits.
  return sync_parent_dir(ops, jpath);
}

}  // namespace qel::store
