// Which columns get an in-memory column index and which tables count as
// indexed: the one rule the open, the sidecar, the read models, the index
// snapshots and the executors must all apply alike.
//
// Pure functions of their arguments; any number of threads may call them on
// data they do not share with a writer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog/catalog.h"

namespace qel::engine {

// The columns of a table's column index: from `indexed_columns` output
// (name, all-indexes-partial flag), the names whose flag is false, plus
// "embedding_pending" whatever its flag; input order kept. Empty: the table
// has no column index.
std::vector<std::string> column_index_columns(const std::vector<std::pair<std::string, bool>>& indexed);

// Same length, and equal once each is sorted bytewise (exact case;
// repetitions count).
bool same_column_set(const std::vector<std::string>& a, const std::vector<std::string>& b);

// column_index_columns of the table's indexed_columns is not empty.
bool has_column_index_columns(const Catalog& catalog, std::string_view table);

// The names of `table_roots`, ascending bytewise, whose column_index_columns
// is not empty.
std::vector<std::string> collect_indexed_tables(const TableRoots& table_roots, const Catalog& catalog);

}  // namespace qel::engine
