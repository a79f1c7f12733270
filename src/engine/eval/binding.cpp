/*
 * Walks a statement's expression trees, copying them and putting literals where placeholders
 * stood. One BindState lives for one execution, and its queue position and two used flags carry
 * over from clause to clause, so the order in which the statement functions bind their clauses
 * decides which value goes where. The table and schema SELECT, INSERT, UPDATE and DELETE paths end
 * by checking for leftover positional values, which is meaningful only after the last clause is
 * bound.
 */
#include "engine/eval/binding.h"

#include <cmath>

#include "engine/eval/expr_eval.h"
#include "engine/number_text.h"

namespace qel::engine {

namespace {

using sql::Expr;
using sql::ExprPtr;

}  // namespace

BindState::BindState(std::vector<Value> positional, std::optional<NamedParams> named)
    : positional_(std::move(positional)), named_(std::move(named)) {}

// The value is moved out of the queue and the position advanced, so each positional value can be
// handed over once. The used flag is set before the checks, and the mixing error wins over the
// too-few error.
Result<Value, EngineError> BindState::take_positional() {
  positional_used_ = true;
  if (named_used_) return EngineError::programming(kMixedParamsMessage);
  if (next_ >= positional_.size()) return EngineError::programming(kTooFewParamsMessage);
  return std::move(positional_[next_++]);
}

// The value is copied, not moved, because the same name may occur several times in a statement. In
// "a = ? AND b = :x" the "?" has already set its flag, so this call reports the mixing before it
// looks at the dict.
Result<Value, EngineError> BindState::take_named(const std::string& name) {
  named_used_ = true;
  if (positional_used_) return EngineError::programming(kMixedParamsMessage);
  if (!named_) {
    return EngineError::programming("a :name placeholder requires a dict param (none supplied for " + name + ")");
  }
  auto found = named_->find(name);
  if (found == named_->end()) return EngineError::programming("no value supplied for named parameter " + name);
  return found->second;
}

// Entry point for any subtree. Binary nodes are handled here and all others go to bind_node, which
// sends its children back through this function.
Result<Expr, EngineError> BindState::bind_expr(const Expr& expr) {
  // A left-deep binary chain: bind the leftmost leaf, then each right operand
  // going up, so values are taken left to right without recursing down the
  // spine.
  if (expr.is<sql::BinaryOp>()) {
    // For "a AND b AND c", parsed as ((a AND b) AND c), the spine holds the outer node and then
    // the inner one, and the walk stops at a.
    std::vector<const sql::BinaryOp*> spine;
    const Expr* node = &expr;
    while (node->is<sql::BinaryOp>()) {
      spine.push_back(&node->as<sql::BinaryOp>());
      node = spine.back()->left.get();
    }
    // The node here is not a binary one, so bind_node cannot bounce straight back to this
    // function.
    QEL_ASSIGN_OR_RETURN(Expr acc, bind_node(*node));
    // Runs from the innermost node outwards: b is bound and joined to a, then c is joined to that.
    // The test reads i before decrementing it, so the unsigned index ends cleanly after 0. Right
    // operands still recurse, so nesting on the right costs stack depth.
    for (size_t i = spine.size(); i-- > 0;) {
      QEL_ASSIGN_OR_RETURN(Expr right, bind_expr(*spine[i]->right));
      acc = Expr(sql::BinaryOp{spine[i]->op, sql::make_expr(std::move(acc)), sql::make_expr(std::move(right))});
    }
    return acc;
  }
  return bind_node(expr);
}

// The three shortcuts cover single-node items, the usual shape of a VALUES row. Anything else is
// bound first and evaluated afterwards, since evaluation needs the parameters already in place as
// literals.
Result<Value, EngineError> BindState::bind_value(const Expr& expr) {
  if (expr.is<sql::Placeholder>()) return take_positional();
  if (expr.is<sql::NamedParam>()) return take_named(expr.as<sql::NamedParam>().name);
  if (expr.is<sql::Literal>()) return expr.as<sql::Literal>().value;
  QEL_ASSIGN_OR_RETURN(Expr bound, bind_expr(expr));
  const RowContext empty_row;
  return value_form(eval_expr(bound, empty_row));
}

Result<Expr, EngineError> BindState::bind_node(const Expr& expr) {
  // Binds children in list order and stops at the first error, dropping the copies made so far.
  auto bind_all = [&](const std::vector<ExprPtr>& from) -> Result<std::vector<ExprPtr>, EngineError> {
    std::vector<ExprPtr> out;
    out.reserve(from.size());
    for (const ExprPtr& child : from) {
      QEL_ASSIGN_OR_RETURN(Expr bound, bind_expr(*child));
      out.push_back(sql::make_expr(std::move(bound)));
    }
    return out;
  };
  return std::visit(
      [&](const auto& node) -> Result<Expr, EngineError> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::Placeholder>) {
          // The parameter becomes an ordinary literal, so later stages need no notion of
          // placeholders.
          QEL_ASSIGN_OR_RETURN(Value value, take_positional());
          return Expr(sql::Literal{std::move(value)});
        } else if constexpr (std::is_same_v<T, sql::NamedParam>) {
          QEL_ASSIGN_OR_RETURN(Value value, take_named(node.name));
          return Expr(sql::Literal{std::move(value)});
        } else if constexpr (std::is_same_v<T, sql::BinaryOp>) {
          // Hands binary nodes to the iterative walk. This cannot loop, because bind_expr calls
          // back only with the non-binary leaf of the chain.
          return bind_expr(expr);
        } else if constexpr (std::is_same_v<T, sql::UnaryOp>) {
          QEL_ASSIGN_OR_RETURN(Expr operand, bind_expr(*node.operand));
          return Expr(sql::UnaryOp{node.op, sql::make_expr(std::move(operand))});
        } else if constexpr (std::is_same_v<T, sql::IsNull>) {
          QEL_ASSIGN_OR_RETURN(Expr operand, bind_expr(*node.operand));
          return Expr(sql::IsNull{sql::make_expr(std::move(operand)), node.negated});
        } else if constexpr (std::is_same_v<T, sql::InList>) {
          // Items first: a placeholder operand takes its value after the list's.
          QEL_ASSIGN_OR_RETURN(std::vector<ExprPtr> items, bind_all(node.items));
          QEL_ASSIGN_OR_RETURN(Expr operand, bind_expr(*node.operand));
          // Must follow the binding of the items, since a "?" counts as Text only once it is a
          // literal, and must precede the move of the items in the next line. For "? IN (?, ?)"
          // with values 1, 2, 3 the list gets 1 and 2 and the operand gets 3.
          std::shared_ptr<const sql::LiteralSet> set = build_in_list_set(items);
          return Expr(sql::InList{sql::make_expr(std::move(operand)), std::move(items), std::move(set)});
        } else if constexpr (std::is_same_v<T, sql::Coalesce>) {
          QEL_ASSIGN_OR_RETURN(std::vector<ExprPtr> args, bind_all(node.args));
          return Expr(sql::Coalesce{std::move(args)});
        } else if constexpr (std::is_same_v<T, sql::Call>) {
          QEL_ASSIGN_OR_RETURN(std::vector<ExprPtr> args, bind_all(node.args));
          return Expr(sql::Call{node.name, std::move(args)});
        } else {
          // Literal, Column, Excluded: an exact copy.
          return sql::clone_expr(expr);
        }
      },
      expr.node);
}

Result<std::optional<int64_t>, EngineError> BindState::bind_limit(std::optional<int64_t> parsed, bool placeholder) {
  if (!placeholder) return parsed;
  // A LIMIT placeholder counts as positional even when the queue is empty, so mixing it with named
  // parameters is still refused.
  positional_used_ = true;
  if (named_used_) return EngineError::programming(kMixedParamsMessage);
  // Unlike take_positional, running out is no error here. "LIMIT ? OFFSET ?" with the single value
  // 10 gives limit 10 and an absent offset.
  if (next_ >= positional_.size()) return std::optional<int64_t>();
  const Value& value = positional_[next_++];
  switch (value.kind()) {
    case Value::Kind::Integer: return std::optional<int64_t>(value.as_integer());
    case Value::Kind::Real: {
      const double real = value.as_real();
      // NaN has no place in the integer range, so it is settled as 0 before the clamping
      // conversion.
      return std::optional<int64_t>(std::isnan(real) ? 0 : saturating_float_to_integer(real));
    }
    case Value::Kind::Text: return read_integer(value.as_text());
    default: return std::optional<int64_t>();
  }
}

// Looks at positional values alone; dict entries that no placeholder used are not reported.
Result<void, EngineError> BindState::check_surplus() const {
  const size_t left = remaining_positional();
  if (left > 0) return surplus_bindings_error(left);
  return {};
}

Result<Expr, EngineError> bind_expr(BindState& state, const Expr& expr) { return state.bind_expr(expr); }

Result<std::optional<int64_t>, EngineError> bind_limit(BindState& state, std::optional<int64_t> parsed,
                                                       bool placeholder) {
  return state.bind_limit(parsed, placeholder);
}

namespace {

// An absent clause takes nothing from the queue and stays absent.
Result<std::optional<Expr>, EngineError> bind_optional(BindState& state, const std::optional<Expr>& expr) {
  if (!expr) return std::optional<Expr>();
  QEL_ASSIGN_OR_RETURN(Expr bound, state.bind_expr(*expr));
  return std::optional<Expr>(std::move(bound));
}

std::optional<Expr> clone_optional(const std::optional<Expr>& expr) {
  return expr ? std::optional<Expr>(sql::clone_expr(*expr)) : std::nullopt;
}

}  // namespace

Result<BoundSelect, EngineError> bind_select(const SelectPlan& plan, bool dict_supplied) {
  BoundSelect bound;
  if (plan.source == SourceKind::Dbstat) {
    // This source takes no parameters: expressions are cloned as parsed, and the placeholder flags
    // of LIMIT and OFFSET are not consulted.
    for (const sql::ProjectionItem& item : plan.projections) {
      bound.projections.push_back({item.name, sql::clone_expr(item.expr)});
    }
    bound.where = clone_optional(plan.where);
    bound.limit = plan.limit;
    bound.offset = plan.offset;
    return bound;
  }
  // The plan is const, so its parameters are copied into the state. Moving values out of the queue
  // therefore leaves the plan intact for another execution.
  BindState state(plan.positional, dict_supplied ? std::optional<NamedParams>(plan.named) : std::nullopt);
  for (const sql::ProjectionItem& item : plan.projections) {
    // Only a table's select items take values. For the other source the first positional value
    // goes to WHERE, so binding the items there would shift every later parameter.
    if (plan.source == SourceKind::Table) {
      QEL_ASSIGN_OR_RETURN(Expr expr, state.bind_expr(item.expr));
      bound.projections.push_back({item.name, std::move(expr)});
    } else {
      bound.projections.push_back({item.name, sql::clone_expr(item.expr)});
    }
  }
  // These three steps must stay in this order, matching the placeholders' order in the text.
  QEL_ASSIGN_OR_RETURN(bound.where, bind_optional(state, plan.where));
  QEL_ASSIGN_OR_RETURN(bound.limit, state.bind_limit(plan.limit, plan.limit_placeholder));
  QEL_ASSIGN_OR_RETURN(bound.offset, state.bind_limit(plan.offset, plan.offset_placeholder));
  QEL_TRY(state.check_surplus());
  return bound;
}

// One state serves all the values, so "VALUES (?, ?)" given three parameters uses two and fails
// the final check with one left over.
Result<std::vector<Expr>, EngineError> bind_insert_values(const sql::Insert& insert, BindParams params) {
  BindState state(std::move(params.positional), std::move(params.named));
  std::vector<Expr> values;
  values.reserve(insert.values.size());
  for (const Expr& value : insert.values) {
    QEL_ASSIGN_OR_RETURN(Expr bound, state.bind_expr(value));
    values.push_back(std::move(bound));
  }
  QEL_TRY(state.check_surplus());
  return values;
}

// "SET b = ? WHERE id = ?" with 7 and 3 assigns 7 to b and compares id with 3; binding WHERE first
// would swap them.
Result<BoundUpdate, EngineError> bind_update(const sql::Update& update, BindParams params) {
  BindState state(std::move(params.positional), std::move(params.named));
  BoundUpdate bound;
  for (const sql::Assignment& assignment : update.assignments) {
    QEL_ASSIGN_OR_RETURN(Expr value, state.bind_expr(assignment.value));
    bound.assignments.push_back({assignment.column, std::move(value)});
  }
  QEL_ASSIGN_OR_RETURN(bound.where, bind_optional(state, update.where));
  QEL_TRY(state.check_surplus());
  return bound;
}

// Without a WHERE clause nothing is taken, so any positional value supplied is reported as
// surplus.
Result<std::optional<Expr>, EngineError> bind_delete(const sql::Delete& del, BindParams params) {
  BindState state(std::move(params.positional), std::move(params.named));
  QEL_ASSIGN_OR_RETURN(std::optional<Expr> where, bind_optional(state, del.where));
  QEL_TRY(state.check_surplus());
  return where;
}

std::shared_ptr<const sql::LiteralSet> build_in_list_set(const std::vector<ExprPtr>& items) {
  if (items.size() < kInListSetMinItems) return nullptr;
  // All items are checked before anything is allocated. One number or NULL among them rules the
  // set out, since such items do not compare by plain byte equality: a text can equal a number
  // after coercion, and NULL gives Unknown.
  for (const ExprPtr& item : items) {
    if (!item->is<sql::Literal>() || !item->as<sql::Literal>().value.is_text()) return nullptr;
  }
  auto set = std::make_shared<sql::LiteralSet>();
  set->reserve(items.size());
  for (const ExprPtr& item : items) set->insert(item->as<sql::Literal>().value.as_text());
  return set;
}

}  // namespace qel::engine
