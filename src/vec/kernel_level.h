// Which instruction-set variant of the vec kernels runs.
//
// Every kernel with SIMD variants (normalize.h, score_kernel.h,
// sketch_kernel.h, transpose.h) keeps one plain function per level, compiled
// with `__attribute__((target("...")))`, and looks up the variant of
// kernel_level() at each call. The level starts as cpu::simd_level() (the
// processor's, capped by QEL_SIMD); tests move it to run every variant the
// processor has, whatever the dispatcher would pick. All variants give the
// same bits, so the level changes speed, never answers.
#pragma once

#include "common/cpu/simd_level.h"

namespace qel::vec {

cpu::SimdLevel kernel_level();

// Whether the sketch kernel may use AVX-512 VNNI: kernel_level() is avx512
// and the processor has it.
bool kernel_level_has_vnni();

// Test-only: makes every vec kernel run its `level` variant from now on.
// Returns false, changing nothing, when this processor cannot run it. Not
// for use while another thread runs a kernel.
bool select_kernels_for_testing(cpu::SimdLevel level);

}  // namespace qel::vec
