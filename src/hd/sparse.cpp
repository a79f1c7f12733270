/*
 * Combines sparse vectors held as lists of 16-bit indices. Binding and unbinding reduce their
 * operands to one sorted set, which cut_or_pad brings to exactly kSparseK indices, drawing missing
 * ones from a generator seeded by a hash of both operands, so equal inputs give equal output.
 * Bundling ranks indices by count and permuting shifts them, neither with padding; similarity
 * compares two index sets.
 */
#include "hd/sparse.h"

#include <algorithm>
#include <set>

#include "common/hash/sha256.h"

namespace qel::hd {
namespace {

void append_operand(std::string& text, SparseView operand) {
  // Sorting a copy makes the text, and so the seed, independent of element order, but duplicates
  // stay in it. Operands {7, 3} and {5} give "sparse-pad:[3, 7]|[5]".
  SparseVector sorted(operand.begin(), operand.end());
  std::sort(sorted.begin(), sorted.end());
  text.push_back('[');
  for (size_t idx = 0; idx < sorted.size(); ++idx) {
    if (idx > 0) text += ", ";
    text += std::to_string(sorted[idx]);
  }
  text.push_back(']');
}

uint64_t splitmix64_next(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Takes an ascending duplicate-free list of fewer than 20 indices.
SparseVector pad_sparse(const SparseVector& current, SparseView first, SparseView second) {
  std::set<uint16_t> indices(current.begin(), current.end());
  uint64_t state = sparse_pad_seed(first, second);
  while (indices.size() < kSparseK) {
    // A candidate already present is dropped but has consumed its draw.
    indices.insert(static_cast<uint16_t>(splitmix64_next(state) & 0x7FF));
  }
  return SparseVector(indices.begin(), indices.end());
}

SparseVector sorted_unique(SparseView values) {
  SparseVector sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

SparseVector cut_or_pad(SparseVector indices, SparseView first, SparseView second) {
  if (indices.size() >= kSparseK) {
    // The list is ascending, so this keeps the lowest indices.
    indices.resize(kSparseK);
    return indices;
  }
  return pad_sparse(indices, first, second);
}

}  // namespace

std::string sparse_pad_seed_text(SparseView first, SparseView second) {
  std::string text = "sparse-pad:";
  append_operand(text, first);
  text.push_back('|');
  append_operand(text, second);
  return text;
}

uint64_t sparse_pad_seed(SparseView first, SparseView second) {
  const std::string text = sparse_pad_seed_text(first, second);
  const Sha256Digest digest = sha256(text.data(), text.size());
  uint64_t seed = 0;
  // The first digest byte ends up most significant, whatever the host's byte order.
  for (size_t idx = 0; idx < 8; ++idx) seed = (seed << 8) | digest[idx];
  return seed;
}

SparseVector sparse_bind(SparseView a, SparseView b) {
  SparseVector both(a.begin(), a.end());
  both.insert(both.end(), b.begin(), b.end());
  // The union is the same either way round, but the seed text keeps the operands' order, so
  // swapping a and b can change the result once padding is needed.
  return cut_or_pad(sorted_unique(both), a, b);
}

SparseVector sparse_unbind(SparseView bound, SparseView key) {
  const SparseVector removed = sorted_unique(key);
  SparseVector remaining;
  for (uint16_t index : sorted_unique(bound)) {
    if (!std::binary_search(removed.begin(), removed.end(), index)) remaining.push_back(index);
  }
  return cut_or_pad(std::move(remaining), bound, key);
}

SparseVector sparse_bundle(std::span<const SparseVector> vectors) {
  SparseVector all;
  for (const SparseVector& vector : vectors) all.insert(all.end(), vector.begin(), vector.end());
  std::sort(all.begin(), all.end());
  struct Tally {
    uint64_t count;
    uint16_t index;
  };
  std::vector<Tally> tallies;
  // Equal indices are adjacent after the sort, so each run becomes one tally; a duplicate inside a
  // single vector counts too.
  for (size_t pos = 0; pos < all.size();) {
    size_t run_end = pos;
    while (run_end < all.size() && all[run_end] == all[pos]) ++run_end;
    tallies.push_back({run_end - pos, all[pos]});
    pos = run_end;
  }
  // Ties go to the lower index, which leaves no two tallies equal and the ranking fully
  // determined: {1, 2} and {2, 3} rank as 2, 1, 3.
  std::sort(tallies.begin(), tallies.end(), [](const Tally& left, const Tally& right) {
    return left.count != right.count ? left.count > right.count : left.index < right.index;
  });
  if (tallies.size() > kSparseK) tallies.resize(kSparseK);
  SparseVector out;
  out.reserve(tallies.size());
  for (const Tally& tally : tallies) out.push_back(tally.index);
  std::sort(out.begin(), out.end());
  return out;
}

SparseVector sparse_permute(SparseView hv, int64_t shift) {
  // Going through unsigned makes the mask a modulo 2048 for negative shifts too: -1 becomes 2047.
  const auto s = static_cast<uint32_t>(static_cast<uint64_t>(shift) & 0x7FF);
  SparseVector out;
  out.reserve(hv.size());
  for (uint16_t index : hv) out.push_back(static_cast<uint16_t>((index + s) % kSparseDim));
  std::sort(out.begin(), out.end());
  return out;
}

double sparse_similarity(SparseView a, SparseView b) {
  const SparseVector left = sorted_unique(a);
  const SparseVector right = sorted_unique(b);
  SparseVector common;
  std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(common));
  // {1, 2, 3} and {2, 3, 4} share 2 indices, so the union is 3 + 3 - 2 = 4 and the result 0.5.
  const size_t union_size = left.size() + right.size() - common.size();
  // Two empty operands would otherwise divide 0 by 0.
  if (union_size == 0) return 0.0;
  return static_cast<double>(common.size()) / static_cast<double>(union_size);
}

}  // namespace qel::hd
