#include "hd/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "hd_variants.h"

namespace qel::hd {
namespace {

// The defining loop, one output at a time: dimension 0 first, float32
// product, float32 sum. Compiled with -ffp-contract=off like the core.
std::vector<uint8_t> reference_code(const std::vector<float>& table, size_t rows, size_t columns,
                                    const std::vector<float>& emb) {
  std::vector<uint8_t> code(columns / 8, 0);
  for (size_t column = 0; column < columns; ++column) {
    float sum = 0.0f;
    for (size_t row = 0; row < rows; ++row) {
      const float product = table[row * columns + column] * emb[row];
      sum = sum + product;
    }
    if (sum >= 0.0f) code[column / 8] |= static_cast<uint8_t>(0x80u >> (column % 8));
  }
  return code;
}

std::vector<uint8_t> code_of(const std::vector<float>& table, size_t rows, size_t columns,
                             const std::vector<float>& emb) {
  std::vector<uint8_t> code(columns / 8, 0xAA);
  project_over_table(table.data(), rows, columns, emb.data(), code.data());
  return code;
}

std::vector<float> normal_values(size_t count, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> values(count);
  for (float& value : values) value = normal(rng);
  return values;
}

TEST(ProjectOverTable, FullSizeTableMatchesTheSequentialDefinition) {
  // Full size takes the parallel, vectorised path; small embeddings scaled
  // down make many sums land near zero where any reordering would show.
  const auto table = normal_values(kProjectionValues, 7);
  for (uint32_t seed : {1u, 2u, 3u}) {
    auto emb = normal_values(kEmbeddingDim, seed, seed == 3 ? 1e-30f : 1.0f);
    const auto expected = reference_code(table, kProjectionRows, kProjectionColumns, emb);
    for_each_hd_variant(
        [&] { EXPECT_EQ(code_of(table, kProjectionRows, kProjectionColumns, emb), expected) << "seed " << seed; });
  }
}

TEST(ProjectOverTable, OddShapesAndBandEdges) {
  // Widths around the band size and the vector width, tiny and single rows.
  for (size_t columns : {8u, 16u, 24u, 632u, 640u, 648u, 1288u, 2000u}) {
    for (size_t rows : {1u, 3u, 384u}) {
      const auto table = normal_values(rows * columns, static_cast<uint32_t>(rows * 7919 + columns));
      const auto emb = normal_values(rows, static_cast<uint32_t>(columns));
      const auto expected = reference_code(table, rows, columns, emb);
      for_each_hd_variant([&] { EXPECT_EQ(code_of(table, rows, columns, emb), expected) << rows << " x " << columns; });
    }
  }
}

TEST(ProjectOverTable, SummationOrderAndRoundingAreThoseOfTheDefinition) {
  const size_t columns = 16;
  // Column 0: terms -1, 1e8, -1e8. In order, -1 vanishes into 1e8 and the
  // sum is +0 (bit 1); the exact sum -1 or the grouping 1e8 + -1e8 first
  // would give a negative sum (bit 0).
  // Column 1: -round(p), then p with round(p) > p: separately rounded the
  // sum is +0 (bit 1); a fused multiply-add would leave p - round(p) < 0.
  float factor = 1.0f;
  for (uint32_t step = 1;; ++step) {
    factor = 1.0f + static_cast<float>(step) * std::numeric_limits<float>::epsilon();
    const double exact = static_cast<double>(factor) * static_cast<double>(factor);
    if (static_cast<double>(factor * factor) > exact) break;
  }
  std::vector<float> emb_order = {1.0f, 1.0f, 1.0f};
  std::vector<float> table_order(3 * columns, 0.0f);
  table_order[0 * columns] = -1.0f;
  table_order[1 * columns] = 1e8f;
  table_order[2 * columns] = -1e8f;
  std::vector<float> table_fma(2 * columns, 0.0f);
  std::vector<float> emb_fma = {1.0f, factor};
  table_fma[0 * columns + 1] = -(factor * factor);
  table_fma[1 * columns + 1] = factor;
  for_each_hd_variant([&] {
    EXPECT_EQ(code_of(table_order, 3, columns, emb_order)[0] & 0x80, 0x80);
    EXPECT_EQ(code_of(table_fma, 2, columns, emb_fma)[0] & 0x40, 0x40);
  });
}

TEST(ProjectOverTable, ZerosGiveOnesAndNanGivesZero) {
  const size_t columns = 16;
  std::vector<float> table = normal_values(4 * columns, 11);
  // All-zero and all-negative-zero embeddings: every sum is a zero -> bit 1.
  for (float zero : {0.0f, -0.0f}) {
    EXPECT_EQ(code_of(table, 4, columns, std::vector<float>(4, zero)), std::vector<uint8_t>(columns / 8, 0xFF));
  }
  // Column 0 overflows to +inf then meets -inf: NaN, bit 0.
  std::vector<float> huge(2, 3e38f);
  std::vector<float> overflow(2 * columns, 1.0f);
  overflow[0] = 2.0f;
  overflow[columns] = -2.0f;
  EXPECT_EQ(code_of(overflow, 2, columns, huge), (std::vector<uint8_t>{0x7F, 0xFF}));
}

TEST(ProjectOverTable, NegatedEmbeddingInvertsEveryNonzeroSum) {
  const auto table = normal_values(384 * 1000, 5);
  const auto emb = normal_values(384, 6);
  std::vector<float> negated(emb);
  for (float& value : negated) value = -value;
  const auto code = code_of(table, 384, 1000, emb);
  const auto inverse = code_of(table, 384, 1000, negated);
  for (size_t idx = 0; idx < code.size(); ++idx) {
    EXPECT_EQ(static_cast<uint8_t>(~code[idx]), inverse[idx]) << idx;
  }
}

TEST(Project, ChecksLengthThenFinitenessBeforeTheTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> emb;
    std::string message;
  };
  std::vector<float> with_nan(383, 0.0f);
  with_nan[10] = nan;
  std::vector<float> with_inf(384, 0.0f);
  with_inf[383] = inf;
  std::vector<float> with_neg_inf(384, 0.0f);
  with_neg_inf[0] = -inf;
  const Case cases[] = {
      {std::vector<float>(383, 0.0f), "length mismatch: expected 384, got 383"},
      {with_nan, "length mismatch: expected 384, got 383"},
      {{}, "length mismatch: expected 384, got 0"},
      {std::vector<float>(385, 0.0f), "length mismatch: expected 384, got 385"},
      {with_inf, "input contains a non-finite value"},
      {with_neg_inf, "input contains a non-finite value"},
  };
  for (const Case& c : cases) {
    auto result = project(c.emb);
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(std::holds_alternative<HdError>(result.error())) << c.message;
    EXPECT_EQ(std::get<HdError>(result.error()).message(), c.message);
  }
  // The largest finite value passes the check.
  std::vector<float> largest(384, std::numeric_limits<float>::max());
  auto result = project(largest);
  EXPECT_FALSE(!result.ok() && std::holds_alternative<HdError>(result.error()));
}

TEST(Project, WithoutATableReportsTheLengthFault) {
  if (!builtin_projection_bytes().empty()) GTEST_SKIP() << "this build embeds the table";
  unsetenv(kFixturesEnvVar);
  auto result = project(std::vector<float>(384, 0.0f));
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(std::holds_alternative<ProjectionFault>(result.error()));
  EXPECT_NE(std::get<ProjectionFault>(result.error()).message().find("projection matrix length is not 15360000 bytes"),
            std::string::npos);
}

TEST(Project, EmbeddedTableHasTheDocumentedLayout) {
  if (builtin_projection_bytes().empty()) GTEST_SKIP() << "no table embedded in this build";
  unsetenv(kFixturesEnvVar);
  auto table = projection_table();
  ASSERT_TRUE(table.ok()) << table.error().message();
  const uint32_t row0[] = {0x3FDA54A8, 0xBE6DB3BA, 0xBF56313B, 0x3FD0350D};
  const uint32_t row383[] = {0xBF41FE50, 0xBD8BF053, 0xBF3203DB, 0x3FE1343D};
  for (size_t idx = 0; idx < 4; ++idx) {
    EXPECT_EQ(std::bit_cast<uint32_t>((*table)[idx]), row0[idx]);
    EXPECT_EQ(std::bit_cast<uint32_t>((*table)[383 * kProjectionColumns + idx]), row383[idx]);
  }
  // A unit embedding on dimension 0 reads the signs of row 0: + - - +.
  std::vector<float> unit(384, 0.0f);
  unit[0] = 1.0f;
  auto code = project(unit);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ((*code)[0] & 0xF0, 0x90);
  EXPECT_EQ(*project(std::vector<float>(384, 0.0f)), std::vector<uint8_t>(kCodeBytes, 0xFF));
}

}  // namespace
}  // namespace qel::hd
