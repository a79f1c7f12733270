// Helpers of the write-ahead-log tests: a builder of log files with chosen
// frames (to forge torn, stale or hostile logs) and a parse of a log into its
// frames, plus the store fixtures shared with the pager tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../pager/pager_test_util.h"
#include "store/wal.h"

namespace qel::store::test {

// Builds a log byte by byte, chaining checksums as a writer would unless told
// to break them.
class LogBuilder {
 public:
  LogBuilder(uint32_t sequence, uint32_t salt1, uint32_t salt2, uint32_t page_size = kPageSize)
      : salt1_(salt1), salt2_(salt2) {
    bytes_.resize(kWalHeaderSize);
    put_u32(bytes_.data(), kWalMagic);
    put_u32(bytes_.data() + 4, kWalVersion);
    put_u32(bytes_.data() + 8, page_size);
    put_u32(bytes_.data() + 12, sequence);
    put_u32(bytes_.data() + 16, salt1);
    put_u32(bytes_.data() + 20, salt2);
    chain_ = wal_checksum({}, bytes_.data(), 24);
    put_u32(bytes_.data() + 24, chain_.s0);
    put_u32(bytes_.data() + 28, chain_.s1);
  }

  // Appends a frame; the page image gets its CRC stamped.
  LogBuilder& frame(uint32_t page_no, uint32_t commit_size, PageBuf image, bool break_chain = false,
                    std::optional<std::pair<uint32_t, uint32_t>> salts = std::nullopt) {
    stamp_checksum(image.data());
    uint8_t header[kWalFrameHeaderSize] = {};
    put_u32(header, page_no);
    put_u32(header + 4, commit_size);
    put_u32(header + 8, salts ? salts->first : salt1_);
    put_u32(header + 12, salts ? salts->second : salt2_);
    WalChecksum sum = wal_checksum(chain_, header, 8);
    sum = wal_checksum(sum, image.data(), kPageSize);
    if (!break_chain) chain_ = sum;
    put_u32(header + 16, sum.s0 ^ (break_chain ? 1u : 0u));
    put_u32(header + 20, sum.s1);
    bytes_.insert(bytes_.end(), header, header + kWalFrameHeaderSize);
    bytes_.insert(bytes_.end(), image.begin(), image.end());
    return *this;
  }

  LogBuilder& garbage(size_t size, uint8_t fill = 0xA7) {
    bytes_.insert(bytes_.end(), size, fill);
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  uint32_t salt1_;
  uint32_t salt2_;
  WalChecksum chain_;
  std::vector<uint8_t> bytes_;
};

struct LogHeader {
  uint32_t magic, version, page_size, sequence, salt1, salt2;
};

inline LogHeader parse_log_header(const std::vector<uint8_t>& log) {
  const uint8_t* p = log.data();
  return {get_u32(p), get_u32(p + 4), get_u32(p + 8), get_u32(p + 12), get_u32(p + 16), get_u32(p + 20)};
}

}  // namespace qel::store::test
