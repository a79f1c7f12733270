// The handles on one table's in-memory indexes that a write statement is
// given, so that it can use them and keep them current without knowing the
// connection that holds them.
#pragma once

#include "engine/index/column_index.h"
#include "engine/index/id_index.h"
#include "engine/index/ordered_index.h"
#include "engine/index/unique_keys.h"

namespace qel::engine {

// The table's in-memory structures a statement may use and keep current;
// each absent or the table's own.
struct TableIndexHandles {
  IdIndex* id = nullptr;
  UniqueKeySets* unique = nullptr;
  ColumnIndex* column = nullptr;  // passed only for tables with column-index columns
  OrderedIndex* ordered = nullptr;
};

}  // namespace qel::engine
