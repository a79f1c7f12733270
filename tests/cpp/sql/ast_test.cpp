/*
 * Checks copying and destruction of SQL syntax trees. Statements come out of parse_sql, are
 * duplicated with clone_statement or clone_expr, and are compared as rendered text, so only what
 * the renderer prints is covered. Several tests overwrite the source while its copy is still in
 * use, which exposes nodes the two would wrongly share. The literal set of an IN list is the
 * exception: copies hold it jointly. The last two tests use trees so deep that recursion over them
 * would risk exhausting the stack.
 */
#include "sql/ast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sql/parser.h"
#include "sql_test_util.h"

namespace qel::sql {
namespace {

using testing::render_expr;
using testing::render_statement;

Statement parse(std::string_view sql) {
  Result<Statement, SqlError> parsed = parse_sql(sql);
  EXPECT_TRUE(parsed) << sql << ": " << (parsed ? "" : parsed.error().display());
  return std::move(*parsed);
}

TEST(Trees, CloneStatementIsDeepForEveryVariant) {
  // Clauses are filled in generously, because a clause missing from the SQL would render the same
  // whether or not the clone copies it. A new optional part of a statement needs to appear here to
  // be covered.
  const char* statements[] = {
      "SELECT a, b AS c, COALESCE(d, 0) AS e FROM t WHERE a IN (1, ?) AND NOT b LIKE 'x' "
      "ORDER BY a DESC, datetime(b) LIMIT ? OFFSET 5",
      "SELECT a, COUNT(*) AS n FROM t GROUP BY a HAVING COUNT(*) >= 2",
      "SELECT SUM(x) FROM t WHERE x IS NOT NULL",
      "INSERT OR IGNORE INTO t (a, b) VALUES (X'00ff', datetime('now')) ON CONFLICT (a) DO UPDATE "
      "SET b = excluded.b, c = :c",
      "UPDATE t SET a = (b OR c), d = NULL WHERE e <> 1.5",
      "DELETE FROM t WHERE (a = 1 OR b = 2) AND c NOT IN (3)",
      "CREATE TABLE t (a TEXT)",
  };
  for (const char* sql : statements) {
    Statement source = parse(sql);
    // Kept as text because the source is replaced further down and can no longer serve as the
    // reference.
    std::string before = render_statement(source);
    Statement copy = clone_statement(source);
    EXPECT_EQ(render_statement(copy), before) << sql;
    // Release the source: the copy shares nothing with it.
    source = parse("DELETE FROM other");
    // A clone that copied a pointer instead of the node passes the first comparison; only this
    // one, after the old tree is gone, can reveal it.
    EXPECT_EQ(render_statement(copy), before) << sql;
  }
}

TEST(Trees, ChangingACopyLeavesTheSource) {
  Statement source =
      parse("SELECT a FROM t WHERE a = 1 GROUP BY a HAVING COUNT(*) > 2 ORDER BY a, b DESC LIMIT ? OFFSET 5");
  Statement copy = clone_statement(source);
  SelectStatement& select = std::get<SelectStatement>(copy);
  select.table = "u";
  select.columns[0] = "z";
  select.order_by[1]->column = "q";
  // std::get fits here because the WHERE root is the comparison a = 1; a WHERE joined by AND would
  // put that operator at the root instead.
  std::get<BinaryOp>(select.where->node).op = "<";
  std::get<BinaryOp>(select.where->node).right = make_expr(Literal{Value::text("x")});
  // The source must print its original values and the copy the edited ones. Parts left alone, such
  // as group_by=a, stay equal in both.
  EXPECT_EQ(render_statement(source),
            "SELECT table=t columns=a where=(= a 1) order=a order=b:desc group_by=a having=>2 "
            "limit=? offset=5");
  EXPECT_EQ(render_statement(copy),
            "SELECT table=u columns=z where=(< a 'x') order=a order=q:desc group_by=a having=>2 "
            "limit=? offset=5");
}

TEST(Trees, LiteralSetIsSharedByCopies) {
  Statement statement = parse("SELECT * FROM t WHERE a IN ('x', 'y')");
  // Refers into the statement, so it is valid only until the statement is reassigned below; after
  // that only the copy may be read.
  Expr& where = *std::get<SelectStatement>(statement).where;
  auto set = std::make_shared<LiteralSet>(LiteralSet{"x", "y"});
  // Observes the set without owning it. The owner count goes from 1 (the tree, after the move) to
  // 2 with the clone, back to 1 when the source is released, and to 0 when the copy leaves its
  // block.
  std::weak_ptr<const LiteralSet> watch = set;
  where.as<InList>().literal_set = std::move(set);
  {
    Expr copy = clone_expr(where);
    EXPECT_EQ(copy.as<InList>().literal_set.get(), where.as<InList>().literal_set.get());
    EXPECT_EQ(watch.use_count(), 2);
    statement = parse("DELETE FROM t");  // the source is released first
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(copy.as<InList>().literal_set->contains("y"));
  }
  EXPECT_TRUE(watch.expired());
}

// Left-deep chains of 10^5 terms (a generated WHERE) parse, clone and free
// without recursion.
TEST(Trees, HugeAndOrChainsParseCloneAndFree) {
  for (const char* op : {" OR ", " AND "}) {
    std::string sql = "SELECT * FROM t WHERE a = 0";
    for (int i = 1; i < 100000; ++i) sql += op + std::string("a = ") + std::to_string(i);
    Statement statement = parse(sql);
    const Expr& where = *std::get<SelectStatement>(statement).where;
    size_t depth = 0;
    // Walks down the left operands and stops at the leaf a = 0, since a comparison is a BinaryOp
    // too. 100000 terms need 99999 joining operators, hence the expected depth.
    for (const Expr* node = &where; node->is<BinaryOp>() && node->as<BinaryOp>().op != "=";
         node = node->as<BinaryOp>().left.get()) {
      ++depth;
    }
    EXPECT_EQ(depth, 99999u);
    Statement copy = clone_statement(statement);
    statement = parse("DELETE FROM t");
    // Exercises both forms of clone_expr: the inner call takes a node and returns one, the outer
    // takes and returns a pointer.
    ExprPtr again = clone_expr(std::make_unique<Expr>(clone_expr(*std::get<SelectStatement>(copy).where)));
    EXPECT_TRUE(again->is<BinaryOp>());
  }
}

TEST(Trees, DeepHandBuiltTreesAreReleasedIteratively) {
  // Depths no parser produces, as an evaluator or binder might build them.
  Expr chain(Column{"x"});
  // Each round moves the whole tree built so far under a new NOT node, so the depth grows by one
  // without copying.
  for (int i = 0; i < 300000; ++i) chain = Expr(UnaryOp{"NOT", make_expr(std::move(chain))});
  Expr coalesce(Column{"y"});
  for (int i = 0; i < 300000; ++i) {
    std::vector<ExprPtr> args;
    args.push_back(make_expr(std::move(coalesce)));
    args.push_back(make_expr(Literal{Value::integer(i)}));
    coalesce = Expr(Coalesce{std::move(args)});
  }
  // The real check is reaching the end of the scope: chain, coalesce and copy are all destroyed
  // there at full depth.
  Expr copy = clone_expr(coalesce);
  EXPECT_TRUE(copy.is<Coalesce>());
}

}  // namespace
}  // namespace qel::sql
