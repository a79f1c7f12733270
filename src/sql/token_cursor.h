// Parser: the token cursor every SQL parser of one statement reads through.
//
// It holds the token list, the current position (the "position" that parser
// messages print, a token index from 0) and the expression nesting depths.
// Invariants: `tokens` ends with Eof, and the cursor never moves past it:
// every advancing operation first checks that the current token is not Eof.
// A failing operation does not move the cursor.
//
// One Parser per parse_sql call; never shared between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/lexer.h"
#include "sql/sql_error.h"

namespace qel::sql {

// ASCII-only case folding, as every word test of the dialect uses.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string ascii_upper(std::string_view text);

class Parser {
 public:
  // REQUIRES: `tokens` ends with an Eof token.
  explicit Parser(TokenList tokens) : tokens_(std::move(tokens)) {}

  size_t pos() const { return pos_; }
  const Token& current() const { return tokens_[pos_]; }
  // The token `ahead` places after the current one, or null past the end.
  const Token* peek_at(size_t ahead) const { return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr; }
  bool at_eof() const { return current().kind() == TokenKind::Eof; }

  // Consumes the current token and returns it. Stays on Eof.
  const Token& advance();

  // token_text of the current token, and its ASCII upper-case copy.
  std::string peek_text() const { return token_text(current()); }
  std::string peek_upper() const { return ascii_upper(peek_text()); }

  // The current token is KEYWORD or IDENT and equals one of `words` ignoring
  // ASCII case (`words` upper-case). Consumes nothing.
  bool at_word(std::string_view word) const;
  bool at_word(std::initializer_list<std::string_view> words) const;
  bool at_comma() const { return current().is_punct(','); }

  // Consumes the current token (of any kind) when its display text equals
  // `word` ignoring ASCII case; else "expected '{word}', got '{text}' at
  // position {pos}".
  Result<void, SqlError> expect_word(std::string_view word);
  // Consumes a KEYWORD or IDENT (keywords are names too) and returns its
  // text; else "expected identifier or name, got {KIND} ('{text}')".
  Result<std::string, SqlError> expect_name();
  // Consumes an INTEGER; else "expected token type INTEGER, got {KIND}
  // ('{text}')".
  Result<int64_t, SqlError> expect_integer();

  // Open parenthesised groups and datetime() calls; bounded by the
  // expression parser.
  uint32_t depth = 0;
  // Open COALESCE calls. Not part of `depth` (the dialect leaves them
  // uncounted); a separate, larger bound keeps the stack safe.
  uint32_t coalesce_depth = 0;

 private:
  TokenList tokens_;
  size_t pos_ = 0;
};

}  // namespace qel::sql
