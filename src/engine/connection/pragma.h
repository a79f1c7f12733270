// PRAGMA emulation: the text rules.
//
// The engine has no PRAGMA machinery; eight PRAGMA names are recognised by
// fixed byte prefixes of the key text (the trimmed, ASCII upper-cased
// statement), and every other PRAGMA succeeds with an empty result. The
// functions here are the pure part: which PRAGMA a key text names, the
// assigned value, the numbers and flags it carries, the table argument, and
// the raw adapter's pre-step `classify_raw_sql`.
//
// Values: "=" followed by the value; a value may be wrapped in one pair of
// matching quotes ('wal', "1") for the two PRAGMAs whose value is a word
// (JOURNAL_MODE, QUERY_ONLY), so that the quoted form means what the bare
// one does. Numbers are never unquoted.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

enum class PragmaKind {
  kNone,  // not one of the eight: answers an empty result
  kJournalMode,
  kForeignKeys,
  kCacheSize,
  kWalCheckpoint,
  kQueryOnly,
  kIndexList,
  kTableInfo,
  kBusyTimeout,
};

// The first matching rule wins: a key text shorter than 17 bytes names
// none; FOREIGN_KEYS must be the whole text; the others are byte prefixes
// (so "PRAGMA CACHE_SIZES" is CACHE_SIZE), with exactly one blank after
// PRAGMA.
PragmaKind classify_pragma(std::string_view key);

// The key text holds an "=".
bool pragma_has_assignment(std::string_view key);

// After the first "=": white space trimmed, every trailing ";" removed, white
// space trimmed again; empty without "=". Quotes are kept.
std::string_view pragma_assigned_value(std::string_view key);

// Removes one pair of matching quotes (' or ") around the whole value.
std::string_view strip_one_quote_pair(std::string_view value);

// Optional single sign, then one or more ASCII digits, within int64; none
// for anything else (empty, a sign alone, "12abc", out of range).
std::optional<int64_t> parse_pragma_integer(std::string_view value);

// CACHE_SIZE = n as a page budget: n > 0 is n pages; n < 0 is
// max(1, (|n| * 1024) / 8192) with the product wrapping in unsigned 64-bit
// arithmetic (|INT64_MIN| is taken in unsigned arithmetic too); n = 0 is no
// budget (none).
std::optional<uint64_t> cache_size_budget(int64_t pages);

// QUERY_ONLY's value, quotes stripped once: "1", "TRUE" or "ON" (the value
// comes from the key text, so any letter case).
bool pragma_flag_is_on(std::string_view value);

// JOURNAL_MODE's value, quotes stripped once, is "WAL".
bool journal_mode_requests_wal(std::string_view value);

// The mode JOURNAL_MODE answers: "wal" for a store in log mode, "delete"
// for one in rollback-journal mode.
std::string_view journal_mode_name(bool log_mode);

// From the trimmed text (case kept): between the first "(" and the last
// ")", white space trimmed, then trim_pragma_name; empty when a parenthesis
// is missing or the ")" does not follow the "(".
std::string_view pragma_table_argument(std::string_view trimmed_text);

// The store's journal mode as its header records it (byte 18: 2 is the
// write-ahead log). Read from the committed header, so it is right on a
// read-only connection too, whose pager never switches modes itself.
Result<bool, EngineError> store_in_log_mode(store::Store& store);

// Runs the PRAGMA named by `key` (the upper-case copy of `trimmed_text`).
// JOURNAL_MODE answers the store's real mode; switching to the log, and
// WAL_CHECKPOINT, are refused on a read-only connection with "attempt to
// write a readonly database" (a reader can neither switch nor checkpoint).
Result<ResultSet, EngineError> emulate_pragma(EngineConnection& connection, std::string_view trimmed_text,
                                              std::string_view key) QEL_REQUIRES(connection.mutex());

// The raw adapter's pre-step. The adapter keeps its own query_only flag.
struct RawSqlClass {
  enum class Kind {
    kFlagSet,       // PRAGMA QUERY_ONLY = v changed the flag
    kFlagRead,      // PRAGMA QUERY_ONLY: `flag` holds the value
    kWriteRefused,  // a write while the flag is set
    kPassThrough,   // `text` (trimmed, case kept) goes to execute
  };
  Kind kind = Kind::kPassThrough;
  bool flag = false;
  std::string_view text;
};

// While the flag is set, a statement is refused when its key text is a write
// or, failing that, when it parses to a statement that writes (a leading
// comment hides the write word from the text test). A text that does not
// parse passes through and fails in execute.
RawSqlClass classify_raw_sql(bool& flag, std::string_view sql);

}  // namespace qel::engine
