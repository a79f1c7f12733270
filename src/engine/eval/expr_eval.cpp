/*
 * Evaluates an expression tree against one row, producing either a Value or a three-valued Truth.
 * Dispatch on the node kind happens in eval_expr; conditions stay Truth for as long as they feed
 * other conditions, and value_form turns them into 1, 0 or NULL where an operand needs a value.
 * AND/OR chains take a path of their own that loops down the left side and recurses only into
 * right operands. Operands of comparisons, IN lists and datetime() are borrowed from the row or
 * the tree where possible, so both must stay unchanged while an evaluation runs.
 */
#include "engine/eval/expr_eval.h"

#include <string>
#include <vector>

#include "engine/eval/datetime.h"
#include "engine/eval/like.h"

namespace qel::engine {

namespace {

using sql::BinaryOp;
using sql::Expr;

// Unknown stays Unknown, so neither a condition on NULL nor its NOT ever becomes True.
Truth negate(Truth t) {
  if (t == Truth::True) return Truth::False;
  if (t == Truth::False) return Truth::True;
  return Truth::Unknown;
}

Truth eval_node_truth(const Expr& expr, const RowContext& row);

// A left-deep AND/OR chain: the left spine on an explicit stack, the right
// operands one at a time. A decided result skips right operands that cannot
// change it (evaluation has no side effects, so this is only speed).
Truth eval_chain(const Expr& top, const RowContext& row) {
  // Outermost operator first, innermost last. For `FALSE AND b OR c` this holds OR, then AND, and
  // the walk ends at the literal FALSE.
  std::vector<const BinaryOp*> spine;
  const Expr* node = &top;
  ChainOp op;
  while ((op = chain_op_of(*node)) != ChainOp::None) {
    const BinaryOp& binary = node->as<BinaryOp>();
    spine.push_back(&binary);
    node = binary.left.get();
  }
  Truth acc = eval_node_truth(*node, row);
  // Backwards, so the innermost operator is applied first, as the tree nests.
  for (size_t i = spine.size(); i-- > 0;) {
    const BinaryOp& binary = *spine[i];
    const bool is_and = equals_ascii_nocase(binary.op, "AND");
    // Skips one operand but does not return, because a later operator may differ: in `FALSE AND b
    // OR c` the AND skips b, yet the OR must still read c.
    if (is_and && acc == Truth::False) continue;
    if (!is_and && acc == Truth::True) continue;
    const Truth right = eval_node_truth(*binary.right, row);
    acc = is_and ? kleene_and(acc, right) : kleene_or(acc, right);
  }
  return acc;
}

// Here a plain value also serves as a condition: `WHERE 5` is True through truth_of, and a NULL is
// Unknown.
Truth eval_node_truth(const Expr& expr, const RowContext& row) {
  if (chain_op_of(expr) != ChainOp::None) return eval_chain(expr, row);
  return truth_of(eval_expr(expr, row));
}

// A condition used as an operand becomes a number here, so `(a = b) = 1` compares 1 with 1 when a
// equals b.
Value eval_value(const Expr& expr, const RowContext& row) { return value_form(eval_expr(expr, row)); }

// An operand's value, lent from the row or the tree when it is a column or
// a literal (the common case), else computed into `storage`.
const Value& operand_value(const Expr& expr, const RowContext& row, Value& storage) {
  if (expr.is<sql::Column>()) {
    const std::string& name = expr.as<sql::Column>().name;
    if (const Value* value = row.find(name)) return *value;
    // Reached only when the full name is absent; eval_column then tries the name without its
    // qualifier and gives NULL if that fails too.
    storage = eval_column(name, row);
    return storage;
  }
  if (expr.is<sql::Literal>()) return expr.as<sql::Literal>().value;
  storage = eval_value(expr, row);
  return storage;
}

bool is_number(const Value& value) { return value.is_integer() || value.is_real(); }

Truth eval_comparison(CompareOp op, const BinaryOp& binary, const RowContext& row) {
  Value left_storage;
  Value right_storage;
  const Value& left = operand_value(*binary.left, row, left_storage);
  const Value& right = operand_value(*binary.right, row, right_storage);
  // The text-column rule: a number literal against a Text column value is
  // compared as the number's text. Bound parameters are literals too.
  const Expr& le = *binary.left;
  const Expr& re = *binary.right;
  // The rule depends on node kinds as well as values: a computed operand falls through to the
  // coercing comparison below. With Text '9' in column c, `c < 10` compares "9" with "10" bytewise
  // and is False, although 9 is below 10 as a number.
  if (le.is<sql::Literal>() && re.is<sql::Column>() && right.is_text() && is_number(left)) {
    return compare_with(op, Value::text(number_as_text(left)), right);
  }
  if (le.is<sql::Column>() && left.is_text() && re.is<sql::Literal>() && is_number(right)) {
    return compare_with(op, left, Value::text(number_as_text(right)));
  }
  return compare_borrowed(op, left, right);
}

EvalResult eval_binary(const BinaryOp& binary, const RowContext& row) {
  const std::string& op = binary.op;
  if (equals_ascii_nocase(op, "LIKE")) {
    return like_match(eval_value(*binary.left, row), eval_value(*binary.right, row));
  }
  if (equals_ascii_nocase(op, "NOT LIKE")) {
    // An Unknown match passes through negate unchanged, so it is not turned into True.
    return negate(like_match(eval_value(*binary.left, row), eval_value(*binary.right, row)));
  }
  // Not a comparison operator either: unknown.
  return Truth::Unknown;
}

EvalResult eval_in(const sql::InList& in, const RowContext& row) {
  Value operand = eval_value(*in.operand, row);
  // Decided before the items are looked at, so a NULL operand is Unknown even against an empty
  // list.
  if (operand.is_null()) return Truth::Unknown;
  // A miss in the set is False at once and the items are not visited, so a NULL among them would
  // go unnoticed; a list that holds one must not carry a set.
  if (in.literal_set && operand.is_text()) {
    return in.literal_set->contains(operand.as_text()) ? Truth::True : Truth::False;
  }
  bool saw_null = false;
  for (const sql::ExprPtr& item : in.items) {
    Value storage;
    const Value& value = operand_value(*item, row, storage);
    if (value.is_null()) {
      saw_null = true;
      // A later item may still match, and a match outranks NULL: `2 IN (NULL, 2)` is True, while
      // `1 IN (NULL, 2)` ends as Unknown.
      continue;
    }
    // Uses the coercing comparison directly; the text-column rule of eval_comparison does not
    // apply to list items.
    if (compare_borrowed(CompareOp::Eq, operand, value) == Truth::True) return Truth::True;
  }
  return saw_null ? Truth::Unknown : Truth::False;
}

EvalResult eval_call(const sql::Call& call, const RowContext& row) {
  // The name is matched exactly, in lower case, unlike the operators; any other function, or a
  // call without arguments, gives NULL.
  if (call.name != "datetime" || call.args.empty()) return Value();
  // A column's or a literal's value is read where it is, not copied.
  Value storage;
  const Value& date = operand_value(*call.args.front(), row, storage);
  if (call.args.size() == 1) return datetime_of_value(date);
  std::vector<std::string> modifiers;
  modifiers.reserve(call.args.size() - 1);
  for (size_t i = 1; i < call.args.size(); ++i) {
    EvalResult result = eval_expr(*call.args[i], row);
    Value* value = std::get_if<Value>(&result);
    // A modifier that is not Text, a condition's Truth included, is passed as an empty string,
    // which datetime_with_modifiers answers with NULL.
    modifiers.push_back(value && value->is_text() ? value->as_text() : std::string());
  }
  return datetime_with_modifiers(date, modifiers);
}

}  // namespace

// Also serves as eval_chain's loop condition: None marks the leftmost operand, where the walk down
// stops.
ChainOp chain_op_of(const Expr& expr) {
  if (!expr.is<BinaryOp>()) return ChainOp::None;
  const std::string& op = expr.as<BinaryOp>().op;
  if (equals_ascii_nocase(op, "AND")) return ChainOp::And;
  if (equals_ascii_nocase(op, "OR")) return ChainOp::Or;
  return ChainOp::None;
}

// False wins even over Unknown, which is what lets eval_chain skip right operands once it holds
// False.
Truth kleene_and(Truth a, Truth b) {
  if (a == Truth::False || b == Truth::False) return Truth::False;
  if (a == Truth::True && b == Truth::True) return Truth::True;
  return Truth::Unknown;
}

Truth kleene_or(Truth a, Truth b) {
  if (a == Truth::True || b == Truth::True) return Truth::True;
  if (a == Truth::False && b == Truth::False) return Truth::False;
  return Truth::Unknown;
}

// Folds only a to z; other bytes must match exactly, so the result does not depend on the locale.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// truth_of reads these values back as the same Truth, so a condition survives being passed through
// a Value.
Value truth_value(Truth truth) {
  switch (truth) {
    case Truth::True: return Value::integer(1);
    case Truth::False: return Value::integer(0);
    case Truth::Unknown: break;
  }
  return Value();
}

Value value_form(EvalResult result) {
  if (Truth* truth = std::get_if<Truth>(&result)) return truth_value(*truth);
  return std::move(std::get<Value>(result));
}

// Text counts by length, not by content: '0' is True and only '' is False.
Truth truth_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return Truth::Unknown;
    case Value::Kind::Integer: return value.as_integer() != 0 ? Truth::True : Truth::False;
    case Value::Kind::Real:
      // NaN != 0.0, so a NaN is true.
      return value.as_real() != 0.0 ? Truth::True : Truth::False;
    case Value::Kind::Text: return value.as_text().empty() ? Truth::False : Truth::True;
    case Value::Kind::Blob: return value.as_blob().empty() ? Truth::False : Truth::True;
  }
  return Truth::Unknown;
}

Truth truth_of(const EvalResult& result) {
  if (const Truth* truth = std::get_if<Truth>(&result)) return *truth;
  return truth_of(std::get<Value>(result));
}

Value eval_column(std::string_view name, const RowContext& row) {
  if (const Value* value = row.find(name)) return *value;
  const size_t dot = name.find('.');
  // Cuts at the first dot only, so "t.a.b" is retried as "a.b". The full name was tried first and
  // wins when the row has both.
  if (dot != std::string_view::npos) {
    if (const Value* value = row.find(name.substr(dot + 1))) return *value;
  }
  return Value();
}

EvalResult eval_expr(const Expr& expr, const RowContext& row) {
  return std::visit(
      [&](const auto& node) -> EvalResult {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::Literal>) {
          return node.value;
        } else if constexpr (std::is_same_v<T, sql::Column>) {
          return eval_column(node.name, row);
        } else if constexpr (std::is_same_v<T, BinaryOp>) {
          const CompareOp op = compare_op_of(node.op);
          // Comparisons are tested first, then AND/OR, which leaves eval_binary only LIKE, NOT
          // LIKE and unsupported operators.
          if (op != CompareOp::Unsupported) return eval_comparison(op, node, row);
          if (chain_op_of(expr) != ChainOp::None) return eval_chain(expr, row);
          return eval_binary(node, row);
        } else if constexpr (std::is_same_v<T, sql::UnaryOp>) {
          if (!equals_ascii_nocase(node.op, "NOT")) return Value();
          return negate(eval_node_truth(*node.operand, row));
        } else if constexpr (std::is_same_v<T, sql::IsNull>) {
          const EvalResult operand = eval_expr(*node.operand, row);
          const Truth* truth = std::get_if<Truth>(&operand);
          // An Unknown condition counts as NULL, so `(NULL = 1) IS NULL` is True. The answer
          // itself is never Unknown.
          const bool is_null = truth ? *truth == Truth::Unknown : std::get<Value>(operand).is_null();
          return (is_null != node.negated) ? Truth::True : Truth::False;
        } else if constexpr (std::is_same_v<T, sql::InList>) {
          return eval_in(node, row);
        } else if constexpr (std::is_same_v<T, sql::Coalesce>) {
          for (const sql::ExprPtr& arg : node.args) {
            // Arguments after the first non-NULL one are not evaluated. An Unknown condition
            // becomes NULL here and is passed over, while a False one becomes 0 and is returned.
            Value value = eval_value(*arg, row);
            if (!value.is_null()) return value;
          }
          return Value();
        } else if constexpr (std::is_same_v<T, sql::Call>) {
          return eval_call(node, row);
        } else {
          // Placeholder, NamedParam, Excluded.
          return Value();
        }
      },
      expr.node);
}

// Keeps Unknown distinct from False, leaving it to the caller how to treat it.
Truth eval_truth(const Expr& expr, const RowContext& row) { return eval_node_truth(expr, row); }

}  // namespace qel::engine
