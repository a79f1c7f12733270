// Fuzz target: freelist trunk decoding and the freelist operations over a
// damaged trunk. The input becomes the head trunk page of a twelve-page
// store (its first four bytes also set the header's freelist count). No
// crash, no endless walk, no page handed out outside 4..page count, and no
// page written above the page count.
#include <cstring>

#include "common/io/testing/crash_sim_file_ops.h"
#include "fuzz_target.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace {

using qel::io::testing::CrashSimFileOps;
using qel::store::kPageSize;
using qel::store::Pager;

const std::string kPath = "/db/store.qel";
constexpr uint32_t kPages = 12;
constexpr uint32_t kHead = 5;

}  // namespace

std::vector<std::vector<uint8_t>> qel_fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto trunk = [](uint32_t next, std::vector<uint32_t> leaves) {
    return qel::store::encode_trunk(qel::store::FreelistTrunk{next, std::move(leaves)}, 64);
  };
  seeds.push_back(trunk(0, {6, 7, 8}));
  seeds.push_back(trunk(6, {}));
  seeds.push_back(trunk(5, {5}));
  seeds.push_back(trunk(0, {1, 2, 3, 40}));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> page(kPageSize, 0);
  std::memcpy(page.data(), data, std::min<size_t>(size, qel::store::kUsableSize));
  auto decoded = qel::store::decode_trunk(page);
  if (decoded) {
    FUZZ_CHECK(decoded->leaves.size() <= qel::store::trunk_capacity(kPageSize));
    auto again = qel::store::decode_trunk(qel::store::encode_trunk(*decoded, kPageSize));
    FUZZ_CHECK(again && again->next == decoded->next && again->leaves == decoded->leaves);
  }

  CrashSimFileOps sim;
  auto opened = Pager::open(kPath, sim);
  FUZZ_CHECK(opened.ok());
  Pager& pager = **opened;
  FUZZ_CHECK(pager.begin_write().ok());
  while (*pager.db_size() < kPages) FUZZ_CHECK(pager.append_page().ok());
  FUZZ_CHECK(pager.write_page(kHead, page).ok());
  FUZZ_CHECK(pager.write_header_u32(qel::store::kHeaderFreelistHeadOffset, kHead).ok());
  FUZZ_CHECK(
      pager.write_header_u32(qel::store::kHeaderFreelistCountOffset, size >= 4 ? qel::store::get_u32(data) : 1).ok());
  FUZZ_CHECK(pager.commit().ok());

  (void)qel::store::walk_freelist(pager);
  FUZZ_CHECK(pager.begin_write().ok());
  for (int round = 0; round < 4; ++round) {
    auto page_no = qel::store::allocate_page(pager);
    if (!page_no) break;
    const uint32_t count = *pager.db_size();
    FUZZ_CHECK(*page_no >= 4 && *page_no <= count);
    std::vector<uint8_t> fresh(kPageSize, static_cast<uint8_t>(round));
    FUZZ_CHECK(pager.write_page(*page_no, fresh).ok());
  }
  (void)qel::store::free_page(pager, 9);
  (void)qel::store::free_page(pager, 4);
  const uint32_t count = *pager.db_size();
  if (pager.commit()) {
    FUZZ_CHECK(sim.contents(kPath)->size() <= uint64_t{count} * kPageSize);
  }
  return 0;
}
