// DdlCursor: how the DDL readers walk a statement's tokens.
//
// The readers re-tokenize the text the parser rendered and read it by
// position with this small cursor. Reading at or past the end of the token
// list is allowed and gives the empty text, so the readers may move on
// blindly ("move two tokens on") and still never read out of bounds. What a
// token reads as is fixed here (`ddl_token_text`): the readers compare these
// texts, and logged statements are replayed through them forever.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"
#include "sql/lexer.h"

namespace qel::engine {

struct DdlCursor {
  sql::TokenList tokens;  // ends with the Eof token
  size_t position = 0;

  // The token at the cursor, or null past the end of the list.
  const sql::Token* current() const { return position < tokens.size() ? &tokens[position] : nullptr; }
  void advance(size_t count = 1) { position += count; }
  bool at_end() const {
    const sql::Token* token = current();
    return token == nullptr || token->kind() == sql::TokenKind::Eof;
  }
};

// Tokenizes `text` (the tokenizer's error converted unchanged).
Result<DdlCursor, EngineError> ddl_cursor(std::string_view text);

// The token's text as the readers see it (cursor unchanged): words, strings,
// blobs and operators as written; integers in decimal; reals as the shortest
// positional decimal ("1" for 1.0); "?", ":name", the punctuation character;
// the empty text at Eof and past the end.
std::string ddl_token_text(const DdlCursor& cursor);
// ddl_token_text with ASCII a-z upper-cased.
std::string ddl_token_upper(const DdlCursor& cursor);

// ddl_token_upper(cursor) == upper_word, without building the text.
// REQUIRES: upper_word has no ASCII lower-case letter and is not a number.
bool ddl_token_is(const DdlCursor& cursor, std::string_view upper_word);

// A KEYWORD or IDENT token whose upper text is none of NOT, CHECK, UNIQUE,
// PRIMARY, DEFAULT, REFERENCES, CONSTRAINT, AUTOINCREMENT.
bool ddl_is_type_word(const DdlCursor& cursor);

// Moves one token on whether or not it matches; fails with
// "DDL: expected {word}, got {TOKEN}" ({TOKEN} upper text, empty at the end).
Result<void, EngineError> ddl_expect(DdlCursor& cursor, std::string_view word);

// Reads one DEFAULT value and moves past it: X'..' blobs (a bad hex text
// gives an empty blob), 'quoted' text kept as written between the quotes,
// NULL, integers, floats, and otherwise the token text itself as Text.
Value parse_default_literal(DdlCursor& cursor);

// Pairs of hex digits to bytes; none for an odd length or a non-hex digit.
std::optional<Blob> decode_hex(std::string_view text);

// ASCII a-z to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view text);

}  // namespace qel::engine
