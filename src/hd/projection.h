// project: the 384-float embedding to its 10000-bit sign code (a SimHash).
//
// Code bit j is 1 exactly when y[j] >= 0, where y[j] sums table[i][j] * e[i]
// over i = 0..383 in ascending order, each product and each partial sum
// rounded to float32 (no fused multiply-add, no regrouping). That fixed order
// is the contract: a code stored today must match the code computed tomorrow
// on another machine, and a reordered sum can flip the sign of a value near
// zero. Work is spread across outputs j only. +0.0 and -0.0 give 1; a NaN sum
// (overflowing inputs) gives 0. Bits are packed most significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "hd/hd_error.h"
#include "hd/projection_table.h"

namespace qel::hd {

inline constexpr size_t kEmbeddingDim = kProjectionRows;
inline constexpr size_t kCodeBits = kProjectionColumns;
inline constexpr size_t kCodeBytes = kCodeBits / 8;

// A refused input (HdError) or a broken projection table (ProjectionFault).
using ProjectError = std::variant<HdError, ProjectionFault>;

// Checks, in order: length 384, all values finite; only then loads the
// process-wide table and projects. The input is copied before the checks,
// so a caller changing it concurrently cannot slip a value past them.
Result<std::vector<uint8_t>, ProjectError> project(std::span<const float> emb);

// The arithmetic alone, over any row-major table of `rows` x `columns`
// float32 (`columns` a multiple of 8): writes columns / 8 code bytes.
// Uses the process-wide work-stealing pool for large tables.
void project_over_table(const float* table, size_t rows, size_t columns, const float* emb, uint8_t* code);

}  // namespace qel::hd
