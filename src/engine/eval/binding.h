// Parameter binding: a statement's expression trees with every "?" and
// ":name" replaced by a literal of the caller's value.
//
// Binding makes new trees; the parsed statement (which the statement cache
// hands to many executions) is never changed. Positional values are taken
// from the front of a queue in binding order, which is the executors' fixed
// per-statement order (select items, WHERE, LIMIT, OFFSET; VALUES; SET then
// WHERE) and, inside one tree, children in order, except that an IN list's
// items are bound before its operand. Mixing "?" and ":name" anywhere in one
// statement is refused. An IN list of 16 or more Text literals after binding
// gets a membership set, immutable and shared by every copy of the tree.
//
// Every error is Programming and leaves nothing behind; the caller drops the
// copies made so far. AND/OR chains of any length are bound without recursion
// over the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"
#include "engine/plan/planner.h"
#include "sql/ast.h"

namespace qel::engine {

// One statement's binding: the positional queue, the optional named map and
// the two "used" flags that span every binding step of the statement.
class BindState {
 public:
  // `named` absent means the caller passed no dict.
  BindState(std::vector<Value> positional, std::optional<NamedParams> named);

  Result<sql::Expr, EngineError> bind_expr(const sql::Expr& expr);
  // The value of an expression that reads no column (a VALUES item): what
  // bind_expr and then evaluating it against an empty row give, taking the
  // same parameters; a bare placeholder's parameter is handed over without
  // building a tree.
  Result<Value, EngineError> bind_value(const sql::Expr& expr);
  // LIMIT or OFFSET: the parsed value when not a placeholder; else the next
  // positional value read as an integer (Integer; Real truncated and clamped,
  // NaN 0; strict-integer Text), absent for anything else or an empty queue.
  Result<std::optional<int64_t>, EngineError> bind_limit(std::optional<int64_t> parsed, bool placeholder);
  // The surplus error when positional values are left over.
  Result<void, EngineError> check_surplus() const;

  size_t remaining_positional() const { return positional_.size() - next_; }

 private:
  Result<Value, EngineError> take_positional();
  Result<Value, EngineError> take_named(const std::string& name);
  Result<sql::Expr, EngineError> bind_node(const sql::Expr& expr);

  std::vector<Value> positional_;
  size_t next_ = 0;
  std::optional<NamedParams> named_;
  bool positional_used_ = false;
  bool named_used_ = false;
};

// Free-function forms of the BindState members.
Result<sql::Expr, EngineError> bind_expr(BindState& state, const sql::Expr& expr);
Result<std::optional<int64_t>, EngineError> bind_limit(BindState& state, std::optional<int64_t> parsed,
                                                       bool placeholder);

// The membership set of an IN list's bound items: their texts, when there are
// at least 16 and every one is a Text literal; otherwise null.
inline constexpr size_t kInListSetMinItems = 16;
std::shared_ptr<const sql::LiteralSet> build_in_list_set(const std::vector<sql::ExprPtr>& items);

// ---- statements, in the executors' fixed order ----

// One execution's parameters as the Python layer converted them: `named` is
// present only when the caller passed a dict.
struct BindParams {
  std::vector<Value> positional;
  std::optional<NamedParams> named;
};

struct BoundSelect {
  std::vector<sql::ProjectionItem> projections;
  std::optional<sql::Expr> where;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};
// A table: select-list items in order, WHERE, LIMIT, OFFSET, then the
// surplus check. The schema listing: WHERE, LIMIT, OFFSET, surplus check
// (its items are copied unbound). dbstat: nothing bound, no surplus check.
// The plan's own parameters are used; `dict_supplied` says whether they came
// with a dict.
Result<BoundSelect, EngineError> bind_select(const SelectPlan& plan, bool dict_supplied);
// Every VALUES expression in order, then the surplus check. The ON CONFLICT
// DO UPDATE expressions are not bound (their placeholders read NULL).
Result<std::vector<sql::Expr>, EngineError> bind_insert_values(const sql::Insert& insert, BindParams params);
struct BoundUpdate {
  std::vector<sql::Assignment> assignments;
  std::optional<sql::Expr> where;
};
// SET right-hand sides in order, WHERE, then the surplus check.
Result<BoundUpdate, EngineError> bind_update(const sql::Update& update, BindParams params);
// WHERE, then the surplus check.
Result<std::optional<sql::Expr>, EngineError> bind_delete(const sql::Delete& del, BindParams params);

// The messages, byte for byte.
inline constexpr const char* kMixedParamsMessage =
    "cannot mix named (:name) and positional (?) parameters in one statement";
inline constexpr const char* kTooFewParamsMessage =
    "Incorrect number of bindings supplied: too few parameters for '?' placeholders";

}  // namespace qel::engine
