#include "engine/connection/pragma.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qel::engine {
namespace {

TEST(PragmaKinds, FirstMatchingRuleWins) {
  const std::pair<std::string, PragmaKind> cases[] = {
      {"PRAGMA JOURNAL_MODE", PragmaKind::kJournalMode},
      {"PRAGMA JOURNAL_MODE = WAL", PragmaKind::kJournalMode},
      {"PRAGMA FOREIGN_KEYS", PragmaKind::kForeignKeys},
      {"PRAGMA FOREIGN_KEYS = ON", PragmaKind::kNone},  // exact text only
      {"PRAGMA FOREIGN_KEYS;", PragmaKind::kNone},
      {"PRAGMA CACHE_SIZE = -2000", PragmaKind::kCacheSize},
      {"PRAGMA CACHE_SIZES", PragmaKind::kCacheSize},  // a byte prefix
      {"PRAGMA WAL_CHECKPOINT(TRUNCATE)", PragmaKind::kWalCheckpoint},
      {"PRAGMA QUERY_ONLY", PragmaKind::kQueryOnly},  // exactly 17 bytes
      {"PRAGMA QUERY_ONLY = 1", PragmaKind::kQueryOnly},
      {"PRAGMA INDEX_LIST(T)", PragmaKind::kIndexList},
      {"PRAGMA TABLE_INFO(\"T\")", PragmaKind::kTableInfo},
      {"PRAGMA BUSY_TIMEOUT = 5000", PragmaKind::kBusyTimeout},
      {"PRAGMA  QUERY_ONLY", PragmaKind::kNone},  // two blanks
      {"PRAGMA USER_VERSION", PragmaKind::kNone},
      {"PRAGMA QUERY_ONL", PragmaKind::kNone},  // 16 bytes
      {"PRAGMA X", PragmaKind::kNone},
  };
  for (const auto& [key, kind] : cases) {
    EXPECT_EQ(classify_pragma(key), kind) << key;
  }
}

// The value starts after the first equals sign, so a second one stays in it: "=\t5 = 6" gives "5 =
// 6". At the end, one run of semicolons is dropped and then the blanks before it, without
// repeating: "12; ;" becomes "12;".
TEST(PragmaValues, AssignedValueIsTrimmedOfSpaceAndSemicolons) {
  const std::pair<std::string, std::string> cases[] = {
      {"PRAGMA CACHE_SIZE = -2000", "-2000"},
      {"PRAGMA CACHE_SIZE=12 ;;", "12"},
      {"PRAGMA CACHE_SIZE = 12; ;", "12;"},  // only the trailing run goes
      {"PRAGMA JOURNAL_MODE = 'WAL'", "'WAL'"},
      {"PRAGMA BUSY_TIMEOUT =\t5 = 6", "5 = 6"},
      {"PRAGMA QUERY_ONLY", ""},
      {"PRAGMA QUERY_ONLY =", ""},
  };
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(pragma_assigned_value(key), value) << key;
  }
  // A bare name and a name followed by an empty assignment both give an empty value, so this test
  // is what tells a read from a set.
  EXPECT_TRUE(pragma_has_assignment("PRAGMA QUERY_ONLY="));
  EXPECT_FALSE(pragma_has_assignment("PRAGMA QUERY_ONLY"));
}

// The whole text must be an optional single sign and digits that fit in 64 signed bits. Anything
// else gives nullopt, never a partial number or a clamped one.
TEST(PragmaValues, IntegersFollowTheStrictDecimalRule) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"5000", 5000},
      {"+7", 7},
      {"-2000", -2000},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12ABC", std::nullopt},
      {"5S", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"'1'", std::nullopt},  // numbers are never unquoted
  };
  for (const auto& [text, number] : cases) {
    EXPECT_EQ(parse_pragma_integer(text), number) << text;
  }
}

// A positive size is a page count and 0 means no budget. A negative one is an amount in units of
// 1024 bytes, divided by 8192 bytes per page, with a minimum of one: -2000 gives 2048000 / 8192 =
// 250. For -(2^54 + 16) the product wraps to 16384, which gives 2 pages.
TEST(PragmaCacheSize, BudgetFormulaWrapsAndNeverNegatesInSignedArithmetic) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::pair<int64_t, std::optional<uint64_t>> cases[] = {
      {2000, 2000},
      {1, 1},
      {kMax, static_cast<uint64_t>(kMax)},
      {0, std::nullopt},  // no budget
      {-2000, 250},
      {-8, 1},
      {-1, 1},  // at least one page
      {-8192, 1024},
      // |n| * 1024 wraps modulo 2^64: 2^54 * 2^10 = 2^64 -> 0 -> 1 page.
      {-(int64_t{1} << 54), 1},
      {-((int64_t{1} << 54) + 8), 1},
      {-((int64_t{1} << 54) + 16), 2},
      // 2^63 * 1024 wraps to 0: INT64_MIN is taken in unsigned arithmetic.
      {kMin, 1},
      {kMin + 1, (uint64_t{1} << 51) - 1},  // (2^64 - 1024) / 8192
  };
  for (const auto& [pages, budget] : cases) {
    EXPECT_EQ(cache_size_budget(pages), budget) << pages;
  }
}

// On means exactly 1, TRUE or ON after one matching pair of quotes is removed; all other values
// here, YES and 2 included, are off. "''1''" loses only its outer pair, and the remaining '1' is
// still quoted, so it is off.
TEST(PragmaFlags, OnePairOfMatchingQuotesIsStripped) {
  const std::pair<std::string, bool> flag_cases[] = {
      {"1", true},      {"TRUE", true}, {"ON", true},   {"'1'", true}, {"\"ON\"", true},
      {"'TRUE'", true}, {"0", false},   {"YES", false}, {"", false},   {"''1''", false},
      {"'1\"", false},  {"'ON", false}, {"'", false},   {"2", false},
  };
  for (const auto& [value, on] : flag_cases) {
    EXPECT_EQ(pragma_flag_is_on(value), on) << value;
  }
  const std::pair<std::string, bool> wal_cases[] = {
      {"WAL", true}, {"'WAL'", true}, {"\"WAL\"", true}, {"DELETE", false}, {"'WAL", false}, {"WAL;", false},
  };
  for (const auto& [value, wal] : wal_cases) {
    EXPECT_EQ(journal_mode_requests_wal(value), wal) << value;
  }
  EXPECT_EQ(strip_one_quote_pair("''x''"), "'x'");
  EXPECT_EQ(journal_mode_name(true), "wal");
  EXPECT_EQ(journal_mode_name(false), "delete");
}

// Blanks and quotes are removed after the cut, so "( \"Records\" )" gives Records. A missing
// parenthesis, or a last close that stands before the first open, gives an empty name.
TEST(PragmaTableArgument, BetweenFirstOpenAndLastCloseUnquoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"PRAGMA table_info(Records)", "Records"},
      {"PRAGMA table_info( \"Records\" )", "Records"},
      {"PRAGMA table_info('records')", "records"},
      {"PRAGMA index_list([My Table])", "My Table"},
      {"PRAGMA table_info((t))", "(t)"},
      {"PRAGMA table_info", ""},
      {"PRAGMA table_info(t", ""},
      {"PRAGMA table_info)t(", ""},
      {"PRAGMA table_info()", ""},
  };
  for (const auto& [text, table] : cases) {
    EXPECT_EQ(pragma_table_argument(text), table) << text;
  }
}

// The flag is both input and output of the classifier, so each case states its value before and
// after the call.
struct RawCase {
  bool flag_before;
  std::string sql;
  RawSqlClass::Kind kind;
  bool flag_after;
};

// The tab case is a write by its first word. A leading comment hides that word, so those cases are
// caught only by the parsed kind. Text that does not parse has no kind to refuse and passes
// through.
TEST(ClassifyRawSql, AdapterFlagGuardsWritesByTextAndByParsedKind) {
  using Kind = RawSqlClass::Kind;
  const RawCase cases[] = {
      {false, "PRAGMA query_only = On", Kind::kFlagSet, true},
      {true, "PRAGMA query_only = yes", Kind::kFlagSet, false},
      {false, "PRAGMA query_only = '1'", Kind::kFlagSet, true},
      {true, "  pragma QUERY_ONLY  ", Kind::kFlagRead, true},
      {false, "PRAGMA query_only", Kind::kFlagRead, false},
      {true, "INSERT INTO t (a) VALUES (1)", Kind::kWriteRefused, true},
      {true, "INSERT\tINTO t (a) VALUES (1)", Kind::kWriteRefused, true},
      {true, "-- c\nINSERT INTO t (a) VALUES (1)", Kind::kWriteRefused, true},
      {true, "-- c\nDROP TABLE t", Kind::kWriteRefused, true},
      {true, "SELECT * FROM t", Kind::kPassThrough, true},
      {true, "EXPLAIN SELECT * FROM t", Kind::kPassThrough, true},
      {true, "SELEC garbage", Kind::kPassThrough, true},  // fails later, in execute
      {false, "INSERT INTO t (a) VALUES (1)", Kind::kPassThrough, false},
  };
  for (const RawCase& c : cases) {
    // A fresh copy for each case, because the classifier may change the flag through its
    // reference.
    bool flag = c.flag_before;
    const RawSqlClass result = classify_raw_sql(flag, c.sql);
    EXPECT_EQ(result.kind, c.kind) << c.sql;
    EXPECT_EQ(flag, c.flag_after) << c.sql;
    // The reported flag is compared only for a read, the one kind whose answer is that value.
    if (result.kind == Kind::kFlagRead) {
      EXPECT_EQ(result.flag, c.flag_after) << c.sql;
    }
  }
  bool flag = false;
  // Trimming covers the wide blank U+3000 as well as ASCII space, and the returned text keeps its
  // case.
  EXPECT_EQ(classify_raw_sql(flag, " \u3000Select 1 \n").text, "Select 1");
}

}  // namespace
}  // namespace qel::engine
