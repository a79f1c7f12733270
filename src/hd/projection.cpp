/*
 * Turns an embedding into a packed sign code. project checks a private copy of the input, obtains
 * the verified table and hands both to project_over_table, which cuts the columns into bands;
 * project_band sums one band and packs its signs. Bands share only read-only input and write
 * separate code bytes, so they can run in any order.
 */
#include "hd/projection.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <bit>
#include <cstring>

#include "hd/kernels.h"

namespace qel::hd {
namespace {

// Columns per task: the band's partial sums stay in L1 while each table row
// streams through once per band.
constexpr size_t kBandColumns = 640;

// With the sign masked off, infinity is 0x7F800000 and NaNs lie above it, so the largest finite
// pattern, 0x7F7FFFFF, is the limit.
bool is_finite_bits(float value) { return (std::bit_cast<uint32_t>(value) & 0x7FFFFFFFu) <= 0x7F7FFFFFu; }

void project_band(const float* table, size_t rows, size_t columns, const float* emb, size_t first_column, size_t width,
                  uint8_t* code) {
  alignas(64) float sums[kBandColumns];
  hd_kernels().accumulate_band(table, rows, columns, emb, first_column, width, sums);
  for (size_t byte_idx = 0; byte_idx < width / 8; ++byte_idx) {
    uint8_t byte = 0;
    for (size_t bit_idx = 0; bit_idx < 8; ++bit_idx) {
      // NaN compares false and so gives 0; -0.0 >= 0 holds and gives 1.
      if (sums[byte_idx * 8 + bit_idx] >= 0.0f) byte |= static_cast<uint8_t>(0x80u >> bit_idx);
    }
    // first_column is a multiple of 640, hence of 8, so each band starts on a byte boundary: band
    // 1 begins at code[80].
    code[(first_column + byte_idx * 8) / 8] = byte;
  }
}

}  // namespace

void project_over_table(const float* table, size_t rows, size_t columns, const float* emb, uint8_t* code) {
  const size_t bands = (columns + kBandColumns - 1) / kBandColumns;
  auto run_bands = [&](size_t band_begin, size_t band_end) {
    for (size_t band_idx = band_begin; band_idx < band_end; ++band_idx) {
      const size_t first_column = band_idx * kBandColumns;
      // The last band takes what is left: 10000 columns make 16 bands, the last 10000 - 15 * 640 =
      // 400 wide.
      const size_t width = std::min(kBandColumns, columns - first_column);
      project_band(table, rows, columns, emb, first_column, width, code);
    }
  };
  // Below a few hundred thousand multiply-adds a task costs more than it saves.
  if (rows * columns < (size_t{1} << 18) || bands == 1) {
    run_bands(0, bands);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, bands, 1),
                    [&](const tbb::blocked_range<size_t>& range) { run_bands(range.begin(), range.end()); });
}

Result<std::vector<uint8_t>, ProjectError> project(std::span<const float> emb) {
  if (emb.size() != kEmbeddingDim) {
    return ProjectError{HdError::LengthMismatch(kEmbeddingDim, emb.size())};
  }
  std::array<float, kEmbeddingDim> values;
  std::memcpy(values.data(), emb.data(), sizeof(values));
  for (float value : values) {
    if (!is_finite_bits(value)) return ProjectError{HdError::NonFinite()};
  }
  auto table = projection_table();
  if (!table) return ProjectError{std::move(table).error()};
  std::vector<uint8_t> code(kCodeBytes, 0);
  project_over_table(*table, kProjectionRows, kProjectionColumns, values.data(), code.data());
  return code;
}

}  // namespace qel::hd
