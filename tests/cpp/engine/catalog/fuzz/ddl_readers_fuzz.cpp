// Fuzz target for the DDL readers. Over a fixed starting catalog, for any
// text: applying it twice from the same start gives the same catalog; a
// failure leaves the catalog exactly as it was; and a text the live mode
// accepts builds exactly the catalog replay builds from it (the live mode's
// whole promise). The helper routines must never crash on it either.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/catalog/catalog_fixture.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/meta_table.h"

using namespace qel::engine;

namespace {

const Catalog& base_catalog() {
  static const Catalog base = [] {
    Catalog catalog;
    for (const char* sql : {"CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL)",
                            "CREATE TABLE u (v BLOB UNIQUE)", "CREATE INDEX it ON t (b)",
                            "CREATE UNIQUE INDEX iu ON u (v) WHERE v > 0", "CREATE INDEX ghost ON g (z)"}) {
      if (!testing::apply_text(catalog, sql)) std::abort();
    }
    set_table_root(catalog, "t", 4);
    set_table_root(catalog, "u", 5);
    return catalog;
  }();
  return base;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string base = testing::dump(base_catalog());
  std::string replay_result;
  bool replay_ok = false;
  for (DdlMode mode : {DdlMode::Replay, DdlMode::Live}) {
    Catalog first = base_catalog();
    Catalog second = base_catalog();
    bool ok = testing::apply_text(first, text, mode).ok();
    if (testing::apply_text(second, text, mode).ok() != ok) fail("outcome differs between runs", text);
    std::string result = testing::dump(first);
    if (result != testing::dump(second)) fail("catalog differs between runs", text);
    if (!ok && result != base) fail("a failure changed the catalog", text);
    if (mode == DdlMode::Replay) {
      replay_ok = ok;
      replay_result = result;
    } else if (ok && (!replay_ok || result != replay_result)) {
      fail("live mode accepted a text replay reads differently", text);
    }
  }
  (void)parse_create_index(text);
  (void)rename_in_create_sql(text, "t", "renamed");
  (void)is_destructive_ddl(text);
  (void)extract_create_table_name(text);
  return 0;
}
