#include "engine/eval/prepared_filter.h"

#include "engine/eval/datetime.h"
#include "engine/eval/expr_eval.h"

namespace qel::engine {

namespace {

bool is_number(const Value& value) { return value.is_integer() || value.is_real(); }

Truth negate_if(bool negated, Truth truth) {
  if (!negated || truth == Truth::Unknown) return truth;
  return truth == Truth::True ? Truth::False : Truth::True;
}

// The column of a one-argument datetime() call, or null. The call is
// eval_call's: its one argument read as operand_value reads a column.
const sql::Column* datetime_column(const sql::Expr& expr) {
  if (!expr.is<sql::Call>()) return nullptr;
  const sql::Call& call = expr.as<sql::Call>();
  if (call.name != "datetime" || call.args.size() != 1 || !call.args.front()->is<sql::Column>()) return nullptr;
  return &call.args.front()->as<sql::Column>();
}

// A Text literal, or null. Only a Text literal meets datetime()'s Text (or
// NULL) result without coercion or the text-column rule (which is for a
// column operand, not a call), so the bytes decide.
const Value* text_literal(const sql::Expr& expr) {
  if (!expr.is<sql::Literal>()) return nullptr;
  const Value& value = expr.as<sql::Literal>().value;
  return value.is_text() ? &value : nullptr;
}

}  // namespace

PreparedFilter::PreparedFilter(const sql::Expr* where, const RowLayout& layout) {
  if (where == nullptr) return;
  present_ = true;
  prepare(*where, layout);
}

// Nodes are appended children first; the root is the last one prepared at
// the top level, so it is remembered by index. Chains walk their left spine
// without recursion (they may hold 10^5 terms); right operands recurse only
// as deep as the parser's nesting limits allow.
uint32_t PreparedFilter::prepare(const sql::Expr& expr, const RowLayout& layout) {
  if (chain_op_of(expr) != ChainOp::None) {
    std::vector<const sql::BinaryOp*> spine;
    const sql::Expr* node = &expr;
    while (chain_op_of(*node) != ChainOp::None) {
      const auto& binary = node->as<sql::BinaryOp>();
      spine.push_back(&binary);
      node = binary.left.get();
    }
    Node chain;
    chain.kind = Kind::Chain;
    chain.first = prepare(*node, layout);
    for (size_t i = spine.size(); i-- > 0;) {
      const bool is_and = equals_ascii_nocase(spine[i]->op, "AND");
      chain.rights.emplace_back(is_and, prepare(*spine[i]->right, layout));
    }
    nodes_.push_back(std::move(chain));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  Node leaf;
  leaf.expr = &expr;
  if (expr.is<sql::BinaryOp>()) {
    const auto& binary = expr.as<sql::BinaryOp>();
    const CompareOp op = compare_op_of(binary.op);
    const sql::Expr& left = *binary.left;
    const sql::Expr& right = *binary.right;
    const bool column_literal = left.is<sql::Column>() && right.is<sql::Literal>();
    const bool literal_column = left.is<sql::Literal>() && right.is<sql::Column>();
    const sql::Column* datetime_left = datetime_column(left);
    const sql::Column* datetime_right = datetime_column(right);
    const Value* text_right = text_literal(right);
    const Value* text_left = text_literal(left);
    if (op != CompareOp::Unsupported && ((datetime_left && text_right) || (datetime_right && text_left))) {
      const bool datetime_first = datetime_left && text_right;
      if (std::optional<uint32_t> slot = layout.find((datetime_first ? datetime_left : datetime_right)->name)) {
        leaf.kind = datetime_first ? Kind::DatetimeLiteral : Kind::LiteralDatetime;
        leaf.op = op;
        leaf.slot = *slot;
        leaf.literal = datetime_first ? text_right : text_left;
      }
    } else if (op != CompareOp::Unsupported && (column_literal || literal_column)) {
      const std::string& name = (column_literal ? left : right).as<sql::Column>().name;
      if (std::optional<uint32_t> slot = layout.find(name)) {
        leaf.kind = column_literal ? Kind::ColumnLiteral : Kind::LiteralColumn;
        leaf.op = op;
        leaf.slot = *slot;
        leaf.literal = &(column_literal ? right : left).as<sql::Literal>().value;
        if (is_number(*leaf.literal)) leaf.literal_text = Value::text(number_as_text(*leaf.literal));
      }
    } else if ((column_literal || literal_column) &&
               (equals_ascii_nocase(binary.op, "LIKE") || equals_ascii_nocase(binary.op, "NOT LIKE"))) {
      // eval_binary reads both operands as values: a column by eval_column,
      // whose first lookup is the layout's slot, a literal as it is.
      const std::string& name = (column_literal ? left : right).as<sql::Column>().name;
      if (std::optional<uint32_t> slot = layout.find(name)) {
        leaf.kind = column_literal ? Kind::ColumnLikeLiteral : Kind::LiteralLikeColumn;
        leaf.negated = equals_ascii_nocase(binary.op, "NOT LIKE");
        leaf.slot = *slot;
        leaf.literal = &(column_literal ? right : left).as<sql::Literal>().value;
        if (column_literal && leaf.literal->is_text()) leaf.pattern.emplace(leaf.literal->as_text());
      }
    }
  }
  nodes_.push_back(std::move(leaf));
  return static_cast<uint32_t>(nodes_.size() - 1);
}

Truth PreparedFilter::eval(uint32_t index, const RowContext& row) const {
  const Node& node = nodes_[index];
  switch (node.kind) {
    case Kind::ColumnLiteral: {
      const Value& column = row.layout_values()[node.slot];
      if (column.is_integer() && node.literal->is_integer()) {
        const int64_t held = column.as_integer();
        const int64_t wanted = node.literal->as_integer();
        return truth_of_order(node.op, held < wanted ? -1 : (held > wanted ? 1 : 0));
      }
      // The text-column rule: a number literal against a Text value is
      // compared as the number's text.
      if (column.is_text() && node.literal_text) return compare_borrowed(node.op, column, *node.literal_text);
      return compare_borrowed(node.op, column, *node.literal);
    }
    case Kind::LiteralColumn: {
      const Value& column = row.layout_values()[node.slot];
      if (column.is_text() && node.literal_text) return compare_borrowed(node.op, *node.literal_text, column);
      return compare_borrowed(node.op, *node.literal, column);
    }
    case Kind::DatetimeLiteral:
    case Kind::LiteralDatetime: {
      DatetimeText text;
      if (!datetime_text_of_value(row.layout_values()[node.slot], text)) return Truth::Unknown;
      if (node.kind == Kind::DatetimeLiteral) return compare_texts(node.op, text.view(), node.literal->as_text());
      return compare_texts(node.op, node.literal->as_text(), text.view());
    }
    case Kind::ColumnLikeLiteral: {
      const Value& column = row.layout_values()[node.slot];
      if (column.is_text() && node.pattern) {
        return negate_if(node.negated, node.pattern->matches(column.as_text()) ? Truth::True : Truth::False);
      }
      return negate_if(node.negated, like_match(column, *node.literal));
    }
    case Kind::LiteralLikeColumn:
      return negate_if(node.negated, like_match(*node.literal, row.layout_values()[node.slot]));
    case Kind::Chain: {
      Truth acc = eval(node.first, row);
      for (const auto& [is_and, right] : node.rights) {
        if (is_and && acc == Truth::False) continue;
        if (!is_and && acc == Truth::True) continue;
        const Truth value = eval(right, row);
        acc = is_and ? kleene_and(acc, value) : kleene_or(acc, value);
      }
      return acc;
    }
    case Kind::Other: break;
  }
  return eval_truth(*node.expr, row);
}

Truth PreparedFilter::truth(const RowContext& row) const {
  if (!present_) return Truth::True;
  return eval(static_cast<uint32_t>(nodes_.size() - 1), row);
}

bool PreparedFilter::passes(const RowContext& row) const { return truth(row) == Truth::True; }

}  // namespace qel::engine
