// SlotBlocks: the stored rows of an exact index, in slot-blocked layout.
//
// Layout. Slots are grouped in blocks of kLanes (16) consecutive slots. Block b
// holds dim * kLanes floats, component-major: element j of slot s lives at
//
//     data[(s / kLanes) * dim * kLanes + j * kLanes + s % kLanes]
//
// so one aligned 64-byte load gives component j of 16 rows. The scoring kernel
// can then keep one accumulator lane per row and add the products of each row
// strictly in component order (the order the results are defined by), while
// still using full-width SIMD, without any horizontal reduction.
//
// Invariants:
//  (1) the buffer holds exactly ceil(slot_count / kLanes) blocks; lanes of the
//      last block past slot_count are zero;
//  (2) blocks are 64-byte aligned (the allocation is, and a block is a
//      multiple of 64 bytes long);
//  (3) every size computation is checked: a request that overflows or cannot
//      be allocated fails with an out-of-memory error and changes nothing;
//  (4) the room past block_count() blocks is zero: it comes from anonymous
//      memory mappings and is never written before it is appended.
//
// Not thread-safe; readers may share a const SlotBlocks while nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "vec/vec_error.h"

namespace qel::vec {

class SlotBlocks {
 public:
  static constexpr uint64_t kLanes = 16;

  explicit SlotBlocks(uint64_t dim) : dim_(dim) {}
  ~SlotBlocks();
  SlotBlocks(SlotBlocks&& other) noexcept;
  SlotBlocks& operator=(SlotBlocks&& other) noexcept;
  SlotBlocks(const SlotBlocks&) = delete;
  SlotBlocks& operator=(const SlotBlocks&) = delete;

  uint64_t dim() const { return dim_; }
  uint64_t slot_count() const { return slot_count_; }
  uint64_t block_count() const { return block_count_; }
  uint64_t block_floats() const { return dim_ * kLanes; }

  // Makes room for `slots` slots without growing again. Fails (changing
  // nothing) when the size overflows or the memory cannot be had.
  Result<void, VecError> reserve(uint64_t slots);

  // Appends `count` zero slots, growing geometrically.
  Result<void, VecError> append_zero_slots(uint64_t count);

  // REQUIRES: slot < slot_count(), row.size() == dim().
  void write_row(uint64_t slot, std::span<const float> row);
  void read_row(uint64_t slot, std::span<float> out) const;

  // Writes the rows of slots [first, first + count) row-major into `out`
  // (count * dim floats). REQUIRES: first + count <= slot_count().
  void read_rows(uint64_t first, uint64_t count, float* out) const;
  // Overwrites the rows of slots [first, first + count) from row-major
  // float32 values at `rows`, which need not be aligned (file bytes).
  // Touches only the blocks holding those slots: callers may fill disjoint
  // whole blocks from several threads at once.
  void write_rows(uint64_t first, uint64_t count, const void* rows);

  const float* block(uint64_t block_idx) const { return data_ + block_idx * block_floats(); }
  // For filling whole blocks in place; keep invariant (1) for the lanes
  // past slot_count(). REQUIRES: block_idx < block_count().
  float* mutable_block(uint64_t block_idx) { return data_ + block_idx * block_floats(); }

 private:
  Result<void, VecError> grow_to_blocks(uint64_t blocks);

  uint64_t dim_;
  float* data_ = nullptr;
  uint64_t mapped_bytes_ = 0;
  uint64_t slot_count_ = 0;
  uint64_t block_count_ = 0;
  uint64_t capacity_blocks_ = 0;
};

}  // namespace qel::vec
