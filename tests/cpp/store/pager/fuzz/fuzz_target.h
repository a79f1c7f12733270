// Shared by the fuzz targets: the libFuzzer entry point each defines, the
// seed inputs each offers to the corpus-replay runner, and a check that
// aborts (so both libFuzzer and ctest see the failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Inputs the replay runner starts from (and writes out with --dump-seeds).
std::vector<std::vector<uint8_t>> qel_fuzz_seeds();

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
