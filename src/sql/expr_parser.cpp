/*
 * Turns tokens into expression trees by recursive descent, with one function per precedence level.
 * parse_expr handles OR and calls down through AND, NOT and a single test such as = or IN to
 * parse_primary, which reads literals, parameters, columns and calls; a parenthesis there starts
 * again at parse_expr. A function that succeeds leaves the cursor just past what it read, and its
 * caller judges the next token. The parser object carries the cursor and two nesting counters that
 * bound the recursion.
 */
#include "sql/expr_parser.h"

#include <string>
#include <utility>

#include "sql/real_text.h"

namespace qel::sql {

namespace {

SqlError fail(std::string message) { return SqlError::operational(std::move(message)); }

constexpr char kSubqueryInList[] = "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead";
constexpr char kWindowFunctions[] = "window functions (OVER) are not supported in this SQL subset";
constexpr char kExcludedOutOfPlace[] = "unexpected keyword EXCLUDED in expression context";

Result<Expr, SqlError> parse_and(Parser& parser);
Result<Expr, SqlError> parse_not(Parser& parser);
Result<Expr, SqlError> parse_predicate(Parser& parser);

// The current token is the word `name` and the next one is "(".
bool is_call_start(const Parser& parser, std::string_view name) {
  if (!parser.at_word(name)) return false;
  const Token* next = parser.peek_at(1);
  return next != nullptr && next->is_punct('(');
}

// The token after the current one displays as `word`, ignoring ASCII case.
bool next_displays_as(const Parser& parser, std::string_view word) {
  const Token* next = parser.peek_at(1);
  if (next == nullptr) return false;
  if (next->is_word()) return equals_ignore_ascii_case(next->text(), word);
  return equals_ignore_ascii_case(token_text(*next), word);
}

// Bounds the recursion through parentheses and DATETIME calls; AND and OR chains are loops and
// cost no depth. The caller lowers the count after its closing parenthesis, so ((a)) goes to 2 and
// back to 0.
Result<void, SqlError> enter_group(Parser& parser) {
  ++parser.depth;
  if (parser.depth > kMaxExprDepth) {
    return fail("expression nesting depth exceeds maximum of 50; simplify the predicate");
  }
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// X'4A' is 5 characters long, so the view starts at offset 2 and spans 5 - 3 = 2 digits. X'' spans
// none and gives an empty blob.
Result<Expr, SqlError> blob_literal(const std::string& text) {
  // The lexer guarantees X'<hex digits>'.
  std::string_view digits(text.data() + 2, text.size() - 3);
  // Two digits make a byte. The reported position is the digit count, so X'ABC' gives 3.
  if (digits.size() % 2 != 0) {
    return fail("non-hexadecimal number found in fromhex() arg at position " + std::to_string(digits.size()));
  }
  Blob bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>((hex_value(digits[i]) << 4) | hex_value(digits[i + 1])));
  }
  return Expr(Literal{Value::blob(std::move(bytes))});
}

// Reads the arguments of a call after its "(" up to and including ")".
Result<std::vector<ExprPtr>, SqlError> parse_call_arguments(Parser& parser) {
  // Arguments are primaries, not full expressions: COALESCE(a = 1, 2) stops at the = sign, where
  // ")" is expected, and has to be written with (a = 1). The first argument is read
  // unconditionally, so an empty list is an error.
  std::vector<ExprPtr> args;
  QEL_ASSIGN_OR_RETURN(Expr first, parse_primary(parser));
  args.push_back(make_expr(std::move(first)));
  while (parser.current().is_punct(',')) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(Expr next, parse_primary(parser));
    args.push_back(make_expr(std::move(next)));
  }
  QEL_TRY(parser.expect_word(")"));
  return args;
}

Result<Expr, SqlError> parse_coalesce(Parser& parser) {
  parser.advance();  // COALESCE
  parser.advance();  // (
  // Counted apart from parser.depth, so nested COALESCE calls do not use up the parenthesis limit.
  ++parser.coalesce_depth;
  if (parser.coalesce_depth > kMaxCoalesceDepth) {
    return fail("COALESCE nesting depth exceeds maximum of 256; simplify the expression");
  }
  QEL_ASSIGN_OR_RETURN(std::vector<ExprPtr> args, parse_call_arguments(parser));
  --parser.coalesce_depth;
  if (args.size() != 2) {
    return fail("COALESCE expects exactly 2 arguments, got " + std::to_string(args.size()));
  }
  return Expr(Coalesce{std::move(args)});
}

Result<Expr, SqlError> parse_datetime(Parser& parser) {
  parser.advance();  // DATETIME
  QEL_TRY(enter_group(parser));
  parser.advance();  // (
  // Caught here for a message of its own; parse_primary would only report an unexpected token.
  if (parser.current().is_punct(')')) {
    return fail("datetime() expects at least 1 argument, got 0");
  }
  QEL_ASSIGN_OR_RETURN(std::vector<ExprPtr> args, parse_call_arguments(parser));
  --parser.depth;
  return Expr(Call{"datetime", std::move(args)});
}

Result<Expr, SqlError> parse_group(Parser& parser) {
  parser.advance();  // (
  QEL_TRY(enter_group(parser));
  // Without this test SELECT would be read as a column name.
  if (parser.at_word("SELECT")) return fail("subquery is not supported in this SQL subset");
  QEL_ASSIGN_OR_RETURN(Expr inner, parse_expr(parser));
  QEL_TRY(parser.expect_word(")"));
  --parser.depth;
  // Parentheses leave no node; the shape of the tree alone keeps the grouping.
  return inner;
}

Result<Expr, SqlError> parse_column_reference(Parser& parser) {
  std::string name = parser.advance().text();
  if (parser.current().is_punct('.')) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(std::string second, parser.expect_name());
    name.push_back('.');
    name += second;
    return Expr(Column{std::move(name)});
  }
  // Tested here as well because right operands, arguments and list items do not pass back through
  // parse_predicate.
  if (parser.at_word("OVER")) return fail(kWindowFunctions);
  return Expr(Column{std::move(name)});
}

Result<std::vector<ExprPtr>, SqlError> parse_in_items(Parser& parser) {
  std::vector<ExprPtr> items;
  QEL_ASSIGN_OR_RETURN(Expr first, parse_primary(parser));
  items.push_back(make_expr(std::move(first)));
  while (parser.current().is_punct(',')) {
    parser.advance();
    if (parser.at_word("SELECT")) return fail(kSubqueryInList);
    QEL_ASSIGN_OR_RETURN(Expr item, parse_primary(parser));
    items.push_back(make_expr(std::move(item)));
    // Tested after each push, so an oversized list is refused at the first item over the limit
    // instead of being read to its end.
    if (items.size() > kMaxInListItems) {
      return fail(
          "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a "
          "temporary table");
    }
  }
  return items;
}

// After IN (or NOT IN): "(" items ")".
Result<Expr, SqlError> parse_in_tail(Parser& parser, Expr operand) {
  QEL_TRY(parser.expect_word("("));
  if (parser.at_word("SELECT")) return fail(kSubqueryInList);
  QEL_ASSIGN_OR_RETURN(std::vector<ExprPtr> items, parse_in_items(parser));
  QEL_TRY(parser.expect_word(")"));
  return Expr(InList{make_expr(std::move(operand)), std::move(items), nullptr});
}

// The right side is a primary as well, so in a = b = c the second = is left unread for the caller.
Result<Expr, SqlError> binary(std::string op, Expr left, Parser& parser) {
  QEL_ASSIGN_OR_RETURN(Expr right, parse_primary(parser));
  return Expr(BinaryOp{std::move(op), make_expr(std::move(left)), make_expr(std::move(right))});
}

// Reads a primary and at most one test after it. Negation takes three forms in the tree: IS NOT
// NULL sets a flag, NOT IN becomes a NOT node around the InList, and NOT LIKE is an operator of
// its own.
Result<Expr, SqlError> parse_predicate(Parser& parser) {
  QEL_ASSIGN_OR_RETURN(Expr left, parse_primary(parser));
  if (parser.at_word("OVER")) return fail(kWindowFunctions);
  if (parser.at_word("IS")) {
    parser.advance();
    bool negated = false;
    if (parser.at_word("NOT")) {
      parser.advance();
      negated = true;
    }
    QEL_TRY(parser.expect_word("NULL"));
    return Expr(IsNull{make_expr(std::move(left)), negated});
  }
  if (parser.at_word("IN")) {
    parser.advance();
    return parse_in_tail(parser, std::move(left));
  }
  // The word after NOT is looked at before anything is consumed; if it is neither IN nor LIKE, the
  // cursor stays on NOT.
  if (parser.at_word("NOT") && next_displays_as(parser, "IN")) {
    parser.advance();
    parser.advance();
    QEL_ASSIGN_OR_RETURN(Expr in_list, parse_in_tail(parser, std::move(left)));
    return Expr(UnaryOp{"NOT", make_expr(std::move(in_list))});
  }
  if (parser.at_word("LIKE")) {
    parser.advance();
    return binary("LIKE", std::move(left), parser);
  }
  if (parser.at_word("NOT") && next_displays_as(parser, "LIKE")) {
    parser.advance();
    parser.advance();
    return binary("NOT LIKE", std::move(left), parser);
  }
  if (parser.current().kind() == TokenKind::Op) {
    std::string op = parser.advance().text();
    return binary(std::move(op), std::move(left), parser);
  }
  return left;
}

Result<Expr, SqlError> parse_not(Parser& parser) {
  if (parser.at_word("NOT")) {
    parser.advance();
    // The operand is one predicate, so NOT a = 1 AND b = 2 negates only a = 1.
    QEL_ASSIGN_OR_RETURN(Expr operand, parse_predicate(parser));
    return Expr(UnaryOp{"NOT", make_expr(std::move(operand))});
  }
  return parse_predicate(parser);
}

Result<Expr, SqlError> parse_and(Parser& parser) {
  QEL_ASSIGN_OR_RETURN(Expr result, parse_not(parser));
  while (parser.at_word("AND")) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(Expr right, parse_not(parser));
    // The old tree moves into the new node's left side before the assignment replaces result, so a
    // AND b AND c becomes (a AND b) AND c with no copying.
    result = Expr(BinaryOp{"AND", make_expr(std::move(result)), make_expr(std::move(right))});
  }
  return result;
}

// EXCLUDED.name is accepted only as the whole value. Inside a call or parentheses parse_primary
// meets it and refuses, as in COALESCE(EXCLUDED.a, 0).
Result<Expr, SqlError> parse_assignment_value(Parser& parser, bool allow_excluded) {
  const Token& token = parser.current();
  if (allow_excluded && token.kind() == TokenKind::Keyword && equals_ignore_ascii_case(token.text(), "EXCLUDED")) {
    parser.advance();
    QEL_TRY(parser.expect_word("."));
    QEL_ASSIGN_OR_RETURN(std::string column, parser.expect_name());
    return Expr(Excluded{std::move(column)});
  }
  return parse_primary(parser);
}

}  // namespace

// OR binds loosest: a OR b AND c gives OR(a, AND(b, c)), since each side is a full parse_and.
Result<Expr, SqlError> parse_expr(Parser& parser) {
  QEL_ASSIGN_OR_RETURN(Expr result, parse_and(parser));
  while (parser.at_word("OR")) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(Expr right, parse_and(parser));
    result = Expr(BinaryOp{"OR", make_expr(std::move(result)), make_expr(std::move(right))});
  }
  return result;
}

Result<Expr, SqlError> parse_primary(Parser& parser) {
  // Several branches read token after advance(), so the reference has to stay valid when the
  // cursor moves.
  const Token& token = parser.current();
  switch (token.kind()) {
    case TokenKind::Keyword:
      if (equals_ignore_ascii_case(token.text(), "NULL")) {
        parser.advance();
        return Expr(Literal{Value::null()});
      }
      if (equals_ignore_ascii_case(token.text(), "TRUE")) {
        parser.advance();
        return Expr(Literal{Value::integer(1)});
      }
      if (equals_ignore_ascii_case(token.text(), "FALSE")) {
        parser.advance();
        return Expr(Literal{Value::integer(0)});
      }
      break;
    case TokenKind::Integer: parser.advance(); return Expr(Literal{Value::integer(token.integer())});
    case TokenKind::Real: parser.advance(); return Expr(Literal{Value::real(token.real())});
    case TokenKind::String:
      parser.advance();
      // Strips the two quotes: 'abc' has 5 characters, and substr(1, 3) gives abc.
      return Expr(Literal{Value::text(token.text().substr(1, token.text().size() - 2))});
    case TokenKind::Blob: {
      Result<Expr, SqlError> literal = blob_literal(token.text());
      if (literal) parser.advance();
      return literal;
    }
    case TokenKind::Placeholder: parser.advance(); return Expr(Placeholder{});
    case TokenKind::NamedParam: parser.advance(); return Expr(NamedParam{token.text()});
    case TokenKind::Punct:
      if (token.punct() == '(') return parse_group(parser);
      break;
    default: break;
  }
  // Both names are tested before the column case; without a "(" after them they are read as
  // columns.
  if (is_call_start(parser, "COALESCE")) return parse_coalesce(parser);
  if (is_call_start(parser, "DATETIME")) return parse_datetime(parser);
  if (!token.is_word()) return fail("unexpected token '" + token_text(token) + "' in expression");
  if (token.kind() == TokenKind::Keyword && equals_ignore_ascii_case(token.text(), "EXCLUDED")) {
    return fail(kExcludedOutOfPlace);
  }
  return parse_column_reference(parser);
}

Result<std::optional<Expr>, SqlError> parse_where_clause(Parser& parser) {
  // A missing clause is a success holding an empty optional, and nothing is consumed.
  if (!parser.at_word("WHERE")) return std::optional<Expr>();
  parser.advance();
  QEL_ASSIGN_OR_RETURN(Expr condition, parse_expr(parser));
  return std::optional<Expr>(std::move(condition));
}

Result<std::vector<Assignment>, SqlError> parse_assignments(Parser& parser, bool allow_excluded) {
  std::vector<Assignment> assignments;
  // At least one assignment is needed, and a trailing comma fails because a name must follow it. A
  // column set twice is kept twice, in written order.
  while (true) {
    QEL_ASSIGN_OR_RETURN(std::string column, parser.expect_name());
    QEL_TRY(parser.expect_word("="));
    QEL_ASSIGN_OR_RETURN(Expr value, parse_assignment_value(parser, allow_excluded));
    assignments.push_back(Assignment{std::move(column), std::move(value)});
    if (!parser.at_comma()) break;
    parser.advance();
  }
  return assignments;
}

// The result cannot be parsed back: text comes without quotes, and null, a blob and the text NULL
// all give the same string.
std::string literal_display_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Integer: return std::to_string(value.as_integer());
    case Value::Kind::Real: return shortest_real_text(value.as_real());
    case Value::Kind::Text: return value.as_text();
    case Value::Kind::Blob: return "NULL";
  }
  return "NULL";
}

}  // namespace qel::sql
