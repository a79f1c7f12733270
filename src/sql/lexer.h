// The SQL lexer: one statement text in, the list of tokens every parser reads.
//
// The lexer knows no grammar. It works on Unicode code points, classifies
// them into eleven token kinds, keeps every token's text as written, and
// fails with an Operational SqlError on the first sequence it cannot
// classify. Tokens carry no source positions: a "position" in a parser
// message is the index of a token in the list.
//
// Pure functions; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/sql_error.h"

namespace qel::sql {

// The order is fixed: parser messages print these names.
enum class TokenKind : uint8_t {
  Keyword = 0,      // a word of the keyword table, text as written
  Ident = 1,        // any other word, or the text of a bracketed name
  Integer = 2,      // signed 64-bit value (never negative from the lexer)
  Real = 3,         // 64-bit float
  String = 4,       // single-quoted literal, quotes included, escapes untouched
  Blob = 5,         // X'..' literal as written, prefix and quotes included
  Placeholder = 6,  // "?"
  NamedParam = 7,   // ":name", stored without the colon
  Op = 8,           // "<", ">", "=", "!=", "<=", "<>" or ">="
  Punct = 9,        // one of ( ) * , . ;
  Eof = 10,         // always the last token
};

// "KEYWORD", "IDENT", ..., "EOF".
std::string_view token_kind_name(TokenKind kind);

class Token {
 public:
  static Token keyword(std::string text) { return Token(TokenKind::Keyword, std::move(text)); }
  static Token ident(std::string text) { return Token(TokenKind::Ident, std::move(text)); }
  static Token integer(int64_t value) { return Token(TokenKind::Integer, Payload(value)); }
  static Token real(double value) { return Token(TokenKind::Real, Payload(value)); }
  static Token string(std::string text) { return Token(TokenKind::String, std::move(text)); }
  static Token blob(std::string text) { return Token(TokenKind::Blob, std::move(text)); }
  static Token placeholder() { return Token(TokenKind::Placeholder, Payload()); }
  static Token named_param(std::string name) { return Token(TokenKind::NamedParam, std::move(name)); }
  static Token op(std::string text) { return Token(TokenKind::Op, std::move(text)); }
  static Token punct(char32_t c) { return Token(TokenKind::Punct, Payload(c)); }
  static Token eof() { return Token(TokenKind::Eof, Payload()); }

  TokenKind kind() const { return kind_; }
  bool is_word() const { return kind_ == TokenKind::Keyword || kind_ == TokenKind::Ident; }
  bool is_punct(char32_t c) const { return kind_ == TokenKind::Punct && punct() == c; }

  // REQUIRES: a kind with a text payload (Keyword, Ident, String, Blob,
  // NamedParam, Op).
  const std::string& text() const { return std::get<std::string>(payload_); }
  // REQUIRES: Integer.
  int64_t integer() const { return std::get<int64_t>(payload_); }
  // REQUIRES: Real.
  double real() const { return std::get<double>(payload_); }
  // REQUIRES: Punct.
  char32_t punct() const { return std::get<char32_t>(payload_); }

 private:
  using Payload = std::variant<std::monostate, std::string, int64_t, double, char32_t>;
  Token(TokenKind kind, std::string text) : kind_(kind), payload_(std::in_place_type<std::string>, std::move(text)) {}
  Token(TokenKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  TokenKind kind_;
  Payload payload_;
};

using TokenList = std::vector<Token>;

// Splits `sql` into tokens ending with exactly one Eof token, or fails with
// the first lexing error (no partial list).
Result<TokenList, SqlError> tokenize(std::string_view sql);

// The display text of a token: the stored text of words, strings, blobs and
// operators; decimal digits of integers; the shortest positional decimal of
// reals ("1", "1.5"); "?" ; ":" and the name; the punctuation character; ""
// for Eof. Statement texts rebuilt from display texts re-tokenize to the same
// display texts.
std::string token_text(const Token& token);

// Appends token_text(token) to `out` without a temporary for texts.
void append_token_text(const Token& token, std::string& out);

// The 55 upper-case words the lexer marks as KEYWORD, in table order.
const std::vector<std::string_view>& keyword_table();

}  // namespace qel::sql
