// GROUP BY over one column: one group per distinct group value (told apart
// by a key text of its OrderedKey, so Integer 1 and Real 1.0 are two groups
// and every NaN falls into one), holding the group's first row in rowid
// order and its row count; HAVING COUNT(*) op n; ORDER BY over the output
// columns by name; OFFSET and LIMIT.
//
// Without ORDER BY groups come in ascending group-value order: NULL, numbers,
// Text, Blob (the ordering contexts' total order; a stable sort keeps equal
// numbers such as 1 and 1.0 in order of first appearance).
//
// Reads the table with Tree::full_scan (full-scan counter +1, no cells
// visited). Thread safety: REQUIRES the connection mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"
#include "engine/exec/select_output.h"
#include "engine/plan/planner.h"
#include "store/store.h"

namespace qel::engine {

Result<SelectOutput, EngineError> execute_group_by(store::Store& store, uint32_t root,
                                                   const std::vector<std::string>& column_names, const SelectPlan& plan,
                                                   const sql::Expr* where, std::optional<int64_t> limit,
                                                   std::optional<int64_t> offset);

// Signed comparison by operator text; false for an unknown operator.
bool int_compare_op(std::string_view op, int64_t a, int64_t b);

// The text that tells groups apart (see the file comment).
std::string group_key_text(const Value& value);

}  // namespace qel::engine
