/*
 * Checks how a parsed SELECT becomes a plan: which source it reads, what it copies from the
 * statement and which errors come back. SQL text passes through parse_select_text and then
 * plan_select, with a small catalog from catalog_with; plan_source reduces the outcome to one
 * string so that a table of cases can compare it. No rows are stored or read, as planning needs
 * only the statement and the catalog. The last test calls column_names directly, which matches
 * table names as exactly as the planner does and reports an unknown one with the same message.
 */
#include "engine/plan/planner.h"

#include <gtest/gtest.h>

#include "engine/catalog/catalog.h"
#include "sql/parser.h"
#include "sql/sql_test_util.h"

namespace qel::engine {
namespace {

using sql::InList;
using sql::Literal;
using sql::make_expr;
using sql::parse_sql;
using sql::SelectStatement;
using sql::Statement;

// Keeps the names in the given order and does not merge duplicates, which the column_names test
// relies on.
Catalog catalog_with(std::initializer_list<const char*> tables) {
  Catalog catalog;
  for (const char* name : tables) {
    TableDef table;
    table.name = name;
    table.columns.push_back(ColumnDef{std::nullopt, "id", "INTEGER", true, true, false});
    table.columns.push_back(ColumnDef{std::nullopt, "body", "TEXT", true, false, false});
    catalog.tables.push_back(std::move(table));
  }
  return catalog;
}

// For SELECT text only: std::get throws on any other kind of statement. The check is an EXPECT
// because ASSERT macros return no value and cannot be used in a function that has to return one.
SelectStatement parse_select_text(std::string_view sql) {
  Result<Statement, sql::SqlError> parsed = parse_sql(sql);
  EXPECT_TRUE(parsed) << sql << ": " << (parsed ? "" : parsed.error().display());
  return std::get<SelectStatement>(std::move(*parsed));
}

// "Table", "Dbstat", "SchemaListing", or "ERR: " and the message.
std::string plan_source(std::string_view sql, const Catalog& catalog) {
  SelectStatement select = parse_select_text(sql);
  Result<SelectPlan, EngineError> plan = plan_select(select, catalog, {}, {});
  if (!plan) return "ERR: " + plan.error().display();
  // There is no default branch, so a compiler can warn when a new SourceKind is not handled here.
  switch (plan->source) {
    case SourceKind::Table: return "Table";
    case SourceKind::Dbstat: return "Dbstat";
    case SourceKind::SchemaListing: return "SchemaListing";
  }
  return "?";
}

// Two matching rules meet here: the pseudo-table names ignore case, while catalog names must match
// exactly.
TEST(Planner, ChoosesTheSource) {
  Catalog empty;
  Catalog items = catalog_with({"items"});
  // Pseudo-tables win over any catalog table of that name, in any case.
  Catalog shadowing = catalog_with({"dbstat", "sqlite_master", "Sqlite_Schema"});
  // Brackets only quote a name: [dbstat] is still the pseudo-table, and [my items] appears in the
  // error without them. Items fails against items because of its capital, and sqlite_temp_master
  // is looked up as an ordinary table.
  struct Case {
    const char* sql;
    const Catalog* catalog;
    const char* expected;
  } cases[] = {
      {"SELECT * FROM sqlite_master", &empty, "SchemaListing"},
      {"SELECT name FROM SQLITE_SCHEMA", &empty, "SchemaListing"},
      {"SELECT * FROM Sqlite_Master", &empty, "SchemaListing"},
      {"SELECT * FROM dbstat", &empty, "Dbstat"},
      {"SELECT * FROM DBStat", &empty, "Dbstat"},
      {"SELECT * FROM [dbstat]", &empty, "Dbstat"},
      {"SELECT * FROM dbstat", &shadowing, "Dbstat"},
      {"SELECT * FROM sqlite_master", &shadowing, "SchemaListing"},
      {"SELECT * FROM sqlite_schema", &shadowing, "SchemaListing"},
      {"SELECT * FROM sqlite_temp_master", &empty, "ERR: catalog: unknown table sqlite_temp_master"},
      {"SELECT * FROM dbstat2", &empty, "ERR: catalog: unknown table dbstat2"},
      {"SELECT * FROM items", &items, "Table"},
      {"SELECT * FROM Items", &items, "ERR: catalog: unknown table Items"},
      {"SELECT COUNT(*) FROM [items]", &items, "Table"},
      {"SELECT * FROM [my items]", &items, "ERR: catalog: unknown table my items"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_source(c.sql, *c.catalog), c.expected) << c.sql;
}

TEST(Planner, UnknownTableIsOperational) {
  SelectStatement select = parse_select_text("SELECT * FROM nope");
  // One value is passed although the query has no placeholder; the error must still be about the
  // table.
  Result<SelectPlan, EngineError> plan = plan_select(select, Catalog{}, {Value::integer(1)}, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), EngineError::Kind::Operational);
}

TEST(Planner, CopiesTheQueryAndTakesTheParameters) {
  Catalog catalog = catalog_with({"t"});
  SelectStatement select = parse_select_text(
      "SELECT a, COUNT(*) AS n FROM t WHERE a IN (?, ?) GROUP BY a HAVING COUNT(*) > 1 "
      "ORDER BY a DESC LIMIT ? OFFSET 5");
  // More positional values than placeholders: planning does not bind.
  PositionalParams positional = {Value::integer(1), Value::integer(2), Value::integer(3), Value::integer(4),
                                 Value::integer(5)};
  NamedParams named;
  named["x"] = Value::text("y");
  Result<SelectPlan, EngineError> plan = plan_select(select, catalog, std::move(positional), std::move(named));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->table, "t");
  // The placeholders stay in the tree as they were parsed; the values travel beside it in
  // positional and named.
  EXPECT_EQ(sql::testing::render_expr(*plan->where), "(IN a [? ?])");
  EXPECT_EQ(plan->group_by, "a");
  ASSERT_EQ(plan->grouped_items.size(), 2u);
  EXPECT_EQ(plan->grouped_items[1].name, "n");
  EXPECT_EQ(plan->having_op, ">");
  EXPECT_EQ(plan->having_value, 1);
  EXPECT_TRUE(plan->order_by[0]->descending);
  // A placeholder limit is only flagged, as its value is not known yet, while the literal OFFSET 5
  // is stored as a number.
  EXPECT_TRUE(plan->limit_placeholder);
  EXPECT_EQ(plan->offset, 5);
  EXPECT_EQ(plan->positional.size(), 5u);
  EXPECT_EQ(plan->named.at("x"), Value::text("y"));
  EXPECT_EQ(plan->source, SourceKind::Table);

  // The plan's tree is its own: changing it leaves the record alone, and a
  // second plan from the same record is independent.
  Result<SelectPlan, EngineError> second = plan_select(select, catalog, {}, {});
  ASSERT_TRUE(second);
  // Writes into the plan's tree in place. If any nodes were shared, the 42 would also show up in
  // the statement or in the second plan.
  plan->where->as<InList>().items[0] = make_expr(Literal{Value::integer(42)});
  EXPECT_EQ(sql::testing::render_expr(*plan->where), "(IN a [42 ?])");
  EXPECT_EQ(sql::testing::render_expr(*select.where), "(IN a [? ?])");
  EXPECT_EQ(sql::testing::render_expr(*second->where), "(IN a [? ?])");
}

// A wrong number of bindings is the caller's mistake and so has kind Programming, unlike an
// unknown table, which is Operational.
TEST(Planner, SurplusBindingsError) {
  EngineError error = surplus_bindings_error(3);
  EXPECT_EQ(error.kind(), EngineError::Kind::Programming);
  EXPECT_EQ(error.display(), "Incorrect number of bindings supplied: 3 surplus parameter(s)");
}

TEST(Catalog, ColumnNamesMatchTablesExactly) {
  Catalog catalog = catalog_with({"t", "T", "t"});
  catalog.tables[2].columns.clear();  // a later duplicate is never reached
  // A table without columns is still found: success with an empty list has to stay distinct from
  // the error for an unknown name.
  catalog.tables.push_back(TableDef{"empty", {}});
  auto names = column_names(catalog, "t");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "body"}));
  EXPECT_TRUE(column_names(catalog, "T"));
  auto empty = column_names(catalog, "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = column_names(catalog, "tt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Operational);
  EXPECT_EQ(missing.error().display(), "catalog: unknown table tt");
}

}  // namespace
}  // namespace qel::engine
