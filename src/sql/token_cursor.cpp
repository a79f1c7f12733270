/*
 * Moves a position over a token list and tests or consumes the token found there. The at_word
 * tests leave the position alone, the expect functions move it on a match, and advance is the one
 * function here that changes it. Letter case is folded for a to z alone, so other bytes must match
 * exactly.
 */
#include "sql/token_cursor.h"

#include <string>

namespace qel::sql {

namespace {

char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares a token's display text with `word` ignoring ASCII case, without
// building the text for the kinds that store it.
bool display_text_equals(const Token& token, std::string_view word) {
  switch (token.kind()) {
    case TokenKind::Keyword:
    case TokenKind::Ident:
    case TokenKind::String:
    case TokenKind::Blob:
    case TokenKind::Op: return equals_ignore_ascii_case(token.text(), word);
    case TokenKind::Punct:
      // The cast through unsigned char stops a byte such as 0xE9 from being sign-extended to
      // 0xFFFFFFE9 where char is signed.
      return word.size() == 1 && static_cast<char32_t>(static_cast<unsigned char>(word[0])) == token.punct();
    default: return equals_ignore_ascii_case(token_text(token), word);
  }
}

}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper_char(a[i]) != upper_char(b[i])) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_char(c);
  return out;
}

const Token& Parser::advance() {
  // The reference stays valid after the step because moving changes the index, not the list.
  // expect_name and expect_integer rely on this when they read the token after advancing.
  const Token& token = tokens_[pos_];
  if (token.kind() != TokenKind::Eof) ++pos_;
  return token;
}

bool Parser::at_word(std::string_view word) const {
  const Token& token = current();
  // The kind test keeps a string literal 'from' from passing as the word FROM.
  return token.is_word() && equals_ignore_ascii_case(token.text(), word);
}

bool Parser::at_word(std::initializer_list<std::string_view> words) const {
  const Token& token = current();
  if (!token.is_word()) return false;
  for (std::string_view word : words) {
    if (equals_ignore_ascii_case(token.text(), word)) return true;
  }
  return false;
}

Result<void, SqlError> Parser::expect_word(std::string_view word) {
  // Eof's display text is empty and no caller asks for the empty word, so
  // this never advances past Eof.
  if (display_text_equals(current(), word) && !at_eof()) {
    advance();
    return {};
  }
  // The position has not moved, so the message names the offending token.
  return SqlError::operational("expected '" + std::string(word) + "', got '" + peek_text() + "' at position " +
                               std::to_string(pos_));
}

Result<std::string, SqlError> Parser::expect_name() {
  const Token& token = current();
  if (token.is_word()) {
    advance();
    return token.text();
  }
  return SqlError::operational("expected identifier or name, got " + std::string(token_kind_name(token.kind())) +
                               " ('" + peek_text() + "')");
}

Result<int64_t, SqlError> Parser::expect_integer() {
  const Token& token = current();
  if (token.kind() == TokenKind::Integer) {
    advance();
    return token.integer();
  }
  return SqlError::operational("expected token type INTEGER, got " + std::string(token_kind_name(token.kind())) +
                               " ('" + peek_text() + "')");
}

}  // namespace qel::sql
