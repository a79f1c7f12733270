// Which vector instruction sets the numeric kernels may use.
//
// Every SIMD kernel family (vec, hd, graph, embed) keeps one plain function
// per instruction set, each compiled with `__attribute__((target("...")))`,
// and picks one of them once through `simd_level()`. Nothing is built with
// `target_clones`: Clang silently makes a single function for the first
// target when the function was declared earlier without the attribute, which
// put AVX-512 instructions under plain names on processors without them.
//
// Naming rule, checked by scripts/check-simd-dispatch.sh on every build: a
// function that may hold AVX-512 instructions has "avx512" in its name; no
// other function may hold them.
//
// `simd_level()` is the processor's level, lowered by the environment
// variable QEL_SIMD ("portable", "avx2" or "avx512") when it names a lower
// one: that is how a test run or a benchmark on an AVX-512 machine takes the
// AVX2 or portable paths. The variable is read once, at the first call.
// Thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace qel::cpu {

enum class SimdLevel : int {
  portable = 0,  // no vector extension beyond the x86-64 baseline
  avx2 = 1,      // AVX2 with FMA and F16C
  avx512 = 2,    // AVX-512 F, BW, DQ and VL
};

// The widest level this processor runs, ignoring QEL_SIMD.
SimdLevel cpu_simd_level();

// The level kernels are chosen for: cpu_simd_level(), capped by QEL_SIMD.
SimdLevel simd_level();

// Whether this processor has AVX-512 VNNI (the byte dot product), on top of
// simd_level() == avx512.
bool cpu_has_avx512_vnni();

// Whether this processor can run kernels of `level` (tests use it to run
// every variant the machine has, whatever simd_level() picked).
inline bool cpu_runs(SimdLevel level) { return static_cast<int>(level) <= static_cast<int>(cpu_simd_level()); }

// Whether a dispatcher may pick kernels of `level`: within simd_level().
inline bool simd_allows(SimdLevel level) { return static_cast<int>(level) <= static_cast<int>(simd_level()); }

const char* simd_level_name(SimdLevel level);
std::optional<SimdLevel> parse_simd_level(std::string_view name);

}  // namespace qel::cpu
