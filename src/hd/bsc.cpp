#include "hd/bsc.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <unistd.h>

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "hd/kernels.h"

namespace qel::hd {
namespace {

// Whether a result of `size` bytes and one copy of it (the caller's bytes
// object) fit in the machine's physical memory.
bool fits_in_memory(uint64_t size) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return true;
  const unsigned __int128 physical = static_cast<unsigned __int128>(pages) * page_size;
  return 2 * static_cast<unsigned __int128>(size) <= physical;
}

uint64_t load_word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

// Bit-sliced counts of the set bits of many vectors, over their whole words.
//
// Plane p of word w holds bit p of the 64 per-lane counts of that word.
// Items are added first into 4-bit batch counters (a ripple through 4 planes,
// without branches); every 15 items the batch count is added into the full
// counters. Each item is read front to back in one pass, so memory streams.
// Counts are exact integers: partial counters of disjoint item ranges add up
// to the same result in any order. Word lanes are native-endian on both load
// and store, so the lane order never matters.
class BitSlicedCounts {
 public:
  BitSlicedCounts(size_t words, int planes)
      : words_(words), planes_(planes), totals_(words * static_cast<size_t>(planes), 0) {}

  void add_items(std::span<const ByteView> vectors, size_t item_begin, size_t item_end) {
    std::vector<uint64_t> batch(4 * words_);
    for (size_t batch_begin = item_begin; batch_begin < item_end; batch_begin += kItemsPerBatch) {
      const size_t batch_end = std::min(item_end, batch_begin + kItemsPerBatch);
      std::fill(batch.begin(), batch.end(), 0);
      for (size_t item_idx = batch_begin; item_idx < batch_end; ++item_idx) {
        add_to_batch(vectors[item_idx].data(), words_, batch.data());
      }
      add_counts(batch.data(), 4);
    }
  }

  // Adds another counter set of the same shape (a disjoint range of items).
  void merge(const BitSlicedCounts& other) { add_counts(other.totals_.data(), other.planes_); }

  // The bits whose count c satisfies c >= threshold, compared on all 64 lanes
  // at once from the top plane down.
  void write_majority(uint64_t threshold, uint8_t* out) const {
    for (size_t word_idx = 0; word_idx < words_; ++word_idx) {
      uint64_t greater = 0;
      uint64_t equal = ~uint64_t{0};
      for (int plane_idx = planes_ - 1; plane_idx >= 0; --plane_idx) {
        const uint64_t plane = plane_at(plane_idx)[word_idx];
        if ((threshold >> plane_idx) & 1) {
          equal &= plane;
        } else {
          greater |= equal & plane;
          equal &= ~plane;
        }
      }
      const uint64_t majority = greater | equal;
      std::memcpy(out + word_idx * 8, &majority, sizeof(majority));
    }
  }

 private:
  static constexpr size_t kItemsPerBatch = 15;  // the most a 4-bit counter holds

  // Plain word operations: no instruction set does better than the scalar
  // loop here, the compiler makes the same code for each.
  static void add_to_batch(const uint8_t* item, size_t words, uint64_t* batch) {
    uint64_t* plane0 = batch;
    uint64_t* plane1 = batch + words;
    uint64_t* plane2 = batch + 2 * words;
    uint64_t* plane3 = batch + 3 * words;
    for (size_t word_idx = 0; word_idx < words; ++word_idx) {
      uint64_t carry = load_word(item + word_idx * 8);
      uint64_t sum = plane0[word_idx] ^ carry;
      carry &= plane0[word_idx];
      plane0[word_idx] = sum;
      sum = plane1[word_idx] ^ carry;
      carry &= plane1[word_idx];
      plane1[word_idx] = sum;
      sum = plane2[word_idx] ^ carry;
      carry &= plane2[word_idx];
      plane2[word_idx] = sum;
      plane3[word_idx] ^= carry;  // cannot carry out: at most 15 items
    }
  }

  // totals += counts (given as `planes` planes), a ripple-carry add per word.
  void add_counts(const uint64_t* counts, int planes) {
    for (size_t word_idx = 0; word_idx < words_; ++word_idx) {
      uint64_t carry = 0;
      for (int plane_idx = 0; plane_idx < planes_; ++plane_idx) {
        const uint64_t addend = plane_idx < planes ? counts[plane_idx * words_ + word_idx] : 0;
        if (plane_idx >= planes && carry == 0) break;
        uint64_t& total = plane_at(plane_idx)[word_idx];
        const uint64_t sum = total ^ addend ^ carry;
        carry = (total & addend) | (carry & (total ^ addend));
        total = sum;
      }
    }
  }

  uint64_t* plane_at(int plane_idx) { return totals_.data() + plane_idx * words_; }
  const uint64_t* plane_at(int plane_idx) const { return totals_.data() + plane_idx * words_; }

  size_t words_;
  int planes_;
  std::vector<uint64_t> totals_;
};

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
  // empty list. Refused up front beyond the machine's memory (zero-filling
  // it on an overcommitting kernel would end in the OOM killer), and any
  // allocation failure below that is the same error.
  if (!fits_in_memory(size)) return HdError::BundleTooLarge(d);
  Bytes out;
  try {
    out.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return HdError::BundleTooLarge(d);
  } catch (const std::length_error&) {
    return HdError::BundleTooLarge(d);
  }
  const size_t count = vectors.size();
  if (count == 0) return out;

  // Majority: 2c >= n, i.e. c >= n - n / 2.
  const uint64_t threshold = count - count / 2;
  const int planes = std::bit_width(static_cast<uint64_t>(count));
  const size_t words = out.size() / 8;
  if (words > 0) {
    // Large inputs count disjoint item ranges on the pool and add them up.
    constexpr size_t kItemsPerTask = 256;
    if (count >= 2 * kItemsPerTask && count * words >= (size_t{1} << 16)) {
      const BitSlicedCounts counts = tbb::parallel_reduce(
          tbb::blocked_range<size_t>(0, count, kItemsPerTask), BitSlicedCounts(words, planes),
          [&](const tbb::blocked_range<size_t>& range, BitSlicedCounts partial) {
            partial.add_items(vectors, range.begin(), range.end());
            return partial;
          },
          [](BitSlicedCounts left, const BitSlicedCounts& right) {
            left.merge(right);
            return left;
          });
      counts.write_majority(threshold, out.data());
    } else {
      BitSlicedCounts counts(words, planes);
      counts.add_items(vectors, 0, count);
      counts.write_majority(threshold, out.data());
    }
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
  const uint64_t distance = hd_kernels().xor_popcount(a.data(), b.data(), a.size());
  return static_cast<double>(distance) / (8.0 * static_cast<double>(a.size()));
}

double bsc_cosine_packed(ByteView a, ByteView b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double bits = 8.0 * static_cast<double>(a.size());
  const auto distance = static_cast<double>(hd_kernels().xor_popcount(a.data(), b.data(), a.size()));
  return (bits - 2.0 * distance) / bits;
}

}  // namespace qel::hd
