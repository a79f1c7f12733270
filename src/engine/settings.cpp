/*
 * Turns two environment variables into process-wide numbers and tests elapsed time against a given
 * amount. Each getter parses its variable once and keeps the result in a function-local static, so
 * a later change to the environment has no effect on a value already read. Callers pass the amount
 * to elapsed_reaches themselves.
 */
#include "engine/settings.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "engine/number_text.h"

namespace qel::engine {

namespace {

// Digits with one optional "+"; no "-".
constexpr NumberSyntax kSettingSyntax{.plus_sign = true, .minus_sign = false};

uint64_t read_once(const char* name, uint64_t fallback) { return parse_setting(std::getenv(name), fallback); }

}  // namespace

uint64_t parse_setting(const char* raw, uint64_t fallback) {
  if (raw == nullptr) return fallback;
  // ASCII digits are all the grammar accepts, so text that is not valid
  // UTF-8 falls back as well.
  std::optional<uint64_t> value = read_unsigned(raw, kSettingSyntax);
  return value.value_or(fallback);
}

uint64_t index_publish_min_interval_ms() {
  static const uint64_t value = read_once("MORVA_INDEX_PUBLISH_MIN_INTERVAL_MS", kDefaultPublishMinIntervalMs);
  return value;
}

uint64_t index_demand_ttl_sec() {
  static const uint64_t value = read_once("MORVA_INDEX_DEMAND_TTL_SEC", kDefaultDemandTtlSec);
  return value;
}

bool elapsed_reaches(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now,
                     uint64_t amount, SettingUnit unit) {
  const uint64_t unit_ns = unit == SettingUnit::Milliseconds ? 1'000'000 : 1'000'000'000;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Dividing first detects overflow before it can happen: 20'000'000'000 seconds is above kMax /
  // unit_ns = 18'446'744'073, so the limit becomes kMax instead of wrapping to a much shorter
  // time.
  const uint64_t limit_ns = amount > kMax / unit_ns ? kMax : amount * unit_ns;
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  const uint64_t elapsed_ns = span < 0 ? 0 : static_cast<uint64_t>(span);
  return elapsed_ns >= limit_ns;
}

}  // namespace qel::engine
