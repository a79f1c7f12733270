/*
 * Checks the float kernels against plain double-precision loops, once under each kernel the
 * processor accepts. Every test passes its checks as a lambda to for_each_kernel, which changes
 * the selected kernel, runs the lambda and then puts the first choice back. Matrix inputs come
 * from generators with fixed seeds, so a failure can be repeated. Products are held to a tolerance
 * against the reference, but to exact bits against another split of the same columns.
 */
#include "embed/bert_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qel::embed {
namespace {

// Runs the body once per kernel this processor supports, restoring the
// automatic choice afterwards.
template <class Body>
void for_each_kernel(Body body) {
  // Held as a string of its own because the loop changes the selection before this name is needed
  // again.
  const std::string automatic = gemm_kernel_name();
  int ran = 0;
  for (const char* name : {"portable", "avx2", "avx512"}) {
    if (!select_kernel_for_testing(name)) continue;
    SCOPED_TRACE(name);
    body();
    ++ran;
  }
  // An ASSERT that fails in the body returns from the lambda alone, so the restore still runs. The
  // count below stops a test from passing when no kernel was run.
  select_kernel_for_testing(automatic.c_str());
  EXPECT_GE(ran, 1);
}

TEST(BertKernels, GemmPanelsMatchesNaiveProductOverRaggedShapes) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  struct Case {
    // Columns form a half-open range: {13, 384, 48, 16, 48} fills columns 16 to 47 and must leave
    // 0 to 15 untouched.
    std::size_t rows, depth, out, col_begin, col_end;
  };
  // Rows around every tile height, widths with partial last panels.
  const std::vector<Case> cases = {{1, 7, 16, 0, 16},    {5, 33, 20, 0, 20},  {13, 384, 48, 16, 48},
                                   {25, 64, 37, 32, 37}, {97, 40, 64, 0, 64}, {12, 1, 1, 0, 1}};
  for_each_kernel([&] {
    for (const Case& c : cases) {
      std::vector<float> a(c.rows * c.depth), w(c.out * c.depth), bias(c.out);
      for (float& value : a) value = normal(rng);
      for (float& value : w) value = normal(rng);
      for (float& value : bias) value = normal(rng);
      PackedMatrix packed = pack_weight(w.data(), c.out, c.depth);
      // The sentinel marks each cell, so a write outside the requested columns shows up as a
      // changed value.
      std::vector<float> y(c.rows * c.out, -777.0f);
      gemm_panels(a.data(), c.rows, c.depth, c.depth, view(packed), c.col_begin, c.col_end, bias.data(), y.data(),
                  c.out);
      for (std::size_t row = 0; row < c.rows; ++row) {
        for (std::size_t col = 0; col < c.out; ++col) {
          const float got = y[row * c.out + col];
          if (col < c.col_begin || col >= c.col_end) {
            EXPECT_EQ(got, -777.0f) << "wrote outside its columns";
            continue;
          }
          double expected = bias[col];
          for (std::size_t k = 0; k < c.depth; ++k) expected += double(a[row * c.depth + k]) * w[col * c.depth + k];
          // Rounding errors add up with depth, so the tolerance grows with its square root: at
          // depth 384 it is 1e-4 * 20.6, about 0.002.
          EXPECT_NEAR(got, expected, 1e-4 * (1.0 + std::sqrt(double(c.depth))));
        }
      }
    }
  });
}

TEST(BertKernels, ProductBitsDoNotDependOnHowTheColumnsAreSplit) {
  // A pass splits its products by columns across threads, and a kernel may
  // take two panels per tile where the range allows: neither may change a
  // bit, or the vectors would depend on the thread count.
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  const std::size_t rows = 29, depth = 384, out = 112;
  std::vector<float> a(rows * depth), w(out * depth), bias(out);
  for (float& value : a) value = normal(rng);
  for (float& value : w) value = normal(rng);
  for (float& value : bias) value = normal(rng);
  const PackedMatrix packed = pack_weight(w.data(), out, depth);
  for_each_kernel([&] {
    std::vector<float> whole(rows * out), split(rows * out);
    gemm_panels(a.data(), rows, depth, depth, view(packed), 0, out, bias.data(), whole.data(), out);
    for (std::size_t col = 0; col < out; col += kPanelWidth) {  // one panel at a time
      gemm_panels(a.data(), rows, depth, depth, view(packed), col, std::min(out, col + kPanelWidth), bias.data(),
                  split.data(), out);
    }
    for (std::size_t idx = 0; idx < whole.size(); ++idx) {
      // Comparing bits is stricter than comparing floats, which would let 0.0 and -0.0 pass as
      // equal.
      ASSERT_EQ(std::bit_cast<uint32_t>(whole[idx]), std::bit_cast<uint32_t>(split[idx])) << idx;
    }
  });
}

TEST(BertKernels, SoftmaxAndGeluMatchLibmIncludingMaskedAndRaggedRows) {
  for_each_kernel([&] {
    for (std::size_t count : {1u, 3u, 16u, 17u, 40u}) {
      std::vector<float> mask(count, 0.0f), row(count);
      for (std::size_t col = 0; col < count; ++col) {
        row[col] = std::sin(0.7f * col) * 30.0f;
        // The lowest finite float, added to a score, drives its exponential to zero without
        // bringing an infinity into the sums.
        if (col % 3 == 2) mask[col] = -3.4028235e38f;
      }
      std::vector<float> data = row;
      softmax_rows(data.data(), 1, count, count, 0.5f, mask.data());
      double top = -1e300, sum = 0;
      // Taking the largest score off first makes the largest exponent 0, so the reference
      // exponentials cannot overflow.
      for (std::size_t col = 0; col < count; ++col) top = std::max(top, 0.5 * row[col] + mask[col]);
      std::vector<double> expected(count);
      for (std::size_t col = 0; col < count; ++col) sum += expected[col] = std::exp(0.5 * row[col] + mask[col] - top);
      for (std::size_t col = 0; col < count; ++col) {
        if (mask[col] != 0.0f && count > 2) {
          EXPECT_EQ(data[col], 0.0f);  // masked keys get exactly nothing
        } else {
          EXPECT_NEAR(data[col], expected[col] / sum, 2e-6);
        }
      }
    }
    std::vector<float> values;
    // Gives 49 values, one more than a multiple of 8 and of 16, so a vector loop of either width
    // has a remainder to handle.
    for (float x = -9.0f; x <= 9.0f; x += 0.37f) values.push_back(x);
    std::vector<float> out = values;
    gelu(out.data(), out.size());
    for (std::size_t idx = 0; idx < values.size(); ++idx) {
      const double x = values[idx];
      EXPECT_NEAR(out[idx], 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))), 2e-6 * (1.0 + std::fabs(x)));
    }
  });
}

}  // namespace
}  // namespace qel::embed
