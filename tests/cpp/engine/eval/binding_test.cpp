// Parameter binding: order of values, the five messages, LIMIT/OFFSET
// readings, the IN membership set, and that the parsed tree is untouched.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/eval/binding.h"
#include "eval_test_util.h"

namespace qel::engine {
namespace {

using testing::eval_text;
using testing::render;
using testing::where_of;

using sql::testing::render_expr;

std::vector<Value> ints(std::initializer_list<int64_t> values) {
  std::vector<Value> out;
  for (int64_t v : values) out.push_back(Value::integer(v));
  return out;
}

TEST(BindingTest, PositionalValuesGoInOrderInListItemsBeforeOperand) {
  // The operand's ? comes first in the text but is bound last within IN: the list takes 1 and 2,
  // the operand 3, and the right side of AND then takes 4.
  const sql::Expr parsed = where_of("? IN (?, ?) AND x = ?");
  BindState state(ints({1, 2, 3, 4}), std::nullopt);
  auto bound = state.bind_expr(parsed);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(render_expr(*bound), "(AND (IN 3 [1 2]) (= x 4))");
  EXPECT_TRUE(state.check_surplus());
  // The parsed tree is unchanged: the statement cache may bind it again.
  EXPECT_EQ(render_expr(parsed), "(AND (IN ? [? ?]) (= x ?))");
}

TEST(BindingTest, Errors) {
  struct Case {
    const char* condition;
    std::vector<Value> positional;
    std::optional<NamedParams> named;
    const char* message;  // "" for success
  };
  NamedParams dict{{"a", Value::integer(1)}};
  // Mixing is judged by the placeholders met so far, not by what was supplied. "x = :a AND y = ?"
  // has no positional values, yet it reports mixing because :a came first; "x = ?" with only a
  // dict reports too few values. Names are case-sensitive, so :A does not find "a", and the last
  // row shows that one name may be used twice.
  const Case cases[] = {
      {"x = ? AND y = ?", ints({1}), std::nullopt, kTooFewParamsMessage},
      {"x = :a AND y = ?", {}, dict, kMixedParamsMessage},
      {"x = ? AND y = :a", ints({1}), dict, kMixedParamsMessage},
      {"x = :a", {}, std::nullopt, "a :name placeholder requires a dict param (none supplied for a)"},
      {"x = :b", {}, dict, "no value supplied for named parameter b"},
      {"x = :A", {}, dict, "no value supplied for named parameter A"},
      {"x = ?", {}, dict, kTooFewParamsMessage},
      {"x = :a AND y = :a", {}, dict, ""},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, because it remembers the values used and the placeholder style
    // seen.
    BindState state(c.positional, c.named);
    auto bound = state.bind_expr(where_of(c.condition));
    if (*c.message == '\0') {
      EXPECT_TRUE(bound) << c.condition;
    } else {
      ASSERT_FALSE(bound) << c.condition;
      EXPECT_EQ(bound.error().kind(), EngineError::Kind::Programming);
      EXPECT_EQ(bound.error().display(), c.message) << c.condition;
    }
  }
}

// Three values for two placeholders leave one over. The dict's "unused" key passes, because named
// values are not counted.
TEST(BindingTest, SurplusCountsLeftoverPositionalValuesOnly) {
  BindState three(ints({1, 2, 3}), std::nullopt);
  ASSERT_TRUE(three.bind_expr(where_of("x = ? AND y = ?")));
  auto surplus = three.check_surplus();
  ASSERT_FALSE(surplus);
  EXPECT_EQ(surplus.error().display(), "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  BindState dict_extra({}, NamedParams{{"a", Value::integer(1)}, {"unused", Value()}});
  ASSERT_TRUE(dict_extra.bind_expr(where_of("x = :a")));
  EXPECT_TRUE(dict_extra.check_surplus());
}

TEST(BindingTest, LimitReadsItsValue) {
  struct Case {
    Value value;
    std::optional<int64_t> expected;
  };
  // An expected nullopt means no limit, not an error. Text must be an integer from its first
  // character to its last, with an optional sign: "+10" is read, " 10" is not. Reals are cut
  // toward zero and held to the int64 range, so -2.9 gives -2 and 1e300 gives INT64_MAX, while NaN
  // gives 0.
  const Case cases[] = {
      {Value::integer(5), 5},
      {Value::integer(-1), -1},
      {Value::text("10"), 10},
      {Value::text("+10"), 10},
      {Value::text("ten"), std::nullopt},
      {Value::text(" 10"), std::nullopt},
      {Value::real(2.9), 2},
      {Value::real(-2.9), -2},
      {Value::real(1e300), INT64_MAX},
      {Value::real(-1e300), INT64_MIN},
      {Value::real(std::nan("")), 0},
      {Value(), std::nullopt},
      {Value::blob({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    BindState state({c.value}, std::nullopt);
    // The first argument is a literal limit, and true says that a placeholder stood in its place
    // and takes the next positional value.
    auto limit = state.bind_limit(std::nullopt, true);
    ASSERT_TRUE(limit);
    EXPECT_EQ(*limit, c.expected) << render(c.value);
  }
  BindState empty({}, std::nullopt);
  // Running out of values gives no limit here, where bind_expr would report too few parameters.
  EXPECT_EQ(*empty.bind_limit(std::nullopt, true), std::nullopt);
  EXPECT_EQ(*empty.bind_limit(7, false), 7);
  BindState named({}, NamedParams{{"a", Value::integer(1)}});
  // Binding :a first commits the state to named placeholders, so the positional LIMIT that follows
  // is refused.
  ASSERT_TRUE(named.bind_expr(where_of("x = :a")));
  auto mixed = named.bind_limit(std::nullopt, true);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(), kMixedParamsMessage);
}

TEST(BindingTest, MembershipSetOnlyForSixteenTextLiterals) {
  // With one_integer set, the fourth item is the integer 3 and the others stay text, which is
  // enough to prevent the set.
  auto in_list = [](int count, bool one_integer) {
    std::string sql = "x IN (";
    for (int i = 0; i < count; ++i) {
      if (i > 0) sql += ", ";
      sql += (one_integer && i == 3) ? "3" : "'v" + std::to_string(i) + "'";
    }
    return sql + ")";
  };
  auto set_of = [](const std::string& condition, std::vector<Value> params = {}) {
    BindState state(std::move(params), std::nullopt);
    auto bound = state.bind_expr(where_of(condition));
    EXPECT_TRUE(bound);
    // The set is returned as a separate copy, since the bound tree ends with this call.
    return bound->as<sql::InList>().literal_set;
  };
  // Sixteen is the smallest list that gets a set; fifteen items, or sixteen with one that is not
  // text, do without.
  EXPECT_NE(set_of(in_list(16, false)), nullptr);
  EXPECT_EQ(set_of(in_list(15, false)), nullptr);
  EXPECT_EQ(set_of(in_list(16, true)), nullptr);
  // Bound parameters count as literals.
  std::string placeholders = "x IN (";
  std::vector<Value> params;
  for (int i = 0; i < 16; ++i) {
    placeholders += i ? ", ?" : "?";
    params.push_back(Value::text("p" + std::to_string(i)));
  }
  auto set = set_of(placeholders + ")", params);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->contains("p15"));

  // The set answers only for a Text operand; other operands compare item by item.
  BindState state({}, std::nullopt);
  auto bound = state.bind_expr(where_of(in_list(20, false)));
  ASSERT_TRUE(bound);
  // 'v19' is the last of the twenty items, so the whole list must be in the set. 'V19' shows that
  // matching is case-sensitive, and the integer operand takes the item-by-item path.
  EXPECT_EQ(render(value_form(eval_expr(*bound, testing::row_of({{"x", Value::text("v19")}})))), "1");
  EXPECT_EQ(render(value_form(eval_expr(*bound, testing::row_of({{"x", Value::text("V19")}})))), "0");
  EXPECT_EQ(render(value_form(eval_expr(*bound, testing::row_of({{"x", Value::integer(1)}})))), "0");
  // A copy of the bound tree shares the set.
  sql::Expr copy = sql::clone_expr(*bound);
  // Compares the pointers, not the contents: cloning must not build a second set.
  EXPECT_EQ(copy.as<sql::InList>().literal_set, bound->as<sql::InList>().literal_set);
}

// The planner's plan for `sql` over a catalog holding table t.
SelectPlan plan_of(const std::string& sql, std::vector<Value> positional, NamedParams named = {}) {
  Catalog catalog;
  TableDef table;
  table.name = "t";
  // Queries on t in these tests may use only v and x; the pseudo-tables are not added to the
  // catalog.
  for (const char* name : {"v", "x"}) {
    ColumnDef column;
    column.name = name;
    table.columns.push_back(column);
  }
  catalog.tables.push_back(table);
  auto parsed = sql::parse_sql(sql);
  // EXPECT, because an ASSERT cannot return from a function that has a result. After a failure
  // here the lines below still dereference it.
  EXPECT_TRUE(parsed) << sql;
  auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), catalog, std::move(positional), std::move(named));
  EXPECT_TRUE(plan) << sql;
  return std::move(*plan);
}

TEST(StatementBindingTest, SelectBindsItemsThenWhereThenLimitThenOffset) {
  // The four values differ, so each result shows which clause took which value, and a swapped
  // order would be seen.
  const SelectPlan plan = plan_of("SELECT COALESCE(v, ?) AS a FROM t WHERE x = ? LIMIT ? OFFSET ?", ints({1, 2, 3, 4}));
  // The flag says whether the caller supplied a dict. The map alone cannot tell, since it is empty
  // both for no dict and for an empty one.
  auto bound = bind_select(plan, false);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(render_expr(bound->projections[0].expr), "(COALESCE v 1)");
  EXPECT_EQ(render_expr(*bound->where), "(= x 2)");
  EXPECT_EQ(bound->limit, 3);
  EXPECT_EQ(bound->offset, 4);

  auto surplus = bind_select(plan_of("SELECT * FROM t WHERE x = ?", ints({1, 2})), false);
  ASSERT_FALSE(surplus);
  EXPECT_EQ(surplus.error().display(), "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  // A LIMIT placeholder with no value left means no LIMIT.
  auto short_limit = bind_select(plan_of("SELECT * FROM t WHERE x = ? LIMIT ?", ints({1})), false);
  ASSERT_TRUE(short_limit);
  EXPECT_EQ(short_limit->limit, std::nullopt);
  // Named WHERE, then a positional LIMIT: the mixing error at the LIMIT.
  auto mixed = bind_select(plan_of("SELECT * FROM t WHERE x = :a LIMIT ?", {}, {{"a", Value::integer(1)}}), true);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(), kMixedParamsMessage);
  // A plan whose caller passed no dict refuses :name even with an empty map.
  auto no_dict = bind_select(plan_of("SELECT * FROM t WHERE x = :a", {}), false);
  ASSERT_FALSE(no_dict);
  EXPECT_EQ(no_dict.error().display(), "a :name placeholder requires a dict param (none supplied for a)");
}

TEST(StatementBindingTest, PseudoTablesBindLess) {
  // The schema listing binds WHERE, LIMIT, OFFSET; its items are left alone.
  auto listing =
      bind_select(plan_of("SELECT COALESCE(name, ?) AS n FROM sqlite_master WHERE type = ?", ints({7})), false);
  ASSERT_TRUE(listing) << listing.error().display();
  // The item's ? comes first in the text but stays unbound, so 7 goes to WHERE, and nothing is
  // counted as missing or left over.
  EXPECT_EQ(render_expr(listing->projections[0].expr), "(COALESCE name ?)");
  EXPECT_EQ(render_expr(*listing->where), "(= type 7)");
  // dbstat binds nothing and accepts any parameters.
  auto dbstat = bind_select(plan_of("SELECT * FROM dbstat WHERE name = ?", ints({1, 2, 3})), false);
  // Three values for one placeholder would be a surplus in an ordinary SELECT.
  ASSERT_TRUE(dbstat);
  EXPECT_EQ(render_expr(*dbstat->where), "(= name ?)");
}

TEST(StatementBindingTest, WritesBindInTheirOrder) {
  auto parsed_update = sql::parse_sql("UPDATE t SET a = ?, b = ? WHERE c = ?");
  ASSERT_TRUE(parsed_update);
  // Assignments take their values from left to right and WHERE comes last: a gets 1, b gets 2 and
  // c is compared with 3.
  auto update = bind_update(std::get<sql::Update>(*parsed_update), {ints({1, 2, 3}), std::nullopt});
  ASSERT_TRUE(update);
  EXPECT_EQ(render_expr(update->assignments[1].value), "2");
  EXPECT_EQ(render_expr(*update->where), "(= c 3)");

  auto parsed_insert = sql::parse_sql("INSERT INTO t (a, b) VALUES (?, :n)");
  ASSERT_TRUE(parsed_insert);
  // A value for n is supplied, so the refusal comes from the mix of ? and :n and not from a
  // missing parameter.
  auto insert = bind_insert_values(std::get<sql::Insert>(*parsed_insert), {ints({1}), NamedParams{{"n", Value()}}});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().display(), kMixedParamsMessage);

  auto parsed_delete = sql::parse_sql("DELETE FROM t");
  ASSERT_TRUE(parsed_delete);
  // A statement without any placeholder still has its surplus checked; the dict below passes
  // because unused names do not count.
  auto del = bind_delete(std::get<sql::Delete>(*parsed_delete), {ints({1}), std::nullopt});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().display(), "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  auto with_dict = bind_delete(std::get<sql::Delete>(*parsed_delete), {{}, NamedParams{{"x", Value()}}});
  EXPECT_TRUE(with_dict);
}

}  // namespace
}  // namespace qel::engine
