#include "vec/score_kernel.h"

#include "vec/slot_blocks.h"

namespace qel::vec {
namespace {

// One lane per row. GCC lowers this generic vector type to whatever the clone
// targets (one zmm, two ymm or four xmm registers), lane-wise and IEEE-exact.
typedef float Lanes __attribute__((vector_size(64), aligned(64), may_alias));
static_assert(sizeof(Lanes) / sizeof(float) == SlotBlocks::kLanes);

// Macros rather than helpers: a function passing Lanes by value would have a
// different ABI in each clone. The output need not be aligned.
#define QEL_VEC_LOAD(p) (*reinterpret_cast<const Lanes*>(p))
#define QEL_VEC_STORE(p, v)                    \
  do {                                         \
    const Lanes qel_vec_value_ = (v);          \
    __builtin_memcpy((p), &qel_vec_value_, sizeof(Lanes)); \
  } while (0)

// Four blocks in flight: four independent add chains, enough to cover the add
// latency while the loads stream.
constexpr uint64_t kBlocksPerStep = 4;

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
void score_blocks(const float* blocks, uint64_t dim, uint64_t block_count, const float* query,
                  float* out) {
  const uint64_t stride = dim * SlotBlocks::kLanes;
  const Lanes negative_zero = -Lanes{};
  const float one = 1.0f;
  uint64_t block_idx = 0;
  for (; block_idx + kBlocksPerStep <= block_count; block_idx += kBlocksPerStep) {
    const float* p0 = blocks + block_idx * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    Lanes a0 = negative_zero, a1 = negative_zero, a2 = negative_zero, a3 = negative_zero;
    for (uint64_t component = 0; component < dim; ++component) {
      const float q = query[component];
      const uint64_t at = component * SlotBlocks::kLanes;
      const Lanes m0 = QEL_VEC_LOAD(p0 + at) * q;
      const Lanes m1 = QEL_VEC_LOAD(p1 + at) * q;
      const Lanes m2 = QEL_VEC_LOAD(p2 + at) * q;
      const Lanes m3 = QEL_VEC_LOAD(p3 + at) * q;
      a0 = a0 + m0;
      a1 = a1 + m1;
      a2 = a2 + m2;
      a3 = a3 + m3;
    }
    float* o = out + block_idx * SlotBlocks::kLanes;
    QEL_VEC_STORE(o, one - a0);
    QEL_VEC_STORE(o + 16, one - a1);
    QEL_VEC_STORE(o + 32, one - a2);
    QEL_VEC_STORE(o + 48, one - a3);
  }
  for (; block_idx < block_count; ++block_idx) {
    const float* p = blocks + block_idx * stride;
    Lanes acc = negative_zero;
    for (uint64_t component = 0; component < dim; ++component) {
      const Lanes m = QEL_VEC_LOAD(p + component * SlotBlocks::kLanes) * query[component];
      acc = acc + m;
    }
    QEL_VEC_STORE(out + block_idx * SlotBlocks::kLanes, one - acc);
  }
}

float score_row_reference(const float* row, const float* query, uint64_t dim) {
  float dot = -0.0f;
  for (uint64_t component = 0; component < dim; ++component) {
    const float product = row[component] * query[component];
    dot = dot + product;
  }
  return 1.0f - dot;
}

}  // namespace qel::vec
