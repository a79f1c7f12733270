#include "engine/state/count_caches.h"

#include <utility>
#include <vector>

namespace qel::engine {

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
  connection.change_counters[table] += 1;  // unsigned: wraps
}

std::optional<uint64_t> cached_plain_count(const EngineConnection& connection, const std::string& table,
                                           int64_t generation) {
  auto found = connection.count_cache.find(table);
  if (found == connection.count_cache.end() || found->second.generation != generation) {
    return std::nullopt;
  }
  return found->second.count;
}

void remember_plain_count(EngineConnection& connection, const std::string& table, int64_t generation, uint64_t count) {
  connection.count_cache.insert_or_assign(table, CountCacheEntry{generation, count});
}

std::optional<uint64_t> cached_filtered_count(const EngineConnection& connection, const std::string& table,
                                              const std::string& trimmed_text, int64_t generation) {
  auto found = connection.filtered_count_cache.find(std::make_pair(table, trimmed_text));
  if (found == connection.filtered_count_cache.end() || found->second.generation != generation ||
      found->second.change_counter != table_change_counter(connection, table)) {
    return std::nullopt;
  }
  return found->second.count;
}

void remember_filtered_count(EngineConnection& connection, const std::string& table, const std::string& trimmed_text,
                             int64_t generation, uint64_t count) {
  auto key = std::make_pair(table, trimmed_text);
  if (connection.filtered_count_cache.size() >= kFilteredCountCacheLimit &&
      !connection.filtered_count_cache.contains(key)) {
    connection.filtered_count_cache.clear();
  }
  connection.filtered_count_cache.insert_or_assign(
      std::move(key), FilteredCountEntry{generation, table_change_counter(connection, table), count});
}

}  // namespace qel::engine
