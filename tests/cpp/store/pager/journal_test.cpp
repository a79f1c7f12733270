// The rollback journal's trailer and the hot-journal replay at open, with
// journals forged byte by byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "pager_test_util.h"
#include "store/journal.h"

namespace qel::store {
namespace {

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::pattern_page;
using test::snapshot;

// Checks how Pager::open treats a journal it finds beside the store: replay it, delete it, refuse
// to open, or leave it alone. The fixture commits a small store and keeps its bytes in main_, and
// forge turns a Forged description into raw journal bytes. The replay tests put both files on the
// simulated disk, open the store, then compare the files' raw bytes and the error text. The
// table-driven tests put both files back before each case, because an earlier open may have
// rewritten one and deleted the other.
const std::string kPath = "/db/store.qel";
const std::string kJournal = "/db/store.qel.journal";

std::string hex(const std::array<uint8_t, 8>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    // Two hex digits plus the terminating NUL fit in buf, so eight bytes give a 16-character
    // string.
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Both records are zero apart from their page numbers. The same buffer is hashed with count 1 and
// then count 2, so the second value also depends on the second record.
TEST(JournalChecksumTest, MatchesTheKnownTrailers) {
  std::vector<uint8_t> records(2 * kJournalRecordSize, 0);
  put_u32(records.data(), 1);
  put_u32(records.data() + kJournalRecordSize, 2);
  EXPECT_EQ(hex(journal_checksum(1, records.data())), "38b5b26b5cfcb4d7");
  EXPECT_EQ(hex(journal_checksum(2, records.data())), "3e3ebabdaaa30139");
  EXPECT_EQ(journal_path("dir/a.db"), "dir/a.db.journal");
}

// The defaults describe a well-formed journal once records are given; a case overrides just the
// fields it wants to vary.
struct Forged {
  std::string variant = "N2";
  uint8_t byte10 = 0;
  std::vector<std::pair<uint32_t, PageBuf>> records;
  std::optional<uint32_t> count = std::nullopt;  // default: records.size()
  bool trailer = true;
  bool corrupt_trailer = false;
  size_t drop_tail = 0;
};

// Layout: a 16-byte header (8 bytes of magic, two variant bytes, byte 10, a zero byte, the count
// at offset 12), then one 4-byte page number and page image per record, then the optional 8-byte
// trailer.
std::vector<uint8_t> forge(const Forged& f) {
  std::vector<uint8_t> out(16, 0);
  std::memcpy(out.data(), "MORVA-JR", 8);
  out[8] = static_cast<uint8_t>(f.variant[0]);
  out[9] = static_cast<uint8_t>(f.variant[1]);
  out[10] = f.byte10;
  // The count can disagree with the records that follow, for example 3 in the header with one
  // record behind it.
  put_u32(out.data() + 12, f.count.value_or(static_cast<uint32_t>(f.records.size())));
  for (const auto& [page_no, image] : f.records) {
    uint8_t num[4];
    put_u32(num, page_no);
    out.insert(out.end(), num, num + 4);
    out.insert(out.end(), image.begin(), image.end());
  }
  if (f.trailer) {
    // Hashes the records really present, starting after the header, even when f.count claims
    // another number.
    auto trailer = journal_checksum(static_cast<uint32_t>(f.records.size()), out.data() + 16);
    // Flips one bit and keeps the length, so the journal is complete and only the trailer
    // comparison can fail.
    if (f.corrupt_trailer) trailer[7] ^= 1;
    out.insert(out.end(), trailer.begin(), trailer.end());
  }
  // Cuts from the end, trailer included; drop_tail must not exceed the size built so far. With no
  // records and no trailer, dropping 6 leaves 10 of the 16 header bytes.
  out.resize(out.size() - f.drop_tail);
  return out;
}

class ReplayTest : public ::testing::Test {
 protected:
  // A committed five-page store whose page 4 and 5 hold patterns 4 and 5.
  void SetUp() override {
    auto pager = std::move(*Pager::open(kPath, sim_));
    ASSERT_OK(pager->begin_write());
    for (uint32_t page_no = 4; page_no <= 5; ++page_no) {
      // A new store already has three pages, so the first append must return 4.
      ASSERT_EQ(*pager->append_page(), page_no);
      ASSERT_OK(pager->write_page(page_no, pattern_page(page_no)));
    }
    ASSERT_OK(pager->commit());
    main_ = *sim_.contents(kPath);
  }

  // Replay puts the image on disk as it stands, checksum included, so forged images need a valid
  // checksum to equal what page_on_disk returns.
  PageBuf stamped(uint32_t seed) {
    PageBuf page = pattern_page(seed);
    stamp_checksum(page.data());
    return page;
  }

  // Reads the simulated disk directly, so no pager cache can hide what was really written.
  PageBuf page_on_disk(uint32_t page_no) {
    auto bytes = *sim_.contents(kPath);
    return PageBuf(bytes.begin() + page_offset(page_no), bytes.begin() + page_offset(page_no) + kPageSize);
  }

  CrashSimFileOps sim_;
  // The committed bytes, used both to reset the store before a case and as the expected content
  // when nothing may change.
  std::vector<uint8_t> main_;
};

TEST_F(ReplayTest, HotJournalsAreReplayedAndOthersDeleted) {
  struct Case {
    const char* name;
    Forged journal;
    bool replayed;
  };
  // A missing trailer is accepted for NL, while the same omission in N2 fails the open in the next
  // test. Count 0 means nothing to replay even though a record and a trailer follow.
  const Case cases[] = {
      {"N2 with trailer", {.records = {{4, stamped(40)}, {5, stamped(50)}}}, true},
      {"NL without trailer",
       {.variant = "NL", .records = {{4, stamped(40)}, {5, stamped(50)}}, .trailer = false},
       true},
      {"record for the last page", {.records = {{5, stamped(40)}, {5, stamped(50)}}}, true},
      {"count 0", {.records = {{4, stamped(40)}}, .count = 0}, false},
      {"unknown variant", {.variant = "N3", .records = {{4, stamped(40)}}}, false},
      {"N2 with non-zero byte 10", {.byte10 = 1, .records = {{4, stamped(40)}}}, false},
      {"shorter than its header", {.records = {}, .trailer = false, .drop_tail = 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.put_file(kPath, main_);
    sim_.put_file(kJournal, forge(c.journal));
    auto pager = Pager::open(kPath, sim_);
    ASSERT_OK(pager);
    EXPECT_FALSE(sim_.exists(kJournal));
    if (c.replayed) {
      // Later records win: page 5 ends as pattern 50 in every replayed case.
      EXPECT_EQ(page_on_disk(5), stamped(50));
    } else {
      EXPECT_EQ(*sim_.contents(kPath), main_);
    }
    pager->reset();
  }
}

TEST_F(ReplayTest, DamagedHotJournalsFailTheOpenAndChangeNothing) {
  struct Case {
    const char* name;
    Forged journal;
    std::string text;
  };
  // Header plus one record: 16 + 4 + 8192 = 8212 bytes. An N2 journal for one page therefore needs
  // 8220.
  const size_t one = 16 + kJournalRecordSize;
  // The cut journal has 16 + 2 * 8196 + 8 = 16416 bytes, less 9000 leaves 7416. In the page 6 case
  // a valid record for page 4 comes first, so an unchanged main file shows that bounds are checked
  // before any image is written.
  const Case cases[] = {
      {"N2 missing its trailer",
       {.records = {{4, stamped(40)}}, .trailer = false},
       "integrity violation: journal truncated: have " + std::to_string(one) + " bytes, need " +
           std::to_string(one + 8) + " for 1 pages"},
      {"cut inside a record",
       {.records = {{4, stamped(40)}, {5, stamped(50)}}, .drop_tail = 9000},
       "integrity violation: journal truncated: have " + std::to_string(one + kJournalRecordSize + 8 - 9000) +
           " bytes, need " + std::to_string(one + kJournalRecordSize + 8) + " for 2 pages"},
      {"count larger than the records",
       {.records = {{4, stamped(40)}}, .count = 3},
       "integrity violation: journal truncated: have " + std::to_string(one + 8) + " bytes, need " +
           std::to_string(16 + 3 * kJournalRecordSize + 8) + " for 3 pages"},
      {"page beyond the file",
       {.records = {{4, stamped(40)}, {6, stamped(60)}}},
       "integrity violation: journal page 6 out of bounds (db_pages=5)"},
      {"page 0", {.records = {{0, stamped(40)}}}, "integrity violation: journal page 0 out of bounds (db_pages=5)"},
      {"trailer mismatch",
       {.records = {{4, stamped(40)}}, .corrupt_trailer = true},
       "integrity violation: journal integrity trailer mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.put_file(kPath, main_);
    const auto journal = forge(c.journal);
    sim_.put_file(kJournal, journal);
    auto pager = Pager::open(kPath, sim_);
    ASSERT_FALSE(pager);
    EXPECT_EQ(pager.error().display(), c.text);
    EXPECT_EQ(*sim_.contents(kPath), main_) << "the main file was written";
    EXPECT_EQ(*sim_.contents(kJournal), journal) << "the journal was touched";
  }
}

// Only "no such file" means "no journal". Any other failure to look at or
// read a journal fails the open and leaves the journal for the next try:
// pretending it is absent would let the next begin truncate it.
TEST_F(ReplayTest, IoErrorsAroundTheJournalFailTheOpenAndKeepIt) {
  const Forged hot{.records = {{4, stamped(40)}}};
  struct Case {
    const char* name;
    CallKind kind;
    int err;
  };
  const Case cases[] = {
      {"metadata", CallKind::FileSize, EACCES},
      {"open", CallKind::Open, EACCES},
      {"read", CallKind::Read, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.put_file(kPath, main_);
    sim_.put_file(kJournal, forge(hot));
    FaultFileOps faults(sim_);
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    // The main file's path does not end in this suffix, so its own calls go through untouched.
    rule.path_suffix = ".journal";
    rule.err = c.err;
    faults.add_rule(rule);
    auto pager = Pager::open(kPath, faults);
    ASSERT_FALSE(pager);
    EXPECT_EQ(pager.error().display(), std::string("io error: ") + std::strerror(c.err));
    EXPECT_TRUE(sim_.exists(kJournal));
    EXPECT_EQ(*sim_.contents(kPath), main_);
    // The next open, with the disk healthy again, replays it.
    auto healthy = Pager::open(kPath, sim_);
    ASSERT_OK(healthy);
    EXPECT_EQ(page_on_disk(4), stamped(40));
  }
  // Failures while writing the images back or removing the journal: the
  // journal stays as well. (The replay opens the main file a second time.)
  struct Late {
    const char* name;
    CallKind kind;
    std::string suffix;
    uint64_t nth;
  };
  // With nth 1 the first open of the main file succeeds and the replay's own open fails. The
  // suffix .qel does not match the journal's path.
  const Late late[] = {{"main file open", CallKind::Open, ".qel", 1},
                       {"image write", CallKind::Write, ".qel", 0},
                       {"main sync", CallKind::SyncAll, ".qel", 0},
                       {"journal delete", CallKind::Remove, ".journal", 0}};
  for (const Late& c : late) {
    SCOPED_TRACE(c.name);
    sim_.put_file(kPath, main_);
    sim_.put_file(kJournal, forge(hot));
    FaultFileOps faults(sim_);
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.path_suffix = c.suffix;
    rule.nth = c.nth;
    rule.err = EIO;
    faults.add_rule(rule);
    auto pager = Pager::open(kPath, faults);
    ASSERT_FALSE(pager);
    EXPECT_EQ(pager.error().display(), std::string("io error: ") + std::strerror(EIO));
    // The main file is not compared here, since images may already be written when the sync or the
    // delete fails. Keeping the journal lets a later open replay them again.
    EXPECT_TRUE(sim_.exists(kJournal));
  }
}

// Opening some other file by mistake must never rewrite it from a journal
// lying next to it (nor delete that journal).
TEST_F(ReplayTest, NoRecoveryOnAFileWithoutTheStoreMagic) {
  auto foreign = main_;
  // The literal is 15 characters plus its NUL, which fills exactly 16 bytes.
  std::memcpy(foreign.data(), "SQLite format 3\0", 16);
  // Must follow the memcpy, because the checksum covers the bytes just changed; a stale one would
  // fail the open before the missing magic mattered.
  stamp_checksum(foreign.data());  // even with a valid page 1 checksum
  const auto journal = forge(Forged{.records = {{4, stamped(40)}}});
  sim_.put_file(kPath, foreign);
  sim_.put_file(kJournal, journal);
  {
    auto pager = Pager::open(kPath, sim_);
    ASSERT_OK(pager);  // the magic itself is not verified
  }
  EXPECT_EQ(*sim_.contents(kPath), foreign);
  EXPECT_EQ(*sim_.contents(kJournal), journal);

  // Damages the stored checksum itself, so page 1 no longer verifies and the open fails. The
  // journal is still in place from the first half and must survive this too.
  foreign[kChecksumOffset] ^= 0xff;  // and a file whose page 1 is not ours at all
  sim_.put_file(kPath, foreign);
  auto pager = Pager::open(kPath, sim_);
  ASSERT_FALSE(pager);
  EXPECT_EQ(pager.error().kind(), StoreError::Kind::CrcMismatch);
  EXPECT_EQ(*sim_.contents(kPath), foreign);
  EXPECT_EQ(*sim_.contents(kJournal), journal);
}

}  // namespace
}  // namespace qel::store
