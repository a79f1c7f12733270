#include "store/btree/overflow.h"

#include <algorithm>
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
  PageBuf image(kPageSize);
  for (uint64_t page_idx = 0; page_idx < page_count; ++page_idx) {
    std::fill(image.begin(), image.end(), 0);
    put_u32(image.data(), page_idx + 1 < page_count ? pages[page_idx + 1] : 0);
    const uint64_t begin = page_idx * kOverflowPagePayload;
    const uint64_t end = std::min<uint64_t>(payload.size(), begin + kOverflowPagePayload);
    std::copy(payload.begin() + static_cast<std::ptrdiff_t>(begin),
              payload.begin() + static_cast<std::ptrdiff_t>(end), image.begin() + 4);
    QEL_TRY(pager.write_page(pages[page_idx], image));
  }
  return pages.front();
}

Result<Bytes, StoreError> read_overflow_chain(Pager& pager, uint32_t first_page, uint64_t declared_length) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  Bytes value;
  // The declared length (and the header's page count) come from a file that
  // may be damaged: reserve at most what a sane value needs up front and let
  // a genuinely longer one grow as its pages arrive.
  constexpr uint64_t kMaxUpFrontReserve = uint64_t{16} << 20;
  value.reserve(std::min({declared_length, uint64_t{db_size} * kOverflowPagePayload, kMaxUpFrontReserve}));
  std::unordered_set<uint32_t> visited;
  uint32_t page_no = first_page;
  while (true) {
    if (page_no == 0) {
      if (value.size() >= declared_length) return value;
      return StoreError::integrity("overflow chain from page " + std::to_string(first_page) + ": collected " +
                                   std::to_string(value.size()) + " of " + std::to_string(declared_length) +
                                   " bytes");
    }
    if (!visited.insert(page_no).second) {
      return StoreError::integrity("overflow chain cycle at page " + std::to_string(page_no));
    }
    if (page_no > db_size) return StoreError::page_out_of_bounds(page_no, db_size);
    QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(page_no));
    const uint32_t next = get_u32(page.data());
    const uint64_t collected = value.size();
    uint64_t take;
    if (next == 0) {
      take = collected >= declared_length ? 0 : std::min<uint64_t>(kOverflowPagePayload, declared_length - collected);
    } else {
      // A page that is not the last must be covered by the declared length.
      if (collected + kOverflowPagePayload > declared_length) {
        return StoreError::integrity("overflow chain from page " + std::to_string(first_page) +
                                     ": exceeds declared " + std::to_string(declared_length) + " bytes");
      }
      take = kOverflowPagePayload;
    }
    value.insert(value.end(), page.begin() + 4, page.begin() + 4 + static_cast<std::ptrdiff_t>(take));
    page_no = next;
  }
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
