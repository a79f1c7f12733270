// The engine's two environment settings, each read once per process:
//   MORVA_INDEX_PUBLISH_MIN_INTERVAL_MS  milliseconds, default 250
//   MORVA_INDEX_DEMAND_TTL_SEC           seconds, default 900
//
// Grammar: an optional single leading "+", then one or more ASCII digits and
// nothing else, fitting in 64 unsigned bits; anything else (unset, empty,
// blanks, "-", a second "+", overflow, text that is not valid UTF-8) gives
// the default. The raw unsigned count is kept as read: a huge value must not
// turn into an overflowing deadline, so callers compare the time elapsed
// since an instant against it (`elapsed_reaches`) and never compute
// "instant + setting".
//
// Thread safety: the first use initialises under the platform's one-time
// initialisation; afterwards the values are read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qel::engine {

enum class SettingUnit : uint8_t { Milliseconds, Seconds };

inline constexpr uint64_t kDefaultPublishMinIntervalMs = 250;
inline constexpr uint64_t kDefaultDemandTtlSec = 900;

// Minimum gap between two publications of one table's read models (ms).
uint64_t index_publish_min_interval_ms();
// How long a reader's demand for a table's read models stays valid (s).
uint64_t index_demand_ttl_sec();

// The setting grammar applied to one raw value (null = unset).
uint64_t parse_setting(const char* raw, uint64_t fallback);

// Whether the time from `since` to `now` is at least `amount` units. A
// negative span counts as zero; the comparison is done in unsigned
// nanoseconds with the amount saturated, so no value overflows.
bool elapsed_reaches(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now,
                     uint64_t amount, SettingUnit unit);

}  // namespace qel::engine
