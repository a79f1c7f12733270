// Corpus-replay runner for a fuzz target, for compilers without libFuzzer:
// runs the target's built-in seeds, every file in the directories given, and
// then deterministic mutations of all of them (bit flips, byte overwrites,
// truncations, extensions) until QEL_FUZZ_SECONDS (default 1) have passed.
//   <runner> [DIR...]              replay and mutate
//   <runner> --dump-seeds DIR      write the built-in seeds as corpus files
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "fuzz_target.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> inputs = qel_fuzz_seeds();
  if (argc == 3 && std::string(argv[1]) == "--dump-seeds") {
    fs::create_directories(argv[2]);
    for (size_t idx = 0; idx < inputs.size(); ++idx) {
      std::ofstream out(fs::path(argv[2]) / ("seed-" + std::to_string(idx)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(inputs[idx].data()), static_cast<std::streamsize>(inputs[idx].size()));
    }
    return 0;
  }
  for (int arg = 1; arg < argc; ++arg) {
    if (!fs::is_directory(argv[arg])) continue;
    for (const auto& entry : fs::directory_iterator(argv[arg])) {
      std::ifstream in(entry.path(), std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& input : inputs) LLVMFuzzerTestOneInput(input.data(), input.size());

  const char* env = std::getenv("QEL_FUZZ_SECONDS");
  const double budget = env ? std::atof(env) : 1.0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
  std::mt19937_64 rng(12345);
  uint64_t runs = inputs.size();
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> input = inputs[rng() % inputs.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int edit = 0; edit < edits; ++edit) {
      switch (rng() % 5) {
        case 0:
          if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng());
          break;
        case 2:
          if (!input.empty()) input.resize(rng() % input.size());
          break;
        case 3: input.resize(input.size() + 1 + rng() % 64, static_cast<uint8_t>(rng())); break;
        case 4:
          // The small integer fields decide most paths: write one.
          if (input.size() >= 16) {
            const size_t at = (rng() % (input.size() / 4)) * 4;
            const uint32_t value = static_cast<uint32_t>(rng() % 16);
            input[at] = 0;
            input[at + 1] = 0;
            input[at + 2] = 0;
            input[at + 3] = static_cast<uint8_t>(value);
          }
          break;
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%llu inputs run\n", static_cast<unsigned long long>(runs));
  return 0;
}
