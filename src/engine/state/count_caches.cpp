/*
 * Answers eligible COUNT(*) statements from maps held in the connection, and stores fresh counts
 * there. cached_count_answer picks the cache, records the table's generation stamp in the probe
 * and looks for an entry with that stamp. On a miss the caller runs the SELECT and hands the same
 * probe to remember_count_answer, which reads the stamp again and stores the count only if it is
 * unchanged. Stale entries are not removed when data changes; they simply stop matching. The probe
 * therefore has to be filled before the run and kept until after it.
 */
#include "engine/state/count_caches.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/meta_counters.h"
#include "engine/eval/binding.h"

namespace qel::engine {

namespace {

bool has_bound_params(const SelectPlan& plan) { return !plan.positional.empty() || !plan.named.empty(); }

// Which COUNT(*) cache may answer the plan.
CountCacheProbe::Path count_path(const EngineConnection& connection, const SelectPlan& plan)
    QEL_REQUIRES(connection.mutex()) {
  if (connection.in_txn || plan.source != SourceKind::Table) return CountCacheProbe::Path::kNone;
  if (!plan.aggregate || *plan.aggregate != "count" || plan.aggregate_column) return CountCacheProbe::Path::kNone;
  if (!plan.projections.empty() || plan.group_by || plan.order_by[0]) return CountCacheProbe::Path::kNone;
  if (!has_column_index_columns(connection.catalog, plan.table)) return CountCacheProbe::Path::kNone;
  // Returned before the parameter test below, so a plan without WHERE stays eligible even with a
  // bound LIMIT; cached_count_result binds that value when it shapes the answer.
  if (!plan.where) return CountCacheProbe::Path::kPlain;
  // A bound parameter or a function call makes the count depend on more
  // than the stored rows and the text.
  if (has_bound_params(plan) || expr_has_function_call(*plan.where)) return CountCacheProbe::Path::kNone;
  // The parameter test above covers the whole plan, so with a WHERE even a parameter used only in
  // LIMIT rules the cache out.
  return CountCacheProbe::Path::kFiltered;
}

// A cached count in the executor's shape: the parameters are bound and
// checked as a run would (a surplus parameter still fails), and LIMIT 0
// gives the column without a row.
Result<ResultSet, EngineError> cached_count_result(const SelectPlan& plan, bool dict_supplied, uint64_t count) {
  std::optional<int64_t> limit = plan.limit;
  if (has_bound_params(plan) || plan.limit_placeholder || plan.offset_placeholder || dict_supplied) {
    // A LIMIT given as a placeholder has its value only after binding, so the bound limit replaces
    // the plan's. A binding error is returned here in place of the count.
    QEL_ASSIGN_OR_RETURN(BoundSelect bound, bind_select(plan, dict_supplied));
    limit = bound.limit;
  }
  std::vector<std::vector<Value>> rows;
  if (!limit || *limit != 0) {
    // The count is unsigned but an integer Value is signed 64-bit; without the clamp a count above
    // the int64 maximum would turn negative in the cast.
    const uint64_t clamped = std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    rows.push_back({Value::integer(static_cast<int64_t>(clamped))});
  }
  return rows_result({plan.count_alias ? *plan.count_alias : std::string("COUNT(*)")}, std::move(rows));
}

}  // namespace

// Searches depth-first with an explicit stack and stops at the first Call. Coalesce is not itself
// a call, but its arguments are searched. Node kinds without a branch here are treated as leaves,
// so a new kind that holds child expressions needs its own branch; otherwise a call beneath it
// goes unseen and count_path may let the filtered cache answer.
bool expr_has_function_call(const sql::Expr& expr) {
  std::vector<const sql::Expr*> pending = {&expr};
  auto push = [&pending](const sql::ExprPtr& child) {
    if (child) pending.push_back(child.get());
  };
  while (!pending.empty()) {
    const sql::Expr* current = pending.back();
    pending.pop_back();
    if (current->is<sql::Call>()) {
      return true;
    }
    if (const auto* binary = std::get_if<sql::BinaryOp>(&current->node)) {
      push(binary->left);
      push(binary->right);
    } else if (const auto* unary = std::get_if<sql::UnaryOp>(&current->node)) {
      push(unary->operand);
    } else if (const auto* is_null = std::get_if<sql::IsNull>(&current->node)) {
      push(is_null->operand);
    } else if (const auto* in_list = std::get_if<sql::InList>(&current->node)) {
      push(in_list->operand);
      for (const sql::ExprPtr& item : in_list->items) push(item);
    } else if (const auto* coalesce = std::get_if<sql::Coalesce>(&current->node)) {
      for (const sql::ExprPtr& arg : coalesce->args) push(arg);
    }
  }
  return false;
}

uint64_t table_change_counter(const EngineConnection& connection, const std::string& table) {
  auto found = connection.change_counters.find(table);
  return found == connection.change_counters.end() ? 0 : found->second;
}

void bump_table_change_counter(EngineConnection& connection, const std::string& table) {
  // A missing entry starts at 0, the value table_change_counter reports for it, so the first bump
  // gives 1 and a filtered count stored at 0 stops matching.
  connection.change_counters[table] += 1;  // unsigned: wraps
}

std::optional<uint64_t> cached_plain_count(const EngineConnection& connection, const std::string& table,
                                           const GenerationStamp& generation) {
  auto found = connection.count_cache.find(table);
  if (found == connection.count_cache.end() || found->second.generation != generation) {
    return std::nullopt;
  }
  return found->second.count;
}

void remember_plain_count(EngineConnection& connection, const std::string& table, const GenerationStamp& generation,
                          uint64_t count) {
  // There is one entry per table, so a newer count overwrites a stale one and this map needs no
  // size limit of the kind the filtered cache has.
  connection.count_cache.insert_or_assign(table, CountCacheEntry{generation, count});
}

std::optional<uint64_t> cached_filtered_count(const EngineConnection& connection, const std::string& table,
                                              const std::string& trimmed_text, const GenerationStamp& generation) {
  // The statement text carries the literals, so two statements that differ only in a compared
  // value get separate entries.
  auto found = connection.filtered_count_cache.find(std::make_pair(table, trimmed_text));
  if (found == connection.filtered_count_cache.end() || found->second.generation != generation ||
      found->second.change_counter != table_change_counter(connection, table)) {
    return std::nullopt;
  }
  return found->second.count;
}

void remember_filtered_count(EngineConnection& connection, const std::string& table, const std::string& trimmed_text,
                             const GenerationStamp& generation, uint64_t count) {
  auto key = std::make_pair(table, trimmed_text);
  // Overwriting a present key does not grow the map, so it must not trigger the clearing. With 64
  // entries, refreshing one keeps the other 63, while a 65th key empties the map and is then its
  // only entry.
  if (connection.filtered_count_cache.size() >= kFilteredCountCacheLimit &&
      !connection.filtered_count_cache.contains(key)) {
    connection.filtered_count_cache.clear();
  }
  connection.filtered_count_cache.insert_or_assign(
      std::move(key), FilteredCountEntry{generation, table_change_counter(connection, table), count});
}

std::optional<Result<ResultSet, EngineError>> cached_count_answer(EngineConnection& connection, const SelectPlan& plan,
                                                                  const std::string& trimmed_text, bool dict_supplied,
                                                                  CountCacheProbe& probe) {
  // Resetting the whole probe first drops any earlier stamp. On the early returns below
  // generation_before stays empty, which makes remember_count_answer do nothing.
  probe = CountCacheProbe{count_path(connection, plan), std::nullopt};
  if (probe.path == CountCacheProbe::Path::kNone) return std::nullopt;
  auto generation = generation_stamp(connection.meta, *connection.store, plan.table);
  if (!generation) return std::nullopt;
  // Set before the lookup, because a miss needs this stamp after the run to tell whether the table
  // changed meanwhile.
  probe.generation_before = *generation;
  const std::optional<uint64_t> cached = probe.path == CountCacheProbe::Path::kPlain
                                             ? cached_plain_count(connection, plan.table, *generation)
                                             : cached_filtered_count(connection, plan.table, trimmed_text, *generation);
  if (!cached) return std::nullopt;
  // The optional being filled means the statement is answered, even when the Result inside it is a
  // binding error; only nullopt tells the caller to run the SELECT.
  return cached_count_result(plan, dict_supplied, *cached);
}

void remember_count_answer(EngineConnection& connection, const SelectPlan& plan, const std::string& trimmed_text,
                           const CountCacheProbe& probe, const SelectOutput& output) {
  if (!probe.generation_before) return;
  auto generation_after = generation_stamp(connection.meta, *connection.store, plan.table);
  // A failed second read counts as a change, so the count is dropped rather than stored under a
  // stamp that could not be confirmed.
  const bool unchanged = generation_after && *generation_after == *probe.generation_before;
  // A run with LIMIT 0 yields no row and so leaves no count to store. The sign test keeps the cast
  // to unsigned from turning a negative value into a huge count.
  if (unchanged && !output.rows.empty() && !output.rows[0].empty() && output.rows[0][0].is_integer() &&
      output.rows[0][0].as_integer() >= 0) {
    const auto count = static_cast<uint64_t>(output.rows[0][0].as_integer());
    if (probe.path == CountCacheProbe::Path::kPlain) {
      remember_plain_count(connection, plan.table, *probe.generation_before, count);
    } else {
      remember_filtered_count(connection, plan.table, trimmed_text, *probe.generation_before, count);
    }
  }
}

}  // namespace qel::engine
