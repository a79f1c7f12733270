/*
 * Sorts statements into writes and reads, first by raw key text and then by parsed kind, and picks
 * the route for parsed DDL. The rename, drop and index detectors share one method: split the text
 * at white space, match keywords on an upper-cased copy, and take names from the original words at
 * the same positions. No state is kept between calls.
 */
#include "engine/connection/write_classification.h"

#include <array>
#include <vector>

#include "engine/catalog/ddl_cursor.h"
#include "engine/text_space.h"

namespace qel::engine {

namespace {

constexpr std::array<std::string_view, 6> kWriteWords = {"INSERT", "UPDATE", "DELETE", "CREATE", "ALTER", "DROP"};

// The result is a view into the argument's characters, so it is valid only as long as they are.
// Text made up wholly of trimmed characters gives an empty view.
std::string_view trim_chars(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// Output index i belongs to input index i. The detectors rely on this to test a keyword here and
// read the name, with its case intact, from the input.
std::vector<std::string> upper_words(const std::vector<std::string_view>& words) {
  std::vector<std::string> upper;
  upper.reserve(words.size());
  for (std::string_view word : words) {
    upper.push_back(ascii_upper(word));
  }
  return upper;
}

}  // namespace

bool is_write_statement(std::string_view key) {
  for (std::string_view word : kWriteWords) {
    // The size test comes first, so the white-space probe is made only where a character follows
    // the word. "DROP" and "DROP TABLE T" match; "DROPPED" does not, because "P" follows the word.
    if (key.starts_with(word) && (key.size() == word.size() || unicode_space_length(key, word.size()) > 0)) {
      return true;
    }
  }
  return false;
}

EngineError readonly_write_error() { return EngineError::operational("attempt to write a readonly database"); }

bool is_write_kind(const sql::Statement& statement) {
  if (const auto* ddl = std::get_if<sql::Ddl>(&statement)) {
    return ddl->kind != "pragma";
  }
  // Whatever is not a SELECT counts as a write, so a newly added statement type is refused on
  // read-only connections until it is exempted here.
  return !std::holds_alternative<sql::SelectStatement>(statement);
}

DdlRoute ddl_route(const sql::Ddl& ddl) {
  if (ddl.kind == "create_table") {
    return DdlRoute::kCreateTable;
  }
  if (ddl.kind == "pragma") {
    return DdlRoute::kNoOp;
  }
  // Any kind not named above lands here, including a new one.
  return DdlRoute::kExecuteDdl;
}

std::string_view trim_name_and_semicolon(std::string_view name) { return trim_chars(name, "\";[]"); }
std::string_view trim_name_quotes(std::string_view name) { return trim_chars(name, "\"[]"); }
std::string_view trim_pragma_name(std::string_view name) { return trim_chars(name, "\"'[]"); }

bool is_create_index_text(std::string_view text) {
  const std::vector<std::string> words = upper_words(split_space(text));
  if (words.size() >= 2 && words[0] == "CREATE" && words[1] == "INDEX") {
    return true;
  }
  return words.size() >= 3 && words[0] == "CREATE" && words[1] == "UNIQUE" && words[2] == "INDEX";
}

std::optional<std::pair<std::string, std::string>> detect_table_rename(std::string_view text) {
  const std::vector<std::string_view> words = split_space(text);
  const std::vector<std::string> upper = upper_words(words);
  if (words.size() < 3 || upper[0] != "ALTER") {
    return std::nullopt;
  }
  for (size_t word_idx = 0; word_idx < upper.size(); ++word_idx) {
    if (upper[word_idx] != "RENAME") {
      continue;
    }
    // Only the first RENAME decides.
    if (word_idx + 2 < upper.size() && upper[word_idx + 1] == "TO") {
      // For "ALTER TABLE a RENAME TO b;" RENAME is word 3, so the new name is word 5, "b;",
      // trimmed to "b". The old name is word 2.
      return std::make_pair(std::string(trim_name_quotes(words[2])),
                            std::string(trim_name_and_semicolon(words[word_idx + 2])));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> detect_drop_table(std::string_view text) {
  const std::vector<std::string_view> words = split_space(text);
  const std::vector<std::string> upper = upper_words(words);
  if (upper.size() < 2 || upper[0] != "DROP" || upper[1] != "TABLE") {
    return std::nullopt;
  }
  size_t name_idx = 2;
  // Four words are enough to skip the IF EXISTS pair. "DROP TABLE IF EXISTS" alone then points at
  // index 4, past the end, and the check below returns none.
  if (upper.size() >= 4 && upper[2] == "IF" && upper[3] == "EXISTS") {
    name_idx = 4;
  }
  if (name_idx >= words.size()) {
    return std::nullopt;
  }
  return std::string(trim_name_and_semicolon(words[name_idx]));
}

}  // namespace qel::engine
