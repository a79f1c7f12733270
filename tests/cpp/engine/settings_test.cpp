/*
 * Checks how raw text becomes an unsigned setting, how the two index settings hold on to the value
 * of their first read, and how elapsed time is compared with a setting at the ends of the number
 * range.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

namespace qel::engine {
namespace {

TEST(Settings, Grammar) {
  struct Case {
    const char* raw;
    uint64_t expected;
  } cases[] = {
      {nullptr, 250},
      {"", 250},
      {"+40", 40},
      {"40", 40},
      {"0", 0},
      {" 40", 250},
      {"40 ", 250},
      {"-40", 250},
      {"+", 250},
      {"++40", 250},
      {"4x", 250},
      {"0x10", 250},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", 250},
      {"\xff"
       "1",
       250},
  };
  // The fallback 250 is not spelled by any text in the table, so that result means the text was
  // refused. 2^64 is one past the largest value and must give 250, not wrap to 0.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_setting(c.raw, 250), c.expected) << (c.raw ? c.raw : "(unset)");
  }
}

// Both settings are read once per process, on first use.
TEST(Settings, ReadOncePerProcess) {
  ::setenv("MORVA_INDEX_PUBLISH_MIN_INTERVAL_MS", "+40", 1);
  ::setenv("MORVA_INDEX_DEMAND_TTL_SEC", "", 1);
  // These must be the first uses in the process, since an earlier call would have fixed the values
  // before the setenv above. Empty text gives the default, 900.
  EXPECT_EQ(index_publish_min_interval_ms(), 40u);
  EXPECT_EQ(index_demand_ttl_sec(), 900u);
  ::setenv("MORVA_INDEX_PUBLISH_MIN_INTERVAL_MS", "7", 1);
  ::setenv("MORVA_INDEX_DEMAND_TTL_SEC", "7", 1);
  EXPECT_EQ(index_publish_min_interval_ms(), 40u);
  EXPECT_EQ(index_demand_ttl_sec(), 900u);
}

TEST(Settings, ElapsedComparisonNeverOverflows) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto since = std::chrono::steady_clock::now();
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(elapsed_reaches(since, since + milliseconds(250), 250, SettingUnit::Milliseconds));
  EXPECT_FALSE(elapsed_reaches(since, since + milliseconds(249), 250, SettingUnit::Milliseconds));
  EXPECT_TRUE(elapsed_reaches(since, since, 0, SettingUnit::Seconds));
  EXPECT_FALSE(elapsed_reaches(since, since + seconds(899), 900, SettingUnit::Seconds));
  EXPECT_TRUE(elapsed_reaches(since, since + seconds(900), 900, SettingUnit::Seconds));
  // A setting beyond any representable span is never reached; a clock that
  // went backwards counts as no time at all.
  EXPECT_FALSE(elapsed_reaches(since, since + std::chrono::hours(24 * 365 * 100), huge, SettingUnit::Seconds));
  // huge / 1000 is about 1.8e16: it fits a signed 64-bit count of milliseconds, but not one of
  // nanoseconds (1.8e22), so scaling the setting to finer ticks would overflow.
  EXPECT_FALSE(
      elapsed_reaches(since, since + std::chrono::hours(24 * 365 * 100), huge / 1000, SettingUnit::Milliseconds));
  EXPECT_FALSE(elapsed_reaches(since + seconds(5), since, 1, SettingUnit::Milliseconds));
  EXPECT_TRUE(elapsed_reaches(since + seconds(5), since, 0, SettingUnit::Milliseconds));
}

}  // namespace
}  // namespace qel::engine
