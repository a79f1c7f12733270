#include "engine/engine_error.h"

#include <gtest/gtest.h>

#include "common/result.h"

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
      {EngineError::corrupt("checksum mismatch on page 7", CorruptionKind::CrcMismatch),
       EngineError::Kind::Corrupt, 4, "storage corruption: checksum mismatch on page 7"},
      {EngineError::io("io error: disk full"), EngineError::Kind::Io, 5,
       "storage io error: io error: disk full"},
      {EngineError::snapshot_fence("snapshot fence tripped"), EngineError::Kind::SnapshotFence, 6,
       "snapshot fence tripped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<uint8_t>(c.error.kind()), c.number);
    EXPECT_EQ(c.error.display(), c.display);
  }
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
  auto fails = []() -> Result<void, EngineError> { return EngineError::operational("x"); };
  Result<void, EngineError> result = fails();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "x");
  Result<int, EngineError> value = 3;
  EXPECT_EQ(*value, 3);
}

}  // namespace
}  // namespace qel::engine
