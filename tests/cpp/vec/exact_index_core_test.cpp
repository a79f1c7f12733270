// The exact index core against a scalar oracle: the kernel, the bounded
// selection and the parallel merge must all give the bits and the order that
// the plain in-order float32 definition gives.
#include "vec/exact_index_core.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cpu/simd_level.h"
#include "vec/kernel_level.h"
#include "vec/normalize.h"
#include "vec/score_kernel.h"
#include "vec/sketch_kernel.h"
#include "vec/slot_blocks.h"
#include "vec/top_k.h"
#include "vec/transpose.h"

namespace qel::vec {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> random_vector(std::mt19937_64& rng, uint64_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// Bit patterns on purpose: -0.0 and NaN payloads must match too.
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The definition, one row at a time: stored rows normalised in order, the
// query normalised the same way, distance 1 - in-order dot, then ordered by
// (distance, slot) with NaN after every number.
struct Oracle {
  uint64_t dim;
  std::vector<std::vector<float>> rows;
  std::vector<int64_t> labels;
  std::vector<bool> deleted;
  std::unordered_map<int64_t, size_t> slot_of;

  void add(const std::vector<float>& v, int64_t label) {
    std::vector<float> row(dim);
    l2_normalize(v, row);
    if (auto found = slot_of.find(label); found != slot_of.end()) {
      rows[found->second] = row;
      deleted[found->second] = false;
      return;
    }
    slot_of[label] = rows.size();
    rows.push_back(row);
    labels.push_back(label);
    deleted.push_back(false);
  }

  SearchResult search(const std::vector<float>& query, uint64_t k) const {
    std::vector<float> q(dim);
    l2_normalize(query, q);
    std::vector<std::pair<float, size_t>> scored;
    for (size_t slot = 0; slot < rows.size(); ++slot) {
      if (deleted[slot]) continue;
      scored.emplace_back(score_row_reference(rows[slot].data(), q.data(), dim), slot);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.first) || std::isnan(b.first)) return !std::isnan(a.first) && std::isnan(b.first);
      return a.first < b.first;
    });
    SearchResult result;
    for (size_t idx = 0; idx < scored.size() && idx < k; ++idx) {
      result.labels.push_back(labels[scored[idx].second]);
      result.distances.push_back(scored[idx].first);
    }
    return result;
  }
};

void expect_same_result(const SearchResult& got, const SearchResult& want) {
  ASSERT_EQ(got.labels, want.labels);
  ASSERT_EQ(got.distances.size(), want.distances.size());
  for (size_t idx = 0; idx < got.distances.size(); ++idx) {
    ASSERT_TRUE(same_bits(got.distances[idx], want.distances[idx]))
        << "rank " << idx << ": " << got.distances[idx] << " vs " << want.distances[idx];
  }
}

SearchResult must_search(const ExactIndexCore& core, const std::vector<float>& query, uint64_t k) {
  auto result = core.search(query, k);
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : SearchResult{};
}

// The kernels' tests run once per instruction-set level (kernel_level.h)
// that this processor has, whatever the dispatcher would pick, so a machine
// with AVX-512 checks the AVX2 and portable variants bit for bit too.
class KernelLevelTest : public testing::TestWithParam<cpu::SimdLevel> {
 protected:
  void SetUp() override {
    if (!select_kernels_for_testing(GetParam())) {
      GTEST_SKIP() << "this processor does not run " << cpu::simd_level_name(GetParam());
    }
  }
  void TearDown() override { select_kernels_for_testing(cpu::simd_level()); }
};

std::string level_name(const testing::TestParamInfo<cpu::SimdLevel>& info) { return cpu::simd_level_name(info.param); }

const auto kEveryLevel = testing::Values(cpu::SimdLevel::portable, cpu::SimdLevel::avx2, cpu::SimdLevel::avx512);

class L2Normalize : public KernelLevelTest {};
class ScoreKernel : public KernelLevelTest {};
class SketchKernel : public KernelLevelTest {};
class ExactIndexCoreKernels : public KernelLevelTest {};
INSTANTIATE_TEST_SUITE_P(Levels, L2Normalize, kEveryLevel, level_name);
INSTANTIATE_TEST_SUITE_P(Levels, ScoreKernel, kEveryLevel, level_name);
INSTANTIATE_TEST_SUITE_P(Levels, SketchKernel, kEveryLevel, level_name);
INSTANTIATE_TEST_SUITE_P(Levels, ExactIndexCoreKernels, kEveryLevel, level_name);

TEST_P(L2Normalize, SpecialInputs) {
  struct Case {
    std::vector<float> input;
    size_t out_size;
    std::vector<float> want;  // NaN compares by isnan
  } cases[] = {
      {{0.0f, 0.0f, 0.0f}, 3, {0.0f, 0.0f, 0.0f}},
      {{3.0f, 4.0f}, 2, {0.6f, 0.8f}},
      {{1.0f, kNaN, 1.0f}, 3, {0.0f, 0.0f, 0.0f}},
      {{kInf, 1.0f}, 2, {kNaN, 0.0f}},
      {{1e30f, 1e30f}, 2, {0.0f, 0.0f}},      // sum of squares overflows
      {{1e-30f, 1e-30f}, 2, {0.0f, 0.0f}},    // and underflows
      {{3.0f, 4.0f}, 3, {0.6f, 0.8f, 0.0f}},  // output longer than input
      {{3.0f, 4.0f, 12.0f}, 2, {3.0f / 13.0f, 4.0f / 13.0f}},
  };
  for (const Case& c : cases) {
    std::vector<float> out(c.out_size, 42.0f);
    l2_normalize(c.input, out);
    for (size_t idx = 0; idx < c.want.size(); ++idx) {
      if (std::isnan(c.want[idx])) {
        EXPECT_TRUE(std::isnan(out[idx]));
      } else {
        EXPECT_EQ(out[idx], c.want[idx]) << "component " << idx;
      }
    }
  }
}

TEST_P(L2Normalize, SumsInInputOrderWithoutFusedMultiplyAdd) {
  // Chosen so that any other order or a fused multiply-add changes the sum.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<float> v = random_vector(rng, 97);
    for (float& x : v) x *= std::ldexp(1.0f, static_cast<int>(rng() % 20) - 10);
    float sum = -0.0f;
    for (float x : v) {
      volatile float square = x * x;
      sum = sum + square;
    }
    const float norm = std::sqrt(sum);
    std::vector<float> out(v.size());
    l2_normalize(v, out);
    for (size_t idx = 0; idx < v.size(); ++idx) ASSERT_TRUE(same_bits(out[idx], v[idx] / norm));
  }
}

TEST_P(L2Normalize, BatchedRowsMatchOneByOne) {
  std::mt19937_64 rng(17);
  for (uint64_t dim : {0u, 1u, 7u, 384u}) {
    for (uint64_t count : {0u, 1u, 8u, 9u, 23u}) {
      std::vector<float> rows(count * dim);
      for (float& x : rows) x = std::normal_distribution<float>()(rng);
      if (count > 2 && dim > 0) {
        rows[dim] = kNaN;
        rows[2 * dim] = kInf;
      }
      std::vector<float> batched(rows.size(), 42.0f);
      l2_normalize_rows(rows.data(), count, dim, batched.data());
      for (uint64_t row = 0; row < count; ++row) {
        std::vector<float> single(dim);
        l2_normalize(std::span<const float>(rows.data() + row * dim, dim), single);
        ASSERT_TRUE(std::equal(single.begin(), single.end(), batched.begin() + row * dim,
                               [](float a, float b) { return same_bits(a, b); }))
            << "dim " << dim << " row " << row;
      }
    }
  }
}

TEST_P(ScoreKernel, MatchesScalarDefinitionBitForBit) {
  std::mt19937_64 rng(11);
  for (uint64_t dim : {1u, 3u, 16u, 17u, 100u, 384u}) {
    for (uint64_t blocks : {1u, 3u, 4u, 5u, 9u}) {
      SlotBlocks store(dim);
      ASSERT_TRUE(store.append_zero_slots(blocks * SlotBlocks::kLanes).ok());
      std::vector<std::vector<float>> rows;
      for (uint64_t slot = 0; slot < blocks * SlotBlocks::kLanes; ++slot) {
        rows.push_back(random_vector(rng, dim));
        if (slot % 7 == 3) rows.back()[dim / 2] = kNaN;
        if (slot % 11 == 5) rows.back()[0] = kInf;
        if (slot % 13 == 2) std::fill(rows.back().begin(), rows.back().end(), 1e-40f);  // subnormal
        store.write_row(slot, rows.back());
      }
      std::vector<float> query = random_vector(rng, dim);
      std::vector<float> out(blocks * SlotBlocks::kLanes);
      score_blocks(store.block(0), dim, blocks, query.data(), out.data());
      for (uint64_t slot = 0; slot < rows.size(); ++slot) {
        const float want = score_row_reference(rows[slot].data(), query.data(), dim);
        ASSERT_TRUE(same_bits(out[slot], want) || (std::isnan(out[slot]) && std::isnan(want)))
            << "dim " << dim << " slot " << slot;
      }
    }
  }
}

// Fills `blocks` blocks of random rows, some holding a NaN and some
// subnormal throughout.
void fill_with_random_rows(SlotBlocks& store, std::mt19937_64& rng, uint64_t dim, uint64_t blocks) {
  ASSERT_TRUE(store.append_zero_slots(blocks * SlotBlocks::kLanes).ok());
  for (uint64_t slot = 0; slot < blocks * SlotBlocks::kLanes; ++slot) {
    std::vector<float> row = random_vector(rng, dim);
    if (slot % 7 == 3) row[dim / 2] = kNaN;
    if (slot % 13 == 2) std::fill(row.begin(), row.end(), 1e-40f);
    store.write_row(slot, row);
  }
}

// The register tiles of several queries (and their remainders in both
// directions) keep every (row, query) sum exactly as the one-query kernel.
TEST_P(ScoreKernel, ManyQueriesMatchOneQueryBitForBit) {
  std::mt19937_64 rng(12);
  for (uint64_t dim : {1u, 7u, 16u, 384u}) {
    const uint64_t blocks = 9;
    SlotBlocks store(dim);
    ASSERT_NO_FATAL_FAILURE(fill_with_random_rows(store, rng, dim, blocks));
    std::vector<float> queries;
    for (int idx = 0; idx < 16; ++idx) {
      std::vector<float> query = random_vector(rng, dim);
      queries.insert(queries.end(), query.begin(), query.end());
    }
    // Every remainder of the 3-block by 8-query tile, on both axes.
    for (uint64_t block_count : {1u, 2u, 3u, 4u, 5u, 9u}) {
      for (uint64_t query_count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 11u, 15u, 16u}) {
        const uint64_t stride = block_count * SlotBlocks::kLanes + 16;
        std::vector<float> out(query_count * stride, -7.0f);
        score_blocks_multi(store.block(0), dim, block_count, queries.data(), query_count, out.data(), stride);
        std::vector<float> one(block_count * SlotBlocks::kLanes);
        for (uint64_t query = 0; query < query_count; ++query) {
          score_blocks(store.block(0), dim, block_count, queries.data() + query * dim, one.data());
          for (uint64_t slot = 0; slot < one.size(); ++slot) {
            ASSERT_TRUE(same_bits(out[query * stride + slot], one[slot]))
                << "dim " << dim << " blocks " << block_count << " queries " << query_count << " query " << query
                << " slot " << slot;
          }
          EXPECT_EQ(out[query * stride + one.size()], -7.0f);  // nothing past the blocks
        }
      }
    }
  }
}

// Candidate blocks gathered from anywhere, in any order and count (the
// four-block tile and its remainders), score as score_blocks does.
TEST_P(ScoreKernel, BlockListMatchesScoreBlocksBitForBit) {
  std::mt19937_64 rng(13);
  for (uint64_t dim : {1u, 7u, 384u}) {
    const uint64_t blocks = 9;
    SlotBlocks store(dim);
    ASSERT_NO_FATAL_FAILURE(fill_with_random_rows(store, rng, dim, blocks));
    const std::vector<float> query = random_vector(rng, dim);
    std::vector<float> want(blocks * SlotBlocks::kLanes);
    score_blocks(store.block(0), dim, blocks, query.data(), want.data());
    const uint64_t order[] = {8, 2, 5, 0, 7, 1, 6, 3, 4};
    for (uint64_t count = 1; count <= blocks; ++count) {
      std::vector<const float*> list;
      for (uint64_t idx = 0; idx < count; ++idx) list.push_back(store.block(order[idx]));
      std::vector<float> got(count * SlotBlocks::kLanes);
      score_block_list(list.data(), count, dim, query.data(), got.data());
      for (uint64_t idx = 0; idx < count; ++idx) {
        for (uint64_t lane = 0; lane < SlotBlocks::kLanes; ++lane) {
          ASSERT_TRUE(same_bits(got[idx * SlotBlocks::kLanes + lane], want[order[idx] * SlotBlocks::kLanes + lane]))
              << "dim " << dim << " count " << count << " entry " << idx << " lane " << lane;
        }
      }
    }
  }
}

// Rows in and out of the blocked layout, whole blocks (the 16 x 16 tile
// transposes) and partial ones (lane by lane), must keep every bit: random
// bit patterns include NaNs with payloads and subnormals.
// A lane's scale is its largest magnitude over 127, whatever the sign and
// wherever it sits; a non-finite value, or a magnitude outside the bounded
// range, leaves the lane without one (NaN).
TEST_P(SketchKernel, ScaleComesFromTheLargestMagnitude) {
  constexpr uint64_t kDim = 7;
  struct Case {
    std::vector<float> row;
    float scale;
  } cases[] = {
      {{1, 2, -3, 0, 0, 0, 0}, 3.0f / 127.0f},
      {{0, 0, 0, 0, 0, 0, 5}, 5.0f / 127.0f},
      {{-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f}, 0.0f},
      {{1, kInf, 2, 0, 0, 0, 0}, kNaN},
      {{1, 2, 0, 0, 0, 0, -kInf}, kNaN},
      {{kNaN, 2, 0, 0, 0, 0, 1}, kNaN},
      {{-kNaN, 2, 0, 0, 0, 0, 1}, kNaN},
      {{1, std::numeric_limits<float>::max(), 0, 0, 0, 0, 0}, kNaN},
      {{1e-19f, 0, 0, 0, 0, 0, 0}, kNaN},
      {{std::numeric_limits<float>::denorm_min(), 0, 0, 0, 0, 0, 0}, kNaN},
  };
  struct alignas(64) Line {
    float values[SlotBlocks::kLanes];
  };
  std::vector<Line> block(kDim, Line{});
  for (uint64_t lane = 0; lane < std::size(cases); ++lane) {
    for (uint64_t component = 0; component < kDim; ++component) {
      block[component].values[lane] = cases[lane].row[component];
    }
  }
  std::vector<int8_t> codes(sketch_code_bytes(kDim));
  SketchMeta meta{};
  quantize_block(block.data()->values, kDim, codes.data(), &meta);
  for (uint64_t lane = 0; lane < SlotBlocks::kLanes; ++lane) {
    const float want = lane < std::size(cases) ? cases[lane].scale : 0.0f;
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(meta.scales[lane])) << "lane " << lane;
    } else {
      EXPECT_EQ(meta.scales[lane], want) << "lane " << lane;
    }
  }
}

// The one-pass load of a block gives the bits of transposing and then
// coding it, special values and all.
TEST_P(SketchKernel, OnePassBlockMatchesTransposeThenCode) {
  std::mt19937_64 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const float specials[] = {
      kNaN, -kNaN, kInf, -kInf, -0.0f, 0.0f, 1e30f, 1e-30f, std::numeric_limits<float>::denorm_min(), 1e-19f};
  for (uint64_t dim : {uint64_t{16}, uint64_t{48}, uint64_t{384}, uint64_t{33}}) {
    SCOPED_TRACE(testing::Message() << "dim " << dim);
    struct alignas(64) Line {
      float values[SlotBlocks::kLanes];
    };
    // Unaligned source rows, as file bytes are; each lane another mix.
    std::vector<unsigned char> source(SlotBlocks::kLanes * dim * sizeof(float) + 1);
    for (uint64_t lane = 0; lane < SlotBlocks::kLanes; ++lane) {
      for (uint64_t component = 0; component < dim; ++component) {
        float value = normal(rng) * (lane % 3 == 0 ? 1e-3f : 1.0f);
        if (lane >= 10) value = lane == 10 ? 0.0f : value * 1e20f;  // zero row, huge row
        if (lane < std::size(specials) && component == (lane * 7) % dim) value = specials[lane];
        std::memcpy(source.data() + 1 + (lane * dim + component) * sizeof(float), &value, sizeof value);
      }
    }
    std::vector<Line> want_block(dim), got_block(dim);
    std::vector<int8_t> want_codes(sketch_code_bytes(dim), 1), got_codes(sketch_code_bytes(dim), 2);
    SketchMeta want_meta{}, got_meta{};
    rows_to_block(source.data() + 1, dim, want_block.data()->values);
    quantize_block(want_block.data()->values, dim, want_codes.data(), &want_meta);
    rows_to_block_sketched(source.data() + 1, dim, got_block.data()->values, got_codes.data(), &got_meta);
    EXPECT_EQ(std::memcmp(want_block.data(), got_block.data(), dim * sizeof(Line)), 0);
    EXPECT_EQ(want_codes, got_codes);
    for (size_t lane = 0; lane < 16; ++lane) {  // bit for bit
      EXPECT_EQ(std::bit_cast<uint32_t>(want_meta.scales[lane]), std::bit_cast<uint32_t>(got_meta.scales[lane]));
      EXPECT_EQ(want_meta.code_sums[lane], got_meta.code_sums[lane]);
      EXPECT_EQ(std::bit_cast<uint32_t>(want_meta.code_magnitudes[lane]),
                std::bit_cast<uint32_t>(got_meta.code_magnitudes[lane]));
    }
  }
}

// Every sketch kernel (AVX-512 VNNI, AVX2, each at its level) gives the
// masks of the portable one, for every remainder of blocks, queries and
// components, and floors across the range.
TEST_P(SketchKernel, MasksMatchThePortableKernel) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (uint64_t dim : {uint64_t{3}, uint64_t{48}, uint64_t{385}}) {
    const uint64_t blocks = 7;
    struct alignas(64) Line {
      float values[SlotBlocks::kLanes];
    };
    std::vector<Line> lines(blocks * dim);  // blocks are 64-byte aligned
    float* rows = lines.data()->values;
    for (uint64_t idx = 0; idx < blocks * dim * SlotBlocks::kLanes; ++idx) rows[idx] = normal(rng);
    rows[5] = kNaN;  // one lane without a scale
    std::vector<int8_t> codes(blocks * sketch_code_bytes(dim));
    std::vector<SketchMeta> meta(blocks);
    for (uint64_t block = 0; block < blocks; ++block) {
      quantize_block(rows + block * dim * SlotBlocks::kLanes, dim, codes.data() + block * sketch_code_bytes(dim),
                     &meta[block]);
    }
    std::vector<SketchQuery> queries(12);
    std::vector<const SketchQuery*> pointers;
    for (uint64_t idx = 0; idx < queries.size(); ++idx) {
      std::vector<float> q = random_vector(rng, dim);
      std::vector<float> normalized(dim);
      l2_normalize(q, normalized);
      prepare_sketch_query(normalized.data(), dim, queries[idx]);
      queries[idx].floor = -0.3f + 0.05f * static_cast<float>(idx);
      pointers.push_back(&queries[idx]);
    }
    for (uint64_t count = 1; count <= queries.size(); ++count) {
      for (uint64_t block_count = 1; block_count <= blocks; ++block_count) {
        std::vector<uint16_t> got(count * blocks, 0xdead);
        std::vector<uint16_t> want(count * blocks, 0xdead);
        sketch_candidates(codes.data(), meta.data(), dim, block_count, pointers.data(), count, got.data(), blocks);
        sketch_candidates_portable(codes.data(), meta.data(), dim, block_count, pointers.data(), count, want.data(),
                                   blocks);
        ASSERT_EQ(got, want) << "dim " << dim << " queries " << count << " blocks " << block_count;
      }
    }
  }
}

TEST(SlotBlocks, RowsRoundTripThroughTheBlockedLayout) {
  std::mt19937_64 rng(3);
  for (uint64_t dim : {1u, 5u, 16u, 33u, 384u}) {
    SCOPED_TRACE(testing::Message() << "dim " << dim);
    const uint64_t slots = 70;
    SlotBlocks store(dim);
    ASSERT_TRUE(store.append_zero_slots(slots).ok());
    std::vector<uint32_t> bits(slots * dim);
    for (uint32_t& word : bits) word = static_cast<uint32_t>(rng());
    // Unaligned source rows, as file bytes are.
    std::vector<unsigned char> source(bits.size() * sizeof(float) + 1);
    std::memcpy(source.data() + 1, bits.data(), bits.size() * sizeof(float));
    store.write_rows(0, 3, source.data() + 1);
    store.write_rows(3, slots - 3, source.data() + 1 + 3 * dim * sizeof(float));
    for (uint64_t first : {0u, 5u, 16u}) {
      const uint64_t count = slots - first - 2;
      std::vector<unsigned char> back(count * dim * sizeof(float) + 1);
      store.read_rows(first, count, reinterpret_cast<float*>(back.data()));
      EXPECT_EQ(std::memcmp(back.data(), bits.data() + first * dim, count * dim * sizeof(float)), 0) << first;
    }
    for (uint64_t slot : {0u, 17u, 69u}) {
      std::vector<float> row(dim);
      store.read_row(slot, row);
      EXPECT_EQ(std::memcmp(row.data(), bits.data() + slot * dim, dim * sizeof(float)), 0) << slot;
      // The layout itself: component j of slot s in block s / 16, lane s % 16.
      EXPECT_EQ(std::bit_cast<uint32_t>(store.block(slot / 16)[(dim - 1) * 16 + slot % 16]),
                bits[slot * dim + dim - 1]);
    }
  }
}

// Memory a dropped SlotBlocks wrote is handed to the next one of its size:
// the slots appended over it read as zero rows with zero sketches, and
// slots appended to be filled have zero lanes past the last slot.
TEST(SlotBlocks, ReusedMemoryStartsClean) {
  std::mt19937_64 rng(5);
  // Rows of a size no sketch mapping has, so they get the dropped rows back.
  for (uint64_t dim : {33u, 384u}) {
    SCOPED_TRACE(testing::Message() << "dim " << dim);
    const uint64_t slots = 70;  // five blocks, the last partial
    std::vector<float> rows(slots * dim);
    for (float& value : rows) value = static_cast<float>(rng() % 1000) + 1.0f;
    const float* dropped_at = nullptr;
    {
      SlotBlocks used(dim);
      ASSERT_TRUE(used.append_zero_slots(slots).ok());
      used.write_rows(0, slots, rows.data());
      dropped_at = used.block(0);
    }
    const auto expect_zero_from = [&](const SlotBlocks& store, uint64_t first) {
      for (uint64_t slot = first; slot < store.block_count() * SlotBlocks::kLanes; ++slot) {
        const uint64_t block_idx = slot / SlotBlocks::kLanes;
        const uint64_t lane = slot % SlotBlocks::kLanes;
        for (uint64_t component = 0; component < dim; ++component) {
          ASSERT_EQ(std::bit_cast<uint32_t>(store.block(block_idx)[component * SlotBlocks::kLanes + lane]), 0u)
              << "slot " << slot;
        }
        for (uint64_t group = 0; group < (dim + 3) / 4; ++group) {
          for (uint64_t part = 0; part < 4; ++part) {
            ASSERT_EQ(store.codes(block_idx)[group * 64 + lane * 4 + part], 0) << "slot " << slot;
          }
        }
        ASSERT_EQ(store.sketch_meta(block_idx)->scales[lane], 0.0f) << "slot " << slot;
        ASSERT_EQ(store.sketch_meta(block_idx)->code_sums[lane], 0) << "slot " << slot;
        ASSERT_EQ(store.sketch_meta(block_idx)->code_magnitudes[lane], 0.0f) << "slot " << slot;
      }
    };
    {
      SlotBlocks zeroed(dim);
      ASSERT_TRUE(zeroed.append_zero_slots(slots).ok());
      EXPECT_EQ(zeroed.block(0), dropped_at);  // the case under test
      expect_zero_from(zeroed, 0);
      zeroed.write_rows(0, slots, rows.data());
    }
    SlotBlocks filled(dim);
    ASSERT_TRUE(filled.reserve(slots).ok());
    const uint64_t first_part = 19;  // two blocks, the last partial
    ASSERT_TRUE(filled.append_slots_to_fill(first_part).ok());
    EXPECT_EQ(filled.block(0), dropped_at);
    filled.write_rows(0, first_part, rows.data());
    expect_zero_from(filled, first_part);
    std::vector<float> back(first_part * dim);
    filled.read_rows(0, first_part, back.data());
    EXPECT_EQ(back, std::vector<float>(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(back.size())));
    // Growing on into blocks the former owner wrote.
    ASSERT_TRUE(filled.append_zero_slots(slots - first_part).ok());
    expect_zero_from(filled, first_part);
  }
}

TEST(SlotBlocks, RefusesSizesThatOverflow) {
  SlotBlocks huge(uint64_t{1} << 62);
  auto reserved = huge.reserve(1000);
  ASSERT_FALSE(reserved.ok());
  EXPECT_TRUE(reserved.error().is_out_of_memory());
  auto appended = huge.append_zero_slots(1);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(huge.slot_count(), 0u);
}

// Random data, duplicate rows (exact ties), deletions, upserts, and both
// sides of the parallel threshold, all against the oracle.
TEST_P(ExactIndexCoreKernels, AgreesWithOracleAcrossSizes) {
  struct Case {
    uint64_t slots;
    uint64_t dim;
  } cases[] = {{1, 8}, {40, 3}, {1000, 24}, {32767, 16}, {32768, 16}, {50001, 12}};
  std::mt19937_64 rng(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slots " << c.slots << " dim " << c.dim);
    ExactIndexCore core(c.dim, c.slots / 2);
    Oracle oracle{c.dim, {}, {}, {}, {}};
    std::vector<float> repeated = random_vector(rng, c.dim);
    for (uint64_t slot = 0; slot < c.slots; ++slot) {
      // Every 5th row is the same vector: exact ties that must come back in
      // slot order, also across parallel ranges.
      std::vector<float> v = slot % 5 == 0 ? repeated : random_vector(rng, c.dim);
      const int64_t label = static_cast<int64_t>(slot * 3) - 1000;
      ASSERT_TRUE(core.add_item(v, label).ok());
      oracle.add(v, label);
    }
    for (uint64_t slot = 0; slot < c.slots; slot += 3) {
      ASSERT_TRUE(core.mark_deleted(oracle.labels[slot]).ok());
      oracle.deleted[slot] = true;
    }
    // Upserts of existing labels, one of them deleted (revived).
    for (uint64_t slot : {uint64_t{0}, c.slots / 2, c.slots - 1}) {
      std::vector<float> v = random_vector(rng, c.dim);
      ASSERT_TRUE(core.add_item(v, oracle.labels[slot]).ok());
      oracle.add(v, oracle.labels[slot]);
    }
    ASSERT_EQ(core.get_current_count(), c.slots);
    for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{100}, c.slots, UINT64_MAX}) {
      std::vector<float> query = random_vector(rng, c.dim);
      expect_same_result(must_search(core, query, k), oracle.search(query, k));
    }
    // The repeated vector as query: its copies tie at the top.
    expect_same_result(must_search(core, repeated, 50), oracle.search(repeated, 50));
  }
}

// The coarse codes may only ever skip rows that cannot be answers. Rows as a
// file stores them (not normalised) in families that sit right at the
// bound's edges: near-copies of one row whose differences the codes cannot
// see, one large component with tiny ones that all code to zero, magnitudes
// past and inside the bounded range, subnormal, infinite and NaN values,
// zero rows, and rows scaled from the query. Every answer must match the
// oracle, for small and large k, and with a bar handed in from outside.
TEST_P(ExactIndexCoreKernels, CoarseCodesNeverSkipAnAnswer) {
  constexpr uint64_t kDim = 48;
  std::mt19937_64 rng(2024);
  std::vector<float> base = random_vector(rng, kDim);
  std::vector<std::vector<float>> family_rows;
  auto scaled = [](std::vector<float> v, float by) {
    for (float& x : v) x *= by;
    return v;
  };
  for (int copy = 0; copy < 400; ++copy) {  // near-copies, below the codes' resolution
    std::vector<float> v = base;
    v[static_cast<size_t>(copy) % kDim] += std::ldexp(1.0f, -20 + copy % 7) * (copy % 2 == 0 ? 1.0f : -1.0f);
    family_rows.push_back(v);
  }
  for (float magnitude : {1e-30f, 1e-19f, 1e-17f, 1.0f, 1e17f, 1e19f, 1e30f}) {
    family_rows.push_back(scaled(base, magnitude));
    std::vector<float> spike(kDim, magnitude * 1e-4f);
    spike[3] = magnitude;
    family_rows.push_back(spike);
  }
  family_rows.push_back(std::vector<float>(kDim, std::numeric_limits<float>::denorm_min()));
  family_rows.push_back(std::vector<float>(kDim, 0.0f));
  family_rows.push_back(std::vector<float>(kDim, -0.0f));
  std::vector<float> with_inf = base;
  with_inf[7] = kInf;
  family_rows.push_back(with_inf);
  std::vector<float> with_nan = base;
  with_nan[9] = kNaN;
  family_rows.push_back(with_nan);

  Oracle oracle{kDim, {}, {}, {}, {}};
  const uint64_t slots = 20000;
  for (uint64_t slot = 0; slot < slots; ++slot) {
    // The families spread over the index, between plain random rows.
    const bool family = slot % 37 == 5 && slot / 37 < family_rows.size();
    std::vector<float> row = family ? family_rows[slot / 37] : random_vector(rng, kDim);
    if (!family) l2_normalize(std::vector<float>(row), row);
    oracle.rows.push_back(row);
    oracle.labels.push_back(static_cast<int64_t>(slot) + 7);
    oracle.deleted.push_back(slot % 11 == 0);
  }
  ExactIndexCore core(kDim, 0);
  std::vector<uint8_t> flags(slots);
  for (uint64_t slot = 0; slot < slots; ++slot) flags[slot] = oracle.deleted[slot] ? 1 : 0;
  ASSERT_TRUE(core.append_stored(oracle.labels, flags).ok());
  std::vector<float> flat;
  for (const auto& row : oracle.rows) flat.insert(flat.end(), row.begin(), row.end());
  core.store_rows(0, slots, flat.data());

  std::vector<std::vector<float>> queries = {base, scaled(base, -1.0f), random_vector(rng, kDim),
                                             std::vector<float>(kDim, 1.0f)};
  std::vector<float> near = base;
  near[0] += 1e-3f;
  queries.push_back(near);
  for (const auto& query : queries) {
    for (uint64_t k :
         {uint64_t{1}, uint64_t{5}, uint64_t{20}, uint64_t{60}, uint64_t{200}, uint64_t{450}, uint64_t{5000}}) {
      SCOPED_TRACE(testing::Message() << "k " << k);
      const SearchResult want = oracle.search(query, k);
      expect_same_result(must_search(core, query, k), want);
      // A bar from outside (a shared scan's best so far): the distance of
      // the oracle's k-th answer, which k rows reach.
      std::vector<float> normalized(kDim);
      l2_normalize(query, normalized);
      const float bar = want.distances.empty() ? kInf : want.distances.back();
      for (uint64_t begin : {uint64_t{0}, uint64_t{4096}}) {
        std::vector<Candidate> part;
        const uint64_t end = std::min<uint64_t>(slots, begin + 8192);
        SharedBar shared;
        shared.reset(k);
        shared.lower(bar);
        SharedBar* const bars[] = {&shared};
        core.scan_range_many(normalized.data(), &k, 1, begin, end, &part, bars);
        std::vector<Candidate> expected;
        for (uint64_t slot = begin; slot < end; ++slot) {
          if (oracle.deleted[slot]) continue;
          const float distance = score_row_reference(oracle.rows[slot].data(), normalized.data(), kDim);
          // Every row at or under the bar must be found (farther ones may be).
          if (!(distance > bar)) expected.push_back({distance, slot});
        }
        keep_best(expected, k);
        std::vector<Candidate> kept;
        for (const Candidate& candidate : part) {
          if (!(candidate.distance > bar)) kept.push_back(candidate);
        }
        keep_best(kept, k);
        ASSERT_EQ(kept.size(), expected.size()) << "range from " << begin;
        for (size_t idx = 0; idx < kept.size(); ++idx) {
          EXPECT_EQ(kept[idx].slot, expected[idx].slot);
          EXPECT_TRUE(same_bits(kept[idx].distance, expected[idx].distance));
        }
      }
    }
  }
}

// Codes err worst when a vector has one large component and many small
// ones that all code to zero, met by a vector of equal magnitudes aligned
// with those small components: the coarse score sees only the large
// component. Both ways round (the query so coded, then the row), with a
// decoy earlier in the range that sets the bar just under the answer.
TEST_P(ExactIndexCoreKernels, CoarseCodesOfEitherSideNeverSkipAnAnswer) {
  constexpr uint64_t kDim = 48;
  std::vector<float> spiky(kDim);
  std::vector<float> flat(kDim);
  spiky[0] = 1.0f;
  flat[0] = 1.0f;
  for (uint64_t component = 1; component < kDim; ++component) {
    const float sign = component % 3 == 0 ? -1.0f : 1.0f;
    spiky[component] = 0.4f / 127.0f * sign;  // codes to zero
    flat[component] = sign;
  }
  for (bool query_is_spiky : {true, false}) {
    SCOPED_TRACE(query_is_spiky ? "spiky query" : "spiky row");
    const std::vector<float>& query = query_is_spiky ? spiky : flat;
    const std::vector<float>& answer = query_is_spiky ? flat : spiky;
    std::vector<float> decoy(kDim, 0.0f);
    // Between the coarse and the exact score of the answer.
    decoy[0] = query_is_spiky ? 1.1f : 1.075f;
    const uint64_t slots = 1100;
    std::vector<float> rows(slots * kDim, 0.0f);
    std::copy(decoy.begin(), decoy.end(), rows.begin());
    std::copy(answer.begin(), answer.end(), rows.begin() + 1000 * kDim);
    std::vector<int64_t> labels(slots);
    for (uint64_t slot = 0; slot < slots; ++slot) labels[slot] = static_cast<int64_t>(slot);
    ExactIndexCore core(kDim, 0);
    ASSERT_TRUE(core.append_stored(labels, std::vector<uint8_t>(slots, 0)).ok());
    core.store_rows(0, slots, rows.data());
    const SearchResult found = must_search(core, query, 1);
    ASSERT_EQ(found.labels, std::vector<int64_t>{1000});
  }
}

TEST(ExactIndexCoreSearch, ThresholdSidesGiveTheSameAnswer) {
  std::mt19937_64 rng(99);
  const uint64_t dim = 8;
  ExactIndexCore core(dim, 0);
  std::vector<std::vector<float>> added;
  for (uint64_t slot = 0; slot < ExactIndexCore::parallel_threshold_slots(dim); ++slot) {
    added.push_back(random_vector(rng, dim));
    ASSERT_TRUE(core.add_item(added.back(), static_cast<int64_t>(slot)).ok());
  }
  // The last slot gets the worst possible match so it never ranks: the
  // answers of the sequential (one slot short) and parallel paths agree.
  std::vector<float> query = random_vector(rng, dim);
  std::vector<float> opposite(dim);
  for (uint64_t j = 0; j < dim; ++j) opposite[j] = -query[j];
  ExactIndexCore smaller(dim, 0);
  for (uint64_t slot = 0; slot + 1 < ExactIndexCore::parallel_threshold_slots(dim); ++slot) {
    ASSERT_TRUE(smaller.add_item(added[slot], static_cast<int64_t>(slot)).ok());
  }
  const uint64_t last = ExactIndexCore::parallel_threshold_slots(dim) - 1;
  ASSERT_TRUE(core.add_item(opposite, static_cast<int64_t>(last)).ok());
  for (uint64_t k : {1u, 17u, 1000u}) {
    expect_same_result(must_search(core, query, k), must_search(smaller, query, k));
  }
}

TEST(ExactIndexCoreSearch, EmptyAllDeletedAndZeroK) {
  ExactIndexCore core(4, 10);
  std::vector<float> query{1, 2, 3, 4};
  EXPECT_TRUE(must_search(core, query, 5).labels.empty());
  ASSERT_TRUE(core.add_item(std::vector<float>{1, 0, 0, 0}, 1).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{0, 1, 0, 0}, 2).ok());
  EXPECT_TRUE(must_search(core, query, 0).labels.empty());
  ASSERT_TRUE(core.mark_deleted(1).ok());
  ASSERT_TRUE(core.mark_deleted(2).ok());
  SearchResult none = must_search(core, query, UINT64_MAX);
  EXPECT_TRUE(none.labels.empty());
  EXPECT_TRUE(none.distances.empty());
}

TEST(ExactIndexCoreSearch, ZeroQueryTiesEverySlotAtOneInSlotOrder) {
  ExactIndexCore core(3, 0);
  for (int64_t label : {30, 10, 20}) {
    ASSERT_TRUE(core.add_item(std::vector<float>{float(label), 1, 2}, label).ok());
  }
  SearchResult result = must_search(core, std::vector<float>{0, 0, 0}, 10);
  EXPECT_EQ(result.labels, (std::vector<int64_t>{30, 10, 20}));
  EXPECT_EQ(result.distances, (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

// The selector keeps exactly the k first of all offers in the total order,
// whatever the offers: many ties (a few distinct distances), NaNs, a k of 1,
// of about half the offers, and past their count.
TEST(TopK, KeepsTheBestOfEveryOfferInTheTotalOrder) {
  std::mt19937_64 rng(11);
  const float values[] = {0.5f, 0.25f, 1.0f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  for (int round = 0; round < 200; ++round) {
    const uint64_t count = rng() % 300;
    const uint64_t k = std::vector<uint64_t>{1, 2, count / 2 + 1, count + 3}[rng() % 4];
    std::vector<Candidate> offers;
    TopK top(k);
    for (uint64_t slot = 0; slot < count; ++slot) {
      const float distance =
          round % 2 == 0 ? values[rng() % std::size(values)] : static_cast<float>(rng() % 1000) / 1000.0f;
      offers.push_back(Candidate{distance, slot});
      top.offer(distance, slot);
    }
    std::sort(offers.begin(), offers.end(), ranks_before);
    offers.resize(std::min<uint64_t>(k, offers.size()));
    const std::vector<Candidate> kept = top.take_sorted();
    ASSERT_EQ(kept.size(), offers.size()) << "round " << round;
    for (size_t idx = 0; idx < kept.size(); ++idx) {
      EXPECT_EQ(kept[idx].slot, offers[idx].slot) << "round " << round << " rank " << idx;
      EXPECT_EQ(std::bit_cast<uint32_t>(kept[idx].distance), std::bit_cast<uint32_t>(offers[idx].distance));
    }
  }
}

TEST(ExactIndexCoreSearch, NaNDistancesRankLastInSlotOrder) {
  // An infinite component leaves NaN in the stored row; such rows must rank
  // after every number (and not break the sort), on both search paths.
  for (uint64_t filler : {uint64_t{0}, ExactIndexCore::parallel_threshold_slots(2)}) {
    ExactIndexCore core(2, 0);
    ASSERT_TRUE(core.add_item(std::vector<float>{kInf, 1}, -1).ok());
    for (uint64_t idx = 0; idx < filler; ++idx) {
      ASSERT_TRUE(core.add_item(std::vector<float>{1, float(idx % 3)}, int64_t(1000 + idx)).ok());
    }
    ASSERT_TRUE(core.add_item(std::vector<float>{1, kInf}, -2).ok());
    ASSERT_TRUE(core.add_item(std::vector<float>{1, 0}, -3).ok());
    SearchResult result = must_search(core, std::vector<float>{1, 0}, UINT64_MAX);
    ASSERT_EQ(result.labels.size(), filler + 3);
    EXPECT_EQ(result.labels[0], filler == 0 ? -3 : 1000);
    EXPECT_EQ(result.labels[filler + 1], -1);
    EXPECT_EQ(result.labels[filler + 2], -2);
    EXPECT_TRUE(std::isnan(result.distances[filler + 2]));
    // With k no larger than the count of numbers, the NaN rows never show.
    SearchResult top = must_search(core, std::vector<float>{1, 0}, filler + 1);
    for (int64_t label : top.labels) EXPECT_GE(label, -3);
    for (float d : top.distances) EXPECT_FALSE(std::isnan(d));
  }
}

// A batch answers every query exactly as search() alone does (labels and
// distance bits), whatever the index size, the mix of ks, ties, deletions,
// NaN rows, zero and duplicate queries.
TEST_P(ExactIndexCoreKernels, BatchEqualsOneQueryAtATime) {
  std::mt19937_64 rng(7);
  for (uint64_t slots :
       {uint64_t{0}, uint64_t{5}, uint64_t{1000}, ExactIndexCore::parallel_threshold_slots(12) + 4097}) {
    const uint64_t dim = 12;
    ExactIndexCore core(dim, 0);
    std::vector<std::vector<float>> queries;
    for (uint64_t slot = 0; slot < slots; ++slot) {
      // Every seventh row repeats an earlier one, so distances tie.
      std::vector<float> row = slot % 7 == 6 ? queries.back() : random_vector(rng, dim);
      if (slot == slots / 2) row[3] = kInf;  // a NaN row
      ASSERT_TRUE(core.add_item(row, static_cast<int64_t>(slot * 5) - 40).ok());
      if (slot % 3 == 0) {
        ASSERT_TRUE(core.mark_deleted(static_cast<int64_t>(slot * 5) - 40).ok());
      }
      if (queries.size() < 9) queries.push_back(row);
    }
    while (queries.size() < 9) queries.push_back(random_vector(rng, dim));
    queries.push_back(std::vector<float>(dim, 0.0f));  // the zero query
    queries.push_back(queries[0]);                     // a duplicate
    const std::vector<uint64_t> ks{1, 10, 0, 100, UINT64_MAX, 3, 10, 2, 1000, 7, 10};
    std::vector<BatchQuery> batch;
    for (size_t idx = 0; idx < queries.size(); ++idx) batch.push_back(BatchQuery{queries[idx], ks[idx]});
    for (size_t size : {size_t{1}, size_t{2}, batch.size()}) {
      auto answers = core.search_batch(std::span<const BatchQuery>(batch.data(), size));
      ASSERT_TRUE(answers.ok());
      ASSERT_EQ(answers->size(), size);
      for (size_t idx = 0; idx < size; ++idx) {
        SCOPED_TRACE(testing::Message() << slots << " slots, batch of " << size << ", query " << idx);
        expect_same_result((*answers)[idx], must_search(core, queries[idx], ks[idx]));
      }
    }
  }
}

// Ranges scanned for one search lend each other bars, but only distances
// that k distinct rows reach. The first range holds five rows near the
// query; the true answer's other rows lie mostly in the other ranges. With
// the first range's other rows deleted, its answer is fewer than k rows,
// and taking its worst as a bar would drop them; with them alive, the
// range reports its rows several times as it goes, and counting a near row
// twice would make the near rows alone a bar. One worker scans the ranges
// in order (the first finishes before the others start); more workers race.
TEST(ExactIndexCoreSearch, RangesShareOnlyBarsThatKRowsReach) {
  const uint64_t dim = 64;
  const uint64_t slots = ExactIndexCore::parallel_threshold_slots(dim) * 8;
  for (bool others_deleted : {true, false}) {
    for (int workers : {1, 8}) {
      tbb::task_arena arena(workers);
      arena.execute([&] {
        std::mt19937_64 rng(33);
        const ExactIndexCore::ScanPlan plan = ExactIndexCore::plan_scan(slots, dim, 1);
        ASSERT_GT(plan.range_count, 1u);
        const std::vector<float> query = random_vector(rng, dim);
        ExactIndexCore core(dim, 0);
        Oracle oracle{dim, {}, {}, {}, {}};
        for (uint64_t slot = 0; slot < slots; ++slot) {
          const bool first_range = slot < plan.slots_per_range;
          const bool near = first_range && slot % 97 == 0 && slot / 97 < 5;
          std::vector<float> row = random_vector(rng, dim);
          if (near) {
            row = query;
            row[slot % dim] += 1e-3f;
          }
          ASSERT_TRUE(core.add_item(row, static_cast<int64_t>(slot)).ok());
          oracle.add(row, static_cast<int64_t>(slot));
          if (others_deleted && first_range && !near) {
            ASSERT_TRUE(core.mark_deleted(static_cast<int64_t>(slot)).ok());
            oracle.deleted[slot] = true;
          }
        }
        for (uint64_t k : {uint64_t{10}, uint64_t{50}}) {
          SCOPED_TRACE(testing::Message()
                       << (others_deleted ? "others deleted, " : "others alive, ") << workers << " workers, k " << k);
          expect_same_result(must_search(core, query, k), oracle.search(query, k));
        }
      });
    }
  }
}

// The split into tasks follows the pool's size; the answers must not. The
// same searches in arenas of 1, 2, 3 and 7 workers (ranges of different
// lengths, query groups of different sizes) give the same bits.
TEST(ExactIndexCoreSearch, PoolSizeDoesNotChangeAnswers) {
  std::mt19937_64 rng(21);
  const uint64_t dim = 40;
  const uint64_t slots = ExactIndexCore::parallel_threshold_slots(dim) * 5 + 7;
  ExactIndexCore core(dim, 0);
  std::vector<float> repeated = random_vector(rng, dim);
  for (uint64_t slot = 0; slot < slots; ++slot) {
    ASSERT_TRUE(core.add_item(slot % 97 == 0 ? repeated : random_vector(rng, dim), int64_t(slot)).ok());
  }
  std::vector<std::vector<float>> queries{repeated};
  while (queries.size() < 13) queries.push_back(random_vector(rng, dim));
  std::vector<BatchQuery> batch;
  for (const auto& query : queries) batch.push_back(BatchQuery{query, 60});
  std::vector<std::vector<SearchResult>> answers;
  for (int workers : {1, 2, 3, 7}) {
    tbb::task_arena arena(workers);
    arena.execute([&] {
      auto many = core.search_batch(batch);
      ASSERT_TRUE(many.ok());
      many->push_back(must_search(core, queries[1], 60));
      answers.push_back(std::move(*many));
    });
  }
  for (size_t run = 1; run < answers.size(); ++run) {
    for (size_t idx = 0; idx < answers[0].size(); ++idx) expect_same_result(answers[run][idx], answers[0][idx]);
  }
}

TEST(ExactIndexCore, CapacityGrowsToTheNextPowerOfTwo) {
  struct Case {
    uint64_t initial;
    uint64_t resize_to;  // 0: none
    std::vector<std::pair<uint64_t, uint64_t>> after_count_want;
  } cases[] = {
      {2, 0, {{2, 2}, {3, 4}, {4, 4}, {5, 8}}},
      {0, 0, {{1, 1}, {2, 2}, {3, 4}}},
      {10, 0, {{10, 10}, {11, 16}, {17, 32}}},
      {1, 100, {{99, 100}, {100, 100}, {101, 128}}},
  };
  for (const Case& c : cases) {
    ExactIndexCore core(4, c.initial);
    uint64_t added = 0;
    if (c.resize_to != 0) {
      for (; added < 3; ++added) ASSERT_TRUE(core.add_item(std::vector<float>(4, 1.0f), int64_t(added)).ok());
      ASSERT_TRUE(core.resize_index(c.resize_to).ok());
    }
    for (const auto& [count, want] : c.after_count_want) {
      for (; added < count; ++added) {
        ASSERT_TRUE(core.add_item(std::vector<float>(4, 1.0f), int64_t(added)).ok());
      }
      EXPECT_EQ(core.get_max_elements(), want) << "initial " << c.initial << " count " << count;
    }
    // Overwrites never change the figure.
    const uint64_t before = core.get_max_elements();
    ASSERT_TRUE(core.add_item(std::vector<float>(4, 2.0f), 0).ok());
    EXPECT_EQ(core.get_max_elements(), before);
  }
}

TEST(ExactIndexCore, ErrorsLeaveTheIndexUnchanged) {
  ExactIndexCore core(2, 0);
  ASSERT_TRUE(core.add_item(std::vector<float>{1, 0}, 7).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{0, 1}, -9).ok());
  struct Case {
    const char* what;
    Result<void, VecError> result;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"long vector", core.add_item(std::vector<float>{1, 2, 3}, 1), "vector length 3 != index dim 2"});
  cases.push_back({"empty vector", core.add_item(std::vector<float>{}, 1), "vector length 0 != index dim 2"});
  cases.push_back({"mark missing", core.mark_deleted(8), "label 8 not in index"});
  cases.push_back({"unmark missing", core.unmark_deleted(-8), "label -8 not in index"});
  cases.push_back({"unmark live", core.unmark_deleted(7), "label 7 is not deleted"});
  cases.push_back({"mark", core.mark_deleted(-9), ""});
  cases.push_back({"mark twice", core.mark_deleted(-9), "label -9 is already deleted"});
  cases.push_back({"shrink", core.resize_index(1), "cannot shrink below element count 2"});
  cases.push_back({"resize to count", core.resize_index(2), ""});
  for (Case& c : cases) {
    if (*c.message == '\0') {
      EXPECT_TRUE(c.result.ok()) << c.what;
    } else {
      ASSERT_FALSE(c.result.ok()) << c.what;
      EXPECT_EQ(c.result.error().display(), c.message) << c.what;
    }
  }
  EXPECT_EQ(core.get_current_count(), 2u);
  EXPECT_EQ(core.get_ids_list(), (std::vector<int64_t>{7, -9}));
  auto missing = core.get_items(std::vector<int64_t>{7, 99, 100});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "label 99 not in index");
}

TEST(ExactIndexCore, UpsertReplacesRowAndRevivesSlot) {
  ExactIndexCore core(2, 4);
  ASSERT_TRUE(core.add_item(std::vector<float>{3, 4}, 5).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{1, 0}, 6).ok());
  ASSERT_TRUE(core.mark_deleted(5).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{0, 2}, 5).ok());
  EXPECT_EQ(core.get_current_count(), 2u);
  EXPECT_EQ(core.get_max_elements(), 4u);
  auto rows = core.get_items(std::vector<int64_t>{5, 6, 5});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<float>{0, 1, 1, 0, 0, 1}));
  SearchResult result = must_search(core, std::vector<float>{0, 1}, 1);
  EXPECT_EQ(result.labels, (std::vector<int64_t>{5}));  // live again
  EXPECT_EQ(result.distances, (std::vector<float>{0.0f}));
  // Deleted slots are still readable and listed.
  ASSERT_TRUE(core.mark_deleted(6).ok());
  EXPECT_TRUE(core.get_items(std::vector<int64_t>{6}).ok());
  EXPECT_EQ(core.get_ids_list(), (std::vector<int64_t>{5, 6}));
}

// add_items writes whole blocks at once (tile transposes, 16 sums side by
// side, on the pool for large calls); add_item writes one row. Both must
// leave the same slots, labels, capacity figure and row bits, whatever the
// alignment of the first new slot, labels repeated within the call or
// already in the index (deleted ones revived), and rows that are zero,
// subnormal, huge, infinite or NaN.
TEST_P(ExactIndexCoreKernels, BatchAddEqualsOneByOne) {
  struct Case {
    uint64_t dim;
    uint64_t before;  // rows added one by one first
    uint64_t count;   // rows in the add_items call
  } cases[] = {{13, 0, 600}, {16, 5, 70}, {384, 16, 48}, {1, 3, 40}, {33, 7, 9000}, {64, 0, 5000}};
  std::mt19937_64 rng(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << " before " << c.before << " count " << c.count);
    ExactIndexCore batched(c.dim, 0);
    ExactIndexCore single(c.dim, 0);
    for (uint64_t idx = 0; idx < c.before; ++idx) {
      std::vector<float> v = random_vector(rng, c.dim);
      for (ExactIndexCore* core : {&batched, &single}) {
        ASSERT_TRUE(core->add_item(v, -static_cast<int64_t>(idx) - 1).ok());
      }
    }
    if (c.before > 0) {
      ASSERT_TRUE(batched.mark_deleted(-1).ok());
      ASSERT_TRUE(single.mark_deleted(-1).ok());
    }
    std::vector<int64_t> labels;
    std::vector<float> rows;
    for (uint64_t idx = 0; idx < c.count; ++idx) {
      int64_t label = static_cast<int64_t>(idx);
      if (idx % 7 == 0) label = static_cast<int64_t>(idx / 2);                               // repeat within the call
      if (idx % 11 == 3 && c.before > 0) label = -static_cast<int64_t>(idx % c.before) - 1;  // existing
      labels.push_back(label);
      std::vector<float> v = random_vector(rng, c.dim);
      if (idx % 13 == 1) std::fill(v.begin(), v.end(), 0.0f);
      if (idx % 17 == 2) std::fill(v.begin(), v.end(), 1e-40f);
      if (idx % 19 == 4) v[0] = 3e38f;
      if (idx % 23 == 5) v[c.dim - 1] = kInf;
      if (idx % 29 == 6) v[c.dim / 2] = kNaN;
      rows.insert(rows.end(), v.begin(), v.end());
    }
    ASSERT_TRUE(batched.add_items(rows, labels).ok());
    for (size_t idx = 0; idx < labels.size(); ++idx) {
      ASSERT_TRUE(single.add_item(std::span<const float>(rows.data() + idx * c.dim, c.dim), labels[idx]).ok());
    }
    ASSERT_EQ(batched.get_ids_list(), single.get_ids_list());
    EXPECT_EQ(batched.deleted_flags(), single.deleted_flags());
    EXPECT_EQ(batched.get_max_elements(), single.get_max_elements());
    const uint64_t count = batched.get_current_count();
    std::vector<float> a(count * c.dim), b(count * c.dim);
    batched.copy_rows(0, count, a.data());
    single.copy_rows(0, count, b.data());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  }
}

TEST(ExactIndexCore, ImpossibleCapacityHintsAreSkipped) {
  // A hint the process cannot honour must neither wrap nor abort; the index
  // still works at its real size.
  struct Case {
    uint64_t dim;
    uint64_t max_elements;
  } cases[] = {{384, uint64_t{1} << 62}, {0, UINT64_MAX}, {uint64_t{1} << 62, 1000}, {4, UINT64_MAX}};
  for (const Case& c : cases) {
    ExactIndexCore core(c.dim, c.max_elements);
    EXPECT_EQ(core.get_max_elements(), c.max_elements);
    if (c.dim <= 384) {
      ASSERT_TRUE(core.add_item(std::vector<float>(c.dim, 1.0f), 1).ok());
      SearchResult result = must_search(core, std::vector<float>(c.dim, 1.0f), UINT64_MAX);
      EXPECT_EQ(result.labels, (std::vector<int64_t>{1}));
    }
  }
}

TEST(ExactIndexCore, DimensionZeroScoresOne) {
  ExactIndexCore core(0, 0);
  ASSERT_TRUE(core.add_item(std::vector<float>{}, 4).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{}, 3).ok());
  SearchResult result = must_search(core, std::vector<float>{}, 5);
  EXPECT_EQ(result.labels, (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(result.distances, (std::vector<float>{1.0f, 1.0f}));
}

}  // namespace
}  // namespace qel::vec
