#include "store/btree/overflow.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "store/freelist.h"
#include "store/pager.h"

namespace qel::store {

Result<uint32_t, StoreError> write_overflow_chain(Pager& pager, std::span<const uint8_t> payload) {
  if (payload.empty()) return StoreError::integrity("overflow: payload must be non-empty");
  const uint64_t page_count = (payload.size() + kOverflowPagePayload - 1) / kOverflowPagePayload;
  // Link, payload, zeros to the checksum: every usable byte.
  auto fill_page = [&](std::span<uint8_t> image, uint64_t page_idx, uint32_t next) {
    const uint64_t begin = page_idx * kOverflowPagePayload;
    const uint64_t end = std::min<uint64_t>(payload.size(), begin + kOverflowPagePayload);
    put_u32(image.data(), next);
    std::memcpy(image.data() + 4, payload.data() + begin, end - begin);
    std::memset(image.data() + 4 + (end - begin), 0, kUsableSize - 4 - (end - begin));
  };
  QEL_ASSIGN_OR_RETURN(const uint32_t free_head, pager.read_header_u32(kHeaderFreelistHeadOffset));
  if (free_head == 0) {
    // Nothing to reuse: the chain is a run of pages appended one after the
    // other, each written whole as it is appended (no zero fill first),
    // each linking to the page the next append gives.
    uint32_t first = 0;
    uint32_t expected = 0;
    for (uint64_t page_idx = 0; page_idx < page_count; ++page_idx) {
      const bool last = page_idx + 1 == page_count;
      QEL_ASSIGN_OR_RETURN(const uint32_t page_no,
                           pager.append_page_filled([&](uint32_t appended, std::span<uint8_t> image) {
                             fill_page(image, page_idx, last ? 0 : appended + 1);
                           }));
      if (page_idx == 0) {
        first = page_no;
      } else if (page_no != expected) {
        return StoreError::integrity("overflow: appended page " + std::to_string(page_no) + " where the chain links " +
                                     std::to_string(expected));
      }
      expected = page_no + 1;
    }
    return first;
  }
  // All numbers first, so a chain written into a store with an empty freelist
  // is a run of consecutive appended pages.
  std::vector<uint32_t> pages;
  pages.reserve(page_count);
  for (uint64_t page_idx = 0; page_idx < page_count; ++page_idx) {
    QEL_ASSIGN_OR_RETURN(const uint32_t page_no, allocate_page(pager));
    pages.push_back(page_no);
  }
  for (uint64_t page_idx = 0; page_idx < page_count; ++page_idx) {
    const uint32_t next = page_idx + 1 < page_count ? pages[page_idx + 1] : 0;
    // Straight into the cached page.
    QEL_TRY(pager.overwrite_page(pages[page_idx], [&](std::span<uint8_t> image) { fill_page(image, page_idx, next); }));
  }
  return pages.front();
}

namespace {

// Copies one page's share of a value. Kept out of line so the copy goes
// through the C library's memcpy: inlined, the compiler turns a copy it knows
// to be at most a page into `rep movsq`, which runs at a fraction of the
// speed when the source sits 4 bytes into a page, as every share does.
[[gnu::noinline]] void copy_share(uint8_t* out, const uint8_t* from, size_t length) { std::memcpy(out, from, length); }

}  // namespace

bool ChainPages::insert(uint32_t page_no) {
  if (!spilled_) {
    for (uint32_t idx = 0; idx < inline_count_; ++idx) {
      if (inline_[idx] == page_no) return false;
    }
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = page_no;
      return true;
    }
    spilled_ = true;
    set_.insert(inline_, inline_ + inline_count_);
  }
  return set_.insert(page_no).second;
}

namespace {

// The bytes of a chain page worth loading ahead when it holds the share of a
// value that still needs `remaining` bytes: the link and that share, as far
// as kChainLookaheadBytes.
size_t lookahead_bytes(uint64_t remaining) {
  return static_cast<size_t>(
      std::min<uint64_t>(4 + std::min<uint64_t>(remaining, kOverflowPagePayload), kChainLookaheadBytes));
}

}  // namespace

std::optional<StoreError> OverflowChainsReader::before_read(uint32_t page_no) {
  const OverflowRead& chain = chains_[chain_idx_];
  if (page_no == 0) {
    if (collected_ >= chain.declared_length) return std::nullopt;
    return StoreError::integrity("overflow chain from page " + std::to_string(chain.first_page) + ": collected " +
                                 std::to_string(collected_) + " of " + std::to_string(chain.declared_length) +
                                 " bytes");
  }
  if (!visited_.insert(page_no)) {
    return StoreError::integrity("overflow chain cycle at page " + std::to_string(page_no));
  }
  if (page_no > db_size_) return StoreError::page_out_of_bounds(page_no, db_size_);
  return std::nullopt;
}

std::optional<uint32_t> OverflowChainsReader::start() {
  for (; chain_idx_ < chains_.size(); ++chain_idx_) {
    visited_.clear();
    collected_ = 0;
    out_ = chains_[chain_idx_].out;
    const uint32_t first_page = chains_[chain_idx_].first_page;
    stop_ = before_read(first_page);
    if (stop_) return std::nullopt;
    if (first_page != 0) return first_page;
  }
  return std::nullopt;
}

void OverflowChainsReader::take(std::span<const uint8_t> bytes) {
  if (value_ != nullptr) {
    value_->insert(value_->end(), bytes.begin(), bytes.end());
    return;
  }
  copy_share(out_, bytes.data(), bytes.size());
  out_ += bytes.size();
}

std::optional<uint32_t> OverflowChainsReader::step(std::span<const uint8_t> page, const Pager::Walk& walk) {
  const uint64_t declared_length = chains_[chain_idx_].declared_length;
  const uint32_t next = get_u32(page.data());
  uint64_t share;
  if (next == 0) {
    share = collected_ >= declared_length ? 0 : std::min<uint64_t>(kOverflowPagePayload, declared_length - collected_);
    if (chain_idx_ + 1 < chains_.size()) {
      const OverflowRead& after = chains_[chain_idx_ + 1];
      walk.prefetch(after.first_page, lookahead_bytes(after.declared_length));
      // Its likely second page (see tree_get_into) starts loading too.
      if (after.declared_length > kOverflowPagePayload) {
        walk.prefetch(after.first_page + 1, lookahead_bytes(after.declared_length - kOverflowPagePayload));
      }
    }
  } else {
    // A page that is not the last must be covered by the declared length.
    if (collected_ + kOverflowPagePayload > declared_length) {
      stop_ = StoreError::integrity("overflow chain from page " + std::to_string(chains_[chain_idx_].first_page) +
                                    ": exceeds declared " + std::to_string(declared_length) + " bytes");
      return std::nullopt;
    }
    share = kOverflowPagePayload;
    walk.prefetch(next, lookahead_bytes(declared_length - collected_ - share));
  }
  take(page.subspan(4, share));
  collected_ += share;
  stop_ = before_read(next);
  if (stop_) return std::nullopt;
  if (next != 0) return next;
  ++chain_idx_;
  return start();
}

Result<void, StoreError> OverflowChainsReader::finish(Result<void, StoreError> walked) {
  if (!walked) return walked;
  if (stop_) return *stop_;
  return {};
}

namespace {

// Reads `reader`'s chains in one walk of the pager, the pages' shares taken
// straight from the cache, not from copies.
Result<void, StoreError> walk_overflow_chains(Pager& pager, OverflowChainsReader& reader) {
  const std::optional<uint32_t> first_page = reader.start();
  if (!first_page) return reader.finish({});
  return reader.finish(
      pager.visit_pages(*first_page, [&](uint32_t /*page_no*/, std::span<const uint8_t> page, const Pager::Walk& walk) {
        return reader.step(page, walk);
      }));
}

}  // namespace

Result<Bytes, StoreError> read_overflow_chain(Pager& pager, uint32_t first_page, uint64_t declared_length) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  Bytes value;
  // The declared length (and the header's page count) come from a file that
  // may be damaged: reserve at most what a sane value needs up front and let
  // a genuinely longer one grow as its pages arrive.
  constexpr uint64_t kMaxUpFrontReserve = uint64_t{16} << 20;
  value.reserve(std::min({declared_length, uint64_t{db_size} * kOverflowPagePayload, kMaxUpFrontReserve}));
  const OverflowRead chain{first_page, declared_length, nullptr};
  OverflowChainsReader reader(chain, db_size, &value);
  QEL_TRY(walk_overflow_chains(pager, reader));
  return value;
}

Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                                  uint8_t* out) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  return read_overflow_chain_into(pager, first_page, declared_length, db_size, out);
}

Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                                  uint32_t db_size, uint8_t* out) {
  const OverflowRead chain{first_page, declared_length, out};
  return read_overflow_chains_into(pager, std::span(&chain, 1), db_size);
}

Result<void, StoreError> read_overflow_chains_into(Pager& pager, std::span<const OverflowRead> chains,
                                                   uint32_t db_size) {
  OverflowChainsReader reader(chains, db_size);
  return walk_overflow_chains(pager, reader);
}

Result<void, StoreError> free_overflow_chain(Pager& pager, uint32_t first_page) {
  std::unordered_set<uint32_t> visited;
  uint32_t page_no = first_page;
  while (page_no != 0) {
    if (!visited.insert(page_no).second) {
      return StoreError::integrity("overflow chain cycle during free at page " + std::to_string(page_no));
    }
    QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(page_no));
    const uint32_t next = get_u32(page.data());
    QEL_TRY(free_page(pager, page_no));
    page_no = next;
  }
  return {};
}

}  // namespace qel::store
