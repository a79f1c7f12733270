// Statement and expression trees: what the parsers produce and the engine
// runs.
//
// Plain owned data: no parent links, no source positions, no references to
// the token list. The one shared part is an InList's `literal_set`, which only
// binding attaches; copies share it through an atomic reference count.
//
// Depth: AND/OR chains are left-deep and unbounded (10^5 terms is a realistic
// generated WHERE), so destroying and cloning a tree never recurse: both walk
// an explicit stack. Code that walks a tree itself must do the same.
//
// Expressions are not copyable by accident: use clone_expr / clone_statement.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/value.h"

namespace qel::sql {

class Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Texts of an IN list's items for fast membership tests, built by binding.
using LiteralSet = absl::flat_hash_set<std::string>;

struct Literal {
  Value value;  // TRUE and FALSE are Integer 1 and 0
};
struct Placeholder {};  // a positional "?", numbered by order of appearance when bound
struct NamedParam {
  std::string name;  // without the colon
};
struct Column {
  std::string name;  // a qualified reference keeps its qualifier: "t.c"
};
struct Excluded {
  std::string name;  // EXCLUDED.name, only inside ON CONFLICT ... DO UPDATE SET
};
struct BinaryOp {
  std::string op;  // "AND", "OR", "=", "!=", "<>", "<", "<=", ">", ">=", "LIKE", "NOT LIKE"
  ExprPtr left;
  ExprPtr right;
};
struct UnaryOp {
  std::string op;  // "NOT"
  ExprPtr operand;
};
struct IsNull {
  ExprPtr operand;
  bool negated = false;  // IS NOT NULL
};
struct InList {
  ExprPtr operand;
  std::vector<ExprPtr> items;
  // Absent in every parsed tree.
  std::shared_ptr<const LiteralSet> literal_set;
};
struct Coalesce {
  std::vector<ExprPtr> args;  // exactly two after parsing
};
struct Call {
  std::string name;  // only "datetime" is produced
  std::vector<ExprPtr> args;
};

template <class T, class Variant>
struct IsVariantAlternative;
template <class T, class... Ts>
struct IsVariantAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

class Expr {
 public:
  // The variant order is the variant number.
  using Node = std::variant<Literal, Placeholder, NamedParam, Column, Excluded, BinaryOp, UnaryOp, IsNull, InList,
                            Coalesce, Call>;

  // Any node type converts implicitly: Expr(BinaryOp{...}). Nothing else
  // does, so Result<Expr, E> can still tell a value from an error.
  template <class T, class = std::enable_if_t<IsVariantAlternative<std::decay_t<T>, Node>::value>>
  Expr(T&& node) : node(std::forward<T>(node)) {}  // NOLINT: implicit by design
  Expr(Expr&& other) noexcept = default;
  Expr& operator=(Expr&& other) noexcept;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr();

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  T& as() {
    return std::get<T>(node);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(node);
  }

  Node node;
};

template <class T>
ExprPtr make_expr(T&& node) {
  return std::make_unique<Expr>(std::forward<T>(node));
}

// A deep copy; only an InList's literal_set is shared (its count raised).
Expr clone_expr(const Expr& source);
ExprPtr clone_expr(const ExprPtr& source);

struct OrderByTerm {
  std::string column;       // as written
  bool descending = false;  // DESC written
  bool datetime = false;    // written DATETIME(column)
};

struct ProjectionItem {
  std::string name;  // the output column name
  Expr expr;
};

struct GroupedItem {
  std::string kind;    // "col" or "count"
  std::string name;    // the output name
  std::string column;  // empty for "count"
};

// Exactly one of these describes the select list: `columns`; `aggregate`
// (with `aggregate_column` and `count_alias`); `projections`; or
// `grouped_items` (with `grouped_count_alias`).
struct SelectStatement {
  std::string table;
  std::vector<std::string> columns;  // ["*"] or bare unnamed column names
  std::optional<Expr> where;
  std::optional<std::string> aggregate;  // "count", "sum", "min", "max"
  std::optional<std::string> aggregate_column;
  std::optional<std::string> count_alias;
  // The second term is present only when the first is.
  std::array<std::optional<OrderByTerm>, 2> order_by;
  std::vector<ProjectionItem> projections;
  std::optional<std::string> group_by;
  std::optional<std::string> grouped_count_alias;
  std::vector<GroupedItem> grouped_items;
  std::optional<std::string> having_op;  // ">", "<", "=", ">=", "<=", "!="
  std::optional<int64_t> having_value;
  std::optional<int64_t> limit;
  bool limit_placeholder = false;
  std::optional<int64_t> offset;
  bool offset_placeholder = false;
};

struct Assignment {
  std::string column;
  Expr value;
};

struct Insert {
  std::string table;
  std::vector<std::string> columns;  // never empty after parsing
  std::vector<Expr> values;          // the single VALUES tuple
  bool or_ignore = false;
  bool or_replace = false;
  std::vector<std::string> conflict_columns;
  std::optional<std::string> conflict_action;  // "nothing" or "update"
  std::vector<Assignment> conflict_assignments;
};

struct Update {
  std::string table;
  std::vector<Assignment> assignments;  // at least one, written order
  std::optional<Expr> where;
};

struct Delete {
  std::string table;
  std::optional<Expr> where;  // absent: every row
};

struct Ddl {
  // "create_table", "create_index", "drop_table", "alter_rename_table",
  // "alter_drop_column", "alter_add_column" or "pragma" (also EXPLAIN).
  std::string kind;
  // The statement's tokens' display texts joined by single blanks. The meta
  // table logs this text and replays it at every open: its form is a file
  // format.
  std::string sql;
};

// The variant order is the variant number.
using Statement = std::variant<SelectStatement, Insert, Update, Delete, Ddl>;

SelectStatement clone_select(const SelectStatement& source);
Statement clone_statement(const Statement& source);

}  // namespace qel::sql
