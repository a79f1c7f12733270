/*
 * Picks the widest instruction set the processor supports, then lets the QEL_SIMD environment
 * variable lower that choice. Both levels are computed on first use and kept in function-local
 * statics, so changing the variable later has no effect.
 */
#include "common/cpu/simd_level.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qel::cpu {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// F16C straight from CPUID: Clang 14's __builtin_cpu_supports does not know
// the name and refuses to compile it.
bool cpu_has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
#endif

SimdLevel detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The four extensions are required together: a processor with avx512f but no avx512vl falls
  // through to the avx2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl")) {
    return SimdLevel::avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c()) {
    return SimdLevel::avx2;
  }
#endif
  return SimdLevel::portable;
}

SimdLevel capped() {
  SimdLevel level = cpu_simd_level();
  if (const char* wanted = std::getenv("QEL_SIMD"); wanted != nullptr && *wanted != '\0') {
    // An unknown name caps nothing: the variable is a test switch, not a setting.
    if (const auto cap = parse_simd_level(wanted); cap && static_cast<int>(*cap) < static_cast<int>(level)) {
      // Reached only when the cap is lower: with avx2 detected, "avx512" changes nothing and
      // "portable" gives portable. The comparison needs the enumerators ordered from narrowest to
      // widest.
      level = *cap;
    }
  }
  return level;
}

}  // namespace

SimdLevel cpu_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel simd_level() {
  static const SimdLevel level = capped();
  return level;
}

bool cpu_has_avx512_vnni() {
#if defined(__x86_64__) || defined(__i386__)
  // Asks for the processor's own level, not the capped one, so QEL_SIMD=portable does not turn
  // this off.
  static const bool vnni = cpu_simd_level() == SimdLevel::avx512 && __builtin_cpu_supports("avx512vnni");
  return vnni;
#else
  return false;
#endif
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::portable: return "portable";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::avx512: return "avx512";
  }
  return "portable";
}

// Matches exactly, case included: "AVX2" gives nullopt, which capped() treats as no cap.
std::optional<SimdLevel> parse_simd_level(std::string_view name) {
  if (name == "portable") return SimdLevel::portable;
  if (name == "avx2") return SimdLevel::avx2;
  if (name == "avx512") return SimdLevel::avx512;
  return std::nullopt;
}

}  // namespace qel::cpu
