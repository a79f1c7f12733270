// Small list routines over column definitions and column names, with the
// exact matching rules the DDL and the result shapes share.
//
// Pure functions of their arguments; any number of threads may call them on
// data they do not share with a writer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog/catalog.h"

namespace qel::engine {

// Removes every column definition named exactly `name`; the others keep
// their order. Returns how many were removed.
size_t remove_column_def(std::vector<ColumnDef>& columns, std::string_view name);

// Some definition's name equals `name` with only A-Z folded to a-z.
bool any_name_eq_ignore_ascii_case(std::span<const ColumnDef> columns, std::string_view name);

// The PRIMARY KEY columns' names in declaration order.
std::vector<std::string> primary_key_columns(std::span<const ColumnDef> columns);

// For each requested name in request order, (position of its first exact
// match in `table_columns`, name); names that do not occur are left out.
std::vector<std::pair<size_t, std::string>> resolve_column_positions(const std::vector<std::string>& requested,
                                                                     const std::vector<std::string>& table_columns);

// "table.column" for each column, in order.
std::vector<std::string> qualified_column_names(std::string_view table, const std::vector<std::string>& columns);

}  // namespace qel::engine
