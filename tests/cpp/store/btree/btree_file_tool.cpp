// Driver for the independent Python reader of B-tree pages
// (tests/python/test_btree_format.py).
//
//   btree_file_tool PATH < requests
//
// Creates (or opens) the store at PATH and applies one request per line:
//   T                       create a tree; prints its root page number
//   I <root> <key> <length> <byte>
//                           insert key -> `length` bytes, byte i being
//                           (byte + i) mod 256; prints "new" or "replaced"
// then commits, closes the file and prints "ok". MORVA_LEAF_MAX_CELLS is
// honoured as everywhere else.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store/pager.h"

int main(int argc, char** argv) {
  using namespace qel::store;
  if (argc != 2) {
    std::fprintf(stderr, "usage: btree_file_tool PATH\n");
    return 2;
  }
  auto opened = Pager::open(argv[1]);
  if (!opened) {
    std::printf("err %s\n", opened.error().display().c_str());
    return 1;
  }
  Pager& pager = **opened;
  if (!pager.begin_write()) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "T") {
      auto root = pager.append_page();
      if (!root || !write_empty_leaf(pager, *root)) {
        std::printf("err create\n");
        return 1;
      }
      std::printf("%u\n", *root);
    } else if (verb == "I") {
      uint32_t root = 0;
      int64_t key = 0;
      size_t length = 0;
      unsigned first = 0;
      words >> root >> key >> length >> first;
      Bytes value(length);
      for (size_t byte_idx = 0; byte_idx < length; ++byte_idx) {
        value[byte_idx] = static_cast<uint8_t>((first + byte_idx) % 256);
      }
      auto inserted = tree_insert(pager, root, key, value);
      if (!inserted) {
        std::printf("err %s\n", inserted.error().display().c_str());
        return 1;
      }
      std::printf("%s\n", *inserted ? "new" : "replaced");
    }
  }
  if (auto committed = pager.commit(); !committed) {
    std::printf("err %s\n", committed.error().display().c_str());
    return 1;
  }
  if (auto closed = pager.close(); !closed) return 1;
  std::printf("ok\n");
  return 0;
}
