// A small command-line driver of the pager for the Python format tests,
// which read and forge the files it leaves behind. Commands:
//   create PATH                 create (or open) a store
//   fill PATH COUNT SEED        append COUNT pages, byte (SEED + page) & 0xff
//   free PATH PAGE...           release pages onto the freelist
//   alloc PATH COUNT            allocate pages, print their numbers
//   open PATH                   open; print "ok db_size=N"
//   read PATH PAGE              counted read of a page
//   die-before-journal-end PATH PAGE SEED
//                               rewrite PAGE and append one page, then exit
//                               the process when the commit is about to
//                               end its (hot) journal
// Failures print "error: " and the error's display text, exit status 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "journal_end_hook.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace {

using qel::io::IoError;
using qel::store::FileOps;
using qel::store::OpenMode;
using qel::store::PageBuf;
using qel::store::Pager;
using qel::store::StoreError;

int fail(const StoreError& err) {
  std::printf("error: %s\n", err.display().c_str());
  return 1;
}

uint32_t arg_u32(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_pager_tool COMMAND PATH ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const std::string path = argv[2];
  qel::store::test::JournalEndHook dying_ops([] {
    std::printf("died\n");
    std::fflush(stdout);
    ::_exit(0);
  });
  auto opened = cmd == "die-before-journal-end" ? Pager::open(path, dying_ops) : Pager::open(path);
  if (!opened) return fail(opened.error());
  Pager& pager = **opened;

  if (cmd == "create") {
  } else if (cmd == "open") {
    std::printf("ok db_size=%u\n", *pager.db_size());
    return 0;
  } else if (cmd == "fill" && argc == 5) {
    const uint32_t count = arg_u32(argv[3]);
    const uint32_t seed = arg_u32(argv[4]);
    if (auto r = pager.begin_write(); !r) return fail(r.error());
    for (uint32_t idx = 0; idx < count; ++idx) {
      auto page_no = pager.append_page();
      if (!page_no) return fail(page_no.error());
      PageBuf page(qel::store::kPageSize, static_cast<uint8_t>((seed + *page_no) & 0xff));
      if (auto r = pager.write_page(*page_no, page); !r) return fail(r.error());
    }
    if (auto r = pager.commit(); !r) return fail(r.error());
  } else if (cmd == "free") {
    if (auto r = pager.begin_write(); !r) return fail(r.error());
    for (int idx = 3; idx < argc; ++idx) {
      if (auto r = qel::store::free_page(pager, arg_u32(argv[idx])); !r) return fail(r.error());
    }
    if (auto r = pager.commit(); !r) return fail(r.error());
  } else if (cmd == "alloc" && argc == 4) {
    if (auto r = pager.begin_write(); !r) return fail(r.error());
    std::string out;
    for (uint32_t idx = 0; idx < arg_u32(argv[3]); ++idx) {
      auto page_no = qel::store::allocate_page(pager);
      if (!page_no) return fail(page_no.error());
      out += (out.empty() ? "" : " ") + std::to_string(*page_no);
    }
    if (auto r = pager.commit(); !r) return fail(r.error());
    std::printf("ok %s\n", out.c_str());
    return 0;
  } else if (cmd == "read" && argc == 4) {
    auto page = pager.read_page(arg_u32(argv[3]));
    if (!page) return fail(page.error());
  } else if (cmd == "die-before-journal-end" && argc == 5) {
    dying_ops.armed = true;
    if (auto r = pager.begin_write(); !r) return fail(r.error());
    PageBuf page(qel::store::kPageSize, static_cast<uint8_t>(arg_u32(argv[4])));
    if (auto r = pager.write_page(arg_u32(argv[3]), page); !r) return fail(r.error());
    if (auto r = pager.append_page(); !r) return fail(r.error());
    if (auto r = pager.commit(); !r) return fail(r.error());
    std::printf("commit finished\n");
    return 3;
  } else {
    std::fprintf(stderr, "unknown command or arguments: %s\n", cmd.c_str());
    return 2;
  }
  if (auto r = pager.close(); !r) return fail(r.error());
  std::printf("ok\n");
  return 0;
}
