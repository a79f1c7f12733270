// Expression evaluation against one row.
//
// Semantics: Kleene AND/OR over three-valued truth; the truth of a value is
// unknown for NULL, Integer/Real true when non-zero (a NaN is true), Text and
// Blob true when non-empty. Comparisons apply the text-column rule (a number
// literal compared with a Text column value is compared as its text) and
// then `compare_op`; IN compares item by item with "=" (NULL items make a miss
// unknown) or, for a Text operand, tests the list's prepared membership set.
// Unknown columns, unbound placeholders, EXCLUDED, unary operators other than
// NOT and calls other than datetime() give NULL. Evaluation never fails.
//
// Depth: AND/OR chains are left-deep and may hold 10^5 terms, so their left
// spine is walked with an explicit stack; every other recursion is bounded by
// the parser's nesting limits.
//
// Pure functions: they read the row and the tree and change nothing.
#pragma once

#include <cstdint>
#include <variant>

#include "common/value.h"
#include "engine/eval/compare.h"
#include "engine/eval/row_context.h"
#include "sql/ast.h"

namespace qel::engine {

using EvalResult = std::variant<Value, Truth>;

// A Truth as a value: true 1, false 0, unknown NULL.
Value truth_value(Truth truth);
Value value_form(EvalResult result);
Truth truth_of(const Value& value);
Truth truth_of(const EvalResult& result);

EvalResult eval_expr(const sql::Expr& expr, const RowContext& row);
Truth eval_truth(const sql::Expr& expr, const RowContext& row);

// Column lookup: the exact name, else the part after the first "."; NULL
// when neither is present.
Value eval_column(std::string_view name, const RowContext& row);

// AND and OR nodes, the chains evaluation walks with their short cuts.
enum class ChainOp : uint8_t { And, Or, None };
ChainOp chain_op_of(const sql::Expr& expr);
// Kleene AND and OR of two truths.
Truth kleene_and(Truth a, Truth b);
Truth kleene_or(Truth a, Truth b);

// ASCII case-insensitive equality, for operator words.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace qel::engine
