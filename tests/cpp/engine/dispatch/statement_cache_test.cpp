/*
 * Exercises a cache from SQL text to parsed statement. prepare_statement looks the text up, parses
 * it on a miss, stores only a success and hands the caller a copy. At 256 entries the cache is
 * emptied whole when another valid text arrives, instead of dropping a single entry.
 */
#include "engine/connection/statement_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::engine {
namespace {

std::string select_text(int number) { return "SELECT * FROM t WHERE a = " + std::to_string(number); }

TEST(StatementCache, CallersGetCopiesTheCacheKeepsItsOwn) {
  StatementCache cache;
  auto first = prepare_statement(cache, "INSERT INTO t (a) VALUES (1)");
  ASSERT_TRUE(first.ok());
  // Changes the caller's statement; if the cache shared it, the second lookup would return
  // "changed".
  std::get<sql::Insert>(*first).table = "changed";

  auto second = prepare_statement(cache, "INSERT INTO t (a) VALUES (1)");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::get<sql::Insert>(*second).table, "t");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(StatementCache, KeyIsTheTextByteForByte) {
  StatementCache cache;
  ASSERT_TRUE(prepare_statement(cache, "SELECT * FROM t").ok());
  // Differs from the first text only in case, yet gets its own entry; the third call repeats the
  // first and adds none.
  ASSERT_TRUE(prepare_statement(cache, "select * from t").ok());
  ASSERT_TRUE(prepare_statement(cache, "SELECT * FROM t").ok());
  EXPECT_EQ(cache.size(), 2u);
}

TEST(StatementCache, ParseFailuresAreNeverCached) {
  StatementCache cache;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = prepare_statement(cache, "SELEC * FROM t");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::Operational);
    EXPECT_FALSE(failed.error().message().empty());
  }
  EXPECT_TRUE(cache.empty());
}

TEST(StatementCache, ClearedWhenFullAndANewTextArrives) {
  StatementCache cache;
  for (int number = 0; number < 256; ++number) {
    ASSERT_TRUE(prepare_statement(cache, select_text(number)).ok());
  }
  EXPECT_EQ(cache.size(), 256u);

  // A hit on a full cache changes nothing.
  ASSERT_TRUE(prepare_statement(cache, select_text(7)).ok());
  EXPECT_EQ(cache.size(), 256u);

  // The 257th distinct text empties the cache and becomes its only entry.
  ASSERT_TRUE(prepare_statement(cache, select_text(256)).ok());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(select_text(256)));

  // A failure on a full cache does not clear it.
  for (int number = 0; number < 255; ++number) {
    // The one entry left plus these 255 new texts make 256, which fills the cache without clearing
    // it.
    ASSERT_TRUE(prepare_statement(cache, select_text(1000 + number)).ok());
  }
  ASSERT_EQ(cache.size(), 256u);
  // Parsing has to come before clearing, or a bad text would cost all 256 entries.
  ASSERT_FALSE(prepare_statement(cache, "SELEC 1").ok());
  EXPECT_EQ(cache.size(), 256u);
}

}  // namespace
}  // namespace qel::engine
