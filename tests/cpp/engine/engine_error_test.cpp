/*
 * Pins down the engine's error value as its users see it: which factory gives which kind, the
 * number behind each kind, and the text that display() builds from the message. Corruption kinds
 * are checked in the same way, and one test sends an error through Result to show that it arrives
 * intact. The last test runs store errors through store_error_to_engine_error and compares kind,
 * message, display text and corruption kind with a table. The numbers are written as literals, so
 * reordering an enum fails here even though the names still match.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/result.h"
#include "store/store_error.h"

namespace qel::engine {
namespace {

TEST(EngineError, VariantsAndDisplayTexts) {
  struct Case {
    EngineError error;
    EngineError::Kind kind;
    uint8_t number;
    const char* display;
  } cases[] = {
      {EngineError::operational("no such thing"), EngineError::Kind::Operational, 0, "no such thing"},
      {EngineError::unsupported("not here"), EngineError::Kind::Unsupported, 1, "not here"},
      {EngineError::programming("Incorrect number of bindings supplied: 1 surplus parameter(s)"),
       EngineError::Kind::Programming, 2, "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {EngineError::integrity("UNIQUE constraint failed: t.a"), EngineError::Kind::Integrity, 3,
       "UNIQUE constraint failed: t.a"},
      {EngineError::corrupt("checksum mismatch on page 7", CorruptionKind::CrcMismatch), EngineError::Kind::Corrupt, 4,
       "storage corruption: checksum mismatch on page 7"},
      {EngineError::io("io error: disk full"), EngineError::Kind::Io, 5, "storage io error: io error: disk full"},
      {EngineError::snapshot_fence("snapshot fence tripped"), EngineError::Kind::SnapshotFence, 6,
       "snapshot fence tripped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<uint8_t>(c.error.kind()), c.number);
    EXPECT_EQ(c.error.display(), c.display);
  }
  // Index 4 is the corrupt row, so a row added above it would move this check to another error.
  // message() stays bare while display() puts "storage corruption: " in front.
  EXPECT_EQ(cases[4].error.message(), "checksum mismatch on page 7");
}

TEST(EngineError, CorruptionKindsKeepTheirNumbers) {
  const std::pair<CorruptionKind, uint8_t> kinds[] = {{CorruptionKind::CrcMismatch, 0},
                                                      {CorruptionKind::FreelistCorruption, 1},
                                                      {CorruptionKind::Integrity, 2},
                                                      {CorruptionKind::PageOutOfBounds, 3}};
  for (auto [kind, number] : kinds) {
    EngineError error = EngineError::corrupt("m", kind);
    EXPECT_EQ(error.corruption_kind(), kind);
    EXPECT_EQ(static_cast<uint8_t>(error.corruption_kind()), number);
  }
}

TEST(EngineError, TravelsInResults) {
  // The lambda returns a bare EngineError, so this also needs the implicit conversion into a
  // failed Result; the plain 3 further down takes the success side in the same way.
  auto fails = []() -> Result<void, EngineError> { return EngineError::operational("x"); };
  Result<void, EngineError> result = fails();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "x");
  Result<int, EngineError> value = 3;
  EXPECT_EQ(*value, 3);
}

TEST(EngineError, StoreErrorsConvertByTable) {
  using store::StoreError;
  struct Case {
    StoreError error;
    EngineError::Kind kind;
    // Left empty for kinds other than Corrupt; the loop then does not read corruption_kind().
    std::optional<CorruptionKind> corruption;
    // An owning string, because the errno row builds its text at run time from the store error's
    // own display().
    std::string display;
  } cases[] = {
      {StoreError::io_errno(28), EngineError::Kind::Io, std::nullopt,
       "storage io error: " + StoreError::io_errno(28).display()},
      {StoreError::crc_mismatch(7, 0xdeadbeef, 0x1), EngineError::Kind::Corrupt, CorruptionKind::CrcMismatch,
       "storage corruption: checksum mismatch on page 7 (expected 0xdeadbeef, got 0x00000001)"},
      {StoreError::freelist_corruption("trunk 9 loops"), EngineError::Kind::Corrupt, CorruptionKind::FreelistCorruption,
       "storage corruption: freelist corruption: trunk 9 loops"},
      {StoreError::integrity("bad cell"), EngineError::Kind::Corrupt, CorruptionKind::Integrity,
       "storage corruption: integrity violation: bad cell"},
      {StoreError::read_only("begin_write"), EngineError::Kind::Corrupt, CorruptionKind::Integrity,
       "storage corruption: integrity violation: begin_write: pager is read-only"},
      {StoreError::page_out_of_bounds(12, 4), EngineError::Kind::Corrupt, CorruptionKind::PageOutOfBounds,
       "storage corruption: page 12 out of bounds (db_size=4)"},
      {StoreError::snapshot_fence("snapshot fenced off"), EngineError::Kind::SnapshotFence, std::nullopt,
       "snapshot fenced off"},
  };
  for (const Case& c : cases) {
    EngineError converted = store_error_to_engine_error(c.error);
    EXPECT_EQ(converted.kind(), c.kind) << c.display;
    // The engine message is the whole store display text, with any engine prefix added only by
    // display(). The read_only row shares Corrupt and Integrity with the integrity row, so the
    // text is what tells those two apart.
    EXPECT_EQ(converted.message(), c.error.display());
    EXPECT_EQ(converted.display(), c.display);
    if (c.corruption) {
      EXPECT_EQ(converted.corruption_kind(), *c.corruption) << c.display;
    }
  }
}

}  // namespace
}  // namespace qel::engine
