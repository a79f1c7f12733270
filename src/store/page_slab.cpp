#include "store/page_slab.h"

#include <sys/mman.h>

#include <new>
#include <vector>

#include "common/thread_annotations.h"

namespace qel::store {

namespace {

// Blocks let go by slabs, kept for the next slab that needs one: a store
// opened after another closed (or a cache emptied and filled again) then
// fills memory that is already mapped, instead of having the kernel map
// and zero each block at its first touch, which costs as much as reading
// the pages into it. At most kPooledBlocks are kept, the rest are freed.
// A pooled block is handed to the kernel as free-when-needed (MADV_FREE):
// under memory pressure it takes the memory back without swapping it
// (the block then reads as zeros; a slot's content is unspecified anyway),
// otherwise the next writes simply keep it.
constexpr size_t kPooledBlocks = 32;  // 64 MiB

class BlockPool {
 public:
  BlockPool() { blocks_.reserve(kPooledBlocks); }

  uint8_t* take() {
    MutexLock lock(mu_);
    if (blocks_.empty()) return nullptr;
    uint8_t* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }
  // Keeps `block`, or frees it when the pool is full.
  void put(uint8_t* block) {
    {
      MutexLock lock(mu_);
      if (blocks_.size() < kPooledBlocks) {
#ifdef MADV_FREE
        // Only advice: refused, the block is simply kept as it is.
        (void)madvise(block, PageSlab::kBlockBytes, MADV_FREE);
#endif
        blocks_.push_back(block);
        return;
      }
    }
    ::operator delete (block, std::align_val_t{PageSlab::kBlockBytes});
  }

 private:
  Mutex mu_;
  std::vector<uint8_t*> blocks_ QEL_GUARDED_BY(mu_);
};

// Never destroyed: slabs of static objects may still give blocks back
// during the process's exit.
BlockPool& block_pool() {
  static BlockPool* const pool = new BlockPool;
  return *pool;
}

}  // namespace

void PageSlab::BlockFree::operator()(uint8_t* block) const { block_pool().put(block); }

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
    uint8_t* block = block_pool().take();
    if (block == nullptr) block = static_cast<uint8_t*>(::operator new (kBlockBytes, std::align_val_t{kBlockBytes}));
    blocks_.emplace_back(block);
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
