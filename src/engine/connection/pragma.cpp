#include "engine/connection/pragma.h"

#include <charconv>
#include <string>
#include <system_error>
#include <variant>

#include "engine/catalog/ddl_cursor.h"
#include "engine/catalog/schema_listing.h"
#include "engine/connection/write_classification.h"
#include "engine/text_space.h"
#include "sql/parser.h"
#include "store/page_format.h"

namespace qel::engine {

namespace {

constexpr size_t kShortestPragma = 17;

// The prefix is compared with an upper-cased key, so it must be written in upper case.
struct PrefixRule {
  std::string_view prefix;
  PragmaKind kind;
};

// Table order is rule order; FOREIGN_KEYS is the exact-text rule between
// JOURNAL_MODE and CACHE_SIZE.
constexpr PrefixRule kPrefixRulesAfterForeignKeys[] = {
    {"PRAGMA CACHE_SIZE", PragmaKind::kCacheSize}, {"PRAGMA WAL_CHECKPOINT", PragmaKind::kWalCheckpoint},
    {"PRAGMA QUERY_ONLY", PragmaKind::kQueryOnly}, {"PRAGMA INDEX_LIST", PragmaKind::kIndexList},
    {"PRAGMA TABLE_INFO", PragmaKind::kTableInfo}, {"PRAGMA BUSY_TIMEOUT", PragmaKind::kBusyTimeout},
};

std::string_view trim_trailing_semicolons(std::string_view text) {
  while (!text.empty() && text.back() == ';') {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

PragmaKind classify_pragma(std::string_view key) {
  if (key.size() < kShortestPragma) {
    return PragmaKind::kNone;
  }
  if (key.starts_with("PRAGMA JOURNAL_MODE")) {
    return PragmaKind::kJournalMode;
  }
  if (key == "PRAGMA FOREIGN_KEYS") {
    return PragmaKind::kForeignKeys;
  }
  for (const PrefixRule& rule : kPrefixRulesAfterForeignKeys) {
    if (key.starts_with(rule.prefix)) {
      return rule.kind;
    }
  }
  return PragmaKind::kNone;
}

bool pragma_has_assignment(std::string_view key) { return key.find('=') != std::string_view::npos; }

std::string_view pragma_assigned_value(std::string_view key) {
  const size_t equals = key.find('=');
  if (equals == std::string_view::npos) {
    return {};
  }
  // The second trim is for a blank before the semicolon: "= 500 ;" goes from "500 ;" to "500 " and
  // then to "500".
  return trim_space(trim_trailing_semicolons(trim_space(key.substr(equals + 1))));
}

std::string_view strip_one_quote_pair(std::string_view value) {
  // The size test keeps a lone quote from matching itself as both ends; two quotes with nothing
  // between them give an empty value.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::optional<int64_t> parse_pragma_integer(std::string_view value) {
  size_t digits_at = 0;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    digits_at = 1;
  }
  // True for an empty text as well as for a sign alone, which also makes reading value[0] below
  // valid.
  if (digits_at == value.size()) {
    return std::nullopt;
  }
  // Checking every byte first refuses "+-5", which from_chars would otherwise read as -5 once the
  // plus is skipped.
  for (size_t char_idx = digits_at; char_idx < value.size(); ++char_idx) {
    if (value[char_idx] < '0' || value[char_idx] > '9') {
      return std::nullopt;
    }
  }
  // from_chars takes "-" but not "+".
  const size_t parse_at = value[0] == '+' ? 1 : 0;
  int64_t number = 0;
  const auto [end, status] = std::from_chars(value.data() + parse_at, value.data() + value.size(), number);
  // Only the range can still fail here: 9223372036854775808 is refused, while -9223372036854775808
  // fits.
  if (status != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return number;
}

std::optional<uint64_t> cache_size_budget(int64_t pages) {
  if (pages > 0) {
    return static_cast<uint64_t>(pages);
  }
  if (pages == 0) {
    return std::nullopt;
  }
  // Negation in unsigned arithmetic: defined for INT64_MIN as well.
  const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(pages);
  // For -2000 this is 2048000 / 8192 = 250 pages; for -7 it is 7168 / 8192 = 0, raised to 1 below.
  // For INT64_MIN the product wraps to 0, which also ends as 1.
  const uint64_t budget = (magnitude * 1024u) / 8192u;
  return budget < 1 ? uint64_t{1} : budget;
}

// Every other value reads as off, including 2, YES and an empty one, so assigning any of them
// clears the flag.
bool pragma_flag_is_on(std::string_view value) {
  const std::string_view bare = strip_one_quote_pair(value);
  return bare == "1" || bare == "TRUE" || bare == "ON";
}

bool journal_mode_requests_wal(std::string_view value) { return strip_one_quote_pair(value) == "WAL"; }

std::string_view journal_mode_name(bool log_mode) { return log_mode ? "wal" : "delete"; }

std::string_view pragma_table_argument(std::string_view trimmed_text) {
  const size_t open = trimmed_text.find('(');
  const size_t close = trimmed_text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return {};
  }
  // "table_info( Users )" yields "Users" before trim_pragma_name runs, and "()" yields an empty
  // view because the length comes to 0.
  return trim_pragma_name(trim_space(trimmed_text.substr(open + 1, close - open - 1)));
}

Result<bool, EngineError> store_in_log_mode(store::Store& store) {
  // The u32 at offset 16 holds bytes 16 to 19 big-endian: byte 18 is its
  // second-lowest byte.
  constexpr size_t kWordOffset = store::kHeaderPageSizeOffset;
  // Ties the shift by 8 below to the header layout: if the byte moved within the word, the build
  // would stop instead of the wrong byte being read.
  static_assert(store::kHeaderWriteVersionOffset == kWordOffset + 2);
  auto word = store.pager().read_header_u32(kWordOffset);
  if (!word) {
    return store_error_to_engine_error(word.error());
  }
  // With a word of 0x10000202 the shift gives 0x100002 and the mask leaves 0x02, the byte at
  // offset 18.
  return ((*word >> 8) & 0xFFu) == store::kVersionWal;
}

namespace {

ResultSet single_value_result(std::string column, Value value) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({std::move(value)});
  return rows_result({std::move(column)}, std::move(rows));
}

Result<ResultSet, EngineError> journal_mode(EngineConnection& connection, std::string_view key)
    QEL_REQUIRES(connection.mutex()) {
  QEL_ASSIGN_OR_RETURN(bool log_mode, store_in_log_mode(*connection.store));
  // A store already in log mode skips the switch, so a read-only connection asking for WAL there
  // gets "wal" and no error. A request for any other mode changes nothing and answers the current
  // one.
  if (pragma_has_assignment(key) && journal_mode_requests_wal(pragma_assigned_value(key)) && !log_mode) {
    if (connection.read_only) {
      return readonly_write_error();
    }
    if (auto enabled = connection.store->enable_wal_mode(); !enabled) {
      return store_error_to_engine_error(enabled.error());
    }
    // Read again from the header, so the answer is the mode the store now records and not the one
    // asked for.
    QEL_ASSIGN_OR_RETURN(log_mode, store_in_log_mode(*connection.store));
  }
  return single_value_result("journal_mode", Value::text(std::string(journal_mode_name(log_mode))));
}

}  // namespace

Result<ResultSet, EngineError> emulate_pragma(EngineConnection& connection, std::string_view trimmed_text,
                                              std::string_view key) {
  switch (classify_pragma(key)) {
    case PragmaKind::kNone: return empty_result();
    case PragmaKind::kJournalMode: return journal_mode(connection, key);
    case PragmaKind::kForeignKeys: return single_value_result("foreign_keys", Value::integer(1));
    case PragmaKind::kCacheSize:
      if (pragma_has_assignment(key)) {
        // A value that is not an integer leaves the budget as it was and still answers an empty
        // result. Zero does reach the store, as no budget.
        if (auto pages = parse_pragma_integer(pragma_assigned_value(key))) {
          connection.store->set_cache_pages(cache_size_budget(*pages));
        }
      }
      return empty_result();
    case PragmaKind::kWalCheckpoint:
      if (connection.read_only) {
        return readonly_write_error();
      }
      if (auto done = connection.store->checkpoint(); !done) {
        return store_error_to_engine_error(done.error());
      }
      return empty_result();
    case PragmaKind::kQueryOnly:
      if (pragma_has_assignment(key)) {
        // An assignment answers no rows; only the form without "=" reports the flag.
        connection.query_only = pragma_flag_is_on(pragma_assigned_value(key));
        return empty_result();
      }
      return query_only_result(connection.query_only);
    case PragmaKind::kIndexList: {
      std::vector<std::vector<Value>> rows;
      // The name comes from trimmed_text because the key has lost its letter case.
      for (const IndexListEntry& entry : index_list_rows(connection.catalog, pragma_table_argument(trimmed_text))) {
        rows.push_back(entry.values());
      }
      return rows_result({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
    }
    case PragmaKind::kTableInfo: {
      std::vector<std::vector<Value>> rows;
      // An unknown table answers no rows: its error is dropped.
      if (auto info = table_info_rows(connection.catalog, pragma_table_argument(trimmed_text))) {
        for (const TableInfoRow& row : *info) {
          rows.push_back(row.values());
        }
      }
      return rows_result({"cid", "name", "type", "notnull", "dflt_value", "pk"}, std::move(rows));
    }
    case PragmaKind::kBusyTimeout:
      // Both forms answer the timeout now in force, so after a malformed value the caller sees the
      // old number.
      if (pragma_has_assignment(key)) {
        if (auto timeout = parse_pragma_integer(pragma_assigned_value(key))) {
          connection.busy_timeout = *timeout;
        }
      }
      return single_value_result("busy_timeout", Value::integer(connection.busy_timeout));
  }
  // Each enumerator returns inside the switch; this return only serves a value outside the enum.
  return empty_result();
}

RawSqlClass classify_raw_sql(bool& flag, std::string_view sql) {
  const std::string_view trimmed = trim_space(sql);
  const std::string key = ascii_upper(trimmed);
  // Tested before the flag is looked at, so that QUERY_ONLY = 0 can still switch the flag off
  // while it is set.
  if (key.starts_with("PRAGMA QUERY_ONLY")) {
    if (pragma_has_assignment(key)) {
      flag = pragma_flag_is_on(pragma_assigned_value(key));
      return {RawSqlClass::Kind::kFlagSet, flag, {}};
    }
    return {RawSqlClass::Kind::kFlagRead, flag, {}};
  }
  if (flag) {
    // The text test comes first because it is cheap; the parser runs only when the flag is set and
    // the text test found no write.
    if (is_write_statement(key)) {
      return {RawSqlClass::Kind::kWriteRefused, flag, {}};
    }
    auto parsed = sql::parse_sql(trimmed);
    if (parsed && is_write_kind(*parsed)) {
      return {RawSqlClass::Kind::kWriteRefused, flag, {}};
    }
  }
  // The text is a view of the caller's sql, not of the local key, so it stays valid only as long
  // as that buffer does.
  return {RawSqlClass::Kind::kPassThrough, flag, trimmed};
}

}  // namespace qel::engine
