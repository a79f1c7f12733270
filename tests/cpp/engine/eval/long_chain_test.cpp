// A generated OR (or AND) of 10^5 terms is a normal query: it must parse,
// bind and evaluate without recursion over the chain. The tests run on a
// thread with a small stack so that any per-term recursion fails loudly.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "engine/eval/binding.h"
#include "engine/scan/table_scan.h"
#include "eval_test_util.h"

namespace qel::engine {
namespace {

// Runs `body` on a thread with a 256 KiB stack.
void run_with_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string chain(const char* joiner, int terms) {
  std::string sql;
  for (int i = 0; i < terms; ++i) {
    if (i > 0) sql += joiner;
    sql += "x = ?";
  }
  return sql;
}

TEST(LongChainTest, HundredThousandTermsBindAndEvaluateOnASmallStack) {
  constexpr int kTerms = 100000;
  for (const char* joiner : {" OR ", " AND "}) {
    // Parsing and destruction happen on this thread (their own concern);
    // binding and evaluation on the small stack.
    const sql::Expr parsed = testing::where_of(chain(joiner, kTerms));
    const bool is_or = std::string(joiner) == " OR ";
    run_with_small_stack([&] {
      std::vector<Value> params;
      for (int i = 0; i < kTerms; ++i) params.push_back(Value::integer(is_or ? i : 7));
      BindState state(std::move(params), std::nullopt);
      auto bound = state.bind_expr(parsed);
      ASSERT_TRUE(bound);
      ASSERT_TRUE(state.check_surplus());
      const RowContext hit = testing::row_of({{"x", Value::integer(is_or ? kTerms - 1 : 7)}});
      const RowContext miss = testing::row_of({{"x", Value::integer(-5)}});
      const RowContext unknown = testing::row_of({{"x", Value()}});
      EXPECT_EQ(eval_truth(*bound, hit), Truth::True);
      EXPECT_EQ(eval_truth(*bound, miss), Truth::False);
      EXPECT_EQ(eval_truth(*bound, unknown), Truth::Unknown);
      EXPECT_EQ(value_form(eval_expr(*bound, hit)), Value::integer(1));
      EXPECT_EQ(where_columns(&*bound).size(), 1u);
      // Destroying the bound tree here is iterative too.
    });
  }
}

TEST(LongChainTest, WhereColumnsAddsTheLastDottedPart) {
  sql::Expr where = testing::where_of("z.c = 1 OR d IS NULL OR e IN (f, g) OR COALESCE(h, 1)");
  // The parser takes one qualifier; a deeper name still adds its last part.
  where.as<sql::BinaryOp>().right = sql::make_expr(sql::Column{"a.b.c"});
  const auto names = where_columns(&where);
  for (const char* name : {"z.c", "c", "d", "e", "f", "g", "a.b.c"}) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_FALSE(names.contains("h"));  // replaced above
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(where_columns(nullptr).empty());
}

}  // namespace
}  // namespace qel::engine
