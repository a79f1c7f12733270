/*
 * Checks how DDL text becomes catalog changes, in two modes. Replay, which apply_error uses when
 * no mode is given, accepts texts it reads oddly, while Live refuses those texts and must
 * otherwise build the same catalog. Tests apply statements to a local Catalog and compare either
 * describe_columns for one table or dump for the whole catalog, so an unwanted change to indexes,
 * stored text or roots shows up too. The index parser and the text renamer are also called
 * directly, without a catalog.
 */
#include "engine/catalog/ddl_apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_fixture.h"

namespace qel::engine {
namespace {

using testing::apply_error;
using testing::describe_columns;
using testing::dump;

// One CREATE TABLE text: the columns replay reads (or its exact error), and
// what the live path says ("" = same table accepted).
struct CreateCase {
  const char* sql;
  // Columns are joined by "; " as name, type and flags. A default follows "=" with a letter for
  // its stored kind: i5 is an integer, r2.5 a real, t'5' a text, x'0A1B' a blob.
  const char* columns_or_error;
  const char* live_error;
};

// The column type decides how a default is kept: '5' becomes an integer in an INTEGER column, and
// 5 becomes text in a TEXT column. Of two DEFAULT clauses the later one wins. A table-level
// PRIMARY KEY matches names ignoring case and also marks its columns NOT NULL, which the column
// form doesn't do; placed before the column it names, it marks nothing.
TEST(CreateTableReader, ReplayColumnsAndLiveRefusals) {
  const CreateCase cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
       "n REAL DEFAULT 0, note)",
       "id INTEGER pk; name TEXT notnull unique; n REAL =r0; note TEXT", ""},
      {"CREATE TABLE t (a INTEGER DEFAULT '5', b TEXT DEFAULT 5, c BLOB DEFAULT 'x', "
       "d NUMERIC DEFAULT 'abc')",
       "a INTEGER =i5; b TEXT =t'5'; c BLOB =t'x'; d NUMERIC =t'abc'", ""},
      // The parser renders 1.0 as "1", which reads back as an integer.
      {"CREATE TABLE t (a TEXT DEFAULT 1.0, b REAL DEFAULT 2.5, c INT DEFAULT 2.0)",
       "a TEXT =t'1'; b REAL =r2.5; c INTEGER =i2", ""},
      {"CREATE TABLE t (a BLOB DEFAULT X'0A1B', b DEFAULT NULL, c DEFAULT 'it', d BLOB DEFAULT x'0G', "
       "e DEFAULT CURRENT_TIMESTAMP, f DEFAULT TRUE, g BLOB DEFAULT X'')",
       "a BLOB =x'0A1B'; b TEXT =NULL; c TEXT =t'it'; d BLOB =x''; e TEXT =t'CURRENT_TIMESTAMP'; "
       "f TEXT =t'TRUE'; g BLOB =x''",
       ""},
      {"CREATE TABLE t (a INT DEFAULT 1 DEFAULT 2, b INT NOT DEFAULT 3)", "a INTEGER =i2; b INTEGER =i3", ""},
      {"CREATE TABLE t (a INT, A TEXT)", "duplicate column name: A", "duplicate column name: A"},
      {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (A, b))", "a INTEGER notnull pk; b INTEGER notnull pk", ""},
      {"CREATE TABLE t (PRIMARY KEY (a), a INT)", "a INTEGER", ""},
      {"CREATE TABLE t (a INT CHECK (a > 0), b TEXT)", "a INTEGER; b TEXT", ""},
      {"CREATE TABLE t (a INT, UNIQUE (a), CHECK (a > (1)), CONSTRAINT pk PRIMARY KEY (a))", "a INTEGER", ""},
      {"CREATE TABLE t (a INT REFERENCES p (id), b TEXT REFERENCES q)", "a INTEGER; b TEXT", ""},
      {"CREATE TABLE t (a NUMERIC DEFAULT '7', b DATETIME, c bigint, d VARCHAR)",
       "a NUMERIC =i7; b NUMERIC; c INTEGER; d TEXT", ""},
      // A missing ")" is no error, nor is an empty table or a trailing ",".
      {"CREATE TABLE t (a INT", "a INTEGER", ""},
      {"CREATE TABLE t ()", "", ""},
      {"CREATE TABLE t (a INT, )", "a INTEGER", ""},
      {"CREATE TABLE t (a INT);", "a INTEGER", ""},
      {"CREATE TABLE IF NOT EXISTS t (a INT)", "a INTEGER", ""},
      // What replay misreads, and the live path therefore refuses.
      {"CREATE TABLE t (name VARCHAR(20), age INTEGER)", "name TEXT; ( TEXT; 20 TEXT",
       "DDL: unexpected ( in CREATE TABLE"},
      {"CREATE TABLE t (a TEXT COLLATE NOCASE)", "a TEXT; COLLATE TEXT", "DDL: unexpected COLLATE in CREATE TABLE"},
      {"CREATE TABLE t (a DOUBLE PRECISION, b INT)", "a REAL; PRECISION TEXT; b INTEGER",
       "DDL: unexpected PRECISION in CREATE TABLE"},
      {"CREATE TABLE t ('a' TEXT)", "'a' TEXT", "DDL: unexpected 'A' in CREATE TABLE"},
      {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES p (b))", "a INTEGER; REFERENCES TEXT; ( TEXT",
       "DDL: unexpected FOREIGN in CREATE TABLE"},
      {"CREATE TABLE t (a INT, CONSTRAINT fk FOREIGN KEY (a) REFERENCES p (b))", "a INTEGER; REFERENCES TEXT; ( TEXT",
       "DDL: unexpected FOREIGN in CREATE TABLE"},
      {"CREATE TABLE t (a INT CONSTRAINT nn NOT NULL, b INT)", "a INTEGER", "DDL: unexpected , in CREATE TABLE"},
      {"CREATE TABLE t (a INT) WITHOUT ROWID", "a INTEGER", "DDL: unexpected WITHOUT in CREATE TABLE"},
      {"CREATE TABLE t (a INT); ;", "a INTEGER", "DDL: unexpected ; in CREATE TABLE"},
      {"CREATE TABLE t (a INT PRIMARY KEY DESC)", "a INTEGER pk; DESC TEXT", "DDL: unexpected DESC in CREATE TABLE"},
      {"CREATE TABLE t (a INT CHECK (a > 0) NOT NULL)", "a INTEGER; NOT TEXT", "DDL: unexpected NOT in CREATE TABLE"},
      {"CREATE TABLE t (a INT, UNIQUE (a) ON CONFLICT IGNORE)", "a INTEGER; ON TEXT; IGNORE TEXT",
       "DDL: unexpected ON in CREATE TABLE"},
      // Errors of the reader itself, the same in both modes.
      {"CREATE TABLE t", "DDL: expected (, got ", "DDL: expected (, got "},
      {"CREATE TEMP TABLE t (a)", "DDL: expected TABLE, got TEMP", "DDL: expected TABLE, got TEMP"},
      {"CREATE VIEW v AS SELECT", "DDL: expected TABLE, got VIEW", "DDL: expected TABLE, got VIEW"},
      {"CREATE TABLE IF EXISTS t (a)", "DDL: expected NOT, got EXISTS", "DDL: expected NOT, got EXISTS"},
  };
  for (const CreateCase& c : cases) {
    Catalog replayed;
    std::string error = apply_error(replayed, c.sql);
    // An error takes the place of the column list, so one expected string covers both outcomes.
    std::string got = error.empty() ? describe_columns(replayed, "t") : error;
    EXPECT_EQ(got, c.columns_or_error) << c.sql;

    // Live runs on a catalog of its own; sharing one would let the table that replay just built
    // influence the result.
    Catalog live;
    std::string live_error = apply_error(live, c.sql, DdlMode::Live);
    EXPECT_EQ(live_error, c.live_error) << c.sql;
    if (!live_error.empty()) {
      EXPECT_EQ(dump(live), "") << "a refused statement changed the catalog: " << c.sql;
    } else {
      // Comparing whole dumps also covers the stored CREATE text, which the column list above
      // leaves out.
      EXPECT_EQ(dump(live), dump(replayed)) << "live and replay disagree: " << c.sql;
    }
  }
}

// Creating a table under a name already taken is no error in replay: the columns and text are
// replaced, while the table's position, indexes and root stay.
TEST(CreateTableReader, KeepsTextAndReplacesExistingTableInPlace) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE x(a INTEGER, b TEXT)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE y (c INT)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX ix ON x (a)"), "");
  set_table_root(catalog, "x", 4);
  // The text is stored as tokens joined by single spaces, so "x(a INTEGER, b TEXT)" gains spaces
  // around its brackets and before the comma.
  EXPECT_EQ(catalog.create_sql.at("x"), "CREATE TABLE x ( a INTEGER , b TEXT )");
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE x (z REAL)"), "");
  ASSERT_EQ(catalog.tables.size(), 2u);
  // x was created before y and must still come first; appending the new version would reorder the
  // tables.
  EXPECT_EQ(catalog.tables[0].name, "x");
  EXPECT_EQ(describe_columns(catalog, "x"), "z REAL");
  EXPECT_EQ(catalog.create_sql.at("x"), "CREATE TABLE x ( z REAL )");
  // The index list and the root are kept by table name, so they outlast the replacement even
  // though the new x has no column a.
  EXPECT_EQ(catalog.indexes.at("x").size(), 1u);
  EXPECT_EQ(catalog.roots.at("x"), 4);
}

// The reader picks parts by position and checks little: from (a, b) it keeps the first column, a
// WHERE token sets partial even inside the brackets, and parts that are missing come back as empty
// strings, not errors. Keywords are read in either case.
TEST(CreateIndexReader, PositionalReading) {
  struct Case {
    const char* sql;
    const char* table;
    const char* name;
    const char* column;
    bool if_not_exists;
    bool partial;
    bool unique;
  } cases[] = {
      {"CREATE INDEX i ON t (a)", "t", "i", "a", false, false, false},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a) WHERE a > 0", "t", "i", "a", true, true, true},
      {"create index i on t (a, b)", "t", "i", "a", false, false, false},
      {"CREATE INDEX i ON t (a, WHERE)", "t", "i", "a", false, true, false},
      {"CREATE INDEX i ON t", "t", "i", "", false, false, false},
      {"CREATE INDEX", "", "", "", false, false, false},
  };
  for (const auto& c : cases) {
    Result<ParsedCreateIndex, EngineError> parsed = parse_create_index(c.sql);
    ASSERT_TRUE(parsed) << c.sql;
    EXPECT_EQ(parsed->table, c.table) << c.sql;
    EXPECT_EQ(parsed->name, c.name) << c.sql;
    EXPECT_EQ(parsed->column, c.column) << c.sql;
    EXPECT_EQ(parsed->if_not_exists, c.if_not_exists) << c.sql;
    EXPECT_EQ(parsed->partial, c.partial) << c.sql;
    EXPECT_EQ(parsed->unique, c.unique) << c.sql;
  }
  // Reading by position comes after splitting into tokens, so a text that can't be split still
  // fails.
  EXPECT_FALSE(parse_create_index("CREATE INDEX \"i\" ON t (a)"));  // the tokenizer's error
}

TEST(CreateIndexReader, NamesAreUniquePerTableIgnoringCase) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i ON t (a)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX I ON t (b)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i ON u (b)"), "");
  EXPECT_EQ(dump(catalog), "index t.i on a\nindex u.i on b\n");
  EXPECT_TRUE(find_index(catalog, "t", "I"));
  // The table name is compared bytewise, unlike the index name.
  EXPECT_FALSE(find_index(catalog, "T", "i"));
  EXPECT_FALSE(find_index(catalog, "t", "j"));
}

// Dropping t must remove its columns, index, stored text and root together; anything left under
// the name would be picked up by a later table called t.
TEST(DropTableReader, RemovesTableAndItsEntries) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE a (x)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE t (x)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE b (x)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i ON t (x)"), "");
  set_table_root(catalog, "t", 5);
  ASSERT_EQ(apply_error(catalog, "DROP TABLE t"), "");
  // t was created between a and b, so this also shows that the neighbours keep their order.
  EXPECT_EQ(dump(catalog),
            "table a (x TEXT)\ntable b (x TEXT)\nsql a: CREATE TABLE a ( x )\n"
            "sql b: CREATE TABLE b ( x )\n");
  EXPECT_EQ(apply_error(catalog, "DROP TABLE IF EXISTS nosuch"), "");
  // Without IF EXISTS an unknown table is an error, and the name must match by case, as the drop
  // of A below shows.
  EXPECT_EQ(apply_error(catalog, "DROP TABLE nosuch"), "catalog: unknown table nosuch in DROP TABLE");
  EXPECT_EQ(apply_error(catalog, "DROP TABLE IF NOT EXISTS a"), "DDL: expected EXISTS, got NOT");
  EXPECT_EQ(apply_error(catalog, "DROP TABLE A"), "catalog: unknown table A in DROP TABLE");
  EXPECT_EQ(catalog.tables.size(), 2u);
}

// ADD compares names ignoring case, so b collides with B, but DROP compares them exactly, so
// dropping b leaves B. Dropping an unknown column, or a column of an unknown table, succeeds and
// changes nothing. NOT NULL and DEFAULT on an added column are read past and not recorded.
TEST(AlterTableReaders, AddAndDropColumn) {
  struct Case {
    const char* sql;
    const char* columns_or_error;
  } cases[] = {
      {"ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 7", "a TEXT; B INTEGER; c INTEGER"},
      {"ALTER TABLE t ADD c", "a TEXT; B INTEGER; c TEXT"},
      {"ALTER TABLE t ADD b", "duplicate column name: b"},
      {"ALTER TABLE nosuch ADD c", "catalog: unknown table nosuch in ALTER TABLE"},
      {"ALTER TABLE t ADD", "a TEXT; B INTEGER;  TEXT"},
      {"ALTER TABLE t DROP COLUMN a", "B INTEGER"},
      {"ALTER TABLE t DROP b", "a TEXT; B INTEGER"},
      {"ALTER TABLE t DROP COLUMN nosuch", "a TEXT; B INTEGER"},
      {"ALTER TABLE nosuch DROP COLUMN a", "a TEXT; B INTEGER"},
      {"ALTER t ADD c", "DDL: expected TABLE, got T"},
  };
  for (const auto& c : cases) {
    Catalog catalog;
    ASSERT_EQ(apply_error(catalog, "CREATE TABLE t (a, B INT)"), "");
    // ADD and DROP change the column list but not the stored CREATE text, so after them the two no
    // longer agree.
    std::string before = catalog.create_sql.at("t");
    std::string error = apply_error(catalog, c.sql);
    EXPECT_EQ(error.empty() ? describe_columns(catalog, "t") : error, c.columns_or_error) << c.sql;
    EXPECT_EQ(catalog.create_sql.at("t"), before) << c.sql;
  }
}

// The table entry, index list, stored text and root are all found by name, so a rename has to move
// every one of them; the dump checks the four at once.
TEST(AlterTableReaders, RenameMovesEntriesAndRewritesText) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE t (a INTEGER)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i ON t (a)"), "");
  set_table_root(catalog, "t", 4);
  ASSERT_EQ(apply_error(catalog, "ALTER TABLE t RENAME TO u", DdlMode::Live), "");
  EXPECT_EQ(dump(catalog),
            "table u (a INTEGER)\nindex u.i on a\nsql u: CREATE TABLE u ( a INTEGER )\n"
            "root u 4\n");
  EXPECT_EQ(apply_error(catalog, "ALTER TABLE nosuch RENAME TO v"),
            "catalog: unknown table nosuch in ALTER TABLE RENAME");
  // The reader expects TO straight after RENAME, so renaming a column is an error and not a table
  // rename.
  EXPECT_EQ(apply_error(catalog, "ALTER TABLE u RENAME COLUMN a TO b"), "DDL: expected TO, got COLUMN");
  // Renaming to its own name changes nothing and is not refused.
  std::string before = dump(catalog);
  EXPECT_EQ(apply_error(catalog, "ALTER TABLE u RENAME TO u", DdlMode::Live), "");
  EXPECT_EQ(dump(catalog), before);
}

// Both modes run on the same catalog. The live attempt comes first and must leave it untouched, or
// the replay that follows would start from a different state.
TEST(AlterTableReaders, RenameOntoExistingTableRefusedLiveOnly) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE t (a)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE u (b)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX iu ON u (b)"), "");
  set_table_root(catalog, "t", 4);
  set_table_root(catalog, "u", 5);
  std::string before = dump(catalog);
  EXPECT_EQ(apply_error(catalog, "ALTER TABLE t RENAME TO u", DdlMode::Live), "table u already exists");
  EXPECT_EQ(dump(catalog), before);
  // Replay reads logs written before the refusal existed exactly as then:
  // two tables named u (lookups find the renamed one first), u's text and
  // root replaced, u's index list kept (t had none to move).
  ASSERT_EQ(apply_error(catalog, "ALTER TABLE t RENAME TO u"), "");
  ASSERT_EQ(catalog.tables.size(), 2u);
  // Read directly because dump can't show it: it prints the columns of the first u for both
  // tables, while the second still holds b.
  EXPECT_EQ(catalog.tables[1].columns[0].name, "b");
  EXPECT_EQ(dump(catalog),
            "table u (a TEXT)\ntable u (a TEXT)\nindex u.iu on b\nsql u: CREATE TABLE u ( a )\n"
            "root u 4\n");
}

// The match ignores case and covers the whole name, so tt isn't renamed for t. A name in [ ]
// matches and loses its brackets, while a quoted name, an unclosed bracket or two spaces between
// CREATE and TABLE leave the text as it was. The new name goes in unquoted, even with a space in
// it, and the rest of the text keeps its spacing.
TEST(AlterTableReaders, RenameInCreateSql) {
  struct Case {
    const char* text;
    const char* old_name;
    const char* new_name;
    const char* result;
  } cases[] = {
      {"CREATE TABLE t ( a INTEGER )", "t", "u", "CREATE TABLE u ( a INTEGER )"},
      {"create table if not exists [T] (a)", "t", "u", "create table if not exists u (a)"},
      {"CREATE TABLE t(a)", "t", "u", "CREATE TABLE u(a)"},
      {"CREATE TABLE tt (a)", "t", "u", "CREATE TABLE tt (a)"},
      {"CREATE TABLE T_1 (a)", "t_1", "New Name", "CREATE TABLE New Name (a)"},
      {"  CREATE TABLE\t\tt (a)", "T", "u", "  CREATE TABLE\t\tu (a)"},
      {"CREATE TABLE [] (a)", "", "u", "CREATE TABLE [] (a)"},
      {"CREATE TABLE [t (a)", "t", "u", "CREATE TABLE [t (a)"},
      {"CREATE TABLE 't' (a)", "t", "u", "CREATE TABLE 't' (a)"},
      {"CREATE  TABLE t (a)", "t", "u", "CREATE  TABLE t (a)"},
      {"CREATE TABLE IF NOT EXISTS", "t", "u", "CREATE TABLE IF NOT EXISTS"},
      {"CREATE TABLE", "t", "u", "CREATE TABLE"},
      {"x CREATE TABLE t", "t", "u", "x CREATE TABLE u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename_in_create_sql(c.text, c.old_name, c.new_name), c.result) << c.text;
  }
}

// Statements that aren't DDL are reported as success, not as an error, and the dump must be the
// same before and after.
TEST(ApplyDdl, OtherStatementsChangeNothing) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE t (a)"), "");
  std::string before = testing::dump(catalog);
  for (const char* sql : {"PRAGMA table_info(t)", "SELECT a FROM t", "DELETE FROM t", "EXPLAIN SELECT 1"}) {
    EXPECT_EQ(apply_error(catalog, sql), "") << sql;
  }
  EXPECT_EQ(testing::dump(catalog), before);
}

}  // namespace
}  // namespace qel::engine
