// hd_project_tool <table.bin> <rows> <columns> <embeddings.bin> <codes.out>
//
// Reads a row-major float32 table and a run of `rows`-float embeddings,
// writes one columns/8-byte code per embedding computed by
// qel::hd::project_over_table. Test-only: lets the Python tests compare the
// projection arithmetic bit for bit with NumPy on generated tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "hd/projection.h"

namespace {

std::vector<char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s table.bin rows columns embeddings.bin codes.out\n", argv[0]);
    return 2;
  }
  const size_t rows = std::strtoull(argv[2], nullptr, 10);
  const size_t columns = std::strtoull(argv[3], nullptr, 10);
  const std::vector<char> table = read_file(argv[1]);
  const std::vector<char> embeddings = read_file(argv[4]);
  if (rows == 0 || columns % 8 != 0 || table.size() != rows * columns * 4 || embeddings.size() % (rows * 4) != 0) {
    std::fprintf(stderr, "hd_project_tool: inconsistent sizes\n");
    return 2;
  }
  std::vector<float> table_values(rows * columns);
  std::memcpy(table_values.data(), table.data(), table.size());
  const size_t count = embeddings.size() / (rows * 4);
  std::vector<float> emb(rows);
  std::vector<uint8_t> codes(count * columns / 8);
  for (size_t emb_idx = 0; emb_idx < count; ++emb_idx) {
    std::memcpy(emb.data(), embeddings.data() + emb_idx * rows * 4, rows * 4);
    qel::hd::project_over_table(table_values.data(), rows, columns, emb.data(), codes.data() + emb_idx * columns / 8);
  }
  std::ofstream out(argv[5], std::ios::binary);
  out.write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size()));
  return out ? 0 : 1;
}
