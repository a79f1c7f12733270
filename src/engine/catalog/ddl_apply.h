// The DDL readers: how CREATE TABLE, CREATE INDEX, DROP TABLE and ALTER
// TABLE statement texts change the catalog.
//
// These readers are a file format. The meta table logs statement texts, not
// catalog contents, and every open replays the log through `apply_ddl`, so the
// same text must give the same catalog forever, token for token and message
// for message. They are lenient on purpose: they check a few keywords, skip
// what they do not model, read exactly one word as a column's type, end a
// column at an unknown word without consuming it, and never look past the
// point where they stop.
//
// Two modes:
//  - Replay (every logged statement, and the default): exactly the lenient
//    readers, so stores written by any earlier version reopen the same.
//  - Live (a statement a user runs now, before it is logged): the same
//    readers, plus refusals of what replay would read into a different table
//    than the one written: a CREATE TABLE whose column name is not a word,
//    whose column ends at a token the definitions loop does not then read as
//    "," or ")" or a table-constraint word, whose constraint skip would pass
//    a "," before its "(", that has a table-level FOREIGN KEY, or that goes on
//    after its closing ")" (one ";" aside): "DDL: unexpected {TOKEN} in CREATE
//    TABLE"; and a RENAME onto another existing table: "table {new} already
//    exists".
//
// Every failure leaves the catalog exactly as it was: a reader collects a
// whole definition before it changes anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/catalog/catalog.h"
#include "engine/engine_error.h"
#include "sql/ast.h"

namespace qel::engine {

enum class DdlMode : uint8_t { Replay, Live };

// Applies one parsed statement to the catalog. Statements that are not Ddl,
// and Ddl kinds other than the six DDL kinds ("pragma"), change nothing.
Result<void, EngineError> apply_ddl(Catalog& catalog, const sql::Statement& statement, DdlMode mode = DdlMode::Replay);

// One CREATE TABLE read into a table definition, not yet in any catalog.
struct CreateTableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::string create_sql;  // the statement text, trimmed
};

// The CREATE TABLE reader without the catalog change; it depends on no
// catalog, so a statement can be checked before it is logged.
Result<CreateTableDef, EngineError> read_create_table(std::string_view text, DdlMode mode);

// The catalog change of a CREATE TABLE: stores the text under the name and
// replaces the columns of an existing table of that name in place (position,
// indexes and root kept), or appends a new table.
void install_create_table(Catalog& catalog, CreateTableDef def);

struct ParsedCreateIndex {
  std::string table;
  std::string name;
  std::string column;
  bool if_not_exists = false;
  bool partial = false;  // a WHERE follows the column's ")"
  bool unique = false;
};

// Reads CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table ( column ) by
// position, checking only UNIQUE, IF and WHERE; fails only in the tokenizer.
Result<ParsedCreateIndex, EngineError> parse_create_index(std::string_view text);

// Enters the index under the table name (no table or column check); an index
// of the same name ignoring ASCII case leaves the list unchanged.
Result<void, EngineError> add_index_def(Catalog& catalog, std::string_view text);

// True when the table's index list has that index name, ASCII case ignored.
bool find_index(const Catalog& catalog, std::string_view table, std::string_view index);

// DROP TABLE [IF EXISTS] name.
Result<void, EngineError> drop_table_def(Catalog& catalog, std::string_view text);

// Rewrites the table name that follows "CREATE TABLE" [IF NOT EXISTS] in a
// CREATE TABLE text when it equals `old_name` ignoring ASCII case; any text
// it cannot read comes back unchanged.
std::string rename_in_create_sql(std::string_view create_sql, std::string_view old_name, std::string_view new_name);

}  // namespace qel::engine
