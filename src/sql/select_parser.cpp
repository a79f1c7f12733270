/*
 * Parses one SELECT by recursive descent: parse_select reads the clauses in a fixed order, and its
 * helpers consume their part of the shared cursor and fill in the same SelectStatement. Select
 * lists that stand alone are recognised by looking ahead. Other lists are first collected as
 * SelectItem values and then sorted into fields by file_select_list, because a COUNT(*) or an
 * alias late in the list changes where earlier names go. An error is returned at once, and the
 * half-filled statement is dropped with it.
 */
#include "sql/select_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "sql/expr_parser.h"

namespace qel::sql {

namespace {

SqlError fail(std::string message) { return SqlError::operational(std::move(message)); }

// One item of a select list before the list rule files it.
struct SelectItem {
  // Tells which member below is filled. An Expression item must carry expr, because
  // file_select_list dereferences it without a test.
  enum class Kind { Expression, BareColumn, CountStar };
  Kind kind;
  std::optional<Expr> expr;  // Expression
  std::string column;        // BareColumn
  std::optional<std::string> alias;
};

bool displays_as(const Token* token, std::string_view word) {
  if (token == nullptr) return false;
  if (token->is_word()) return equals_ignore_ascii_case(token->text(), word);
  return equals_ignore_ascii_case(token_text(*token), word);
}

// False past the end of the tokens, so callers can probe several places ahead without checking how
// much text is left.
bool is_punct_at(const Parser& parser, size_t ahead, char32_t c) {
  const Token* token = parser.peek_at(ahead);
  return token != nullptr && token->is_punct(c);
}

// COUNT ( * ) as the whole select list: the item is lone unless a "," follows
// it, looking past an optional output name.
bool at_lone_count_star(const Parser& parser) {
  if (!parser.at_word("COUNT") || !is_punct_at(parser, 1, '(') || !is_punct_at(parser, 2, '*') ||
      !is_punct_at(parser, 3, ')')) {
    return false;
  }
  const Token* after = parser.peek_at(4);
  if (after == nullptr) return true;
  if (after->is_punct(',')) return false;
  const Token* examined;
  // Finds the place where a comma would stand once the output name is skipped. COUNT(*) AS n, a
  // has AS at 4, n at 5 and the comma at 6; COUNT(*) n, a has the comma at 5; in COUNT(*) FROM t
  // the token at 4 is itself examined.
  if (displays_as(after, "AS")) {
    examined = parser.peek_at(6);
  } else if (after->is_word() && !equals_ignore_ascii_case(after->text(), "FROM")) {
    examined = parser.peek_at(5);
  } else {
    examined = after;
  }
  // If the text ends right after AS, place 6 lies past Eof and is null. That counts as lone, and
  // parse_alias then reports the missing name.
  return !(examined != nullptr && examined->is_punct(','));
}

// An optional output name: AS name, or a bare word other than FROM.
Result<std::optional<std::string>, SqlError> parse_alias(Parser& parser) {
  if (parser.at_word("AS")) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(std::string name, parser.expect_name());
    return std::optional<std::string>(std::move(name));
  }
  // FROM must be excluded, or SELECT 1 FROM t would take FROM as the output name of 1. Other
  // keywords are accepted as names.
  if (parser.current().is_word() && !parser.at_word("FROM")) {
    return std::optional<std::string>(parser.advance().text());
  }
  return std::optional<std::string>();
}

// The caller has already seen COALESCE and "(", so the first advance needs no test.
Result<SelectItem, SqlError> parse_coalesce_item(Parser& parser) {
  parser.advance();  // COALESCE
  QEL_TRY(parser.expect_word("("));
  // Counted like a COALESCE inside an expression, so nesting through the
  // select list cannot outgrow the expression parser's bound either.
  ++parser.coalesce_depth;
  // Tested after the increment, so a depth equal to the maximum still passes.
  if (parser.coalesce_depth > kMaxCoalesceDepth) {
    return fail("COALESCE nesting depth exceeds maximum of 256; simplify the expression");
  }
  std::vector<ExprPtr> args;
  QEL_ASSIGN_OR_RETURN(Expr first, parse_primary(parser));
  args.push_back(make_expr(std::move(first)));
  while (parser.at_comma()) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(Expr next, parse_primary(parser));
    args.push_back(make_expr(std::move(next)));
  }
  QEL_TRY(parser.expect_word(")"));
  --parser.coalesce_depth;
  // Counted after the closing ")", so COALESCE(a, b, c) is refused with the number 3 instead of a
  // complaint about the second comma.
  if (args.size() != 2) {
    return fail("COALESCE expects exactly 2 arguments, got " + std::to_string(args.size()));
  }
  QEL_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(parser));
  return SelectItem{SelectItem::Kind::Expression, Expr(Coalesce{std::move(args)}), {}, std::move(alias)};
}

// Placeholders and named parameters count as literals here. Names do not, and neither do operators
// or punctuation, which then fail at expect_name in parse_select_item.
bool starts_literal_item(const Token& token) {
  switch (token.kind()) {
    case TokenKind::Integer:
    case TokenKind::Real:
    case TokenKind::String:
    case TokenKind::Blob:
    case TokenKind::Placeholder:
    case TokenKind::NamedParam: return true;
    case TokenKind::Keyword:
      return equals_ignore_ascii_case(token.text(), "NULL") || equals_ignore_ascii_case(token.text(), "TRUE") ||
             equals_ignore_ascii_case(token.text(), "FALSE");
    default: return false;
  }
}

// COUNT and COALESCE are special only when "(" follows, so SELECT count FROM t reads a column
// called count. The literal test must come before expect_name, which would accept the keywords
// NULL, TRUE and FALSE as column names.
Result<SelectItem, SqlError> parse_select_item(Parser& parser) {
  if (parser.at_word("COUNT") && is_punct_at(parser, 1, '(')) {
    parser.advance();
    QEL_TRY(parser.expect_word("("));
    QEL_TRY(parser.expect_word("*"));
    QEL_TRY(parser.expect_word(")"));
    QEL_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(parser));
    return SelectItem{SelectItem::Kind::CountStar, std::nullopt, {}, std::move(alias)};
  }
  if (parser.at_word("COALESCE") && is_punct_at(parser, 1, '(')) return parse_coalesce_item(parser);
  if (starts_literal_item(parser.current())) {
    QEL_ASSIGN_OR_RETURN(Expr expr, parse_primary(parser));
    QEL_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(parser));
    return SelectItem{SelectItem::Kind::Expression, std::move(expr), {}, std::move(alias)};
  }

  QEL_ASSIGN_OR_RETURN(std::string name, parser.expect_name());
  if (parser.current().is_punct('(')) {
    // A function call: skip to its matching ")" so an OVER after it can be
    // named in the message.
    parser.advance();
    // Starts at 1 for the "(" just consumed. In f(g(a), b) the count goes 1, 2, 1, 0 and the loop
    // ends behind the last ")". An unclosed call ends at Eof.
    uint64_t open = 1;
    while (open > 0 && !parser.at_eof()) {
      const Token& token = parser.advance();
      if (token.is_punct('(')) ++open;
      if (token.is_punct(')')) --open;
    }
    if (parser.at_word("OVER")) {
      return fail("window functions (OVER) are not supported in this SQL subset");
    }
    return fail(
        "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
        "aggregates, or COALESCE(col, lit)");
  }
  // A qualified name becomes an Expression, not a BareColumn: t.a is filed as the column "t.a"
  // under the output name "a". It therefore forces the projection form and is refused beside
  // COUNT(*).
  if (parser.current().is_punct('.')) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(std::string second, parser.expect_name());
    QEL_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(parser));
    // Without this default, file_select_list would find an unnamed expression and refuse it.
    if (!alias) alias = second;
    return SelectItem{SelectItem::Kind::Expression, Expr(Column{name + "." + second}), {}, std::move(alias)};
  }
  QEL_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_alias(parser));
  return SelectItem{SelectItem::Kind::BareColumn, std::nullopt, std::move(name), std::move(alias)};
}

// Files the items of a select list into the statement's fields.
Result<void, SqlError> file_select_list(std::vector<SelectItem> items, SelectStatement& out) {
  bool has_count = false;
  bool all_bare = true;
  for (const SelectItem& item : items) {
    if (item.kind == SelectItem::Kind::CountStar) has_count = true;
    // One alias is enough to leave the plain form, since columns holds bare names alone. So a, b
    // fills columns, while a, b AS x gives two projections named a and x.
    if (item.kind != SelectItem::Kind::BareColumn || item.alias) all_bare = false;
  }
  if (has_count) {
    for (SelectItem& item : items) {
      switch (item.kind) {
        case SelectItem::Kind::CountStar: {
          std::string name = item.alias ? *item.alias : "COUNT(*)";
          // Copied before the move below. With several COUNT(*) items this field keeps the name of
          // the last one, while grouped_items keeps them in list order.
          out.grouped_count_alias = name;
          out.grouped_items.push_back(GroupedItem{"count", std::move(name), ""});
          break;
        }
        case SelectItem::Kind::BareColumn: {
          std::string name = item.alias ? *item.alias : item.column;
          out.grouped_items.push_back(GroupedItem{"col", std::move(name), item.column});
          break;
        }
        case SelectItem::Kind::Expression:
          return fail(
              "a grouped COUNT(*) select list supports only plain columns beside the "
              "aggregate");
      }
    }
    return {};
  }
  if (all_bare) {
    for (SelectItem& item : items) out.columns.push_back(std::move(item.column));
    return {};
  }
  for (SelectItem& item : items) {
    if (item.kind == SelectItem::Kind::BareColumn) {
      std::string name = item.alias ? *item.alias : item.column;
      out.projections.push_back(ProjectionItem{std::move(name), Expr(Column{item.column})});
    } else if (item.alias) {
      out.projections.push_back(ProjectionItem{*item.alias, std::move(*item.expr)});
    } else if (item.expr->is<Literal>()) {
      // An unnamed literal is shown under its own text. The name has to be built before the next
      // line moves the expression away.
      std::string name = literal_display_text(item.expr->as<Literal>().value);
      out.projections.push_back(ProjectionItem{std::move(name), std::move(*item.expr)});
    } else {
      // Qualified columns do not get here, because parse_select_item has given them a name.
      return fail("a COALESCE projection requires an output name (use AS <name>)");
    }
  }
  return {};
}

Result<void, SqlError> parse_select_list(Parser& parser, SelectStatement& out) {
  // Nothing may join the "*": in SELECT *, a the comma is left over and parse_select fails on it
  // while expecting FROM.
  if (parser.current().is_punct('*')) {
    parser.advance();
    out.columns.push_back("*");
    return {};
  }
  // Must come before the general item loop, which also accepts COUNT(*) but files it as a grouped
  // list. The four tokens were checked by the lookahead, so they are skipped without another test.
  if (at_lone_count_star(parser)) {
    for (int i = 0; i < 4; ++i) parser.advance();
    out.aggregate = "count";
    QEL_ASSIGN_OR_RETURN(out.count_alias, parse_alias(parser));
    return {};
  }
  // Chosen on the first word alone. The form takes one column, no alias and no further items, so
  // what follows ")" has to be FROM. Later in a list, as in a, SUM(b), the call is refused by
  // parse_select_item.
  if (parser.at_word({"SUM", "MIN", "MAX"})) {
    out.aggregate = parser.at_word("SUM") ? "sum" : (parser.at_word("MIN") ? "min" : "max");
    parser.advance();
    QEL_TRY(parser.expect_word("("));
    QEL_ASSIGN_OR_RETURN(out.aggregate_column, parser.expect_name());
    QEL_TRY(parser.expect_word(")"));
    return {};
  }
  std::vector<SelectItem> items;
  QEL_ASSIGN_OR_RETURN(SelectItem first, parse_select_item(parser));
  items.push_back(std::move(first));
  while (parser.at_comma()) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(SelectItem item, parse_select_item(parser));
    items.push_back(std::move(item));
  }
  // Filing waits for the complete list, since in a, COUNT(*) the count that decides the form comes
  // last.
  return file_select_list(std::move(items), out);
}

Result<OrderByTerm, SqlError> parse_order_term(Parser& parser) {
  OrderByTerm term;
  // Without a following "(", DATETIME is an ordinary column name.
  if (parser.at_word("DATETIME") && is_punct_at(parser, 1, '(')) {
    parser.advance();
    QEL_TRY(parser.expect_word("("));
    QEL_ASSIGN_OR_RETURN(term.column, parser.expect_name());
    QEL_TRY(parser.expect_word(")"));
    term.datetime = true;
  } else {
    QEL_ASSIGN_OR_RETURN(term.column, parser.expect_name());
  }
  if (parser.at_word("DESC")) {
    parser.advance();
    term.descending = true;
  } else if (parser.at_word("ASC")) {
    parser.advance();
  }
  return term;
}

// Accepts one grouping column and, in HAVING, a comparison of COUNT(*) with an integer. With
// neither word present it consumes nothing.
Result<void, SqlError> parse_group_by(Parser& parser, SelectStatement& out) {
  if (!parser.at_word("GROUP")) {
    if (parser.at_word("HAVING")) return fail("HAVING without GROUP BY is not supported");
    return {};
  }
  parser.advance();
  QEL_TRY(parser.expect_word("BY"));
  QEL_ASSIGN_OR_RETURN(out.group_by, parser.expect_name());
  if (!parser.at_word("HAVING")) return {};
  parser.advance();
  QEL_TRY(parser.expect_word("COUNT"));
  QEL_TRY(parser.expect_word("("));
  QEL_TRY(parser.expect_word("*"));
  QEL_TRY(parser.expect_word(")"));
  const Token& op = parser.current();
  static constexpr std::string_view kOperators[] = {">", "<", "=", ">=", "<=", "!=", "<>"};
  bool comparison = false;
  // The kind is tested first because a string token holding ">" has the same text as the operator.
  if (op.kind() == TokenKind::Op) {
    for (std::string_view candidate : kOperators) comparison = comparison || op.text() == candidate;
  }
  if (!comparison) {
    return fail("HAVING COUNT(*) expects a comparison operator, got '" + parser.peek_text() + "'");
  }
  // Both spellings of "not equal" are stored as one: HAVING COUNT(*) <> 3 gives having_op "!=" and
  // having_value 3.
  out.having_op = op.text() == "<>" ? std::string("!=") : op.text();
  parser.advance();
  // Unlike LIMIT, this takes no placeholder.
  QEL_ASSIGN_OR_RETURN(out.having_value, parser.expect_integer());
  return {};
}

Result<void, SqlError> parse_limit(Parser& parser, SelectStatement& out) {
  if (!parser.at_word("LIMIT")) return {};
  parser.advance();
  // A "?" sets a flag and leaves the number untouched, so readers of the statement must look at
  // the flag too. Named parameters are refused by expect_integer.
  if (parser.current().kind() == TokenKind::Placeholder) {
    parser.advance();
    out.limit_placeholder = true;
  } else {
    QEL_ASSIGN_OR_RETURN(out.limit, parser.expect_integer());
  }
  // OFFSET is looked for only behind a LIMIT; standing alone it stays unread at the cursor.
  if (!parser.at_word("OFFSET")) return {};
  parser.advance();
  if (parser.current().kind() == TokenKind::Placeholder) {
    parser.advance();
    out.offset_placeholder = true;
  } else {
    QEL_ASSIGN_OR_RETURN(out.offset, parser.expect_integer());
  }
  return {};
}

}  // namespace

Result<SelectStatement, SqlError> parse_select(Parser& parser) {
  SelectStatement out;
  QEL_TRY(parser.expect_word("SELECT"));
  // Tested before the list, where DISTINCT a would otherwise read as a column DISTINCT with the
  // output name a.
  if (parser.at_word("DISTINCT")) return fail("DISTINCT is not supported in this SQL subset");
  QEL_TRY(parse_select_list(parser, out));
  QEL_TRY(parser.expect_word("FROM"));
  // Keywords pass as table names too; a string or number does not.
  if (!parser.current().is_word()) {
    return fail("expected table name, got '" + parser.peek_text() + "'");
  }
  out.table = parser.advance().text();
  if (parser.at_word({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"})) {
    return fail("JOIN (" + parser.peek_text() + ") is not supported; only single-table queries are allowed");
  }
  QEL_ASSIGN_OR_RETURN(out.where, parse_where_clause(parser));
  QEL_TRY(parse_group_by(parser, out));
  if (parser.at_word("ORDER")) {
    parser.advance();
    QEL_TRY(parser.expect_word("BY"));
    // There is room for two terms. With one, the second slot keeps its default; a second comma is
    // left unread.
    QEL_ASSIGN_OR_RETURN(out.order_by[0], parse_order_term(parser));
    if (parser.at_comma()) {
      parser.advance();
      QEL_ASSIGN_OR_RETURN(out.order_by[1], parse_order_term(parser));
    }
  }
  QEL_TRY(parse_limit(parser, out));
  return out;
}

}  // namespace qel::sql
