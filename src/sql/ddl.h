// DDL classification: CREATE, DROP, ALTER and PRAGMA statements are not
// parsed into trees. classify_ddl consumes the whole statement and returns a
// Ddl: a kind that picks the catalog operation, and the statement's text
// rebuilt from its tokens, from which the catalog reads the details.
//
// The rebuilt text (display texts joined by single blanks) is logged in the
// meta table and replayed at every open, so it is a file format: comments
// and spacing vanish, brackets around names vanish, numbers are rewritten in
// their display form, everything else stays as written. Re-tokenizing the
// text gives the same text again; for that, an integral REAL of 2^63 or more
// keeps a ".0" (its bare digits would not lex as an INTEGER).
#pragma once

#include <string>

#include "sql/ast.h"
#include "sql/token_cursor.h"

namespace qel::sql {

// REQUIRES: the cursor is on the statement's first token. Never fails; a
// malformed statement is refused later by the catalog.
Ddl classify_ddl(Parser& parser);

// The display texts of the tokens from the cursor up to Eof, joined by single
// blanks; consumes them.
std::string join_remaining_tokens(Parser& parser);

}  // namespace qel::sql
