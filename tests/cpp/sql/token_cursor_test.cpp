/*
 * Runs short SQL texts through tokenize and checks what the Parser's cursor methods return and
 * where they leave the cursor. Value or error and position are folded into one string, so a single
 * comparison catches both a wrong result and a wrong move. The cases pin two rules: a failed
 * expectation leaves the position alone, and a successful one moves it by one token.
 */
#include "sql/token_cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::sql {
namespace {

Parser cursor_over(std::string_view sql) {
  Result<TokenList, SqlError> tokens = tokenize(sql);
  EXPECT_TRUE(tokens) << sql;
  return Parser(std::move(*tokens));
}

// The value or "ERR: " and the message; the cursor position after the call.
template <class T>
std::string outcome(const Result<T, SqlError>& result, const Parser& parser) {
  std::string out;
  if (!result) {
    out = "ERR: " + result.error().display();
  } else if constexpr (std::is_same_v<T, void>) {
    // A void result has no value to dereference, so it must be split off before the branches that
    // read *result.
    out = "ok";
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = *result;
  } else {
    out = std::to_string(*result);
  }
  // The parser came in by reference, so this position is read after the call in the other argument
  // has run, whichever argument was evaluated first.
  return out + " @" + std::to_string(parser.pos());
}

TEST(TokenCursor, ExpectName) {
  // Words and bracketed names pass, the latter without their brackets. Messages quote the token's
  // display text: 1.50 appears as 1.5, and a string keeps its own quotes inside the message's.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"1", "ERR: expected identifier or name, got INTEGER ('1') @0"},
      {"(", "ERR: expected identifier or name, got PUNCT ('(') @0"},
      {"KEY", "KEY @1"},
      {"[my col]", "my col @1"},
      {"'s'", "ERR: expected identifier or name, got STRING (''s'') @0"},
      {"X'00'", "ERR: expected identifier or name, got BLOB ('X'00'') @0"},
      {"1.50", "ERR: expected identifier or name, got REAL ('1.5') @0"},
      {"?", "ERR: expected identifier or name, got PLACEHOLDER ('?') @0"},
      {":p", "ERR: expected identifier or name, got NAMED_PARAM (':p') @0"},
      {"<>", "ERR: expected identifier or name, got OP ('<>') @0"},
      {"", "ERR: expected identifier or name, got EOF ('') @0"},
  };
  for (const auto& c : cases) {
    Parser parser = cursor_over(c.sql);
    EXPECT_EQ(outcome(parser.expect_name(), parser), c.expected) << c.sql;
  }
}

TEST(TokenCursor, ExpectIntegerAndWord) {
  Parser real = cursor_over("1.5");
  EXPECT_EQ(outcome(real.expect_integer(), real), "ERR: expected token type INTEGER, got REAL ('1.5') @0");
  Parser integer = cursor_over("42 x");
  EXPECT_EQ(outcome(integer.expect_integer(), integer), "42 @1");

  // Matching ignores the case of the SQL text; the word to look for is given in capitals.
  Parser from = cursor_over("from t");
  EXPECT_EQ(outcome(from.expect_word("FROM"), from), "ok @1");
  Parser at_end = cursor_over("a b");
  at_end.advance();
  at_end.advance();
  // Two advances pass a and b, so the cursor stands on Eof, token index 2, whose text is empty.
  EXPECT_EQ(outcome(at_end.expect_word("FROM"), at_end), "ERR: expected 'FROM', got '' at position 2 @2");
  // Any kind matches by its display text.
  Parser punct = cursor_over("( *");
  EXPECT_EQ(outcome(punct.expect_word("("), punct), "ok @1");
  EXPECT_EQ(outcome(punct.expect_word("*"), punct), "ok @2");
  Parser string = cursor_over("'FROM'");
  EXPECT_EQ(outcome(string.expect_word("FROM"), string), "ERR: expected 'FROM', got ''FROM'' at position 0 @0");
}

TEST(TokenCursor, WordTestsAndEof) {
  Parser parser = cursor_over("'select' select [Select] , ;");
  EXPECT_FALSE(parser.at_word("SELECT"));  // a STRING is never a word
  EXPECT_FALSE(parser.at_comma());
  parser.advance();
  EXPECT_TRUE(parser.at_word("SELECT"));
  EXPECT_TRUE(parser.at_word({"FROM", "SELECT"}));
  EXPECT_EQ(parser.peek_upper(), "SELECT");
  parser.advance();
  // A bracketed name also counts as a word, so at_word alone cannot tell [Select] from the bare
  // keyword. peek_text keeps the spelling as written.
  EXPECT_TRUE(parser.at_word("SELECT"));
  EXPECT_EQ(parser.peek_text(), "Select");
  parser.advance();
  EXPECT_TRUE(parser.at_comma());
  parser.advance();
  EXPECT_FALSE(parser.at_comma());
  parser.advance();
  EXPECT_TRUE(parser.at_eof());
  // The cursor never moves past Eof.
  size_t eof = parser.pos();
  parser.advance();
  parser.advance();
  EXPECT_EQ(parser.pos(), eof);
  EXPECT_EQ(parser.peek_text(), "");
}

}  // namespace
}  // namespace qel::sql
