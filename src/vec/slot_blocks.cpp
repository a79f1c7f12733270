#include "vec/slot_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qel::vec {
namespace {

constexpr size_t kAlignment = 64;

VecError too_large(uint64_t slots, uint64_t dim) {
  return VecError::out_of_memory("cannot allocate room for " + std::to_string(slots) +
                                 " vectors of dimension " + std::to_string(dim));
}

// Bytes of `blocks` blocks of `dim` components, or false on overflow.
bool block_bytes(uint64_t blocks, uint64_t dim, uint64_t* bytes) {
  uint64_t floats = 0;
  if (__builtin_mul_overflow(dim, SlotBlocks::kLanes, &floats)) return false;
  if (__builtin_mul_overflow(floats, blocks, &floats)) return false;
  if (__builtin_mul_overflow(floats, uint64_t{sizeof(float)}, bytes)) return false;
  return *bytes <= static_cast<uint64_t>(PTRDIFF_MAX);
}

}  // namespace

SlotBlocks::~SlotBlocks() { std::free(data_); }

SlotBlocks::SlotBlocks(SlotBlocks&& other) noexcept
    : dim_(other.dim_),
      data_(std::exchange(other.data_, nullptr)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      block_count_(std::exchange(other.block_count_, 0)),
      capacity_blocks_(std::exchange(other.capacity_blocks_, 0)) {}

SlotBlocks& SlotBlocks::operator=(SlotBlocks&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    dim_ = other.dim_;
    data_ = std::exchange(other.data_, nullptr);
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
  void* fresh = std::aligned_alloc(kAlignment, bytes);
  if (fresh == nullptr) return too_large(blocks * kLanes, dim_);
  if (data_ != nullptr) {
    std::memcpy(fresh, data_, block_count_ * block_floats() * sizeof(float));
    std::free(data_);
  }
  data_ = static_cast<float*>(fresh);
  capacity_blocks_ = blocks;
  return {};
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
  if (needed > block_count_ && data_ != nullptr) {
    std::memset(mutable_block(block_count_), 0,
                (needed - block_count_) * block_floats() * sizeof(float));
  }
  block_count_ = needed;
  slot_count_ = new_count;
  return {};
}

void SlotBlocks::write_row(uint64_t slot, std::span<const float> row) {
  float* base = mutable_block(slot / kLanes) + slot % kLanes;
  for (uint64_t component = 0; component < dim_; ++component) base[component * kLanes] = row[component];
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
    for (uint64_t component = 0; component < dim_; ++component) {
      float* line = dst + component * kLanes + lane_begin;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        std::memcpy(&line[lane], src + (lane * dim_ + component) * sizeof(float), sizeof(float));
      }
    }
    slot += lanes;
  }
}

}  // namespace qel::vec
