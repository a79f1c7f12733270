// SelectOutput: what every SELECT path produces before the dispatcher turns
// it into a result set.
//
// Every output row has exactly one value per output column, in column
// order, so the rows hold values only and the column names are kept once.
#pragma once

#include <string>
#include <vector>

#include "common/value.h"

namespace qel::engine {

using OutputRow = std::vector<Value>;

struct SelectOutput {
  std::vector<std::string> columns;
  std::vector<OutputRow> rows;
};

}  // namespace qel::engine
