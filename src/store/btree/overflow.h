// Overflow chains: where a value longer than kMaxInlinePayload lives.
//
// The leaf cell keeps the value's length and the first page of the chain;
// the chain holds the whole value, no byte of it stays in the leaf.
//
// Overflow page:
//   0     4     next page of the chain (u32 big-endian), 0 on the last page
//   4     8184  payload bytes (the last page carries the remaining 1..8184,
//               followed by zeros)
//   8188  4     page checksum
// A value of L bytes takes ceil(L / 8184) pages. The chain stores neither the
// length nor a page count, and its pages carry no type byte: only the leaf
// cell that points at a chain identifies it.
//
// Reads and frees are bounded by the page count and detect cycles, so a
// damaged chain fails with an Integrity error instead of looping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

#include "common/result.h"
#include "store/btree/page.h"
#include "store/pager.h"
#include "store/store_error.h"

namespace qel::store {

inline constexpr uint32_t kOverflowPagePayload = kUsableSize - 4;  // 8184

// How much of a chain page a read asks the processor to load before it gets
// there (see Pager::Walk::prefetch). The first lines are the ones a walk stalls
// on (the link, the start of the copy); the copy's own stream fetches the
// rest, and asking for a whole page ahead only crowds out the loads of the
// copy in progress.
inline constexpr size_t kChainLookaheadBytes = 1024;

// Writes `payload` into a new chain (pages allocated before any is written)
// and returns its first page. An empty payload is refused.
Result<uint32_t, StoreError> write_overflow_chain(Pager& pager, std::span<const uint8_t> payload);

// Reads back exactly `declared_length` bytes of the chain at `first_page`.
Result<Bytes, StoreError> read_overflow_chain(Pager& pager, uint32_t first_page, uint64_t declared_length);

// True when a value of `declared_length` bytes could fit in a store of
// `db_size` pages: a damaged length that fails this is never worth
// allocating for.
inline bool overflow_chain_fits(uint64_t declared_length, uint32_t db_size) {
  return declared_length <= uint64_t{db_size} * kOverflowPagePayload;
}

// As read_overflow_chain, into `out`, which holds `declared_length` bytes.
// On failure `out` holds a part of the value.
Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                                  uint8_t* out);
// The same with the header's page count `db_size` already read (a scan reads
// it once for all its values).
Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                                  uint32_t db_size, uint8_t* out);

// One value to read back from its chain: `declared_length` bytes into `out`.
struct OverflowRead {
  uint32_t first_page = 0;
  uint64_t declared_length = 0;
  uint8_t* out = nullptr;
};
// read_overflow_chain_into for several values, in order, in one walk of the
// pager (the same page reads, counted the same): each page's successor, or
// the next value's first page, starts loading into the processor's caches
// while the page's share is copied. The first fault ends the walk; the
// values after it are not read.
Result<void, StoreError> read_overflow_chains_into(Pager& pager, std::span<const OverflowRead> chains,
                                                   uint32_t db_size);

// Remembers the pages of one chain, to tell a cycle. Most values span a page
// or two, so the first pages are checked by a linear search without
// allocating; a long chain moves to a hash set.
class ChainPages {
 public:
  // False when `page_no` was seen before.
  bool insert(uint32_t page_no);
  // Forgets every page.
  void clear() {
    inline_count_ = 0;
    if (spilled_) {
      set_.clear();
      spilled_ = false;
    }
  }

 private:
  static constexpr uint32_t kInline = 16;
  uint32_t inline_[kInline];
  uint32_t inline_count_ = 0;
  bool spilled_ = false;
  std::unordered_set<uint32_t> set_;
};

// read_overflow_chains_into as the steps of a walk of the pager
// (Pager::visit_pages), for a walk that reaches the chains itself: a point
// lookup goes on from its leaf into the value's chain under the same hold of
// the cache lock. The reads, their count, the checks and the errors are
// those of read_overflow_chains_into. `start` gives the first page to read
// (none when there is nothing to read or a fault was found), `step` takes
// each page visit_pages hands over and gives the next page, and `finish`
// the outcome once the walk has ended. `chains` must outlive the reader.
class OverflowChainsReader {
 public:
  OverflowChainsReader(std::span<const OverflowRead> chains, uint32_t db_size) : chains_(chains), db_size_(db_size) {}
  // Reads the one value of `chain` by appending its shares to `*value`
  // (chain.out is not used).
  OverflowChainsReader(const OverflowRead& chain, uint32_t db_size, Bytes* value)
      : chains_(&chain, 1), db_size_(db_size), value_(value) {}

  std::optional<uint32_t> start();
  std::optional<uint32_t> step(std::span<const uint8_t> page, const Pager::Walk& walk);
  // The fault that ended the walk, if any. When visit_pages itself failed,
  // its error comes first.
  Result<void, StoreError> finish(Result<void, StoreError> walked);

 private:
  // A page of the current chain is about to be read: the end of the chain,
  // a page met twice, a page beyond the store.
  std::optional<StoreError> before_read(uint32_t page_no);
  void take(std::span<const uint8_t> bytes);

  std::span<const OverflowRead> chains_;
  uint32_t db_size_;
  Bytes* value_ = nullptr;
  size_t chain_idx_ = 0;
  ChainPages visited_;
  uint64_t collected_ = 0;
  // Where the next share of the current chain goes (buffer form).
  uint8_t* out_ = nullptr;
  std::optional<StoreError> stop_;
};

// Returns every page of the chain to the freelist, in chain order.
Result<void, StoreError> free_overflow_chain(Pager& pager, uint32_t first_page);

}  // namespace qel::store
