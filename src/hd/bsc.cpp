#include "hd/bsc.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <bit>
#include <cstring>

namespace qel::hd {
namespace {

uint64_t load_word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "popcnt", "default")))
uint64_t xor_popcount(const uint8_t* a, const uint8_t* b, size_t size) {
  uint64_t count = 0;
  size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    count += static_cast<uint64_t>(std::popcount(load_word(a + pos) ^ load_word(b + pos)));
  }
  for (; pos < size; ++pos) count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(a[pos] ^ b[pos])));
  return count;
}

// Bit-sliced majority over words [word_begin, word_end) of every vector.
// Counter plane k of a word holds bit k of the 64 per-lane counts; adding a
// vector's word ripples a carry up the planes. The comparison count >= threshold
// then runs on all 64 lanes at once, from the top plane down. Word lanes are
// native-endian on both load and store, so the lane order never matters.
void bundle_words(std::span<const ByteView> vectors, size_t word_begin, size_t word_end,
                  uint64_t threshold, int planes, uint8_t* out) {
  constexpr size_t kWordsPerBlock = 64;  // keeps the counter planes in L1
  uint64_t counters[kWordsPerBlock][64];
  for (size_t block_begin = word_begin; block_begin < word_end; block_begin += kWordsPerBlock) {
    const size_t block_words = std::min(kWordsPerBlock, word_end - block_begin);
    for (size_t word_idx = 0; word_idx < block_words; ++word_idx) {
      std::memset(counters[word_idx], 0, sizeof(uint64_t) * static_cast<size_t>(planes));
    }
    for (const ByteView& vector : vectors) {
      const uint8_t* base = vector.data() + block_begin * 8;
      for (size_t word_idx = 0; word_idx < block_words; ++word_idx) {
        uint64_t carry = load_word(base + word_idx * 8);
        uint64_t* plane = counters[word_idx];
        for (int plane_idx = 0; carry != 0; ++plane_idx) {
          const uint64_t sum = plane[plane_idx] ^ carry;
          carry &= plane[plane_idx];
          plane[plane_idx] = sum;
        }
      }
    }
    for (size_t word_idx = 0; word_idx < block_words; ++word_idx) {
      const uint64_t* plane = counters[word_idx];
      uint64_t greater = 0;
      uint64_t equal = ~uint64_t{0};
      for (int plane_idx = planes - 1; plane_idx >= 0; --plane_idx) {
        if ((threshold >> plane_idx) & 1) {
          equal &= plane[plane_idx];
        } else {
          greater |= equal & plane[plane_idx];
          equal &= ~plane[plane_idx];
        }
      }
      const uint64_t majority = greater | equal;
      std::memcpy(out + (block_begin + word_idx) * 8, &majority, sizeof(majority));
    }
  }
}

}  // namespace

Result<Bytes, HdError> bsc_bind(ByteView a, ByteView b) {
  if (a.size() != b.size()) return HdError::OperandLength(a.size(), b.size());
  Bytes out(a.size());
  for (size_t pos = 0; pos < a.size(); ++pos) out[pos] = a[pos] ^ b[pos];
  return out;
}

Result<Bytes, HdError> bsc_bundle(std::span<const ByteView> vectors, uint64_t d) {
  if (d % 8 != 0) return HdError::BitCountNotWholeBytes(d);
  const uint64_t size = d / 8;
  for (const ByteView& vector : vectors) {
    if (vector.size() != size) return HdError::LengthMismatch(size, vector.size());
  }
  // Every vector has `size` bytes, so an enormous size can only come from an
  // empty list; std::vector then throws std::length_error or std::bad_alloc.
  Bytes out(static_cast<size_t>(size), 0);
  const size_t count = vectors.size();
  if (count == 0) return out;

  // Majority: 2c >= n, i.e. c >= n - n / 2.
  const uint64_t threshold = count - count / 2;
  const int planes = std::bit_width(static_cast<uint64_t>(count));
  const size_t words = out.size() / 8;
  auto run_words = [&](size_t word_begin, size_t word_end) {
    bundle_words(vectors, word_begin, word_end, threshold, planes, out.data());
  };
  // Large inputs spread word blocks over the pool; each block's result depends
  // on nothing but its own words.
  if (words >= 128 && count * words >= (size_t{1} << 16)) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, words, 64),
                      [&](const tbb::blocked_range<size_t>& range) {
                        run_words(range.begin(), range.end());
                      });
  } else {
    run_words(0, words);
  }
  for (size_t pos = words * 8; pos < out.size(); ++pos) {
    uint8_t byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
      uint64_t ones = 0;
      for (const ByteView& vector : vectors) ones += (vector[pos] >> bit) & 1u;
      if (2 * ones >= count) byte |= static_cast<uint8_t>(1u << bit);
    }
    out[pos] = byte;
  }
  return out;
}

Bytes bsc_permute(ByteView hv, int64_t shift) {
  const size_t size = hv.size();
  if (size == 0) return {};
  Bytes out(size);
  // N = 8 * size fits in int64 for any vector that fits in memory.
  const auto bits = static_cast<int64_t>(size) * 8;
  const auto s = static_cast<uint64_t>(((shift % bits) + bits) % bits);
  const size_t byte_shift = static_cast<size_t>(s / 8);
  const unsigned bit_shift = static_cast<unsigned>(s % 8);
  for (size_t byte_idx = 0; byte_idx < size; ++byte_idx) {
    // Result bits 8k..8k+7 are input bits 8k-s..8k-s+7: the low bit_shift
    // bits of byte k-q-1 followed by the high bits of byte k-q.
    const size_t src = (byte_idx + size - byte_shift) % size;
    if (bit_shift == 0) {
      out[byte_idx] = hv[src];
    } else {
      const size_t prev = (src + size - 1) % size;
      out[byte_idx] = static_cast<uint8_t>((hv[src] >> bit_shift) | (hv[prev] << (8 - bit_shift)));
    }
  }
  return out;
}

double bsc_hamming(ByteView a, ByteView b) {
  if (a.size() != b.size()) return 1.0;
  if (a.empty()) return 0.0;
  const uint64_t distance = xor_popcount(a.data(), b.data(), a.size());
  return static_cast<double>(distance) / (8.0 * static_cast<double>(a.size()));
}

double bsc_cosine_packed(ByteView a, ByteView b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double bits = 8.0 * static_cast<double>(a.size());
  const auto distance = static_cast<double>(xor_popcount(a.data(), b.data(), a.size()));
  return (bits - 2.0 * distance) / bits;
}

}  // namespace qel::hd
