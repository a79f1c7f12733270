/*
 * Estimates the memory still available as the smaller of the machine's figure and the cgroup's
 * remaining allowance, or whichever one can be read.
 */
#include "graph/memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::graph {
namespace {

std::optional<uint64_t> mem_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    // Drops the rest of the line, unit included, so the next read starts at a key.
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> read_number(const char* path) {
  std::ifstream in(path);
  std::string text;
  // The text "max" means the group has no limit, so it gives no number.
  if (!(in >> text) || text == "max") return std::nullopt;
  std::istringstream parse(text);
  uint64_t value = 0;
  if (!(parse >> value)) return std::nullopt;
  return value;
}

// cgroup v2: what is left below this process's group's limit.
std::optional<uint64_t> cgroup_headroom() {
  const auto limit = read_number("/sys/fs/cgroup/memory.max");
  if (!limit) return std::nullopt;
  const uint64_t used = read_number("/sys/fs/cgroup/memory.current").value_or(0);
  // Usage at or above the limit gives 0 instead of wrapping; unreadable usage counts as 0.
  return *limit > used ? *limit - used : 0;
}

}  // namespace

std::optional<uint64_t> available_memory() {
  const auto machine = mem_available();
  const auto group = cgroup_headroom();
  if (machine && group) return std::min(*machine, *group);
  return machine ? machine : group;
}

}  // namespace qel::graph
