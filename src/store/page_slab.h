// PageSlab: where the page cache keeps its page images.
//
// Images live in slots of kPageSize bytes carved from 2 MiB blocks of 256
// slots, each block aligned to its size, so every slot starts on a memory
// page boundary. An image from the general heap (an 8 KiB vector) starts
// anywhere in a memory page and so spans three of them; copying a value out
// of it, or walking from one page of a chain to the next, then costs a
// third more address translations and breaks the processor's sequential
// prefetch at every memory-page boundary. Pages taken one after another
// from a fresh block are also adjacent, so a chain written in one go is
// read as one stream. Blocks after the first are advised to the kernel as
// huge-page memory (one translation per block). Blocks a slab lets go wait
// in a small process-wide pool for the next slab (see page_slab.cpp), so a
// store opened after another closed fills memory already mapped.
//
// Not thread-safe: the page cache (guarded by the pager's cache mutex) owns
// its slab. Invariants: a slot is either handed out or on the free list,
// never both; every block stays until no slot is handed out, then all are
// released together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/page_format.h"

namespace qel::store {

class PageSlab {
 public:
  PageSlab() = default;
  PageSlab(const PageSlab&) = delete;
  PageSlab& operator=(const PageSlab&) = delete;

  // A slot of kPageSize bytes of unspecified content (a recycled slot keeps
  // its old bytes). Throws std::bad_alloc when no memory is left, as the
  // vectors it replaces did.
  uint8_t* take();
  // Returns a slot taken from this slab.
  void give_back(uint8_t* slot);

  size_t slots_in_use() const { return in_use_; }
  size_t blocks() const { return blocks_.size(); }

  static constexpr size_t kSlotsPerBlock = 256;
  static constexpr size_t kBlockBytes = kSlotsPerBlock * kPageSize;

 private:
  struct BlockFree {
    void operator()(uint8_t* block) const;
  };

  std::vector<std::unique_ptr<uint8_t, BlockFree>> blocks_;
  // Slots given back, the most recent last: taken again first, while their
  // bytes may still be in the processor's caches.
  std::vector<uint8_t*> free_;
  // Slots of the newest block not handed out yet start at this index.
  size_t carved_ = kSlotsPerBlock;
  size_t in_use_ = 0;
};

// A slot of a PageSlab, given back when the handle goes.
class PageSlot {
 public:
  PageSlot() = default;
  explicit PageSlot(PageSlab& slab) : slab_(&slab), bytes_(slab.take()) {}
  // Takes over `taken`, a slot handed out by `slab`.
  PageSlot(PageSlab& slab, uint8_t* taken) : slab_(&slab), bytes_(taken) {}
  PageSlot(PageSlot&& other) noexcept : slab_(other.slab_), bytes_(other.bytes_) { other.bytes_ = nullptr; }
  PageSlot& operator=(PageSlot&& other) noexcept {
    if (this != &other) {
      reset();
      slab_ = other.slab_;
      bytes_ = other.bytes_;
      other.bytes_ = nullptr;
    }
    return *this;
  }
  PageSlot(const PageSlot&) = delete;
  PageSlot& operator=(const PageSlot&) = delete;
  ~PageSlot() { reset(); }

  uint8_t* data() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  void reset() {
    if (bytes_ != nullptr) slab_->give_back(bytes_);
    bytes_ = nullptr;
  }

  PageSlab* slab_ = nullptr;
  uint8_t* bytes_ = nullptr;
};

}  // namespace qel::store
