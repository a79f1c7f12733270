/*
 * Turns the text of one SQL statement into a Statement value or the first error met. The text is
 * tokenized whole, then a single cursor over the tokens is handed by reference from the dispatcher
 * to a parser chosen by the first word, and on to the shared expression, WHERE and name-list
 * parsers. Each consumes its own tokens and leaves the cursor on the next one, so calls must
 * follow the order of the grammar. Apart from EXPLAIN, a successful parse counts only once the
 * leftover check finds the end of the list.
 */
#include "sql/parser.h"

#include <string>
#include <utility>

#include "sql/ddl.h"
#include "sql/expr_parser.h"
#include "sql/lexer.h"
#include "sql/select_parser.h"
#include "sql/token_cursor.h"

namespace qel::sql {

namespace {

SqlError fail(std::string message) { return SqlError::operational(std::move(message)); }

// "(" name {"," name} ")".
Result<std::vector<std::string>, SqlError> parse_name_list(Parser& parser) {
  // At least one name is required, because a name is expected before the first comma test; a
  // trailing comma fails the same way. Order and repeated names are kept as written.
  std::vector<std::string> names;
  QEL_TRY(parser.expect_word("("));
  QEL_ASSIGN_OR_RETURN(std::string first, parser.expect_name());
  names.push_back(std::move(first));
  while (parser.at_comma()) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(std::string next, parser.expect_name());
    names.push_back(std::move(next));
  }
  QEL_TRY(parser.expect_word(")"));
  return names;
}

Result<Insert, SqlError> parse_insert(Parser& parser) {
  Insert out;
  QEL_TRY(parser.expect_word("INSERT"));
  // At most one of the two flags gets set, and a plain INSERT sets neither.
  if (parser.at_word("OR")) {
    parser.advance();
    if (parser.at_word("IGNORE")) {
      parser.advance();
      out.or_ignore = true;
    } else if (parser.at_word("REPLACE")) {
      parser.advance();
      out.or_replace = true;
    } else {
      return fail("expected IGNORE or REPLACE after OR, got '" + parser.peek_text() + "' at position " +
                  std::to_string(parser.pos()));
    }
  }
  QEL_TRY(parser.expect_word("INTO"));
  QEL_ASSIGN_OR_RETURN(out.table, parser.expect_name());
  QEL_ASSIGN_OR_RETURN(out.columns, parse_name_list(parser));
  QEL_TRY(parser.expect_word("VALUES"));
  QEL_TRY(parser.expect_word("("));
  // Items are primaries, not full conditions: VALUES (a = 1) stops at "=" and fails on the missing
  // ")", while VALUES ((a = 1)) parses. The number of values is not compared with the number of
  // columns here.
  QEL_ASSIGN_OR_RETURN(Expr first, parse_primary(parser));
  out.values.push_back(std::move(first));
  while (parser.at_comma()) {
    parser.advance();
    QEL_ASSIGN_OR_RETURN(Expr next, parse_primary(parser));
    out.values.push_back(std::move(next));
  }
  QEL_TRY(parser.expect_word(")"));
  if (parser.at_word("ON")) {
    parser.advance();
    QEL_TRY(parser.expect_word("CONFLICT"));
    QEL_ASSIGN_OR_RETURN(out.conflict_columns, parse_name_list(parser));
    QEL_TRY(parser.expect_word("DO"));
    if (parser.at_word("NOTHING")) {
      parser.advance();
      out.conflict_action = "nothing";
    } else if (parser.at_word("UPDATE")) {
      parser.advance();
      out.conflict_action = "update";
      QEL_TRY(parser.expect_word("SET"));
      QEL_ASSIGN_OR_RETURN(out.conflict_assignments, parse_assignments(parser, true));
    } else {
      return fail("expected NOTHING or UPDATE after DO, got '" + parser.peek_text() + "'");
    }
  }
  return out;
}

Result<Update, SqlError> parse_update(Parser& parser) {
  Update out;
  QEL_TRY(parser.expect_word("UPDATE"));
  QEL_ASSIGN_OR_RETURN(out.table, parser.expect_name());
  QEL_TRY(parser.expect_word("SET"));
  QEL_ASSIGN_OR_RETURN(out.assignments, parse_assignments(parser, false));
  QEL_ASSIGN_OR_RETURN(out.where, parse_where_clause(parser));
  return out;
}

Result<Delete, SqlError> parse_delete(Parser& parser) {
  Delete out;
  QEL_TRY(parser.expect_word("DELETE"));
  QEL_TRY(parser.expect_word("FROM"));
  QEL_ASSIGN_OR_RETURN(out.table, parser.expect_name());
  QEL_ASSIGN_OR_RETURN(out.where, parse_where_clause(parser));
  return out;
}

// Set operations, then nothing at all may follow a statement.
Result<void, SqlError> check_complete(Parser& parser) {
  // Tested before the general case so that set operations get their own message.
  if (parser.at_word({"UNION", "INTERSECT", "EXCEPT"})) {
    return fail(parser.peek_upper() + " is not supported; set operations are outside the supported grammar");
  }
  if (parser.at_eof()) return {};
  return fail("unexpected trailing tokens after statement: '" + parser.peek_text() + "' at position " +
              std::to_string(parser.pos()));
}

template <class T>
Result<Statement, SqlError> completed(Parser& parser, Result<T, SqlError> parsed) {
  // The statement parser has already run as the argument, so the cursor stands behind the
  // statement; its own error wins over any complaint about leftovers.
  if (!parsed) return std::move(parsed).error();
  QEL_TRY(check_complete(parser));
  return Statement(std::move(parsed).value());
}

Result<Statement, SqlError> parse_statement(Parser& parser) {
  if (parser.at_eof()) return fail("empty SQL statement");
  std::string word = parser.peek_upper();
  if (word == "EXPLAIN") {
    parser.advance();
    if (parser.at_word("QUERY")) {
      parser.advance();
      if (parser.at_word("PLAN")) parser.advance();
    }
    // The explained statement is not parsed, only joined back into text, which is why no leftover
    // check follows.
    return Statement(Ddl{"pragma", join_remaining_tokens(parser)});
  }
  if (word == "WITH") return fail("CTEs (WITH ... AS) are not supported in this SQL subset");
  if (word == "SELECT") return completed(parser, parse_select(parser));
  if (word == "INSERT") return completed(parser, parse_insert(parser));
  if (word == "UPDATE") return completed(parser, parse_update(parser));
  if (word == "DELETE") return completed(parser, parse_delete(parser));
  if (word == "CREATE" || word == "DROP" || word == "ALTER" || word == "PRAGMA") {
    // The classifier returns no Result, so a rejection here can come only from the tokens it
    // leaves behind.
    Ddl ddl = classify_ddl(parser);
    QEL_TRY(check_complete(parser));
    return Statement(std::move(ddl));
  }
  return fail("unsupported statement type: '" + parser.peek_text() + "'");
}

}  // namespace

Result<Statement, SqlError> parse_sql(std::string_view sql) {
  // A lexing error anywhere in the text is reported ahead of a grammar error, even one that stands
  // earlier.
  QEL_ASSIGN_OR_RETURN(TokenList tokens, tokenize(sql));
  Parser parser(std::move(tokens));
  return parse_statement(parser);
}

}  // namespace qel::sql
