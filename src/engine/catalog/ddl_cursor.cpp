/*
 * Tokenizes statement text and compares, skips and converts the tokens for the DDL readers. The
 * test functions look at the current token without moving, while ddl_expect and
 * parse_default_literal move on whatever they find. Comparisons fold the token's ASCII letters, so
 * keywords match in either case. A default value is tried as one kind after another, with plain
 * text as the last resort.
 */
#include "engine/catalog/ddl_cursor.h"

#include <array>
#include <cstdint>

#include "engine/number_text.h"

namespace qel::engine {

namespace {

// DEFAULT literals read numbers as affinity does.
constexpr NumberSyntax kLiteralSyntax{};

// Removes every "'" at the start and at the end.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return text;
}

// The hex still has its quotes, which decode_hex would reject as non-digits: `'0AFF'` becomes the
// bytes 10 and 255.
Value blob_from_hex(std::string_view hex) {
  std::optional<Blob> bytes = decode_hex(strip_quotes(hex));
  return Value::blob(bytes ? std::move(*bytes) : Blob{});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<DdlCursor, EngineError> ddl_cursor(std::string_view text) {
  Result<sql::TokenList, sql::SqlError> tokens = sql::tokenize(text);
  if (!tokens) return from_sql_error(std::move(tokens).error());
  return DdlCursor{std::move(*tokens), 0};
}

std::string ddl_token_text(const DdlCursor& cursor) {
  const sql::Token* token = cursor.current();
  if (token == nullptr) return {};
  return sql::token_text(*token);
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    // Bytes of multi-byte characters pass through and the length stays the same;
    // rename_in_create_sql relies on that for its offsets.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string ddl_token_upper(const DdlCursor& cursor) { return ascii_upper(ddl_token_text(cursor)); }

bool ddl_token_is(const DdlCursor& cursor, std::string_view upper_word) {
  const sql::Token* token = cursor.current();
  if (token == nullptr) return upper_word.empty();
  switch (token->kind()) {
    case sql::TokenKind::Keyword:
    case sql::TokenKind::Ident:
    case sql::TokenKind::String:
    case sql::TokenKind::Blob:
    case sql::TokenKind::Op: {
      const std::string& text = token->text();
      if (text.size() != upper_word.size()) return false;
      for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper_word[at]) return false;
      }
      return true;
    }
    case sql::TokenKind::Punct: return upper_word.size() == 1 && static_cast<char32_t>(upper_word[0]) == token->punct();
    // Only the empty word matches the end, which is how the readers test for it.
    case sql::TokenKind::Eof: return upper_word.empty();
    default: return ddl_token_upper(cursor) == upper_word;
  }
}

bool ddl_is_type_word(const DdlCursor& cursor) {
  const sql::Token* token = cursor.current();
  if (token == nullptr || !token->is_word()) return false;
  // Without this list, `a NOT NULL` would take NOT as the column's type.
  static constexpr std::array<std::string_view, 8> kNotTypes = {"NOT",     "CHECK",      "UNIQUE",     "PRIMARY",
                                                                "DEFAULT", "REFERENCES", "CONSTRAINT", "AUTOINCREMENT"};
  for (std::string_view word : kNotTypes) {
    if (ddl_token_is(cursor, word)) return false;
  }
  return true;
}

Result<void, EngineError> ddl_expect(DdlCursor& cursor, std::string_view word) {
  if (ddl_token_is(cursor, word)) {
    cursor.advance();
    return {};
  }
  // Read before the move, so that the message names the token that did not match.
  std::string upper = ddl_token_upper(cursor);
  cursor.advance();
  return EngineError::operational("DDL: expected " + std::string(word) + ", got " + upper);
}

Value parse_default_literal(DdlCursor& cursor) {
  const sql::Token* token = cursor.current();
  if (token != nullptr && token->kind() == sql::TokenKind::Blob) {
    // The view stays valid across advance, which changes only the position and not the token list.
    std::string_view text = token->text();
    cursor.advance();
    if (!text.empty() && (text.front() == 'x' || text.front() == 'X')) text.remove_prefix(1);
    return blob_from_hex(text);
  }
  std::string text = ddl_token_text(cursor);
  cursor.advance();
  // Covers an x that stands as a token of its own before the quoted string. With no string after
  // it, x falls through and becomes text.
  if (text == "x" || text == "X") {
    const sql::Token* next = cursor.current();
    if (next != nullptr && next->kind() == sql::TokenKind::String) {
      std::string hex = next->text();
      cursor.advance();
      return blob_from_hex(hex);
    }
  }
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return Value::text(text.substr(1, text.size() - 2));
  }
  if (ascii_upper(text) == "NULL") return Value::null();
  // Integers come before floats, or 1 would become a real. A literal 1.0 has the token text "1",
  // so it is an integer here until the caller applies the column's affinity.
  if (std::optional<int64_t> integer = read_integer(text, kLiteralSyntax)) {
    return Value::integer(*integer);
  }
  if (std::optional<double> real = read_float(text, kLiteralSyntax)) return Value::real(*real);
  return Value::text(std::move(text));
}

std::optional<Blob> decode_hex(std::string_view text) {
  // An even length also keeps text[at + 1] in range. Empty text gives an empty blob, not a
  // failure.
  if (text.size() % 2 != 0) return std::nullopt;
  Blob bytes;
  bytes.reserve(text.size() / 2);
  for (size_t at = 0; at < text.size(); at += 2) {
    int high = hex_digit(text[at]);
    int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace qel::engine
