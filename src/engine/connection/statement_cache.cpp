#include "engine/connection/statement_cache.h"

#include <string>
#include <utility>

#include "sql/parser.h"

namespace qel::engine {

Result<sql::Statement, EngineError> prepare_statement(StatementCache& cache, std::string_view trimmed_text) {
  // This Abseil's string_view is not std's: look up with the owned key.
  std::string key(trimmed_text);
  if (auto found = cache.find(key); found != cache.end()) {
    return sql::clone_statement(found->second);
  }
  auto parsed = sql::parse_sql(trimmed_text);
  if (!parsed) {
    return from_sql_error(std::move(parsed).error());
  }
  if (cache.size() > kStatementCacheClearAbove) {
    cache.clear();
  }
  cache.emplace(std::move(key), sql::clone_statement(*parsed));
  return std::move(parsed).value();
}

}  // namespace qel::engine
