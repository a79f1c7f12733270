// Fuzz target: hot-journal replay at open. The input is the journal file
// beside a valid five-page store. Whatever the journal holds, the open must
// not crash, must never write outside pages 1..(file length / 8192) nor grow
// the file, and must leave the main file untouched whenever it refuses the
// journal (and so keeps it). A journal that passes its checks is trusted:
// its images may make page 1 unreadable, which the open then reports.
#include <cstring>

#include "common/io/testing/crash_sim_file_ops.h"
#include "fuzz_target.h"
#include "store/journal.h"
#include "store/pager.h"

namespace {

using qel::io::testing::CrashSimFileOps;
using qel::store::kPageSize;
using qel::store::Pager;

const std::string kPath = "/db/store.qel";

const std::vector<uint8_t>& base_store() {
  static const std::vector<uint8_t> bytes = [] {
    CrashSimFileOps sim;
    {
      auto pager = std::move(*Pager::open(kPath, sim));
      (void)pager->begin_write();
      for (int idx = 0; idx < 2; ++idx) {
        auto page_no = pager->append_page();
        std::vector<uint8_t> page(kPageSize, static_cast<uint8_t>(0x30 + idx));
        (void)pager->write_page(*page_no, page);
      }
      (void)pager->commit();
    }
    return *sim.contents(kPath);
  }();
  return bytes;
}

std::vector<uint8_t> journal_of(const char* variant, const std::vector<std::pair<uint32_t, uint8_t>>& records,
                                bool trailer) {
  std::vector<uint8_t> out(16, 0);
  std::memcpy(out.data(), "MORVA-JR", 8);
  out[8] = static_cast<uint8_t>(variant[0]);
  out[9] = static_cast<uint8_t>(variant[1]);
  qel::store::put_u32(out.data() + 12, static_cast<uint32_t>(records.size()));
  for (auto [page_no, fill] : records) {
    uint8_t num[4];
    qel::store::put_u32(num, page_no);
    out.insert(out.end(), num, num + 4);
    std::vector<uint8_t> image(kPageSize, fill);
    qel::store::stamp_checksum(image.data());
    out.insert(out.end(), image.begin(), image.end());
  }
  if (trailer) {
    auto sum = qel::store::journal_checksum(static_cast<uint32_t>(records.size()), out.data() + 16);
    out.insert(out.end(), sum.begin(), sum.end());
  }
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> qel_fuzz_seeds() {
  return {
      journal_of("N2", {{4, 1}, {5, 2}}, true),
      journal_of("NL", {{4, 1}, {1, 0}}, false),
      journal_of("NL", {{5, 7}}, false),
      journal_of("N2", {}, false),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& base = base_store();
  CrashSimFileOps sim;
  sim.put_file(kPath, base);
  sim.put_file(kPath + ".journal", std::vector<uint8_t>(data, data + size));
  bool opened = false;
  {
    auto pager = Pager::open(kPath, sim);
    opened = pager.ok();
    if (opened) {
      // Every page within the count must read back or fail cleanly.
      auto count = (*pager)->db_size();
      for (uint32_t page_no = 1; count && page_no <= *count && page_no <= 8; ++page_no) {
        (void)(*pager)->read_page(page_no);
      }
    }
  }
  const auto after = *sim.contents(kPath);
  FUZZ_CHECK(after.size() == base.size());
  if (!opened && sim.exists(kPath + ".journal")) {
    // A refused journal is kept as it was and the main file is untouched.
    FUZZ_CHECK(after == base);
  }
  return 0;
}
