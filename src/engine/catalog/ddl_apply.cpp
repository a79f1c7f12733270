/*
 * Reads DDL statement texts token by token and turns them into changes of the in-memory catalog.
 * apply_ddl picks a reader by the statement's kind, and the reader walks a DdlCursor over the
 * text, doing its checks before its first change. CREATE TABLE takes two steps: read_create_table
 * builds a definition with CreateTableReader, and install_create_table enters it. The catalog
 * keeps tables in a list, but indexes, roots and creation texts in maps keyed by table name, so a
 * rename or a drop has to touch all four.
 */
#include "engine/catalog/ddl_apply.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "engine/catalog/affinity.h"
#include "engine/catalog/column_lists.h"
#include "engine/catalog/ddl_cursor.h"
#include "engine/text_space.h"

namespace qel::engine {

namespace {

// A definition that opens with one of these words is read as a table constraint, not as a column.
// They are in upper case because ddl_token_is folds only the token, not the word it is given.
constexpr std::array<std::string_view, 5> kTableConstraintWords = {"CHECK", "UNIQUE", "PRIMARY", "FOREIGN",
                                                                   "CONSTRAINT"};

bool at_table_constraint_word(const DdlCursor& cursor) {
  return std::any_of(kTableConstraintWords.begin(), kTableConstraintWords.end(),
                     [&](std::string_view word) { return ddl_token_is(cursor, word); });
}

EngineError unexpected_in_create_table(std::string_view upper) {
  return EngineError::operational("DDL: unexpected " + std::string(upper) + " in CREATE TABLE");
}

// Live mode: after a column or a table constraint, the definitions loop must
// read the next token as written: "," (consumed by the caller), ")" or the
// end, or the start of a table constraint.
Result<void, EngineError> check_definition_end(const DdlCursor& cursor) {
  // A constraint word is accepted without a comma because a column's own CHECK ends this way: in
  // `a INT CHECK (a > 0)` read_column stops at CHECK, and the definitions loop then skips the
  // check as a table constraint.
  if (cursor.at_end() || ddl_token_is(cursor, ",") || ddl_token_is(cursor, ")") || at_table_constraint_word(cursor)) {
    return {};
  }
  return unexpected_in_create_table(ddl_token_upper(cursor));
}

// The state of one pass over the definitions. Both read methods move the caller's cursor and share
// `columns`, so a table constraint can mark just the columns read before it.
struct CreateTableReader {
  DdlCursor& cursor;
  DdlMode mode;
  std::vector<ColumnDef> columns;

  bool live() const { return mode == DdlMode::Live; }

  Result<void, EngineError> read_column() {
    if (live()) {
      // Replay takes the text of whatever token stands here as the name, even a parenthesis left
      // over from the column before.
      const sql::Token* token = cursor.current();
      if (token == nullptr || !token->is_word()) return unexpected_in_create_table(ddl_token_upper(cursor));
    }
    ColumnDef column;
    column.name = ddl_token_text(cursor);
    cursor.advance();
    // Stays TEXT when no type word follows the name, as in `a NOT NULL`.
    column.type_name = "TEXT";
    if (ddl_is_type_word(cursor)) {
      column.type_name = canonical_type(ddl_token_text(cursor));
      cursor.advance();
    }
    for (bool more = true; more;) {
      if (ddl_token_is(cursor, ",") || ddl_token_is(cursor, ")") || ddl_token_is(cursor, "")) {
        more = false;
      } else if (ddl_token_is(cursor, "NOT")) {
        cursor.advance();
        if (ddl_token_is(cursor, "NULL")) {
          cursor.advance();
          column.nullable = false;
        }
      } else if (ddl_token_is(cursor, "UNIQUE")) {
        cursor.advance();
        column.unique = true;
      } else if (ddl_token_is(cursor, "PRIMARY")) {
        cursor.advance(2);  // the second word, normally KEY, is not looked at
        column.primary_key = true;
      } else if (ddl_token_is(cursor, "DEFAULT")) {
        cursor.advance();
        column.default_value = parse_default_literal(cursor);
      } else if (ddl_token_is(cursor, "REFERENCES")) {
        // Passes REFERENCES and the table name, then `(`, one column and `)`: five tokens for
        // `REFERENCES t(id)`, none of them stored. An `ON DELETE` after that is an unknown word
        // and ends the column.
        cursor.advance(2);
        if (ddl_token_is(cursor, "(")) cursor.advance(3);
      } else if (ddl_token_is(cursor, "AUTOINCREMENT")) {
        cursor.advance();
      } else {
        more = false;  // an unknown word ends the column, unconsumed
      }
    }
    // `a VARCHAR(10)` stops the loop at `(`. Live mode refuses it here, while replay goes on and
    // reads `(` as the next column's name.
    if (live()) QEL_TRY(check_definition_end(cursor));
    if (column.default_value) {
      // parse_default_literal knows nothing of the column, so its value is fitted to the column's
      // type here.
      column.default_value = apply_affinity(std::move(*column.default_value), column.type_name);
    }
    // Compares with the columns already read from this statement: `a INT, A TEXT` fails at the
    // second one.
    if (any_name_eq_ignore_ascii_case(columns, column.name)) {
      return EngineError::operational("duplicate column name: " + column.name);
    }
    columns.push_back(std::move(column));
    if (ddl_token_is(cursor, ",")) cursor.advance();
    return {};
  }

  Result<void, EngineError> read_table_constraint() {
    std::string word = ddl_token_upper(cursor);
    // In `FOREIGN KEY (a) REFERENCES t(id)` the skip below would end after `(a)`, and REFERENCES
    // would then be read as a column name. The test inside the loop catches `CONSTRAINT fk FOREIGN
    // KEY`, where FOREIGN is not the first word.
    if (live() && word == "FOREIGN") return unexpected_in_create_table(word);
    const bool primary = word == "PRIMARY";
    // The constraint word itself is not `(`, so this loop passes at least one token and the
    // definitions loop cannot stand still on a constraint.
    while (!cursor.at_end() && !ddl_token_is(cursor, "(")) {
      if (live()) {
        std::string upper = ddl_token_upper(cursor);
        if (upper == "," || upper == "FOREIGN") return unexpected_in_create_table(upper);
      }
      cursor.advance();
    }
    std::vector<std::string> key_names;
    if (ddl_token_is(cursor, "(")) {
      cursor.advance();
      // Counting keeps a nested pair from ending the list: `CHECK ((a > 0) AND b)` takes depth
      // through 1, 2, 1, 0. Names are collected only at depth 1 of a PRIMARY constraint, so
      // `PRIMARY KEY (a, b)` gives a and b.
      int64_t depth = 1;
      while (!cursor.at_end() && depth > 0) {
        std::string text = ddl_token_text(cursor);
        cursor.advance();
        if (text == "(") {
          ++depth;
        } else if (text == ")") {
          --depth;
        } else if (text != "," && primary && depth == 1) {
          key_names.push_back(std::move(text));
        }
      }
    }
    if (live()) QEL_TRY(check_definition_end(cursor));
    if (primary) {
      // A key name that matches no column read so far is passed over. This form also clears
      // nullable, which a column's own PRIMARY KEY does not do.
      for (ColumnDef& column : columns) {
        bool named = std::any_of(key_names.begin(), key_names.end(),
                                 [&](const std::string& key) { return equal_ignore_ascii_case(key, column.name); });
        if (named) {
          column.primary_key = true;
          column.nullable = false;
        }
      }
    }
    if (ddl_token_is(cursor, ",")) cursor.advance();
    return {};
  }

  // Live mode: nothing but one ";" may follow the closing ")".
  Result<void, EngineError> check_after_definitions() {
    if (cursor.at_end()) return {};
    if (ddl_token_is(cursor, ")")) {
      cursor.advance();
      if (ddl_token_is(cursor, ";")) cursor.advance();
      if (cursor.at_end()) return {};
    }
    // After `)` the cursor has moved on, so `) WITHOUT ROWID` is reported as unexpected WITHOUT.
    return unexpected_in_create_table(ddl_token_upper(cursor));
  }
};

// Takes the value out before the erase destroys the entry and inserts it afterwards, so `from` and
// `to` may be equal. An entry already under `to` is replaced; if `from` has no entry, nothing
// changes.
void move_entry(auto& map, std::string_view from, const std::string& to) {
  auto entry = map.find(from);
  if (entry == map.end()) return;
  auto value = std::move(entry->second);
  map.erase(entry);
  map.insert_or_assign(to, std::move(value));
}

// "ALTER TABLE {table} {action}": the table name, the cursor after `action`.
Result<std::string, EngineError> read_alter_head(DdlCursor& cursor, std::string_view action) {
  QEL_TRY(ddl_expect(cursor, "ALTER"));
  QEL_TRY(ddl_expect(cursor, "TABLE"));
  std::string table = ddl_token_text(cursor);
  cursor.advance();
  QEL_TRY(ddl_expect(cursor, action));
  return table;
}

Result<void, EngineError> add_column(Catalog& catalog, std::string_view text) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  QEL_ASSIGN_OR_RETURN(std::string table, read_alter_head(cursor, "ADD"));
  if (ddl_token_is(cursor, "COLUMN")) cursor.advance();
  ColumnDef column;
  column.name = ddl_token_text(cursor);
  cursor.advance();
  // Only the type word is read: constraints after it have no effect.
  column.type_name = ddl_is_type_word(cursor) ? canonical_type(ddl_token_text(cursor)) : "TEXT";
  TableDef* def = find_table(catalog, table);
  if (def == nullptr) {
    return EngineError::operational("catalog: unknown table " + table + " in ALTER TABLE");
  }
  if (any_name_eq_ignore_ascii_case(def->columns, column.name)) {
    return EngineError::operational("duplicate column name: " + column.name);
  }
  // The table's stored creation text is left as it was; the new column is recorded in `columns`
  // alone.
  def->columns.push_back(std::move(column));
  return {};
}

// The column name must match exactly, whereas ADD ignores ASCII case when it looks for duplicates:
// `DROP COLUMN ID` leaves a column `id` in place.
Result<void, EngineError> drop_column(Catalog& catalog, std::string_view text) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  QEL_ASSIGN_OR_RETURN(std::string table, read_alter_head(cursor, "DROP"));
  if (ddl_token_is(cursor, "COLUMN")) cursor.advance();
  std::string column = ddl_token_text(cursor);
  // An unknown table or column is not an error.
  if (TableDef* def = find_table(catalog, table)) remove_column_def(def->columns, column);
  return {};
}

Result<void, EngineError> rename_table(Catalog& catalog, std::string_view text, DdlMode mode) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  QEL_ASSIGN_OR_RETURN(std::string old_name, read_alter_head(cursor, "RENAME"));
  QEL_TRY(ddl_expect(cursor, "TO"));
  std::string new_name = ddl_token_text(cursor);
  TableDef* def = find_table(catalog, old_name);
  if (def == nullptr) {
    return EngineError::operational("catalog: unknown table " + old_name + " in ALTER TABLE RENAME");
  }
  // Replay keeps accepting such renames: stores that logged one reopen as
  // they always did.
  if (mode == DdlMode::Live && new_name != old_name && find_table(catalog, new_name) != nullptr) {
    return EngineError::operational("table " + new_name + " already exists");
  }
  // Nothing can be refused from here on, so the list entry and the three maps change together. A
  // map entry left under the old name would no longer be found for the renamed table.
  def->name = new_name;
  move_entry(catalog.indexes, old_name, new_name);
  move_entry(catalog.roots, old_name, new_name);
  if (auto entry = catalog.create_sql.find(old_name); entry != catalog.create_sql.end()) {
    // The text itself contains the table name, so a new key is not enough. It must be rewritten
    // before the erase, which destroys entry->second.
    std::string rewritten = rename_in_create_sql(entry->second, old_name, new_name);
    catalog.create_sql.erase(entry);
    catalog.create_sql.insert_or_assign(new_name, std::move(rewritten));
  }
  return {};
}

// Spelled out for ASCII, so the answer does not depend on the locale as that of std::isalpha does.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The number of bytes of white space starting at `at`, 0 if there is none.
size_t space_run(std::string_view text, size_t at) {
  size_t start = at;
  while (size_t length = unicode_space_length(text, at)) at += length;
  return at - start;
}

}  // namespace

Result<CreateTableDef, EngineError> read_create_table(std::string_view text, DdlMode mode) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  QEL_TRY(ddl_expect(cursor, "CREATE"));
  QEL_TRY(ddl_expect(cursor, "TABLE"));
  if (ddl_token_is(cursor, "IF")) {
    cursor.advance();
    QEL_TRY(ddl_expect(cursor, "NOT"));
    QEL_TRY(ddl_expect(cursor, "EXISTS"));
  }
  CreateTableDef def;
  def.name = ddl_token_text(cursor);
  cursor.advance();
  QEL_TRY(ddl_expect(cursor, "("));
  // The reader refers to this same cursor, so after each definition the loop below sees where it
  // stopped.
  CreateTableReader reader{cursor, mode, {}};
  // Each pass consumes at least the column name or the constraint word, so without an error the
  // loop ends at `)` or at the end of the tokens.
  while (true) {
    if (ddl_token_is(cursor, ")") || ddl_token_is(cursor, "")) break;
    if (at_table_constraint_word(cursor)) {
      QEL_TRY(reader.read_table_constraint());
    } else {
      QEL_TRY(reader.read_column());
    }
  }
  if (mode == DdlMode::Live) QEL_TRY(reader.check_after_definitions());
  def.columns = std::move(reader.columns);
  def.create_sql = std::string(trim_space(text));
  return def;
}

void install_create_table(Catalog& catalog, CreateTableDef def) {
  // def.name is the key here and is needed again for the lookup, so it is moved from only in the
  // last step.
  catalog.create_sql.insert_or_assign(def.name, std::move(def.create_sql));
  if (TableDef* existing = find_table(catalog, def.name)) {
    existing->columns = std::move(def.columns);
    return;
  }
  catalog.tables.push_back(TableDef{std::move(def.name), std::move(def.columns)});
}

// Moves by fixed steps: in `CREATE UNIQUE INDEX i ON t (c) WHERE ...` the cursor is read at
// UNIQUE, i, t, c and WHERE. A text that ends early gives empty names, not an error, since reading
// past the end gives the empty text.
Result<ParsedCreateIndex, EngineError> parse_create_index(std::string_view text) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  ParsedCreateIndex parsed;
  cursor.advance();  // CREATE
  if (ddl_token_is(cursor, "UNIQUE")) {
    parsed.unique = true;
    cursor.advance();
  }
  cursor.advance();  // INDEX
  if (ddl_token_is(cursor, "IF")) {
    parsed.if_not_exists = true;
    cursor.advance(3);  // IF NOT EXISTS
  }
  parsed.name = ddl_token_text(cursor);
  cursor.advance(2);  // the name, ON
  parsed.table = ddl_token_text(cursor);
  cursor.advance(2);  // the table, "("
  parsed.column = ddl_token_text(cursor);
  cursor.advance(2);  // the column, ")"
  parsed.partial = ddl_token_is(cursor, "WHERE");
  return parsed;
}

Result<void, EngineError> add_index_def(Catalog& catalog, std::string_view text) {
  QEL_ASSIGN_OR_RETURN(ParsedCreateIndex parsed, parse_create_index(text));
  // Creates the list on a table's first index. The text is already parsed and an empty list has no
  // duplicate, so no empty list stays behind.
  std::vector<IndexDef>& list = catalog.indexes[parsed.table];
  bool exists = std::any_of(list.begin(), list.end(),
                            [&](const IndexDef& index) { return equal_ignore_ascii_case(index.name, parsed.name); });
  if (!exists) {
    list.push_back(IndexDef{std::move(parsed.name), std::move(parsed.column), parsed.partial, parsed.unique});
  }
  return {};
}

bool find_index(const Catalog& catalog, std::string_view table, std::string_view index) {
  // Looks up without creating a list; a table that has none has no indexes.
  auto entry = catalog.indexes.find(table);
  if (entry == catalog.indexes.end()) return false;
  return std::any_of(entry->second.begin(), entry->second.end(),
                     [&](const IndexDef& def) { return equal_ignore_ascii_case(def.name, index); });
}

Result<void, EngineError> drop_table_def(Catalog& catalog, std::string_view text) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  QEL_TRY(ddl_expect(cursor, "DROP"));
  QEL_TRY(ddl_expect(cursor, "TABLE"));
  bool if_exists = false;
  if (ddl_token_is(cursor, "IF")) {
    cursor.advance();
    QEL_TRY(ddl_expect(cursor, "EXISTS"));
    if_exists = true;
  }
  std::string table = ddl_token_text(cursor);
  auto entry = std::find_if(catalog.tables.begin(), catalog.tables.end(),
                            [&](const TableDef& def) { return def.name == table; });
  if (entry == catalog.tables.end()) {
    if (if_exists) return {};
    return EngineError::operational("catalog: unknown table " + table + " in DROP TABLE");
  }
  catalog.tables.erase(entry);
  // These maps know the table by name alone. If its indexes and root stayed, a later CREATE TABLE
  // of the same name would take them over.
  catalog.indexes.erase(table);
  catalog.create_sql.erase(table);
  catalog.roots.erase(table);
  return {};
}

// For `CREATE TABLE IF NOT EXISTS a (x INT)` and a rename from a to b, `at` goes 12, 13, 26, 27;
// the name spans 27 to 28 and is replaced, and all other bytes are kept.
std::string rename_in_create_sql(std::string_view create_sql, std::string_view old_name, std::string_view new_name) {
  std::string unchanged(create_sql);
  // Upper-casing keeps every byte offset, so a position found in the copy also holds in the
  // original text.
  size_t found = ascii_upper(create_sql).find("CREATE TABLE");
  if (found == std::string::npos) return unchanged;
  size_t at = found + 12;
  at += space_run(create_sql, at);
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS";
  if (ascii_upper(create_sql.substr(at, kIfNotExists.size())) == kIfNotExists) {
    at += kIfNotExists.size();
    at += space_run(create_sql, at);
  }
  const size_t name_start = at;
  size_t name_end = 0;  // end of the name's extent
  std::string_view name;
  if (at < create_sql.size() && create_sql[at] == '[') {
    size_t close = create_sql.find(']', at + 1);
    if (close == std::string_view::npos || close == at + 1) return unchanged;
    name = create_sql.substr(at + 1, close - at - 1);
    // The extent includes the brackets, so `[a]` is replaced whole, while the comparison uses only
    // the name between them.
    name_end = close + 1;
  } else if (at < create_sql.size() && (create_sql[at] == '_' || is_ascii_letter(create_sql[at]))) {
    name_end = at;
    while (name_end < create_sql.size() && is_name_char(create_sql[name_end])) ++name_end;
    name = create_sql.substr(at, name_end - at);
  } else {
    // Any other first character, such as a double quote, leaves the text as it is.
    return unchanged;
  }
  // The whole name must match: renaming `log` does not touch a text that creates `logs`.
  if (!equal_ignore_ascii_case(name, old_name)) return unchanged;
  std::string out(create_sql.substr(0, name_start));
  out += new_name;
  out += create_sql.substr(name_end);
  return out;
}

// Only CREATE TABLE and RENAME are given the mode; the other readers act alike in live use and
// replay.
Result<void, EngineError> apply_ddl(Catalog& catalog, const sql::Statement& statement, DdlMode mode) {
  const sql::Ddl* ddl = std::get_if<sql::Ddl>(&statement);
  if (ddl == nullptr) return {};
  if (ddl->kind == "create_table") {
    QEL_ASSIGN_OR_RETURN(CreateTableDef def, read_create_table(ddl->sql, mode));
    install_create_table(catalog, std::move(def));
    return {};
  }
  if (ddl->kind == "create_index") return add_index_def(catalog, ddl->sql);
  if (ddl->kind == "drop_table") return drop_table_def(catalog, ddl->sql);
  if (ddl->kind == "alter_add_column") return add_column(catalog, ddl->sql);
  if (ddl->kind == "alter_drop_column") return drop_column(catalog, ddl->sql);
  if (ddl->kind == "alter_rename_table") return rename_table(catalog, ddl->sql, mode);
  return {};
}

}  // namespace qel::engine
