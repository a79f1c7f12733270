#include "vec/slot_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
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

// Released mappings kept for the next SlotBlocks that asks for the same
// size. Loading an index again, or building one the size of one dropped,
// then writes memory already faulted in, instead of fresh pages the kernel
// must first clear (at a few megabytes that clearing costs more than the
// load's own work). Bounded as the C library bounds its reuse of freed
// heap: mappings of at most kKeptMappingMax bytes, kKeptTotalMax in all,
// the oldest given back first.
class MappingCache {
 public:
  static constexpr uint64_t kKeptMappingMax = uint64_t{32} << 20;
  static constexpr uint64_t kKeptTotalMax = uint64_t{64} << 20;

  static MappingCache& instance() {
    // Never destroyed: a SlotBlocks may be released during exit.
    static MappingCache* const cache = new MappingCache;
    return *cache;
  }

  // Takes `mapping` (its `dirty` covering every byte written); false when
  // it is too large to keep, and the caller unmaps it.
  bool keep(const SlotBlocks::Mapping& mapping) {
    if (mapping.bytes > kKeptMappingMax) return false;
    std::array<SlotBlocks::Mapping, kSlots> evicted{};
    size_t evicted_count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (kept_count_ == kSlots || kept_bytes_ + mapping.bytes > kKeptTotalMax) {
        evicted[evicted_count++] = kept_[0];
        kept_bytes_ -= kept_[0].bytes;
        std::move(kept_.begin() + 1, kept_.begin() + kept_count_, kept_.begin());
        --kept_count_;
      }
      kept_[kept_count_++] = mapping;
      kept_bytes_ += mapping.bytes;
    }
    for (size_t idx = 0; idx < evicted_count; ++idx) ::munmap(evicted[idx].base, evicted[idx].bytes);
    return true;
  }

  // The most recently kept mapping of exactly `bytes`, or an empty one.
  SlotBlocks::Mapping take(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t idx = kept_count_; idx-- > 0;) {
      if (kept_[idx].bytes != bytes) continue;
      const SlotBlocks::Mapping found = kept_[idx];
      std::move(kept_.begin() + idx + 1, kept_.begin() + kept_count_, kept_.begin() + idx);
      --kept_count_;
      kept_bytes_ -= found.bytes;
      return found;
    }
    return {};
  }

 private:
  static constexpr size_t kSlots = 8;
  std::mutex mutex_;
  std::array<SlotBlocks::Mapping, kSlots> kept_{};
  size_t kept_count_ = 0;
  uint64_t kept_bytes_ = 0;
};

// Gives `mapping` back, its first `used` bytes written by its owner.
void release(SlotBlocks::Mapping& mapping, uint64_t used) {
  if (mapping.base != nullptr) {
    mapping.dirty = std::min(mapping.bytes, std::max(mapping.dirty, used));
    if (!MappingCache::instance().keep(mapping)) ::munmap(mapping.base, mapping.bytes);
  }
  mapping = {};
}

// Zeroes bytes [from, to) of `mapping` where a former owner may have left
// anything.
void clear_reused(SlotBlocks::Mapping& mapping, uint64_t from, uint64_t to) {
  if (from >= mapping.dirty || from >= to) return;
  std::memset(static_cast<unsigned char*>(mapping.base) + from, 0, std::min(to, mapping.dirty) - from);
  if (to >= mapping.dirty) mapping.dirty = from;
}

// Grows `mapping` to hold `bytes` (its old contents kept, the rest zero).
// False, with the mapping unchanged, when the memory cannot be had.
bool grow_mapping(SlotBlocks::Mapping& mapping, uint64_t bytes) {
  if (bytes <= mapping.bytes) return true;
  if (bytes > UINT64_MAX - kHugePageBytes) return false;
  const uint64_t size = mapping_bytes(bytes);
  if (mapping.base == nullptr) {
    // Advised already; its written bytes are cleared as slots are appended.
    if (const SlotBlocks::Mapping kept = MappingCache::instance().take(size); kept.base != nullptr) {
      mapping = kept;
      return true;
    }
  }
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

SlotBlocks::~SlotBlocks() { release_mappings(); }

void SlotBlocks::release_mappings() {
  release(rows_, block_count_ * block_floats() * sizeof(float));
  release(codes_, block_count_ * sketch_code_bytes(dim_));
  release(meta_, block_count_ * sizeof(SketchMeta));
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
    release_mappings();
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

Result<void, VecError> SlotBlocks::append_zero_slots(uint64_t count) { return append_slots(count, false); }

Result<void, VecError> SlotBlocks::append_slots_to_fill(uint64_t count) { return append_slots(count, true); }

Result<void, VecError> SlotBlocks::append_slots(uint64_t count, bool to_fill) {
  uint64_t new_count = 0;
  if (__builtin_add_overflow(slot_count_, count, &new_count)) return too_large(UINT64_MAX, dim_);
  const uint64_t needed = new_count / kLanes + (new_count % kLanes != 0 ? 1 : 0);
  if (needed > capacity_blocks_) {
    uint64_t doubled = capacity_blocks_ > UINT64_MAX / 2 ? UINT64_MAX : capacity_blocks_ * 2;
    // Geometric growth keeps appends amortised O(1); fall back to the exact
    // need when doubling is more than the process can have.
    if (!grow_to_blocks(std::max(needed, doubled))) QEL_TRY(grow_to_blocks(needed));
  }
  // Blocks past block_count_ hold nothing of ours (invariant (1) covers the
  // last block's lanes), but may hold a former owner's bytes. Slots to be
  // filled need only the lanes past the new end zero: the rest, and every
  // sketch, write_rows writes.
  if (dim_ != 0 && needed > block_count_) {
    const uint64_t new_partial = new_count % kLanes != 0 ? 1 : 0;
    const uint64_t first_clear = to_fill ? needed - new_partial : block_count_;
    const uint64_t block_bytes = block_floats() * sizeof(float);
    clear_reused(rows_, std::max(first_clear, block_count_) * block_bytes, needed * block_bytes);
    if (!to_fill) {
      clear_reused(codes_, block_count_ * sketch_code_bytes(dim_), needed * sketch_code_bytes(dim_));
      clear_reused(meta_, block_count_ * sizeof(SketchMeta), needed * sizeof(SketchMeta));
    }
  }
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
    const uint64_t block_idx = slot / kLanes;
    const uint64_t lane_begin = slot % kLanes;
    const uint64_t lanes = std::min(kLanes - lane_begin, end - slot);
    float* dst = mutable_block(block_idx);
    const unsigned char* src = bytes + (slot - first) * dim_ * sizeof(float);
    if (lanes == kLanes && dim_ != 0) {
      // The block and its sketch in one pass.
      rows_to_block_sketched(src, dim_, dst, static_cast<int8_t*>(codes_.base) + block_idx * sketch_code_bytes(dim_),
                             static_cast<SketchMeta*>(meta_.base) + block_idx);
    } else {
      for (uint64_t component = 0; component < dim_; ++component) {
        float* line = dst + component * kLanes + lane_begin;
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          std::memcpy(&line[lane], src + (lane * dim_ + component) * sizeof(float), sizeof(float));
        }
      }
      refresh_sketch(block_idx);
    }
    slot += lanes;
  }
}

}  // namespace qel::vec
