// Corpus replay for fuzz targets when libFuzzer is not available (GCC).
//
//   <target> FILE_OR_DIR...
//
// Runs the target once on every file, then keeps mutating corpus entries
// (bit flips, byte sets, truncation, splices) until QEL_FUZZ_SECONDS
// (default 2) have passed, so a sanitizer build still explores a little
// beyond the checked-in seeds. A failure aborts, as under libFuzzer; the
// random seed is printed first, and QEL_FUZZ_SEED replays the same run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

Bytes Mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  Bytes input = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int step = 0; step < steps; ++step) {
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
      case 3: {
        const Bytes& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : rng() % input.size()),
                       other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      }
      default: {
        const uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xff, 0x03, 0x05, 0x0a, 0x0b};
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : rng() % input.size()),
                     interesting[rng() % std::size(interesting)]);
        break;
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> corpus;
  for (int arg_idx = 1; arg_idx < argc; ++arg_idx) {
    const std::filesystem::path path(argv[arg_idx]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) corpus.push_back(ReadFile(entry.path()));
      }
    } else {
      corpus.push_back(ReadFile(path));
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no corpus inputs given\n");
    return 2;
  }
  for (const Bytes& input : corpus) Run(input);

  double seconds = 2.0;
  if (const char* budget = std::getenv("QEL_FUZZ_SECONDS")) seconds = std::atof(budget);
  uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("QEL_FUZZ_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::fprintf(stderr, "QEL_FUZZ_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 256; ++batch, ++runs) Run(Mutate(corpus, rng));
  }
  std::printf("%llu inputs, no failure\n", static_cast<unsigned long long>(runs));
  return 0;
}
