// Driver for the independent Python reader of the meta table: opens (or
// creates) a store, opens its meta table and runs the given DDL statements
// the way the connection routes them; prints each CREATE TABLE's root page.
//
//   meta_table_tool <store path> [statement]...
#include <cstdio>
#include <string>
#include <variant>

#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/ddl_cursor.h"
#include "engine/catalog/meta_table.h"
#include "engine/text_space.h"
#include "sql/parser.h"
#include "store/pager.h"
#include "store/store.h"

using namespace qel;
using namespace qel::engine;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: meta_table_tool <store path> [statement]...\n");
    return 2;
  }
  auto opened = store::Pager::open(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  store::Store store(std::move(*opened));
  Result<MetaState, EngineError> meta = open_meta_table(store);
  Catalog catalog;
  TableRoots roots;
  if (!meta || !replay_meta_table(*meta, store, catalog, roots)) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  for (int at = 2; at < argc; ++at) {
    std::string text = argv[at];
    if (ascii_upper(trim_space(text)).starts_with("CREATE TABLE")) {
      Result<uint32_t, EngineError> root = record_create_table(*meta, store, catalog, roots, text, false);
      if (!root) {
        std::fprintf(stderr, "%s\n", root.error().display().c_str());
        return 1;
      }
      std::printf("%u\n", *root);
      continue;
    }
    Result<sql::Statement, sql::SqlError> parsed = sql::parse_sql(text);
    if (!parsed || !apply_ddl(catalog, *parsed, DdlMode::Live) || !append_ddl_row(*meta, store, text, false)) {
      std::fprintf(stderr, "statement failed: %s\n", text.c_str());
      return 1;
    }
  }
  return store.close() ? 0 : 1;
}
