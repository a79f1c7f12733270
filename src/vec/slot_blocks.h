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
//  (4) the blocks of slots appended with append_zero_slots are zero: the
//      room comes from anonymous memory mappings, fresh (zero pages) or
//      given up by a SlotBlocks destroyed before (a few are kept for reuse),
//      whose bytes it wrote are cleared as slots are appended over them;
//  (5) every block has its sketch (sketch_kernel.h): codes and meta
//      computed from its current rows. Whoever writes a block through
//      mutable_block() calls refresh_sketch() for it before the next read.
//
// Not thread-safe; readers may share a const SlotBlocks while nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/result.h"
#include "vec/sketch_kernel.h"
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
  // Appends `count` slots that the caller fills, every one of them, with
  // write_rows before anything reads them: until then their rows and
  // sketches are unspecified (memory reused unwritten). Lanes of the last
  // block past the new slot count are zero as ever.
  Result<void, VecError> append_slots_to_fill(uint64_t count);

  // Both writes keep the sketch. REQUIRES: slot < slot_count(), row.size() == dim().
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

  const float* block(uint64_t block_idx) const { return data() + block_idx * block_floats(); }
  // For filling whole blocks in place; keep invariants (1) and (5).
  // REQUIRES: block_idx < block_count().
  float* mutable_block(uint64_t block_idx) { return data() + block_idx * block_floats(); }

  // The sketch of a block (sketch_kernel.h).
  const int8_t* codes(uint64_t block_idx) const {
    return static_cast<const int8_t*>(codes_.base) + block_idx * sketch_code_bytes(dim_);
  }
  const SketchMeta* sketch_meta(uint64_t block_idx) const {
    return static_cast<const SketchMeta*>(meta_.base) + block_idx;
  }
  // Recomputes the sketch of a block from its rows.
  void refresh_sketch(uint64_t block_idx);

  // One anonymous memory mapping. Past the blocks in use, the bytes from
  // `dirty` on are zero.
  struct Mapping {
    void* base = nullptr;
    uint64_t bytes = 0;
    uint64_t dirty = 0;
  };

 private:
  Result<void, VecError> grow_to_blocks(uint64_t blocks);
  // Grows to hold `count` more slots and clears what invariant (4) (or, with
  // `to_fill`, append_slots_to_fill) needs cleared of a former owner's bytes.
  Result<void, VecError> append_slots(uint64_t count, bool to_fill);
  void release_mappings();
  float* data() const { return static_cast<float*>(rows_.base); }

  uint64_t dim_;
  Mapping rows_;
  Mapping codes_;
  Mapping meta_;
  uint64_t slot_count_ = 0;
  uint64_t block_count_ = 0;
  uint64_t capacity_blocks_ = 0;
};

}  // namespace qel::vec
