/*
 * Pins the exact wording of store errors, which other tests compare as whole strings. Errors are
 * built through StoreError's factory functions and read back as display text, debug text, bare
 * message and I/O kind. The tables pair each error with its expected text, so a change of wording
 * has to be made here too.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qel::store {
namespace {

TEST(StoreErrorTest, DisplayAndDebugTextsOfEveryVariant) {
  struct Case {
    StoreError error;
    const char* display;
    const char* debug;
  };
  // Checksums are shown as eight zero-padded hex digits in the display text but as decimals in the
  // debug text: 0xdeadbeef becomes 3735928559, and 0x1 becomes 0x00000001 and 1. The read-only
  // error takes just the operation's name and adds the rest itself; it displays as an integrity
  // violation, and only its debug text names ReadOnly.
  const Case cases[] = {
      {StoreError::crc_mismatch(7, 0xdeadbeef, 0x1),
       "checksum mismatch on page 7 (expected 0xdeadbeef, got 0x00000001)",
       "CrcMismatch { page_no: 7, expected: 3735928559, actual: 1 }"},
      {StoreError::freelist_corruption("double free: page 9 is already on the head trunk"),
       "freelist corruption: double free: page 9 is already on the head trunk",
       "FreelistCorruption { detail: \"double free: page 9 is already on the head trunk\" }"},
      {StoreError::integrity("begin_write: a transaction is already open"),
       "integrity violation: begin_write: a transaction is already open",
       "Integrity { detail: \"begin_write: a transaction is already open\" }"},
      {StoreError::page_out_of_bounds(4, 3), "page 4 out of bounds (db_size=3)",
       "PageOutOfBounds { page_no: 4, db_size: 3 }"},
      {StoreError::snapshot_fence("snapshot moved"), "snapshot moved", "SnapshotFence { detail: \"snapshot moved\" }"},
      {StoreError::read_only("begin_write"), "integrity violation: begin_write: pager is read-only",
       "ReadOnly { detail: \"begin_write: pager is read-only\" }"},
      {StoreError::io_custom(IoKind::NotConnected, "pager file already closed"), "io error: pager file already closed",
       "Io(Custom { kind: NotConnected, error: \"pager file already closed\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// message() is the display text without the kind's prefix.
TEST(StoreErrorTest, MessageDropsOnlyTheKindsPrefix) {
  // Snapshot-fence and out-of-bounds errors display without a prefix, so their message equals
  // their display text. The read-only suffix belongs to the message and stays.
  const std::pair<StoreError, const char*> cases[] = {
      {StoreError::io_custom(IoKind::NotConnected, "pager file already closed"), "pager file already closed"},
      {StoreError::integrity("no root"), "no root"},
      {StoreError::freelist_corruption("double free"), "double free"},
      {StoreError::snapshot_fence("snapshot moved"), "snapshot moved"},
      {StoreError::read_only("checkpoint"), "checkpoint: pager is read-only"},
      {StoreError::page_out_of_bounds(4, 3), "page 4 out of bounds (db_size=3)"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
}

TEST(StoreErrorTest, OsErrorsShowTheSystemText) {
  const StoreError err = StoreError::io_errno(ENOSPC);
  // The expected text comes from strerror because its wording depends on the C library and locale.
  EXPECT_EQ(err.display(), std::string("io error: ") + std::strerror(ENOSPC));
  EXPECT_EQ(err.io_kind(), IoKind::StorageFull);
  EXPECT_EQ(StoreError::io_errno(ENOENT).io_kind(), IoKind::NotFound);
  // 28 is the value of ENOSPC on Linux; the debug text keeps the raw number beside the mapped
  // kind.
  EXPECT_NE(err.debug_string().find("code: 28"), std::string::npos);
}

}  // namespace
}  // namespace qel::store
