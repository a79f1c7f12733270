// The figures the C++ benchmarks print: the median (or best) of a side's
// rounds with the range of the rounds beside it, and the speed relative to
// the peer, the peer's time / ours (above 1: ours is faster), round by round.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qel::bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// The peer's time / ours of each round (the two lists in round order).
inline std::vector<double> speed_ratios(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> out;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) out.push_back(ours[i] > 0 ? peer[i] / ours[i] : 0.0);
  return out;
}

// "median [min - max]" of the values scaled by `scale`, each with `format`.
inline std::string with_range(const std::vector<double>& values, double scale = 1.0, const char* format = "%.2f") {
  const Spread s = spread_of(values);
  char out[128];
  std::string f = std::string(format) + " [" + format + " - " + format + "]";
  std::snprintf(out, sizeof out, f.c_str(), s.median * scale, s.min * scale, s.max * scale);
  return out;
}

// The speed of ours relative to the peer, round by round: "median [min - max]".
inline std::string speed_cell(const std::vector<double>& ours, const std::vector<double>& peer) {
  return with_range(speed_ratios(ours, peer));
}

}  // namespace qel::bench
