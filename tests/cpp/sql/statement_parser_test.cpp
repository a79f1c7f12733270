/*
 * Runs SQL through parse_sql and compares the rendered tree, or the error message, with tables of
 * expected text. Most tests build an array of cases and hand it to check, which goes through
 * parse_and_render; one test looks at the error kind directly. The StatementParser tests cover
 * statement dispatch, INSERT, UPDATE, DELETE, EXPLAIN and DDL, and the SelectParser tests cover
 * the select list and the clauses after FROM. The messages are compared word for word, so
 * rewording one in the parser means changing its rows here.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "sql_test_util.h"

namespace qel::sql {
namespace {

using testing::parse_and_render;

// One table row; expected is the output of render_statement, or "ERR: " and the message.
struct Case {
  const char* sql;
  const char* expected;
};

// Takes the half-open range [begin, end), so arrays of any length fit without a template. A
// mismatch does not stop the loop, and the SQL in the message tells which row failed.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(parse_and_render(c->sql), c->expected) << "sql: " << c->sql;
  }
}

// The parser checks form, not meaning: two columns with one value are accepted. A comparison or OR
// as an inserted value must stand in parentheses, as in ((b = 1 OR c)). The rendered text has
// "set=b=excluded.b" because the field label and the assignment each bring an equals sign.
TEST(StatementParser, AcceptsInsertUpdateDeleteExplain) {
  // EXPLAIN and DDL are not parsed into trees; their tokens are joined again with single blanks,
  // so "t(a" becomes "t ( a" and 1.50 becomes 1.5. EXPLAIN drops itself and a following QUERY
  // PLAN, but a PLAN without QUERY stays in the text. A final semicolon is kept here, while the
  // other statements refuse it. The last row shows that a bracketed name can start a statement
  // too.
  const Case cases[] = {
      {"INSERT INTO t (a) VALUES (1)", "INSERT table=t columns=a values=1"},
      {"insert into t (a, b) values (?, :p)", "INSERT table=t columns=a,b values=?,:p"},
      {"INSERT INTO t (a, b) VALUES (1)", "INSERT table=t columns=a,b values=1"},
      {"INSERT INTO t (a) VALUES ((b = 1 OR c))", "INSERT table=t columns=a values=(OR (= b 1) c)"},
      {"INSERT OR REPLACE INTO t (a) VALUES (?)", "INSERT table=t columns=a values=? or_replace"},
      {"INSERT OR IGNORE INTO t (a) VALUES (NULL)", "INSERT table=t columns=a values=NULL or_ignore"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO NOTHING",
       "INSERT table=t columns=a values=1 conflict=a action=nothing"},
      {"INSERT INTO t (a, b) VALUES (1, 2) ON CONFLICT (a) DO UPDATE SET b = excluded.b",
       "INSERT table=t columns=a,b values=1,2 conflict=a action=update set=b=excluded.b"},
      {"INSERT INTO t (a, b) VALUES (1, 2) ON CONFLICT (a, b) DO UPDATE SET b = excluded.b, c = 3",
       "INSERT table=t columns=a,b values=1,2 conflict=a,b action=update set=b=excluded.b,c=3"},
      {"INSERT INTO [order] (key, index) VALUES (X'00', 'it')",
       "INSERT table=order columns=key,index values=x'00','it'"},
      {"UPDATE t SET a = 1", "UPDATE table=t set=a=1"},
      {"UPDATE t SET a = 1, b = ? WHERE c IS NULL", "UPDATE table=t set=a=1,b=? where=(ISNULL c)"},
      {"update t set a = coalesce(a, 0) where id in (1, 2)", "UPDATE table=t set=a=(COALESCE a 0) where=(IN id [1 2])"},
      {"DELETE FROM t", "DELETE table=t"},
      {"DELETE FROM t WHERE a = 1 AND NOT b LIKE 'x%'", "DELETE table=t where=(AND (= a 1) (NOT (LIKE b 'x%')))"},
      {"EXPLAIN QUERY PLAN SELECT * FROM t WHERE a = ?", "DDL pragma [SELECT * FROM t WHERE a = ?]"},
      {"EXPLAIN", "DDL pragma []"},
      {"EXPLAIN QUERY", "DDL pragma []"},
      {"EXPLAIN PLAN SELECT 1", "DDL pragma [PLAN SELECT 1]"},
      {"EXPLAIN SELECT * FROM t;", "DDL pragma [SELECT * FROM t ;]"},
      {"explain query plan anything at all 1.50", "DDL pragma [anything at all 1.5]"},
      {"CREATE TABLE t (a TEXT);", "DDL create_table [CREATE TABLE t ( a TEXT ) ;]"},
      {"PRAGMA table_info(t)", "DDL pragma [PRAGMA table_info ( t )]"},
      {"[select] * FROM t", "SELECT table=t columns=*"},
  };
  check(std::begin(cases), std::end(cases));
}

// Positions in the messages count tokens from zero, not characters. In "SELECT * FROM t;" the
// tokens are SELECT 0, * 1, FROM 2, t 3, so the semicolon is at position 4. Missing input shows up
// as the Eof token, whose text is empty, which explains messages such as "unexpected token ''".
TEST(StatementParser, RefusesWithItsMessages) {
  // Known but unsupported constructs get a message of their own: "DELETE FROM t UNION" names the
  // set operation instead of reporting trailing tokens. That message prints the operation in
  // capitals, while an unsupported statement type keeps its spelling, as 'begin' shows.
  // Comparisons do not chain, so in a = b = c the second equals sign is left over. EXCLUDED is
  // refused in a plain UPDATE. Lexer errors pass through unchanged.
  const Case cases[] = {
      {"", "ERR: empty SQL statement"},
      {"   ", "ERR: empty SQL statement"},
      {"-- note", "ERR: empty SQL statement"},
      {"SELECT * FROM t;", "ERR: unexpected trailing tokens after statement: ';' at position 4"},
      {"INSERT INTO t (a) VALUES (1);", "ERR: unexpected trailing tokens after statement: ';' at position 10"},
      {"UPDATE t SET a = 1;", "ERR: unexpected trailing tokens after statement: ';' at position 6"},
      {"DELETE FROM t;", "ERR: unexpected trailing tokens after statement: ';' at position 3"},
      {"BEGIN", "ERR: unsupported statement type: 'BEGIN'"},
      {"begin", "ERR: unsupported statement type: 'begin'"},
      {"VACUUM", "ERR: unsupported statement type: 'VACUUM'"},
      {"REPLACE INTO t (a) VALUES (1)", "ERR: unsupported statement type: 'REPLACE'"},
      {"'x'", "ERR: unsupported statement type: ''x''"},
      {"(SELECT 1)", "ERR: unsupported statement type: '('"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "ERR: CTEs (WITH ... AS) are not supported in this SQL subset"},
      {"SELECT * FROM a union SELECT * FROM b",
       "ERR: UNION is not supported; set operations are outside the supported grammar"},
      {"SELECT * FROM a INTERSECT SELECT * FROM b",
       "ERR: INTERSECT is not supported; set operations are outside the supported grammar"},
      {"SELECT a FROM t WHERE a = 1 Except SELECT a FROM t",
       "ERR: EXCEPT is not supported; set operations are outside the supported grammar"},
      {"DELETE FROM t UNION", "ERR: UNION is not supported; set operations are outside the supported grammar"},
      {"SELECT * FROM a, b", "ERR: unexpected trailing tokens after statement: ',' at position 4"},
      {"SELECT * FROM t x", "ERR: unexpected trailing tokens after statement: 'x' at position 4"},
      {"SELECT a FROM t GROUP BY a, b", "ERR: unexpected trailing tokens after statement: ',' at position 7"},
      {"SELECT a FROM t ORDER BY a DESC, b, c", "ERR: unexpected trailing tokens after statement: ',' at position 10"},
      {"SELECT a FROM t OFFSET 5", "ERR: unexpected trailing tokens after statement: 'OFFSET' at position 4"},
      {"SELECT a FROM t LIMIT 10, 20", "ERR: unexpected trailing tokens after statement: ',' at position 6"},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND 2",
       "ERR: unexpected trailing tokens after statement: 'BETWEEN' at position 6"},
      {"SELECT * FROM t WHERE a = b = c", "ERR: unexpected trailing tokens after statement: '=' at position 8"},
      {"INSERT INTO t VALUES (1)", "ERR: expected '(', got 'VALUES' at position 3"},
      {"INSERT INTO t (a) VALUES (1), (2)", "ERR: unexpected trailing tokens after statement: ',' at position 10"},
      {"INSERT INTO t (a) SELECT 1", "ERR: expected 'VALUES', got 'SELECT' at position 6"},
      {"INSERT INTO t () VALUES ()", "ERR: expected identifier or name, got PUNCT (')')"},
      {"INSERT INTO t (a) VALUES ()", "ERR: unexpected token ')' in expression"},
      {"INSERT INTO t (a) VALUES ('it''s')", "ERR: expected ')', got ''s'' at position 9"},
      {"INSERT INTO t (a) VALUES (a = 1)", "ERR: expected ')', got '=' at position 9"},
      {"INSERT t (a) VALUES (1)", "ERR: expected 'INTO', got 't' at position 1"},
      {"INSERT OR ABORT INTO t (a) VALUES (1)", "ERR: expected IGNORE or REPLACE after OR, got 'ABORT' at position 2"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT DO NOTHING", "ERR: expected '(', got 'DO' at position 12"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO REPLACE",
       "ERR: expected NOTHING or UPDATE after DO, got 'REPLACE'"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) NOTHING", "ERR: expected 'DO', got 'NOTHING' at position 15"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE b = 1", "ERR: expected 'SET', got 'b' at position 17"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE x = 1",
       "ERR: unexpected trailing tokens after statement: 'WHERE' at position 23"},
      {"UPDATE t a = 1", "ERR: expected 'SET', got 'a' at position 2"},
      {"UPDATE t SET a = excluded.a", "ERR: unexpected keyword EXCLUDED in expression context"},
      {"UPDATE t SET", "ERR: expected identifier or name, got EOF ('')"},
      {"UPDATE t SET a = b = c", "ERR: unexpected trailing tokens after statement: '=' at position 6"},
      {"UPDATE t SET a = 1 WHERE", "ERR: unexpected token '' in expression"},
      {"DELETE t", "ERR: expected 'FROM', got 't' at position 1"},
      {"DELETE FROM t WHERE NOT", "ERR: unexpected token '' in expression"},
      {"DELETE FROM 't'", "ERR: expected identifier or name, got STRING (''t'')"},
      {"SELECT \"a\" FROM t", "ERR: unexpected token near: \"a\" FROM t"},
  };
  check(std::begin(cases), std::end(cases));
}

// The samples fail at different stages: empty input, statement dispatch, trailing tokens, the
// select list and the lexer. Each must report the same kind, so callers need not know where
// parsing stopped.
TEST(StatementParser, ErrorsAreOperational) {
  for (const char* sql : {"", "BEGIN", "SELECT * FROM t;", "SELECT DISTINCT a FROM t", "x = \""}) {
    Result<Statement, SqlError> parsed = parse_sql(sql);
    ASSERT_FALSE(parsed) << sql;
    EXPECT_EQ(parsed.error().kind(), SqlError::Kind::Operational) << sql;
  }
}

// The select list has several shapes. Plain names alone fill columns; a single alias, qualifier or
// literal turns the whole list into projections, so "a, b AS c" gives a:a and c:b. A lone COUNT(*)
// is an aggregate, but next to another item it makes a grouped list.
TEST(SelectParser, AcceptsEveryListForm) {
  // A projection without an alias takes its name from its value: 'x' is named x, TRUE is named 1
  // and a blob is named NULL. With two COUNT(*) items grouped_count_alias holds the last name, d,
  // while both stay in the grouped items. HAVING stores <> as !=. Without a parenthesis after it,
  // datetime in ORDER BY is an ordinary column.
  const Case cases[] = {
      {"SELECT * FROM t", "SELECT table=t columns=*"},
      {"select * from t where a = 1", "SELECT table=t columns=* where=(= a 1)"},
      {"SELECT a, b FROM t", "SELECT table=t columns=a,b"},
      {"SELECT key, index, text FROM t", "SELECT table=t columns=key,index,text"},
      {"SELECT count FROM t", "SELECT table=t columns=count"},
      {"SELECT a AS x FROM t", "SELECT table=t proj=x:a"},
      {"SELECT a AS a FROM t", "SELECT table=t proj=a:a"},
      {"SELECT a b FROM t", "SELECT table=t proj=b:a"},
      {"SELECT a, b AS c FROM t", "SELECT table=t proj=a:a proj=c:b"},
      {"SELECT t.a FROM t", "SELECT table=t proj=a:t.a"},
      {"SELECT t.a AS z, b FROM t", "SELECT table=t proj=z:t.a proj=b:b"},
      {"SELECT 1, 'x', NULL FROM t", "SELECT table=t proj=1:1 proj=x:'x' proj=NULL:NULL"},
      {"SELECT 1.50, TRUE, X'00' FROM t", "SELECT table=t proj=1.5:r1.5 proj=1:1 proj=NULL:x'00'"},
      {"SELECT ? AS p FROM t", "SELECT table=t proj=p:?"},
      {"SELECT :v p FROM t", "SELECT table=t proj=p::v"},
      {"SELECT COALESCE(a, 0) AS c FROM t", "SELECT table=t proj=c:(COALESCE a 0)"},
      {"SELECT coalesce(a, 'x') c, b FROM t", "SELECT table=t proj=c:(COALESCE a 'x') proj=b:b"},
      {"SELECT COUNT(*) FROM t", "SELECT table=t aggregate=count"},
      {"SELECT COUNT(*) AS n FROM t", "SELECT table=t aggregate=count count_alias=n"},
      {"SELECT COUNT(*) n FROM t", "SELECT table=t aggregate=count count_alias=n"},
      {"SELECT count ( * ) FROM t WHERE a = 1", "SELECT table=t where=(= a 1) aggregate=count"},
      {"SELECT SUM(x) FROM t", "SELECT table=t aggregate=sum aggregate_column=x"},
      {"SELECT Max(x) FROM t", "SELECT table=t aggregate=max aggregate_column=x"},
      {"SELECT min(key) FROM t", "SELECT table=t aggregate=min aggregate_column=key"},
      {"SELECT COUNT(*), a FROM t",
       "SELECT table=t grouped_count_alias=COUNT(*) grouped=count:COUNT(*): grouped=col:a:a"},
      {"SELECT COUNT(*) AS n, a FROM t", "SELECT table=t grouped_count_alias=n grouped=count:n: grouped=col:a:a"},
      {"SELECT COUNT(*) n, a FROM t", "SELECT table=t grouped_count_alias=n grouped=count:n: grouped=col:a:a"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) <> 2",
       "SELECT table=t group_by=a grouped_count_alias=COUNT(*) grouped=col:a:a "
       "grouped=count:COUNT(*): having=!=2"},
      {"SELECT a x, COUNT(*) c, COUNT(*) d FROM t GROUP BY a HAVING count(*) >= 0",
       "SELECT table=t group_by=a grouped_count_alias=d grouped=col:x:a grouped=count:c: "
       "grouped=count:d: having=>=0"},
      {"SELECT a FROM t GROUP BY a", "SELECT table=t columns=a group_by=a"},
      {"SELECT a FROM t ORDER BY datetime(created) DESC, b",
       "SELECT table=t columns=a order=datetime:created:desc order=b"},
      {"SELECT a FROM t ORDER BY a ASC", "SELECT table=t columns=a order=a"},
      {"SELECT a FROM t ORDER BY datetime DESC", "SELECT table=t columns=a order=datetime:desc"},
      {"SELECT a FROM t LIMIT ? OFFSET ?", "SELECT table=t columns=a limit=? offset=?"},
      {"SELECT a FROM t LIMIT 0", "SELECT table=t columns=a limit=0"},
      {"SELECT a FROM t LIMIT 10 OFFSET 5", "SELECT table=t columns=a limit=10 offset=5"},
      {"SELECT a FROM t WHERE b = 1 GROUP BY a HAVING COUNT(*) > 1 ORDER BY a DESC LIMIT 3 OFFSET ?",
       "SELECT table=t columns=a where=(= b 1) order=a:desc group_by=a having=>1 limit=3 offset=?"},
      {"SELECT * FROM sqlite_master", "SELECT table=sqlite_master columns=*"},
      {"SELECT * FROM [my table]", "SELECT table=my table columns=*"},
      {"SELECT * FROM order", "SELECT table=order columns=*"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(SelectParser, RefusesWithItsMessages) {
  // Expected for a call that the select list does not know, and also for SUM when it is not the
  // first item. An unclosed "f(" gets it too, so running out of tokens while skipping arguments
  // must not change the message.
  const char* function_calls =
      "ERR: function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
      "aggregates, or COALESCE(col, lit)";
  // Takes precedence over the function call message when OVER, in any case, follows the closing
  // parenthesis.
  const char* window = "ERR: window functions (OVER) are not supported in this SQL subset";
  // Beside COUNT(*) even a qualified name such as t.a is too much; only bare columns, with or
  // without an alias, pass.
  const char* grouped = "ERR: a grouped COUNT(*) select list supports only plain columns beside the aggregate";
  // Placeholders and named parameters without an alias share this message with COALESCE, since
  // none of them has a name to offer.
  const char* needs_name = "ERR: a COALESCE projection requires an output name (use AS <name>)";
  // As the first item, sum, min and max always start an aggregate, so "SELECT sum FROM t" and even
  // [min] ask for a parenthesis, whereas count alone can be a column. SUM, unlike COUNT(*), takes
  // no alias. HAVING compares COUNT(*) with an INTEGER literal only, and LIMIT and OFFSET take an
  // INTEGER or a question mark, but no named parameter.
  const Case cases[] = {
      {"SELECT *, a FROM t", "ERR: expected 'FROM', got ',' at position 2"},
      {"SELECT DISTINCT a FROM t", "ERR: DISTINCT is not supported in this SQL subset"},
      {"SELECT * FROM a left join b ON a.x = b.x",
       "ERR: JOIN (left) is not supported; only single-table queries are allowed"},
      {"SELECT * FROM a JOIN b", "ERR: JOIN (JOIN) is not supported; only single-table queries are allowed"},
      {"SELECT * FROM a Natural JOIN b", "ERR: JOIN (Natural) is not supported; only single-table queries are allowed"},
      {"SELECT * FROM (SELECT 1)", "ERR: expected table name, got '('"},
      {"SELECT * FROM 't'", "ERR: expected table name, got ''t''"},
      {"SELECT * FROM", "ERR: expected table name, got ''"},
      {"SELECT (SELECT 1) FROM t", "ERR: expected identifier or name, got PUNCT ('(')"},
      // FROM is a keyword, and keywords are names: the list is "FROM AS t".
      {"SELECT FROM t", "ERR: expected 'FROM', got '' at position 3"},
      {"SELECT", "ERR: expected identifier or name, got EOF ('')"},
      {"SELECT COUNT(a) FROM t", "ERR: expected '*', got 'a' at position 3"},
      {"SELECT SUM(x) AS s FROM t", "ERR: expected 'FROM', got 'AS' at position 5"},
      {"SELECT sum FROM t", "ERR: expected '(', got 'FROM' at position 2"},
      {"SELECT [min] FROM t", "ERR: expected '(', got 'FROM' at position 2"},
      {"SELECT max, a FROM t", "ERR: expected '(', got ',' at position 2"},
      {"SELECT SUM(*) FROM t", "ERR: expected identifier or name, got PUNCT ('*')"},
      {"SELECT a, SUM(b) FROM t GROUP BY a", function_calls},
      {"SELECT upper(a) FROM t", function_calls},
      {"SELECT datetime(a) AS d FROM t", function_calls},
      {"SELECT f(g(a), (b)) FROM t", function_calls},
      {"SELECT f(", function_calls},
      {"SELECT rank() OVER (ORDER BY a) FROM t", window},
      {"SELECT a, row_number(x) over (PARTITION BY b) FROM t", window},
      {"SELECT COUNT(*), t.a FROM t", grouped},
      {"SELECT a, COUNT(*), 1 FROM t", grouped},
      {"SELECT ? FROM t", needs_name},
      {"SELECT COALESCE(a, 0) FROM t", needs_name},
      {"SELECT a, :p FROM t", needs_name},
      {"SELECT COALESCE(a) AS c FROM t", "ERR: COALESCE expects exactly 2 arguments, got 1"},
      {"SELECT COALESCE(a, b, c) AS c FROM t", "ERR: COALESCE expects exactly 2 arguments, got 3"},
      {"SELECT a FROM t HAVING COUNT(*) > 1", "ERR: HAVING without GROUP BY is not supported"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1.5",
       "ERR: expected token type INTEGER, got REAL ('1.5')"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) LIKE 1",
       "ERR: HAVING COUNT(*) expects a comparison operator, got 'LIKE'"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*)",
       "ERR: HAVING COUNT(*) expects a comparison operator, got ''"},
      {"SELECT a FROM t GROUP BY a HAVING SUM(b) > 1", "ERR: expected 'COUNT', got 'SUM' at position 8"},
      {"SELECT a FROM t GROUP a", "ERR: expected 'BY', got 'a' at position 5"},
      {"SELECT a FROM t ORDER a", "ERR: expected 'BY', got 'a' at position 5"},
      {"SELECT a FROM t ORDER BY 1", "ERR: expected identifier or name, got INTEGER ('1')"},
      {"SELECT a FROM t ORDER BY datetime(1)", "ERR: expected identifier or name, got INTEGER ('1')"},
      {"SELECT a FROM t LIMIT -1", "ERR: unexpected token near: -1"},
      {"SELECT a FROM t LIMIT 'x'", "ERR: expected token type INTEGER, got STRING (''x'')"},
      {"SELECT a FROM t LIMIT 1 OFFSET :o", "ERR: expected token type INTEGER, got NAMED_PARAM (':o')"},
  };
  check(std::begin(cases), std::end(cases));
}

// Names are recognized by their place in the statement, so a keyword works as a name without
// brackets. Making a keyword reserved would break these statements.
TEST(SelectParser, KeywordsServeAsNamesEverywhere) {
  // The first desc is the column and the second the direction, hence "desc:desc".
  EXPECT_EQ(parse_and_render("SELECT key, value FROM index WHERE table = 1 ORDER BY desc DESC"),
            "SELECT table=index columns=key,value where=(= table 1) order=desc:desc");
  // Inside the parentheses values is a column; the same word after them opens the value list.
  EXPECT_EQ(parse_and_render("INSERT INTO key (set, values) VALUES (1, 2)"),
            "INSERT table=key columns=set,values values=1,2");
  // Three uses of where: the assigned column, the clause, and the column in its condition. The
  // second one starts the clause because the assignment before it is complete.
  EXPECT_EQ(parse_and_render("UPDATE from SET where = 1 WHERE where = 2"),
            "UPDATE table=from set=where=1 where=(= where 2)");
}

}  // namespace
}  // namespace qel::sql
