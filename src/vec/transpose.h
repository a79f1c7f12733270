// Moving 16 rows between row-major order and one slot block.
//
// A block (see slot_blocks.h) holds 16 slots component-major: component j of
// lane l at block[j * 16 + l]. Rows arrive row-major (a file, a NumPy array)
// and leave the same way, so loading, adding and saving all transpose. These
// copy bits and nothing else (NaN payloads included); with AVX-512 they move
// 16 x 16 tiles through registers, otherwise one float at a time.
#pragma once

#include <cstdint>

namespace qel::vec {

// 16 rows of `dim` floats, `rows` row-major with no padding and any
// alignment, into `block` (dim * 16 floats, 64-byte aligned).
void rows_to_block(const void* rows, uint64_t dim, float* block);

// The inverse: `block` into 16 row-major rows at `rows` (any alignment).
void block_to_rows(const float* block, uint64_t dim, void* rows);

}  // namespace qel::vec
