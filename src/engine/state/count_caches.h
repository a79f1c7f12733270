// The dispatcher's two COUNT(*) caches and the per-table change counters.
//
// A plain count (no WHERE) is valid while the table's write generation is
// the one it was taken at. A filtered count is keyed by (table, trimmed
// statement text) and is valid while both the generation and the table's
// change counter are unchanged; the counter rises with every INSERT, UPDATE
// or DELETE of this connection that affected a row. The filtered cache is
// emptied whole when a new entry would make it hold more than 64. A WHERE
// that calls a function (datetime('now')) is not a function of the stored
// rows alone, so such counts are never cached.
//
// The callers keep the remaining rules: neither cache is read or written
// inside an explicit transaction, and a count is stored only when the
// generation read after the run equals the one read before it.
//
// Thread safety: REQUIRES the connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/state/engine_connection.h"
#include "sql/ast.h"

namespace qel::engine {

inline constexpr size_t kFilteredCountCacheLimit = 64;

// Any Call node in the tree (walked without recursion: WHERE chains can be
// very deep).
bool expr_has_function_call(const sql::Expr& expr);

// The table's change counter, 0 when it has none.
uint64_t table_change_counter(const EngineConnection& connection, const std::string& table);
// Adds 1 (wrapping).
void bump_table_change_counter(EngineConnection& connection, const std::string& table);

std::optional<uint64_t> cached_plain_count(const EngineConnection& connection, const std::string& table,
                                           int64_t generation);
void remember_plain_count(EngineConnection& connection, const std::string& table, int64_t generation, uint64_t count);

std::optional<uint64_t> cached_filtered_count(const EngineConnection& connection, const std::string& table,
                                              const std::string& trimmed_text, int64_t generation);
void remember_filtered_count(EngineConnection& connection, const std::string& table, const std::string& trimmed_text,
                             int64_t generation, uint64_t count);

}  // namespace qel::engine
