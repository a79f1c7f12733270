/*
 * Checks the expression parser, mostly without a statement parser around it. The expr helper
 * tokenizes a string, parses one expression and prints the tree in prefix form, followed by any
 * tokens left unread. Tables of rows compare that text for accepted shapes and for error messages.
 * Further tests probe the limits: 1000 items in an IN list, 50 nested groups and 256 nested
 * COALESCE calls. The last one parses the deepest accepted nesting on a thread with a small stack.
 */
#include "sql/expr_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"
#include "sql_test_util.h"

#include <pthread.h>

namespace qel::sql {
namespace {

using testing::render_expr;

// The tree of one full expression, then " | rest=<text>@<pos>" when tokens
// are left over for the statement parser; or "ERR: " and the message.
std::string expr(std::string_view sql) {
  Result<TokenList, SqlError> tokens = tokenize(sql);
  // A prefix of its own keeps a lexer refusal from passing as a parser error in the tables below.
  if (!tokens) return "LEX ERR: " + tokens.error().display();
  Parser parser(std::move(*tokens));
  Result<Expr, SqlError> parsed = parse_expr(parser);
  if (!parsed) return "ERR: " + parsed.error().display();
  std::string out = render_expr(*parsed);
  // The position counts tokens, not characters: for a = b = c the parser stops after a, = and b,
  // giving @3.
  if (!parser.at_eof()) out += " | rest=" + parser.peek_text() + "@" + std::to_string(parser.pos());
  return out;
}

// One row: the input and what expr returns for it, be it a tree, a tree with a rest, or an error
// line.
struct ExprCase {
  const char* sql;
  const char* expected;
};

// OR binds loosest, then AND, and both group to the left. NOT takes in one whole predicate, so NOT
// a = 1 negates the comparison. A second NOT directly after the first is read as a plain name,
// which leaves x unread in NOT NOT x.
TEST(ExprParser, PrecedenceAndShapes) {
  // NOT IN becomes a NOT node around IN, while NOT LIKE is an operator of its own. == is stored as
  // =, but <> and != stay distinct. TRUE and FALSE turn into 1 and 0. Brackets make [null] a name
  // instead of the NULL literal, yet [in] after NOT still acts as the keyword. At most one
  // qualifier is read, so a.b.c stops before the second dot.
  const ExprCase cases[] = {
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a AND b OR c", "(OR (AND a b) c)"},
      {"a OR b OR c", "(OR (OR a b) c)"},
      {"a AND b AND c", "(AND (AND a b) c)"},
      {"a or b and c", "(OR a (AND b c))"},
      {"NOT a = 1", "(NOT (= a 1))"},
      {"NOT a IS NULL", "(NOT (ISNULL a))"},
      {"a IS NOT NULL", "(NOTNULL a)"},
      {"a is null", "(ISNULL a)"},
      {"x NOT IN (1, 2)", "(NOT (IN x [1 2]))"},
      {"x not in (1)", "(NOT (IN x [1]))"},
      {"x NOT [in] (1)", "(NOT (IN x [1]))"},
      {"x IN (?, :p, 'a', NULL, (b), coalesce(c, 0))", "(IN x [? :p 'a' NULL b (COALESCE c 0)])"},
      {"x NOT LIKE 'a%'", "(NOT LIKE x 'a%')"},
      {"x LIKE 'a%'", "(LIKE x 'a%')"},
      {"a <> b", "(<> a b)"},
      {"a != b", "(!= a b)"},
      {"a == b", "(= a b)"},
      {"a < b", "(< a b)"},
      {"a >= 1.5", "(>= a r1.5)"},
      {"(a = 1) AND (b = 2)", "(AND (= a 1) (= b 2))"},
      {"a = (b OR c)", "(= a (OR b c))"},
      {"((a))", "a"},
      // Predicates never chain; the rest is the caller's.
      {"a = b = c", "(= a b) | rest==@3"},
      {"a = b IS NULL", "(= a b) | rest=IS@3"},
      {"NOT NOT x", "(NOT NOT) | rest=x@2"},
      {"a = NOT b", "(= a NOT) | rest=b@3"},
      {"x LIKE 'a%' ESCAPE '!'", "(LIKE x 'a%') | rest=ESCAPE@3"},
      {"x BETWEEN 1 AND 2", "x | rest=BETWEEN@1"},
      {"upper(x) = 1", "upper | rest=(@1"},
      {"a.b.c = 1", "a.b | rest=.@3"},
      // Literals and parameters.
      {"flag = TRUE", "(= flag 1)"},
      {"flag = false", "(= flag 0)"},
      {"x = NULL", "(= x NULL)"},
      {"x = nUlL", "(= x NULL)"},
      {"x = [null]", "(= x null)"},
      {"x = 'a\\'b'", "(= x 'a\\'b')"},
      {"x = ''", "(= x '')"},
      {"x = 'it''s'", "(= x 'it') | rest='s'@3"},
      {"x = X''", "(= x x'')"},
      {"x = X'0aFF'", "(= x x'0aff')"},
      {"x = ?", "(= x ?)"},
      {"x = :name", "(= x :name)"},
      // Names: keywords are names, qualified names keep the qualifier.
      {"key = 1", "(= key 1)"},
      {"count = 1", "(= count 1)"},
      {"Index = TEXT", "(= Index TEXT)"},
      {"t.x = 1", "(= t.x 1)"},
      {"t.key = 1", "(= t.key 1)"},
      {"[my col] = 1", "(= my col 1)"},
      {"coalesce = 1", "(= coalesce 1)"},
      // Calls.
      {"coalesce(a, 0) = 1", "(= (COALESCE a 0) 1)"},
      {"COALESCE(COALESCE(a, b), c)", "(COALESCE (COALESCE a b) c)"},
      {"datetime('now')", "(datetime 'now')"},
      {"DateTime(a, 'start of day', :m) > x", "(> (datetime a 'start of day' :m) x)"},
  };
  for (const ExprCase& c : cases) EXPECT_EQ(expr(c.sql), c.expected) << "sql: " << c.sql;
}

TEST(ExprParser, RefusesWithItsMessages) {
  // The end of input shows as an empty token ''. Positions count tokens: x IN (1, 2 has six of
  // them, numbered 0 to 5, so the missing parenthesis is at 6. In blob errors the number counts
  // hex digits instead: X'ABC' has three, and the last lacks a partner. COALESCE() complains about
  // ')' because an argument is parsed before arguments are counted, whereas DATETIME() reports the
  // count of 0.
  const ExprCase cases[] = {
      {"", "ERR: unexpected token '' in expression"},
      {"NOT", "ERR: unexpected token '' in expression"},
      {"x LIKE", "ERR: unexpected token '' in expression"},
      {"* = 1", "ERR: unexpected token '*' in expression"},
      {"= 1", "ERR: unexpected token '=' in expression"},
      {"a = ,", "ERR: unexpected token ',' in expression"},
      {"x IN (1, 2", "ERR: expected ')', got '' at position 6"},
      {"x IN 1", "ERR: expected '(', got '1' at position 2"},
      {"x IN ()", "ERR: unexpected token ')' in expression"},
      {"x IN (1,)", "ERR: unexpected token ')' in expression"},
      {"x IN (SELECT id FROM t)", "ERR: subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"x IN (1, SELECT 2)", "ERR: subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"x NOT IN (select 1)", "ERR: subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"x = (SELECT 1)", "ERR: subquery is not supported in this SQL subset"},
      {"x IS 1", "ERR: expected 'NULL', got '1' at position 2"},
      {"x IS NOT 1", "ERR: expected 'NULL', got '1' at position 3"},
      {"(a = 1", "ERR: expected ')', got '' at position 4"},
      {"COALESCE(a)", "ERR: COALESCE expects exactly 2 arguments, got 1"},
      {"COALESCE(a, b, c)", "ERR: COALESCE expects exactly 2 arguments, got 3"},
      {"COALESCE()", "ERR: unexpected token ')' in expression"},
      {"DATETIME()", "ERR: datetime() expects at least 1 argument, got 0"},
      {"datetime(a", "ERR: expected ')', got '' at position 3"},
      {"excluded.x = 1", "ERR: unexpected keyword EXCLUDED in expression context"},
      {"a = EXCLUDED.x", "ERR: unexpected keyword EXCLUDED in expression context"},
      {"t.1 = 1", "ERR: expected identifier or name, got INTEGER ('1')"},
      {"t.'a'", "ERR: expected identifier or name, got STRING (''a'')"},
      {"X'ABC'", "ERR: non-hexadecimal number found in fromhex() arg at position 3"},
      {"a = X'1'", "ERR: non-hexadecimal number found in fromhex() arg at position 1"},
      {"rank OVER (x)", "ERR: window functions (OVER) are not supported in this SQL subset"},
      {"t.rank OVER (x)", "ERR: window functions (OVER) are not supported in this SQL subset"},
      {"coalesce(a, b) over (x)", "ERR: window functions (OVER) are not supported in this SQL subset"},
  };
  for (const ExprCase& c : cases) EXPECT_EQ(expr(c.sql), c.expected) << "sql: " << c.sql;
}

// Builds a list of consecutive integers: in_list(3) gives x IN (0, 1, 2).
std::string in_list(size_t items) {
  std::string sql = "x IN (";
  for (size_t i = 0; i < items; ++i) sql += (i ? ", " : "") + std::to_string(i);
  return sql + ")";
}

TEST(ExprParser, InListHoldsAtMostAThousandItems) {
  // Goes through the parser directly instead of expr, because the number of items is wanted and
  // not the printed tree.
  Result<TokenList, SqlError> tokens = tokenize(in_list(1000));
  ASSERT_TRUE(tokens);
  Parser parser(std::move(*tokens));
  Result<Expr, SqlError> parsed = parse_expr(parser);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as<InList>().items.size(), 1000u);
  EXPECT_EQ(expr(in_list(1001)),
            "ERR: IN list exceeds maximum allowed size of 1000; reduce the number of items or use "
            "a temporary table");
  // The 1001st item is parsed before the count is tested.
  std::string bad_item = in_list(1000);
  // The last character is the closing parenthesis, so inserting before it adds item 1001 inside
  // the list.
  bad_item.insert(bad_item.size() - 1, ", X'1'");
  EXPECT_EQ(expr(bad_item), "ERR: non-hexadecimal number found in fromhex() arg at position 1");
}

// Repeats open and close around inner: nested("(", "a", ")", 2) gives ((a)), and zero levels give
// inner alone.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, size_t levels) {
  std::string sql;
  for (size_t i = 0; i < levels; ++i) sql += open;
  sql += inner;
  for (size_t i = 0; i < levels; ++i) sql += close;
  return sql;
}

TEST(ExprParser, GroupsAndDatetimeNestFiftyDeep) {
  const std::string depth_error = "ERR: expression nesting depth exceeds maximum of 50; simplify the predicate";
  // Parentheses leave no node behind, so fifty of them around a still print as a.
  EXPECT_EQ(expr(nested("(", "a", ")", 50)), "a");
  EXPECT_EQ(expr(nested("(", "a", ")", 51)), depth_error);
  EXPECT_EQ(expr(nested("datetime(", "a", ")", 50)).substr(0, 10), "(datetime ");
  EXPECT_EQ(expr(nested("datetime(", "a", ")", 51)), depth_error);
  // Groups and datetime calls share one counter: 49 parentheses plus the call make 50 and pass,
  // one more parenthesis makes 51 and is refused.
  EXPECT_EQ(expr(nested("(", "datetime(x)", ")", 49)), "(datetime x)");
  EXPECT_EQ(expr(nested("(", "datetime(x)", ")", 50)), depth_error);
  // Siblings do not add up: depth drops after each closed group.
  std::string siblings;
  // 5000 groups in total, but never more than 50 open at once.
  for (int i = 0; i < 100; ++i) siblings += (i ? " AND " : "") + nested("(", "a = 1", ")", 50);
  EXPECT_EQ(expr(siblings).substr(0, 5), "(AND ");
  // COALESCE, NOT and IN lists are not counted.
  EXPECT_EQ(expr(nested("(", "x IN (coalesce(a, 1))", ")", 50)), "(IN x [(COALESCE a 1)])");
  // A hundred nested calls would be twice the group limit if COALESCE counted towards it.
  EXPECT_EQ(expr(nested("coalesce(", "a", ", 0)", 100)).substr(0, 10), "(COALESCE ");
}

TEST(ExprParser, DeepCoalesceIsBoundedNotACrash) {
  // Only the start is compared, since the full tree text runs to 256 levels.
  EXPECT_EQ(expr(nested("coalesce(", "a", ", 0)", 256)).substr(0, 10), "(COALESCE ");
  EXPECT_EQ(expr(nested("coalesce(", "a", ", 0)", 257)),
            "ERR: COALESCE nesting depth exceeds maximum of 256; simplify the expression");
  // Far beyond any stack: refused quickly, never overflows.
  EXPECT_EQ(expr(nested("coalesce(", "a", ", 0)", 200000)),
            "ERR: COALESCE nesting depth exceeds maximum of 256; simplify the expression");
  // Groups within COALESCE within groups: both bounds hold together.
  std::string mixed = nested("(coalesce(", "a", ", 0))", 50);
  // Each level opens one group and one COALESCE, so 50 levels use up the group limit but only 50
  // of the 256 calls. That is why the 51st level reports the group limit.
  EXPECT_EQ(expr(mixed).substr(0, 10), "(COALESCE ");
  EXPECT_EQ(expr(nested("(coalesce(", "a", ", 0))", 51)),
            "ERR: expression nesting depth exceeds maximum of 50; simplify the predicate");
}

TEST(ExprParser, AssignmentsAndExcluded) {
  // Same output form as expr, for an assignment list. The flag decides whether excluded.name may
  // stand on the right-hand side.
  auto assignments = [](std::string_view sql, bool allow_excluded) -> std::string {
    Result<TokenList, SqlError> tokens = tokenize(sql);
    if (!tokens) return "LEX ERR";
    Parser parser(std::move(*tokens));
    Result<std::vector<Assignment>, SqlError> parsed = parse_assignments(parser, allow_excluded);
    if (!parsed) return "ERR: " + parsed.error().display();
    std::string out = testing::render_assignments(*parsed);
    if (!parser.at_eof()) out += " | rest=" + parser.peek_text() + "@" + std::to_string(parser.pos());
    return out;
  };
  EXPECT_EQ(assignments("n = excluded.n", true), "n=excluded.n");
  EXPECT_EQ(assignments("n = EXCLUDED.m, key = 1, n = ?", true), "n=excluded.m,key=1,n=?");
  // The exception covers only excluded.name as the entire right-hand side. Inside parentheses the
  // ordinary expression rules apply, and they refuse the word even when the flag is set.
  EXPECT_EQ(assignments("n = (excluded.n)", true), "ERR: unexpected keyword EXCLUDED in expression context");
  EXPECT_EQ(assignments("n = excluded.n", false), "ERR: unexpected keyword EXCLUDED in expression context");
  EXPECT_EQ(assignments("n = [excluded].n", true), "n=excluded.n");
  EXPECT_EQ(assignments("n = excluded n", true), "ERR: expected '.', got 'n' at position 3");
  EXPECT_EQ(assignments("n = excluded.1", true), "ERR: expected identifier or name, got INTEGER ('1')");
  // The right-hand side is a single operand, not a predicate, so parsing stops before a second =
  // or an AND. Parentheses admit a full expression, as the row with (b AND c) shows.
  EXPECT_EQ(assignments("a = b = c", false), "a=b | rest==@3");
  EXPECT_EQ(assignments("a = b AND c", false), "a=b | rest=AND@3");
  EXPECT_EQ(assignments("a = (b AND c)", false), "a=(AND b c)");
  EXPECT_EQ(assignments("a 1", false), "ERR: expected '=', got '1' at position 1");
  EXPECT_EQ(assignments("1 = a", false), "ERR: expected identifier or name, got INTEGER ('1')");
}

// Display text is not SQL: strings appear without quotes, and a blob shows as NULL. An integral
// real drops its fraction at any size, so 1e20 prints as bare digits, whereas normalised DDL text
// keeps .0 on such a value.
TEST(ExprParser, LiteralDisplayText) {
  EXPECT_EQ(literal_display_text(Value::null()), "NULL");
  EXPECT_EQ(literal_display_text(Value::integer(-12)), "-12");
  EXPECT_EQ(literal_display_text(Value::real(1.0)), "1");
  EXPECT_EQ(literal_display_text(Value::real(0.5)), "0.5");
  EXPECT_EQ(literal_display_text(Value::real(1e20)), "100000000000000000000");
  EXPECT_EQ(literal_display_text(Value::text("x y")), "x y");
  EXPECT_EQ(literal_display_text(Value::blob({1, 2})), "NULL");
}

}  // namespace
}  // namespace qel::sql

namespace qel::sql {
namespace {

// The deepest statement the limits admit (COALESCE at its bound, with the
// counted groups at theirs inside) parses on a 1 MiB thread stack, an eighth
// of what threads get by default (it needs about 400 KiB; the sanitizers'
// frames are several times larger).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 8 << 20;
#else
constexpr size_t kSmallStack = 1 << 20;
#endif

TEST(ExprParser, DeepestAcceptedNestingFitsASmallStack) {
  // 49 parentheses and the datetime call make exactly 50 counted groups. Wrapped in 256 COALESCE
  // calls, the statement reaches both limits at once, so raising either limit means raising it
  // here too.
  std::string inner = nested("(", "x IN (datetime(a))", ")", 49);
  std::string sql = "SELECT * FROM t WHERE a = " + nested("coalesce(", inner, ", 0)", 256);
  // Carries the input to the thread and the outcome back through the single void pointer that
  // pthread_create passes on.
  struct Job {
    std::string sql;
    bool parsed = false;
  } job{sql};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  // Captures nothing, which lets the lambda convert to the plain function pointer pthread_create
  // expects.
  auto run = [](void* arg) -> void* {
    Job* job = static_cast<Job*>(arg);
    job->parsed = parse_sql(job->sql).ok();
    return nullptr;
  };
  // Must stop the test on failure, because joining a thread that was never created is undefined.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The thread uses job, which lives in this function's frame, so the join has to come before job
  // is read or goes out of scope. A stack overflow would end the whole process instead of failing
  // the expectation below.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.parsed);
}

}  // namespace
}  // namespace qel::sql
