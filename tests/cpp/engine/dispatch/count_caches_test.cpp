/*
 * Checks which WHERE clauses contain a function call, then drives the plain and filtered count
 * caches directly on a default-constructed connection. A plain count is stored under a table name
 * and a GenerationStamp, and a lookup that differs in either finds nothing. A filtered count is
 * also tied to the statement text and to the table's change counter, which lives on the
 * connection. The cache tests take the connection's mutex first and hold it until they end.
 */
#include "engine/state/count_caches.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"

namespace qel::engine {
namespace {

bool where_calls_a_function(const std::string& sql) {
  auto parsed = sql::parse_sql(sql);
  EXPECT_TRUE(parsed.ok()) << sql;
  const auto& select = std::get<sql::SelectStatement>(*parsed);
  EXPECT_TRUE(select.where.has_value()) << sql;
  return expr_has_function_call(*select.where);
}

// The call is found under OR and NOT, as an argument and inside an IN list. COALESCE(a, b) alone
// gives false, so COALESCE itself does not count as a call, but a datetime call among its
// arguments does.
TEST(CountCaches, FunctionCallsAnywhereInTheWhereKeepACountUncached) {
  const std::pair<std::string, bool> cases[] = {
      {"SELECT COUNT(*) FROM t WHERE created > datetime('now')", true},
      {"SELECT COUNT(*) FROM t WHERE kind = 'x' AND (a = 1 OR NOT created < datetime('now', '-1 day'))", true},
      {"SELECT COUNT(*) FROM t WHERE COALESCE(created, datetime('now')) IS NOT NULL", true},
      {"SELECT COUNT(*) FROM t WHERE created IN ('a', datetime('now'))", true},
      {"SELECT COUNT(*) FROM t WHERE kind = 'x' AND a IN (1, 2) AND b IS NULL", false},
      {"SELECT COUNT(*) FROM t WHERE COALESCE(a, b) = 3", false},
  };
  for (const auto& [sql, calls] : cases) {
    EXPECT_EQ(where_calls_a_function(sql), calls) << sql;
  }
}

TEST(CountCaches, DeepWhereChainsAreWalkedWithoutRecursion) {
  std::string sql = "SELECT COUNT(*) FROM t WHERE a = 0";
  // Adds 99999 terms to the first, so a walk that recursed once per nested AND could exhaust the
  // stack.
  for (int term = 1; term < 100000; ++term) sql += " AND a = " + std::to_string(term);
  EXPECT_FALSE(where_calls_a_function(sql));
  // The only call sits in the very last term, so the walk has to cover the whole chain to find it.
  EXPECT_TRUE(where_calls_a_function(sql + " AND b < datetime('now')"));
}

TEST(CountCaches, EntriesAnswerOnlyAtTheirGenerationAndChangeCounter) {
  EngineConnection c;
  MutexLock lock(c.mutex());
  remember_plain_count(c, "t", GenerationStamp{4}, 10);
  EXPECT_EQ(cached_plain_count(c, "t", GenerationStamp{4}), std::optional<uint64_t>(10));
  EXPECT_FALSE(cached_plain_count(c, "t", GenerationStamp{5}).has_value());
  EXPECT_FALSE(cached_plain_count(c, "u", GenerationStamp{4}).has_value());
  // Both stamps begin with 4, so the second value alone must be enough to reject the entry.
  EXPECT_FALSE(cached_plain_count(c, "t", GenerationStamp{4, 7}).has_value()) << "another commit's generation 4";

  const std::string text = "SELECT COUNT(*) FROM t WHERE kind = 'x'";
  remember_filtered_count(c, "t", text, GenerationStamp{4}, 3);
  EXPECT_EQ(cached_filtered_count(c, "t", text, GenerationStamp{4}), std::optional<uint64_t>(3));
  EXPECT_FALSE(cached_filtered_count(c, "t", text, GenerationStamp{5}).has_value());
  // The generation stays at 4 here, so only the counter can make the stored 3 stale. Storing 4
  // afterwards works because the new entry is tied to the bumped counter.
  bump_table_change_counter(c, "t");
  EXPECT_FALSE(cached_filtered_count(c, "t", text, GenerationStamp{4}).has_value());
  remember_filtered_count(c, "t", text, GenerationStamp{4}, 4);
  EXPECT_EQ(cached_filtered_count(c, "t", text, GenerationStamp{4}), std::optional<uint64_t>(4));
  bump_table_change_counter(c, "u");  // another table's writes do not matter
  EXPECT_EQ(cached_filtered_count(c, "t", text, GenerationStamp{4}), std::optional<uint64_t>(4));

  // The counter wraps from its maximum to 0 instead of sticking there, so a bump still changes its
  // value.
  c.change_counters["w"] = UINT64_MAX;
  bump_table_change_counter(c, "w");
  EXPECT_EQ(table_change_counter(c, "w"), 0u);
}

TEST(CountCaches, FilteredCacheIsClearedWhenANewEntryMeetsSixtyFour) {
  EngineConnection c;
  MutexLock lock(c.mutex());
  for (int entry = 0; entry < 64; ++entry) {
    remember_filtered_count(c, "t", "q" + std::to_string(entry), GenerationStamp{1}, entry);
  }
  EXPECT_EQ(c.filtered_count_cache.size(), 64u);
  remember_filtered_count(c, "t", "q5", GenerationStamp{1}, 50);  // a present key is replaced in place
  EXPECT_EQ(c.filtered_count_cache.size(), 64u);
  // The 65th distinct key empties the full cache before it is stored, which leaves one entry
  // rather than 65.
  remember_filtered_count(c, "t", "new", GenerationStamp{1}, 7);
  EXPECT_EQ(c.filtered_count_cache.size(), 1u);
  EXPECT_EQ(cached_filtered_count(c, "t", "new", GenerationStamp{1}), std::optional<uint64_t>(7));
}

}  // namespace
}  // namespace qel::engine
