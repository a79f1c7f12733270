// Fuzz target: the log's frame scan, the read-only tail read and recovery at
// open. The input is the log beside a valid five-page store in log mode,
// either raw (first byte even) or, to get past the checksums, a program that
// builds a correctly chained log: per 4 input bytes one frame (page number,
// commit flag, fill byte, flags that break the chain or the salts).
// Whatever the log holds: nothing crashes; the tail read and the recovery
// agree on the committed pages; recovery writes only whole pages of that set
// (never page 0, never beyond a commit's page count) and nothing else; after
// it the store opens (unless page 1 itself came from the log) and every
// recovered page reads back as its frame.
#include <cstring>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "fuzz_target.h"
#include "store/pager.h"
#include "store/snapshot.h"
#include "store/wal.h"

namespace {

using namespace qel::store;
using qel::io::testing::CallKind;
using qel::io::testing::CrashSimFileOps;
using qel::io::testing::FaultFileOps;

const std::string kPath = "/db/store.qel";
const std::string kLog = "/db/store.qel-wal";

const std::vector<uint8_t>& base_store() {
  static const std::vector<uint8_t> bytes = [] {
    CrashSimFileOps sim;
    {
      auto pager = std::move(*Pager::open(kPath, sim));
      (void)pager->begin_write();
      for (int idx = 0; idx < 2; ++idx) (void)pager->append_page();
      (void)pager->commit();
      (void)pager->enable_wal_mode();
    }
    return *sim.contents(kPath);
  }();
  return bytes;
}

std::vector<uint8_t> build_log(const uint8_t* data, size_t size) {
  const uint32_t salt1 = 0x01020304, salt2 = 0x0A0B0C0D;
  std::vector<uint8_t> log(kWalHeaderSize);
  put_u32(log.data(), kWalMagic);
  put_u32(log.data() + 4, kWalVersion);
  put_u32(log.data() + 8, kPageSize);
  put_u32(log.data() + 16, salt1);
  put_u32(log.data() + 20, salt2);
  WalChecksum chain = wal_checksum({}, log.data(), 24);
  put_u32(log.data() + 24, chain.s0);
  put_u32(log.data() + 28, chain.s1);
  for (size_t at = 1; at + 4 <= size && log.size() < 40 * kWalFrameSize; at += 4) {
    const uint32_t page_no = data[at] % 12;  // 0 and pages past every commit size included
    const uint8_t flags = data[at + 1];
    const uint32_t commit_size = (flags & 1) ? 3 + data[at + 2] % 8 : 0;
    PageBuf image(kPageSize, data[at + 3]);
    if (!(flags & 8)) stamp_checksum(image.data());
    uint8_t header[kWalFrameHeaderSize] = {};
    put_u32(header, page_no);
    put_u32(header + 4, commit_size);
    put_u32(header + 8, (flags & 2) ? salt1 + 1 : salt1);
    put_u32(header + 12, salt2);
    WalChecksum sum = wal_checksum(chain, header, 8);
    sum = wal_checksum(sum, image.data(), kPageSize);
    if (!(flags & 4)) chain = sum;
    put_u32(header + 16, sum.s0 ^ ((flags & 4) ? 1u : 0u));
    put_u32(header + 20, sum.s1);
    log.insert(log.end(), header, header + kWalFrameHeaderSize);
    log.insert(log.end(), image.begin(), image.end());
  }
  if (size > 0 && (data[0] & 2)) log.resize(log.size() - std::min<size_t>(log.size(), data[0] * 37u));
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> log =
      (size > 0 && (data[0] & 1)) ? build_log(data, size) : std::vector<uint8_t>(data, data + size);
  CrashSimFileOps sim;
  sim.put_file(kPath, base_store());
  sim.put_file(kLog, log);

  auto tail = read_wal_tail(sim, kLog, kPageSize);
  FUZZ_CHECK(tail);
  FUZZ_CHECK(tail->end == 0 || (tail->end >= kWalHeaderSize && (tail->end - kWalHeaderSize) % kWalFrameSize == 0));
  FUZZ_CHECK(tail->committed_end <= tail->end);
  FUZZ_CHECK(tail->end <= std::max<uint64_t>(log.size(), kWalHeaderSize));
  for (const auto& [page_no, image] : tail->pages) FUZZ_CHECK(page_no != 0 && image.size() == kPageSize);

  auto snap = capture_ro_snapshot(
      sim, kLog, kPageSize, [] { return qel::Result<uint64_t, StoreError>(uint64_t{0}); }, [](uint64_t) {});
  FUZZ_CHECK(snap);
  FUZZ_CHECK(snap->tail == tail->pages);

  FaultFileOps watch(sim);
  auto pager = Pager::open(kPath, watch);
  // A recovered page 1 is trusted like any frame; it may be unreadable.
  FUZZ_CHECK(pager || tail->pages.contains(1));
  const uint64_t page_count = get_u32(base_store().data() + kHeaderPageCountOffset);
  for (const auto& call : watch.calls()) {
    if (call.kind != CallKind::Write || call.path != kPath) continue;
    FUZZ_CHECK(call.offset % kPageSize == 0 && call.size == kPageSize);
    const uint32_t page_no = static_cast<uint32_t>(call.offset / kPageSize) + 1;
    FUZZ_CHECK(tail->pages.contains(page_no));
  }
  if (!pager) return 0;
  // The log kept (or made afresh) with none of its frames valid any more,
  // unless a recovered page 1 took the store out of log mode.
  if ((*pager)->wal_mode()) {
    const auto kept = read_wal_tail(sim, kLog, kPageSize);
    FUZZ_CHECK(kept && kept->end == kWalHeaderSize && kept->pages.empty());
    FUZZ_CHECK(sim.contents(kLog)->size() <= std::max<uint64_t>(log.size(), kWalHeaderSize));
  } else {
    FUZZ_CHECK(tail->pages.contains(1) && !sim.exists(kLog));
  }
  for (const auto& [page_no, image] : tail->pages) {
    const auto main = *sim.contents(kPath);
    FUZZ_CHECK(main.size() >= uint64_t{page_no} * kPageSize);
    FUZZ_CHECK(std::memcmp(main.data() + page_offset(page_no), image.data(), kPageSize) == 0);
    if (page_no <= page_count && page_checksum(image.data()) == get_u32(image.data() + kChecksumOffset)) {
      auto page = (*pager)->read_page(page_no);
      FUZZ_CHECK(page && *page == image);
    }
  }
  return 0;
}

std::vector<std::vector<uint8_t>> qel_fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // Structured: two commits, a torn third, a frame for page 0, a page past
  // its commit size, a broken chain, a stale salt.
  seeds.push_back({1, 4, 1, 2, 0x41, 5, 0, 0, 0x42, 4, 1, 2, 0x43, 3, 0, 0, 0x44});
  seeds.push_back({1, 4, 1, 2, 0x41, 0, 1, 2, 0x42, 5, 1, 2, 0x43});
  seeds.push_back({1, 9, 1, 0, 0x41, 4, 1, 2, 0x42});
  seeds.push_back({1, 4, 5, 2, 0x41, 5, 1, 2, 0x42});
  seeds.push_back({1, 4, 3, 2, 0x41, 5, 1, 2, 0x42});
  seeds.push_back({3, 4, 1, 2, 0x41, 5, 1, 2, 0x42});
  // Raw: nothing, a short header, a header alone.
  seeds.push_back({});
  seeds.push_back({0x37, 0x7F, 0x06, 0x83});
  std::vector<uint8_t> header(kWalHeaderSize, 0);
  put_u32(header.data(), kWalMagic);
  put_u32(header.data() + 8, kPageSize);
  seeds.push_back(header);
  return seeds;
}
