// Compact text forms of tokens and trees so test tables can state expected
// results in one line each.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sql/ast.h"
#include "sql/lexer.h"
#include "sql/parser.h"

namespace qel::sql::testing {

// "KIND:display" per token, blank-separated, Eof left out.
inline std::string render_tokens(const TokenList& tokens) {
  std::string out;
  for (const Token& token : tokens) {
    // Stops at the first Eof, so tokens after it would not show; callers that care about the end
    // of the list must check it themselves.
    if (token.kind() == TokenKind::Eof) break;
    if (!out.empty()) out += ' ';
    out += token_kind_name(token.kind());
    out += ':';
    // Uses the display text, not the source text: "a==1" renders as "IDENT:a OP:= INTEGER:1".
    out += token_text(token);
  }
  return out;
}

// Keeps the kinds apart in plain text: INTEGER 2 is "2", REAL 2.0 is "r2" and TEXT 2 is "'2'".
// Blob bytes become lowercase hex whatever the source used, so X'0aFF' gives x'0aff'. Text is
// wrapped in quotes without escaping, which is fine for comparing but does not make valid SQL.
inline std::string render_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Integer: return std::to_string(value.as_integer());
    case Value::Kind::Real: {
      char buffer[64];
      // Seventeen significant digits tell any two different finite doubles apart, so equal text
      // means equal value. The price is that 0.1 shows as r0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "r%.17g", value.as_real());
      return buffer;
    }
    case Value::Kind::Text: return "'" + value.as_text() + "'";
    case Value::Kind::Blob: {
      std::string out = "x'";
      for (uint8_t byte : value.as_blob()) {
        // Two hex digits and the terminating NUL.
        char buffer[3];
        std::snprintf(buffer, sizeof buffer, "%02x", byte);
        out += buffer;
      }
      return out + "'";
    }
  }
  return "?";
}

// An S-expression: (op left right), (NOT x), (ISNULL x), (NOTNULL x),
// (IN x [a b]), (COALESCE a b), (datetime a ...). Recursive: small trees only.
inline std::string render_expr(const Expr& expr) {
  // Joins the items with blanks by calling render_expr on each; this is where argument lists and
  // IN lists recurse.
  auto list = [](const std::vector<ExprPtr>& items) {
    std::string out;
    for (const ExprPtr& item : items) {
      if (!out.empty()) out += ' ';
      out += render_expr(*item);
    }
    return out;
  };
  // The lambda is instantiated once for each node type, and "if constexpr" drops the branches that
  // do not fit, so a branch may use fields that only its own type has.
  return std::visit(
      [&](const auto& node) -> std::string {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Literal>) return render_value(node.value);
        if constexpr (std::is_same_v<T, Placeholder>) return "?";
        if constexpr (std::is_same_v<T, NamedParam>) return ":" + node.name;
        if constexpr (std::is_same_v<T, Column>) return node.name;
        if constexpr (std::is_same_v<T, Excluded>) return "excluded." + node.name;
        if constexpr (std::is_same_v<T, BinaryOp>) {
          return "(" + node.op + " " + render_expr(*node.left) + " " + render_expr(*node.right) + ")";
        }
        if constexpr (std::is_same_v<T, UnaryOp>) return "(" + node.op + " " + render_expr(*node.operand) + ")";
        // Both forms share one node type; negated picks the word, so "c IS NULL" gives (ISNULL c).
        if constexpr (std::is_same_v<T, IsNull>) {
          return std::string(node.negated ? "(NOTNULL " : "(ISNULL ") + render_expr(*node.operand) + ")";
        }
        if constexpr (std::is_same_v<T, InList>) {
          return "(IN " + render_expr(*node.operand) + " [" + list(node.items) + "])";
        }
        if constexpr (std::is_same_v<T, Coalesce>) return "(COALESCE " + list(node.args) + ")";
        if constexpr (std::is_same_v<T, Call>) return "(" + node.name + " " + list(node.args) + ")";
        // A node type without a branch above compiles and lands here, with the same text as a
        // Placeholder. Give a new type its own branch, or tests cannot tell the two apart.
        return "?";
      },
      expr.node);
}

// Names are not quoted, so a comma inside a bracketed name looks like a separator.
inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Gives "a=1,b=?" for two assignments; callers put "set=" in front.
inline std::string render_assignments(const std::vector<Assignment>& assignments) {
  std::string out;
  for (const Assignment& assignment : assignments) {
    if (!out.empty()) out += ',';
    out += assignment.column + "=" + render_expr(assignment.value);
  }
  return out;
}

// Every field that is set, in declaration order: "table=t columns=a,b where=(= a 1)".
inline std::string render_select(const SelectStatement& s) {
  // The table is always printed, even when empty; the fields below appear only when set, so an
  // unexpected field makes a comparison fail just as a missing one does.
  std::string out = "table=" + s.table;
  if (!s.columns.empty()) out += " columns=" + join(s.columns);
  if (s.where) out += " where=" + render_expr(*s.where);
  if (s.aggregate) out += " aggregate=" + *s.aggregate;
  if (s.aggregate_column) out += " aggregate_column=" + *s.aggregate_column;
  if (s.count_alias) out += " count_alias=" + *s.count_alias;
  for (const auto& term : s.order_by) {
    // Slots in order_by can be empty, and these are skipped without a trace in the text.
    if (!term) continue;
    out +=
        " order=" + std::string(term->datetime ? "datetime:" : "") + term->column + (term->descending ? ":desc" : "");
  }
  for (const ProjectionItem& item : s.projections) {
    out += " proj=" + item.name + ":" + render_expr(item.expr);
  }
  if (s.group_by) out += " group_by=" + *s.group_by;
  if (s.grouped_count_alias) out += " grouped_count_alias=" + *s.grouped_count_alias;
  for (const GroupedItem& item : s.grouped_items) {
    // A count item has no column, so its text ends in a colon: "grouped=count:n:".
    out += " grouped=" + item.kind + ":" + item.name + ":" + item.column;
  }
  // having_value is read on the strength of having_op alone, so the two must be set together.
  // Operator and number are joined directly: "!=" and 2 give "having=!=2".
  if (s.having_op) out += " having=" + *s.having_op + std::to_string(*s.having_value);
  if (s.limit) out += " limit=" + std::to_string(*s.limit);
  // A number and a placeholder live in separate fields; if both were set, both would be printed.
  if (s.limit_placeholder) out += " limit=?";
  if (s.offset) out += " offset=" + std::to_string(*s.offset);
  if (s.offset_placeholder) out += " offset=?";
  return out;
}

// The leading word names the alternative held, so two statement types with equal fields still
// differ.
inline std::string render_statement(const Statement& statement) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SelectStatement>) return "SELECT " + render_select(s);
        if constexpr (std::is_same_v<T, Insert>) {
          std::string out = "INSERT table=" + s.table + " columns=" + join(s.columns) + " values=";
          // Values are rendered without regard to the number of columns, which lets a test show a
          // mismatch between the two.
          for (size_t i = 0; i < s.values.size(); ++i) out += (i ? "," : "") + render_expr(s.values[i]);
          if (s.or_ignore) out += " or_ignore";
          if (s.or_replace) out += " or_replace";
          if (!s.conflict_columns.empty()) out += " conflict=" + join(s.conflict_columns);
          if (s.conflict_action) out += " action=" + *s.conflict_action;
          if (!s.conflict_assignments.empty()) out += " set=" + render_assignments(s.conflict_assignments);
          return out;
        }
        if constexpr (std::is_same_v<T, Update>) {
          std::string out = "UPDATE table=" + s.table + " set=" + render_assignments(s.assignments);
          if (s.where) out += " where=" + render_expr(*s.where);
          return out;
        }
        if constexpr (std::is_same_v<T, Delete>) {
          std::string out = "DELETE table=" + s.table;
          if (s.where) out += " where=" + render_expr(*s.where);
          return out;
        }
        if constexpr (std::is_same_v<T, Ddl>) return "DDL " + s.kind + " [" + s.sql + "]";
        return "?";
      },
      statement);
}

// The rendered statement, or "ERR: " and the error's text.
inline std::string parse_and_render(std::string_view sql) {
  Result<Statement, SqlError> parsed = parse_sql(sql);
  if (!parsed) return "ERR: " + parsed.error().display();
  return render_statement(*parsed);
}

}  // namespace qel::sql::testing
