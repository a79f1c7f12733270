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
    const uint64_t begin = page_idx * kOverflowPagePayload;
    const uint64_t end = std::min<uint64_t>(payload.size(), begin + kOverflowPagePayload);
    // Straight into the cached page: link, payload, zeros to the checksum.
    QEL_TRY(pager.overwrite_page(pages[page_idx], [&](std::span<uint8_t> image) {
      put_u32(image.data(), next);
      std::memcpy(image.data() + 4, payload.data() + begin, end - begin);
      std::memset(image.data() + 4 + (end - begin), 0, kUsableSize - 4 - (end - begin));
    }));
  }
  return pages.front();
}

namespace {

// Copies one page's share of a value. Kept out of line so the copy goes
// through the C library's memcpy: inlined, the compiler turns a copy it knows
// to be at most a page into `rep movsq`, which runs at a fraction of the
// speed when the source sits 4 bytes into a page, as every share does.
[[gnu::noinline]] void copy_share(uint8_t* out, const uint8_t* from, size_t length) { std::memcpy(out, from, length); }

// Remembers the pages of one chain. Most values span a page or two, so the
// first pages are checked by a linear search without allocating; a long
// chain moves to a hash set.
class ChainPages {
 public:
  // False when `page_no` was seen before.
  bool insert(uint32_t page_no) {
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

 private:
  static constexpr uint32_t kInline = 16;
  uint32_t inline_[kInline];
  uint32_t inline_count_ = 0;
  bool spilled_ = false;
  std::unordered_set<uint32_t> set_;
};

// Walks the chain at `first_page`, handing `take(bytes)` each page's share
// of a `declared_length`-byte value in order; the shares add up to exactly
// `declared_length` bytes when the walk succeeds.
template <class Take>
Result<void, StoreError> walk_overflow_chain(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                             uint32_t db_size, Take&& take_bytes) {
  ChainPages visited;
  uint64_t collected = 0;
  // Checked before a page is read: the end of the chain, a page met twice,
  // a page beyond the store.
  auto before_read = [&](uint32_t page_no) -> std::optional<StoreError> {
    if (page_no == 0) {
      if (collected >= declared_length) return std::nullopt;
      return StoreError::integrity("overflow chain from page " + std::to_string(first_page) + ": collected " +
                                   std::to_string(collected) + " of " + std::to_string(declared_length) + " bytes");
    }
    if (!visited.insert(page_no)) {
      return StoreError::integrity("overflow chain cycle at page " + std::to_string(page_no));
    }
    if (page_no > db_size) return StoreError::page_out_of_bounds(page_no, db_size);
    return std::nullopt;
  };
  if (auto first_stop = before_read(first_page)) return *first_stop;
  if (first_page == 0) return {};
  std::optional<StoreError> stop;
  // The pages' shares are taken straight from the cache, not from copies,
  // in one walk of the pager.
  QEL_TRY(pager.visit_pages(
      first_page, [&](uint32_t /*page_no*/, std::span<const uint8_t> page) -> std::optional<uint32_t> {
        const uint32_t next = get_u32(page.data());
        uint64_t take;
        if (next == 0) {
          take =
              collected >= declared_length ? 0 : std::min<uint64_t>(kOverflowPagePayload, declared_length - collected);
        } else {
          // A page that is not the last must be covered by the declared length.
          if (collected + kOverflowPagePayload > declared_length) {
            stop = StoreError::integrity("overflow chain from page " + std::to_string(first_page) +
                                         ": exceeds declared " + std::to_string(declared_length) + " bytes");
            return std::nullopt;
          }
          take = kOverflowPagePayload;
        }
        take_bytes(page.subspan(4, take));
        collected += take;
        stop = before_read(next);
        if (stop || next == 0) return std::nullopt;
        return next;
      }));
  if (stop) return *stop;
  return {};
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
  QEL_TRY(walk_overflow_chain(pager, first_page, declared_length, db_size, [&](std::span<const uint8_t> bytes) {
    value.insert(value.end(), bytes.begin(), bytes.end());
  }));
  return value;
}

Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                                  uint8_t* out) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  return read_overflow_chain_into(pager, first_page, declared_length, db_size, out);
}

Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first_page, uint64_t declared_length,
                                                  uint32_t db_size, uint8_t* out) {
  return walk_overflow_chain(pager, first_page, declared_length, db_size, [&](std::span<const uint8_t> bytes) {
    copy_share(out, bytes.data(), bytes.size());
    out += bytes.size();
  });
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
