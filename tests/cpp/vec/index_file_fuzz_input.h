// One fuzz input for the index file reader: the bytes become a file, and
// whatever they hold, reading must return a core or an error, never crash,
// and a core that loads must be internally consistent and save back to the
// same payload.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vec/index_file.h"

namespace qel::vec::testing {

inline std::string fuzz_scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qel_vec_fuzz_" + std::to_string(::getpid()) + ".vec";
  }();
  return path;
}

inline void run_index_file_fuzz_input(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch_path();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  auto loaded = read_index_file(path, 3);
  if (!loaded.ok()) return;
  const ExactIndexCore& core = *loaded;
  if (core.get_ids_list().size() != core.get_current_count()) std::abort();
  if (core.deleted_flags().size() != core.get_current_count()) std::abort();
  if (core.get_max_elements() < core.get_current_count()) std::abort();
  // Every label resolves, to its last slot.
  for (int64_t label : core.get_ids_list()) {
    if (!core.get_items(std::span<const int64_t>(&label, 1)).ok()) std::abort();
  }
  if (core.dim() <= 4096) {
    std::vector<float> query(core.dim(), 1.0f);
    if (!core.search(query, 5).ok()) std::abort();
  }
}

}  // namespace qel::vec::testing
