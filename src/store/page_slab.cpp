#include "store/page_slab.h"

#include <sys/mman.h>

#include <new>

namespace qel::store {

void PageSlab::BlockFree::operator()(uint8_t* block) const { ::operator delete (block, std::align_val_t{kBlockBytes}); }

uint8_t* PageSlab::take() {
  if (!free_.empty()) {
    uint8_t* slot = free_.back();
    free_.pop_back();
    ++in_use_;
    return slot;
  }
  if (carved_ == kSlotsPerBlock) {
    // Reserved before the block is allocated, so a failure leaves nothing
    // unowned.
    blocks_.reserve(blocks_.size() + 1);
    free_.reserve(blocks_.capacity() * kSlotsPerBlock);
    blocks_.emplace_back(static_cast<uint8_t*>(::operator new (kBlockBytes, std::align_val_t{kBlockBytes})));
#ifdef MADV_HUGEPAGE
    // A cache past its first block is worth huge pages: one translation
    // for a whole block. The first block stays in small pages, so a small
    // store keeps only the pages it touches. Only advice: refused or
    // unsupported, the block works the same.
    if (blocks_.size() > 1) (void)madvise(blocks_.back().get(), kBlockBytes, MADV_HUGEPAGE);
#endif
    carved_ = 0;
  }
  ++in_use_;
  return blocks_.back().get() + kPageSize * carved_++;
}

void PageSlab::give_back(uint8_t* slot) {
  // Never allocates: room for every slot of every block was reserved when
  // the block came.
  free_.push_back(slot);
  if (--in_use_ > 0) return;
  free_.clear();
  blocks_.clear();
  carved_ = kSlotsPerBlock;
}

}  // namespace qel::store
