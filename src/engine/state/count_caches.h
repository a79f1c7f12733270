// The dispatcher's two COUNT(*) caches and the per-table change counters.
//
// A plain count (no WHERE) is valid while the table's write generation and
// its tag (meta_counters.h) are the ones it was taken at. A filtered count
// is keyed by (table, trimmed statement text) and is valid while both the
// generation and the table's change counter are unchanged; the counter
// rises with every INSERT, UPDATE or DELETE of this connection that
// affected a row. The filtered cache is emptied whole when a new entry
// would make it hold more than 64. A WHERE that calls a function
// (datetime('now')) is not a function of the stored rows alone, so such
// counts are never cached.
//
// Which SELECT a cache may answer (cached_count_answer): only on a table with
// column-index columns, a bare COUNT(*) (alias allowed) without COALESCE
// items, GROUP BY or ORDER BY, never inside an explicit transaction, and with
// a WHERE only when it has no bound parameter and calls no function. A count
// is stored (remember_count_answer) only when the table's write generation
// read after the run equals the one read before it. A cached count is shaped
// as the executor shapes one: a LIMIT of 0 gives no row, and the parameters
// are bound and checked the same way.
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/exec/select_output.h"
#include "engine/plan/planner.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"
#include "sql/ast.h"

namespace qel::engine {

inline constexpr size_t kFilteredCountCacheLimit = 64;

// Any Call node in the tree (walked without recursion: WHERE chains can be
// very deep).
bool expr_has_function_call(const sql::Expr& expr);

// The table's change counter, 0 when it has none.
uint64_t table_change_counter(const EngineConnection& connection, const std::string& table)
    QEL_REQUIRES(connection.mutex());
// Adds 1 (wrapping).
void bump_table_change_counter(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

std::optional<uint64_t> cached_plain_count(const EngineConnection& connection, const std::string& table,
                                           const GenerationStamp& generation) QEL_REQUIRES(connection.mutex());
void remember_plain_count(EngineConnection& connection, const std::string& table, const GenerationStamp& generation,
                          uint64_t count) QEL_REQUIRES(connection.mutex());

std::optional<uint64_t> cached_filtered_count(const EngineConnection& connection, const std::string& table,
                                              const std::string& trimmed_text, const GenerationStamp& generation)
    QEL_REQUIRES(connection.mutex());
void remember_filtered_count(EngineConnection& connection, const std::string& table, const std::string& trimmed_text,
                             const GenerationStamp& generation, uint64_t count) QEL_REQUIRES(connection.mutex());

// A SELECT's use of the caches: which one may answer it, and the table's
// write generation read before it ran (none: no cache is used).
struct CountCacheProbe {
  enum class Path : uint8_t { kNone, kPlain, kFiltered };
  Path path = Path::kNone;
  std::optional<GenerationStamp> generation_before;
};

// Fills `probe` for the plan; the cached answer when a cache may answer it
// and holds its count, none otherwise.
std::optional<Result<ResultSet, EngineError>> cached_count_answer(EngineConnection& connection, const SelectPlan& plan,
                                                                  const std::string& trimmed_text, bool dict_supplied,
                                                                  CountCacheProbe& probe)
    QEL_REQUIRES(connection.mutex());

// After the run the probe allowed: remembers the count in `output` when the
// table's generation did not move.
void remember_count_answer(EngineConnection& connection, const SelectPlan& plan, const std::string& trimmed_text,
                           const CountCacheProbe& probe, const SelectOutput& output) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
