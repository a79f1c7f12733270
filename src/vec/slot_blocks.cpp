#include "vec/slot_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "vec/sketch_kernel.h"
#include "vec/transpose.h"

namespace qel::vec {
namespace {

constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

// The mapping for `bytes` of blocks: whole pages, whole huge pages from the
// size of one up (the kernel aligns such anonymous mappings to them).
uint64_t mapping_bytes(uint64_t bytes) {
  const uint64_t unit = bytes >= kHugePageBytes ? kHugePageBytes : kPageBytes;
  return (bytes + unit - 1) / unit * unit;
}

VecError too_large(uint64_t slots, uint64_t dim) {
  return VecError::out_of_memory("cannot allocate room for " + std::to_string(slots) + " vectors of dimension " +
                                 std::to_string(dim));
}

// Bytes of `blocks` blocks of `dim` components, or false on overflow.
bool block_bytes(uint64_t blocks, uint64_t dim, uint64_t* bytes) {
  uint64_t floats = 0;
  if (__builtin_mul_overflow(dim, SlotBlocks::kLanes, &floats)) return false;
  if (__builtin_mul_overflow(floats, blocks, &floats)) return false;
  if (__builtin_mul_overflow(floats, uint64_t{sizeof(float)}, bytes)) return false;
  return *bytes <= static_cast<uint64_t>(PTRDIFF_MAX);
}

void unmap(SlotBlocks::Mapping& mapping) {
  if (mapping.base != nullptr) ::munmap(mapping.base, mapping.bytes);
  mapping = {};
}

// Grows `mapping` to hold `bytes` (its old contents kept, the rest zero).
// False, with the mapping unchanged, when the memory cannot be had.
bool grow_mapping(SlotBlocks::Mapping& mapping, uint64_t bytes) {
  if (bytes <= mapping.bytes) return true;
  if (bytes > UINT64_MAX - kHugePageBytes) return false;
  const uint64_t size = mapping_bytes(bytes);
  // Fresh anonymous memory: zero pages the kernel fills on first touch, so
  // nothing here writes the room before it is used, and growth moves page
  // tables instead of copying rows.
  void* fresh = mapping.base == nullptr
                    ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(mapping.base, mapping.bytes, size, MREMAP_MAYMOVE);
  if (fresh == MAP_FAILED) return false;
  // Huge pages: a fault per 2 MiB instead of per 4 KiB. Only advice.
  if (size >= kHugePageBytes) ::madvise(fresh, size, MADV_HUGEPAGE);
  mapping.base = fresh;
  mapping.bytes = size;
  return true;
}

}  // namespace

SlotBlocks::~SlotBlocks() {
  unmap(rows_);
  unmap(codes_);
  unmap(meta_);
}

SlotBlocks::SlotBlocks(SlotBlocks&& other) noexcept
    : dim_(other.dim_),
      rows_(std::exchange(other.rows_, {})),
      codes_(std::exchange(other.codes_, {})),
      meta_(std::exchange(other.meta_, {})),
      slot_count_(std::exchange(other.slot_count_, 0)),
      block_count_(std::exchange(other.block_count_, 0)),
      capacity_blocks_(std::exchange(other.capacity_blocks_, 0)) {}

SlotBlocks& SlotBlocks::operator=(SlotBlocks&& other) noexcept {
  if (this != &other) {
    unmap(rows_);
    unmap(codes_);
    unmap(meta_);
    dim_ = other.dim_;
    rows_ = std::exchange(other.rows_, {});
    codes_ = std::exchange(other.codes_, {});
    meta_ = std::exchange(other.meta_, {});
    slot_count_ = std::exchange(other.slot_count_, 0);
    block_count_ = std::exchange(other.block_count_, 0);
    capacity_blocks_ = std::exchange(other.capacity_blocks_, 0);
  }
  return *this;
}

Result<void, VecError> SlotBlocks::grow_to_blocks(uint64_t blocks) {
  if (blocks <= capacity_blocks_) return {};
  uint64_t bytes = 0;
  if (!block_bytes(blocks, dim_, &bytes)) return too_large(blocks * kLanes, dim_);
  if (bytes == 0) {
    // dim 0: blocks take no room, only the count matters.
    capacity_blocks_ = blocks;
    return {};
  }
  // Codes take about a quarter of the rows' bytes and meta 12 bytes per
  // slot: no overflow once the rows could be had. A mapping that grew
  // before a later one failed keeps its extra room, unused.
  if (!grow_mapping(rows_, bytes) || !grow_mapping(codes_, blocks * sketch_code_bytes(dim_)) ||
      !grow_mapping(meta_, blocks * sizeof(SketchMeta))) {
    return too_large(blocks * kLanes, dim_);
  }
  capacity_blocks_ = blocks;
  return {};
}

void SlotBlocks::refresh_sketch(uint64_t block_idx) {
  if (dim_ == 0) return;
  quantize_block(block(block_idx), dim_, static_cast<int8_t*>(codes_.base) + block_idx * sketch_code_bytes(dim_),
                 static_cast<SketchMeta*>(meta_.base) + block_idx);
}

Result<void, VecError> SlotBlocks::reserve(uint64_t slots) {
  const uint64_t blocks = slots / kLanes + (slots % kLanes != 0 ? 1 : 0);
  return grow_to_blocks(blocks);
}

Result<void, VecError> SlotBlocks::append_zero_slots(uint64_t count) {
  uint64_t new_count = 0;
  if (__builtin_add_overflow(slot_count_, count, &new_count)) return too_large(UINT64_MAX, dim_);
  const uint64_t needed = new_count / kLanes + (new_count % kLanes != 0 ? 1 : 0);
  if (needed > capacity_blocks_) {
    uint64_t doubled = capacity_blocks_ > UINT64_MAX / 2 ? UINT64_MAX : capacity_blocks_ * 2;
    // Geometric growth keeps appends amortised O(1); fall back to the exact
    // need when doubling is more than the process can have.
    if (!grow_to_blocks(std::max(needed, doubled))) QEL_TRY(grow_to_blocks(needed));
  }
  // Blocks past block_count_ have never been written since the kernel
  // handed them out zeroed (invariant (1) covers the last block's lanes).
  block_count_ = needed;
  slot_count_ = new_count;
  return {};
}

void SlotBlocks::write_row(uint64_t slot, std::span<const float> row) {
  float* base = mutable_block(slot / kLanes) + slot % kLanes;
  for (uint64_t component = 0; component < dim_; ++component) base[component * kLanes] = row[component];
  refresh_sketch(slot / kLanes);
}

void SlotBlocks::read_row(uint64_t slot, std::span<float> out) const {
  const float* base = block(slot / kLanes) + slot % kLanes;
  for (uint64_t component = 0; component < dim_; ++component) out[component] = base[component * kLanes];
}

void SlotBlocks::read_rows(uint64_t first, uint64_t count, float* out) const {
  // Walk block by block so each block (dim * 64 bytes) is read while it is hot.
  uint64_t slot = first;
  const uint64_t end = first + count;
  while (slot < end) {
    const uint64_t lane_begin = slot % kLanes;
    const uint64_t lanes = std::min(kLanes - lane_begin, end - slot);
    const float* src = block(slot / kLanes);
    float* dst = out + (slot - first) * dim_;
    if (lanes == kLanes) {
      block_to_rows(src, dim_, dst);
      slot += lanes;
      continue;
    }
    for (uint64_t component = 0; component < dim_; ++component) {
      const float* line = src + component * kLanes + lane_begin;
      for (uint64_t lane = 0; lane < lanes; ++lane) dst[lane * dim_ + component] = line[lane];
    }
    slot += lanes;
  }
}

void SlotBlocks::write_rows(uint64_t first, uint64_t count, const void* rows) {
  const auto* bytes = static_cast<const unsigned char*>(rows);
  uint64_t slot = first;
  const uint64_t end = first + count;
  while (slot < end) {
    const uint64_t lane_begin = slot % kLanes;
    const uint64_t lanes = std::min(kLanes - lane_begin, end - slot);
    float* dst = mutable_block(slot / kLanes);
    const unsigned char* src = bytes + (slot - first) * dim_ * sizeof(float);
    if (lanes == kLanes) {
      rows_to_block(src, dim_, dst);
    } else {
      for (uint64_t component = 0; component < dim_; ++component) {
        float* line = dst + component * kLanes + lane_begin;
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          std::memcpy(&line[lane], src + (lane * dim_ + component) * sizeof(float), sizeof(float));
        }
      }
    }
    refresh_sketch(slot / kLanes);
    slot += lanes;
  }
}

}  // namespace qel::vec
