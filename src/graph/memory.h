// How much memory this process can still take before the kernel has to
// reclaim what it cannot: the machine's MemAvailable, narrowed by the
// cgroup's limit when one is set. Kernels that size per-thread scratch by it
// refuse (or use fewer threads) rather than be killed by an overcommitting
// kernel halfway through.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::graph {

// nullopt when neither /proc/meminfo nor the cgroup files can be read.
std::optional<uint64_t> available_memory();

}  // namespace qel::graph
