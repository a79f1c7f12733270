// hd_project_bench [calls]: median nanoseconds per projection of one
// 384-float embedding over a generated 384 x 10000 float32 table, using
// qel::hd::project_over_table (the arithmetic behind hd.project). Prints
// "project_over_table_ns <median>". bench_hd.py compares it with NumPy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "hd/projection.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> table(qel::hd::kProjectionValues);
  for (float& value : table) value = normal(rng);
  std::vector<float> emb(qel::hd::kEmbeddingDim);
  for (float& value : emb) value = normal(rng);
  std::vector<uint8_t> code(qel::hd::kCodeBytes);
  std::vector<double> samples;
  unsigned checksum = 0;
  for (int call = 0; call < calls + 5; ++call) {
    emb[call % emb.size()] = normal(rng);
    const auto start = std::chrono::steady_clock::now();
    qel::hd::project_over_table(table.data(), qel::hd::kProjectionRows, qel::hd::kProjectionColumns, emb.data(),
                                code.data());
    const auto stop = std::chrono::steady_clock::now();
    checksum += code[call % code.size()];
    if (call >= 5) samples.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
  }
  std::sort(samples.begin(), samples.end());
  std::printf("project_over_table_ns %.0f\n", samples[samples.size() / 2]);
  std::fprintf(stderr, "checksum %u\n", checksum);
  return 0;
}
