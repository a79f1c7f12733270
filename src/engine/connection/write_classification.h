// Which statements write, and where a DDL statement goes.
//
// Two guards keep read-only and query_only connections from writing. The
// first works on the key text alone (the statement trimmed of Unicode white
// space and ASCII upper-cased), before any parsing, so a refused write costs
// no parse. The text test cannot see through a leading comment, so the
// second guard runs after the statement is parsed and refuses by its kind.
// Both are needed: the text test also covers statements the parser refuses.
//
// A write word counts whatever white space follows it: any character the
// tokenizer skips as white space, not only the blank, ends the word, and so
// does the end of the text. Otherwise "INSERT\tINTO ..." would pass the text
// guard and write.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine_error.h"
#include "sql/ast.h"

namespace qel::engine {

// The key text begins with INSERT, UPDATE, DELETE, CREATE, ALTER or DROP,
// followed by white space or by nothing.
bool is_write_statement(std::string_view key);

// What every refused write gets: Operational "attempt to write a readonly
// database" (also a reader's BEGIN, log switch or checkpoint).
EngineError readonly_write_error();

// A parsed statement that writes: INSERT, UPDATE, DELETE, and every DDL but
// kind "pragma" (which is what EXPLAIN parses to, and changes nothing).
bool is_write_kind(const sql::Statement& statement);

// Where a parsed DDL statement is carried out.
enum class DdlRoute {
  kCreateTable,  // allocates the table's tree and logs it
  kExecuteDdl,   // CREATE INDEX, ALTER TABLE, DROP TABLE: catalog plus log
  kNoOp,         // kind "pragma": nothing changes
};
// The route is chosen by the parsed kind, never by the raw text, so a
// leading comment or a doubled blank cannot turn a logged DDL statement into
// an in-memory-only one.
DdlRoute ddl_route(const sql::Ddl& ddl);

// Name trimmers: each removes its characters from both ends, as many as
// there are, and nothing inside.
std::string_view trim_name_and_semicolon(std::string_view name);  // " ; [ ]
std::string_view trim_name_quotes(std::string_view name);         // " [ ]
std::string_view trim_pragma_name(std::string_view name);         // " ' [ ]

// Words of a DDL text: white space separates them, case is kept. These read
// the parser's rendering of the statement (tokens joined by single blanks),
// which has no comments and no doubled blanks.

// The text starts with CREATE INDEX or CREATE UNIQUE INDEX (words compared
// ASCII case-insensitively).
bool is_create_index_text(std::string_view text);

// ALTER ... RENAME TO new: (old name, new name), the old name being the third
// word. RENAME COLUMN a TO b is no table rename.
std::optional<std::pair<std::string, std::string>> detect_table_rename(std::string_view text);

// DROP TABLE [IF EXISTS] name: the name, trimmed; none when it is missing or
// the text is no DROP TABLE.
std::optional<std::string> detect_drop_table(std::string_view text);

}  // namespace qel::engine
