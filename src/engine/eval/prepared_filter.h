// A WHERE prepared once for the rows of one scan, which all share a layout.
//
// eval_truth finds a column by name on every row and decides the operator
// from its text; a scan asks the same question a million times. Prepared
// against the scan's layout, a comparison between a column the layout holds
// and a literal reads the column's slot directly, with the operator and the
// literal's text form (for the text-column rule) worked out in advance.
// datetime(column) compared with a Text literal (the usual date filter) is
// read the same way, its result formatted in place and compared as bytes,
// with no string made per row. LIKE and NOT LIKE between a column and a
// literal read the slot in place too; a Text pattern after the column is
// compiled once (LikePattern) and matched against a Text value's bytes,
// anything else goes to like_match on the borrowed values. AND/OR chains
// keep eval_truth's order and short cuts. Every other node is handed to
// eval_truth unchanged, so the truth is always eval_truth's.
//
// REQUIRES: rows given to `eval` have the layout the filter was prepared
// with (a row's own appended names are never read for a prepared column:
// the layout's slot comes first in RowContext::find as well).
//
// Thread safety: immutable after construction; borrows the expression tree,
// which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/value.h"
#include "engine/eval/compare.h"
#include "engine/eval/like.h"
#include "engine/eval/row_context.h"
#include "sql/ast.h"

namespace qel::engine {

class PreparedFilter {
 public:
  // `where` may be null: every row passes.
  PreparedFilter(const sql::Expr* where, const RowLayout& layout);

  // eval_truth(*where, row) == Truth::True.
  bool passes(const RowContext& row) const;
  Truth truth(const RowContext& row) const;

 private:
  enum class Kind : uint8_t {
    ColumnLiteral,
    LiteralColumn,
    DatetimeLiteral,
    LiteralDatetime,
    ColumnLikeLiteral,
    LiteralLikeColumn,
    Chain,
    Other
  };
  struct Node {
    Kind kind = Kind::Other;
    // ColumnLiteral / LiteralColumn, and DatetimeLiteral / LiteralDatetime
    // (datetime() of the column in `slot`; the literal is Text)
    CompareOp op = CompareOp::Unsupported;
    uint32_t slot = 0;
    const Value* literal = nullptr;
    // The literal as text when it is a number (the text-column rule).
    std::optional<Value> literal_text;
    // ColumnLikeLiteral / LiteralLikeColumn (`slot` and `literal` as
    // above): NOT LIKE, and for a Text pattern after the column, the
    // pattern compiled.
    bool negated = false;
    std::optional<LikePattern> pattern;
    // Chain: the leftmost operand, then each (AND?, right operand).
    std::vector<std::pair<bool, uint32_t>> rights;
    uint32_t first = 0;
    // Other
    const sql::Expr* expr = nullptr;
  };

  uint32_t prepare(const sql::Expr& expr, const RowLayout& layout);
  Truth eval(uint32_t node, const RowContext& row) const;

  std::vector<Node> nodes_;
  bool present_ = false;
};

}  // namespace qel::engine
