// libFuzzer entry point for the index file reader (built with clang only).
#include "index_file_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::vec::testing::run_index_file_fuzz_input(data, size);
  return 0;
}
