// A tiny program that creates a store and commits one page twice (the second
// time with MORVA_FSYNC_MODE=fast), for the strace smoke test to observe.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/pager.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = std::string(argv[1]) + "/store.qel";
  ::unsetenv("MORVA_FSYNC_MODE");
  auto pager = qel::store::Pager::open(path);
  if (!pager) return 3;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) ::setenv("MORVA_FSYNC_MODE", "fast", 1);
    std::printf("commit %d\n", round);
    std::fflush(stdout);
    if (!(*pager)->begin_write()) return 4;
    qel::store::PageBuf page(qel::store::kPageSize, static_cast<uint8_t>(round + 1));
    if (!(*pager)->write_page(3, page)) return 5;
    if (!(*pager)->commit()) return 6;
  }
  return (*pager)->close() ? 0 : 7;
}
