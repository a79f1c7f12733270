/*
 * Feeds SQL text through tokenize and compares the result, flattened to one string, with tables of
 * expected tokens or refusals. The lex helper is the path for the table tests; the others call
 * tokenize directly to look at payloads, the keyword table and numeric values. Real numbers are
 * checked in both directions: literal to double against strtod, and double to display text through
 * shortest_real_text. The last test joins both sides by tokenizing the display texts again. Random
 * inputs come from generators with fixed seeds, and no test shares state with another.
 */
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "sql/real_text.h"
#include "sql_test_util.h"

namespace qel::sql {
namespace {

using testing::render_tokens;

// Folds success and failure into one string, so accepting and refusing tables can share a
// comparison. The Eof check sits here because render_tokens leaves Eof out, and a missing one
// would not show in the text. It is an EXPECT since gtest's ASSERT macros need a function
// returning void.
std::string lex(std::string_view sql) {
  Result<TokenList, SqlError> tokens = tokenize(sql);
  if (!tokens) return "ERR: " + tokens.error().display();
  EXPECT_EQ(tokens->back().kind(), TokenKind::Eof);
  return render_tokens(*tokens);
}

// One table row. The expected text is either the render_tokens form or "ERR: " followed by the
// whole error message.
struct LexCase {
  const char* sql;
  const char* expected;
};

// Tokens split at the longest form the dialect knows, and the rest starts a new token: "1e5" has
// no exponent form, so it gives INTEGER 1 and the name e5, and "=>" gives two operators. Spelling
// is kept for keywords and blobs, but "==" is normalized to "=", and numbers lose extra zeros.
// Brackets turn a keyword into a name.
TEST(Lexer, TokenizesTheDialect) {
  // Blanks go beyond ASCII: U+00A0, U+3000, U+2028, U+0085 and U+1680 separate names just as a
  // space does. A doubled quote does not escape; 'it''s' is two STRING tokens, while a backslash
  // keeps the quote after it inside the string.
  const LexCase cases[] = {
      {"", ""},
      {" \n\t\r\n  ", ""},
      {"-- only a comment", ""},
      {"a -- comment\nb", "IDENT:a IDENT:b"},
      {"select Select SELECT", "KEYWORD:select KEYWORD:Select KEYWORD:SELECT"},
      {"[select]", "IDENT:select"},
      {"selects _select", "IDENT:selects IDENT:_select"},
      {"a<>b", "IDENT:a OP:<> IDENT:b"},
      {"a!=b", "IDENT:a OP:!= IDENT:b"},
      {"a==b", "IDENT:a OP:= IDENT:b"},
      {"a<=b", "IDENT:a OP:<= IDENT:b"},
      {"a>=b", "IDENT:a OP:>= IDENT:b"},
      {"a=>b", "IDENT:a OP:= OP:> IDENT:b"},
      {"a><b", "IDENT:a OP:> OP:< IDENT:b"},
      {"a<", "IDENT:a OP:<"},
      {"a=", "IDENT:a OP:="},
      {"9223372036854775807", "INTEGER:9223372036854775807"},
      {"3.25", "REAL:3.25"},
      {"2.0", "REAL:2"},
      {"1.50", "REAL:1.5"},
      {"007", "INTEGER:7"},
      {"1.", "INTEGER:1 PUNCT:."},
      {".5", "PUNCT:. INTEGER:5"},
      {"1e5", "INTEGER:1 IDENT:e5"},
      {"0x1F", "INTEGER:0 IDENT:x1F"},
      {"12abc", "INTEGER:12 IDENT:abc"},
      {"'a\\'b'", "STRING:'a\\'b'"},
      {"'it''s'", "STRING:'it' STRING:'s'"},
      {"''", "STRING:''"},
      {"'caf\xC3\xA9 \xE2\x82\xAC'", "STRING:'caf\xC3\xA9 \xE2\x82\xAC'"},
      {"'a\\\xC3\xA9'", "STRING:'a\\\xC3\xA9'"},
      {"x'0a1B'", "BLOB:x'0a1B'"},
      {"X'ABC'", "BLOB:X'ABC'"},
      {"X''", "BLOB:X''"},
      {"X'GG'", "IDENT:X STRING:'GG'"},
      {"?", "PLACEHOLDER:?"},
      {"?1", "PLACEHOLDER:? INTEGER:1"},
      {":name_1", "NAMED_PARAM::name_1"},
      {":_x9 :Ab", "NAMED_PARAM::_x9 NAMED_PARAM::Ab"},
      {"[my col]", "IDENT:my col"},
      {"[a 'b' select]", "IDENT:a 'b' select"},
      {"[a]]", "ERR: unexpected token near: ]"},
      {"(),*.;", "PUNCT:( PUNCT:) PUNCT:, PUNCT:* PUNCT:. PUNCT:;"},
      {"a;", "IDENT:a PUNCT:;"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "IDENT:a IDENT:b IDENT:c"},
      {"a\xE2\x80\xA8"
       "b\xC2\x85"
       "c\xE1\x9A\x80"
       "d",
       "IDENT:a IDENT:b IDENT:c IDENT:d"},
      {"a\x0B"
       "b\x0C"
       "c",
       "IDENT:a IDENT:b IDENT:c"},
      {"count COUNT Count", "KEYWORD:count KEYWORD:COUNT KEYWORD:Count"},
      {"group having offset as drop explain coalesce datetime",
       "IDENT:group IDENT:having IDENT:offset IDENT:as IDENT:drop IDENT:explain IDENT:coalesce "
       "IDENT:datetime"},
  };
  // The SQL is added to the failure message because the loop runs all rows from a single source
  // line.
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.sql), c.expected) << "sql: " << c.sql;
}

// The excerpt starts where lexing stopped, not at the start of the statement. An unclosed string
// is shown from its opening quote, but "X'" is shown from the quote on, because X alone is already
// a complete name. Integer overflow has its own message, which quotes the digits in full, leading
// zeros included.
TEST(Lexer, RefusesWithItsMessages) {
  // Bytes that are not UTF-8 move the start of the excerpt to the bad byte itself: for a lone C3
  // between quotes the opening quote is not shown. An encoded surrogate such as ED A0 80 counts as
  // three bad bytes and gives three U+FFFD. The zero-width space U+200B is refused, unlike the
  // Unicode blanks accepted above.
  const LexCase cases[] = {
      {"9223372036854775808", "ERR: invalid integer literal: 9223372036854775808"},
      {"000000000000000000000009223372036854775808",
       "ERR: invalid integer literal: 000000000000000000000009223372036854775808"},
      {"-1", "ERR: unexpected token near: -1"},
      {"a - b", "ERR: unexpected token near: - b"},
      {"'abc", "ERR: unexpected token near: 'abc"},
      {"'abc\\'", "ERR: unexpected token near: 'abc\\'"},
      {"X'", "ERR: unexpected token near: '"},
      {":1", "ERR: unexpected token near: :1"},
      {": x", "ERR: unexpected token near: : x"},
      {"a :", "ERR: unexpected token near: :"},
      {"a ! b", "ERR: unexpected token near: ! b"},
      {"!", "ERR: unexpected token near: !"},
      {"[]", "ERR: unexpected token near: []"},
      {"[abc", "ERR: unexpected token near: [abc"},
      {"caf\xC3\xA9", "ERR: unexpected token near: \xC3\xA9"},
      {"a\xE2\x80\x8B"
       "b",
       "ERR: unexpected token near: \xE2\x80\x8B"
       "b"},
      {"SELECT \"a\" FROM t", "ERR: unexpected token near: \"a\" FROM t"},
      {"`a`", "ERR: unexpected token near: `a`"},
      {"/* c */", "ERR: unexpected token near: /* c */"},
      {"a + b", "ERR: unexpected token near: + b"},
      {"a % b", "ERR: unexpected token near: % b"},
      {"a & b", "ERR: unexpected token near: & b"},
      {"a | b", "ERR: unexpected token near: | b"},
      {"@a", "ERR: unexpected token near: @a"},
      {"#a", "ERR: unexpected token near: #a"},
      {"$a", "ERR: unexpected token near: $a"},
      {"{a}", "ERR: unexpected token near: {a}"},
      {"]", "ERR: unexpected token near: ]"},
      // A 20-code-point excerpt, cut on code points, never on bytes.
      {"SELECT \"abcdefghijklmnopqrstuvwxyz\"", "ERR: unexpected token near: \"abcdefghijklmnopqrs"},
      {"'\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "ERR: unexpected token near: '\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      // Bytes that are not UTF-8 are refused, and shown as U+FFFD.
      {"a \xFF"
       "b",
       "ERR: unexpected token near: \xEF\xBF\xBD"
       "b"},
      {"'\xC3'", "ERR: unexpected token near: \xEF\xBF\xBD'"},
      {"\xED\xA0\x80", "ERR: unexpected token near: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.sql), c.expected) << "sql: " << c.sql;
}

TEST(Lexer, ErrorsAreOperational) {
  Result<TokenList, SqlError> tokens = tokenize("SELECT \"x\"");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().kind(), SqlError::Kind::Operational);
}

// Pins the table's content and its order, then proves that the lexer uses it without regard to
// case. Adding a keyword means extending this list at the same index.
TEST(Lexer, KeywordTableIsExactlyTheDialects) {
  const char* expected[] = {
      "SELECT",        "INSERT",   "UPDATE",  "DELETE",   "FROM",    "WHERE",  "AND",   "OR",    "NOT",      "IS",
      "NULL",          "IN",       "LIKE",    "LIMIT",    "INTO",    "VALUES", "SET",   "ON",    "CONFLICT", "DO",
      "NOTHING",       "EXCLUDED", "CREATE",  "TABLE",    "IF",      "EXISTS", "INDEX", "ALTER", "ADD",      "COLUMN",
      "PRAGMA",        "BEGIN",    "COMMIT",  "ROLLBACK", "INTEGER", "TEXT",   "REAL",  "BLOB",  "PRIMARY",  "KEY",
      "AUTOINCREMENT", "UNIQUE",   "DEFAULT", "ORDER",    "BY",      "ASC",    "DESC",  "COUNT", "SUM",      "MIN",
      "MAX",           "IGNORE",   "REPLACE", "TRUE",     "FALSE"};
  // Must be fatal: the loop below indexes keyword_table() by the length of the expected list.
  ASSERT_EQ(keyword_table().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(keyword_table()[i], expected[i]);
    std::string lower(expected[i]);
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // Lowercase input shows two things at once: the match ignores case, and text() returns the
    // spelling from the source rather than the table's.
    Result<TokenList, SqlError> tokens = tokenize(lower);
    ASSERT_TRUE(tokens);
    EXPECT_EQ((*tokens)[0].kind(), TokenKind::Keyword) << lower;
    EXPECT_EQ((*tokens)[0].text(), lower);
  }
  // Close misses stay names.
  for (const char* word :
       {"SELECTS", "GROUP", "JOIN", "AS", "DROP", "OFFSET", "HAVING", "NUL", "AUTOINCREMENTS", "WITH"}) {
    Result<TokenList, SqlError> tokens = tokenize(word);
    ASSERT_TRUE(tokens);
    EXPECT_EQ((*tokens)[0].kind(), TokenKind::Ident) << word;
  }
}

// Each accessor is called on a token of the matching kind. For a named parameter text() gives the
// bare name, and token_text puts the colon back.
TEST(Lexer, TokenPayloadsHaveTheirTypes) {
  Result<TokenList, SqlError> tokens = tokenize("42 4.5 ( :p");
  ASSERT_TRUE(tokens);
  // Four written tokens plus the closing Eof, whose display text is empty.
  ASSERT_EQ(tokens->size(), 5u);
  EXPECT_EQ((*tokens)[0].integer(), 42);
  EXPECT_EQ((*tokens)[1].real(), 4.5);
  EXPECT_EQ((*tokens)[2].punct(), U'(');
  EXPECT_EQ((*tokens)[3].text(), "p");
  EXPECT_EQ(token_text((*tokens)[3]), ":p");
  EXPECT_EQ(token_text((*tokens)[4]), "");
}

// The reference conversion: glibc's strtod is correctly rounded.
double reference_strtod(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Compares bit-exact results, with no tolerance, on inputs where a simple digit-by-digit
// conversion goes wrong. 9007199254740993 is 2^53 + 1, halfway between two doubles, and ties go to
// the even one, 9007199254740992. The long literal starting 1.000 is 1 + 2^-53, another tie, which
// must round down to 1.
TEST(Lexer, RealLiteralsRoundCorrectly) {
  std::vector<std::string> texts = {
      "0.1", "0.3", "2.2250738585072011", "2.2250738585072014", "4.9406564584124654",
      // One literal over four lines: the largest double written out.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000.0",
      "9007199254740993.0", "1.00000000000000011102230246251565404236316680908203125",
      "123456789012345678901234567890.123456789"};
  // Out of range: round-to-nearest gives infinity or zero, never an error.
  texts.push_back(std::string(400, '9') + ".5");
  texts.push_back("0." + std::string(400, '0') + "1");
  // Differs from the next literal only in its last digit, yet this one must become zero and the
  // next one the smallest subnormal.
  texts.push_back("0." + std::string(323, '0') + "247032822920623272");  // just below half the min subnormal
  texts.push_back("0." + std::string(323, '0') + "247032822920623273");  // just above it
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    // Up to 11 digits before the point and up to 19 after it, so many of these carry more digits
    // than the 17 that identify a double.
    std::string text = std::to_string(rng() % 100000000000ULL) + "." + std::to_string(rng() % 10000000000000000000ULL);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    Result<TokenList, SqlError> tokens = tokenize(text);
    ASSERT_TRUE(tokens) << text;
    // Fatal, so that real() is never called on a token of another kind.
    ASSERT_EQ((*tokens)[0].kind(), TokenKind::Real) << text;
    double expected = reference_strtod(text);
    EXPECT_EQ((*tokens)[0].real(), expected) << text;
  }
  // Repeats the two extremes against constants, so the overflow and underflow results do not rest
  // on strtod alone.
  EXPECT_EQ(tokenize(std::string(400, '9') + ".5")->at(0).real(), HUGE_VAL);
  EXPECT_EQ(tokenize("0." + std::string(400, '0') + "1")->at(0).real(), 0.0);
}

// The text uses the fewest digits that still identify the double and fills up with zeros instead
// of an exponent. An integral value has no point, so 1.0 gives "1", and negative zero keeps its
// sign.
TEST(Lexer, RealDisplayTextIsShortestPositional) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {2.0 / 3.0, "0.6666666666666666"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {INFINITY, "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortest_real_text(c.value), c.text) << c.value;
  EXPECT_EQ(shortest_real_text(1e300), "1" + std::string(300, '0'));
  // The smallest subnormal is about 4.94e-324, but the single digit 5 is enough to identify it; it
  // stands in the 324th decimal place, after 323 zeros.
  EXPECT_EQ(shortest_real_text(5e-324), "0." + std::string(323, '0') + "5");
  // Every display text reads back as the same float and has no exponent.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 5000; ++i) {
    uint64_t bits = rng();
    double value;
    // Copying the bits reaches the whole range of exponents, subnormals included, which random
    // arithmetic on doubles would hardly do.
    std::memcpy(&value, &bits, sizeof value);
    // NaN would fail the comparison with itself, and infinity is covered by the table above.
    if (!std::isfinite(value)) continue;
    std::string text = shortest_real_text(value);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

// Display text is a fixed point after one pass, even where token kinds change. The first pass
// turns 007 into 7, 2.50 into 2.5 and == into =, and drops the comment; the second must change
// nothing more.
TEST(Lexer, DisplayTextsRetokenizeToThemselves) {
  const char* sql = "SELECT [my col], 'it''s', X'0aFF', 007, 2.50, :p, ? FROM t WHERE a == 1 AND b <> 1.0 -- x";
  Result<TokenList, SqlError> first = tokenize(sql);
  ASSERT_TRUE(first);
  std::string rebuilt;
  for (const Token& token : *first) {
    // Eof has an empty display text; appending it would leave a trailing blank in the rebuilt
    // string.
    if (token.kind() == TokenKind::Eof) break;
    if (!rebuilt.empty()) rebuilt += ' ';
    rebuilt += token_text(token);
  }
  // "my col" without its brackets becomes two names and the integral REAL
  // 1.0 comes back as INTEGER 1; every display text is kept.
  Result<TokenList, SqlError> second = tokenize(rebuilt);
  ASSERT_TRUE(second);
  EXPECT_EQ(render_tokens(*second),
            "KEYWORD:SELECT IDENT:my IDENT:col PUNCT:, STRING:'it' STRING:'s' PUNCT:, BLOB:X'0aFF' "
            "PUNCT:, INTEGER:7 PUNCT:, REAL:2.5 PUNCT:, NAMED_PARAM::p PUNCT:, PLACEHOLDER:? "
            "KEYWORD:FROM IDENT:t KEYWORD:WHERE IDENT:a OP:= INTEGER:1 KEYWORD:AND IDENT:b OP:<> "
            "INTEGER:1");
  std::string again;
  for (const Token& token : *second) {
    if (token.kind() == TokenKind::Eof) break;
    if (!again.empty()) again += ' ';
    again += token_text(token);
  }
  // Compares text rather than tokens, since the two token lists differ by design.
  EXPECT_EQ(again, rebuilt);
}

}  // namespace
}  // namespace qel::sql
