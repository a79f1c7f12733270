#include "sql/ddl.h"

#include <cmath>
#include <string_view>

namespace qel::sql {

namespace {

// The `index`-th blank-separated word of `text` (words may be empty only
// if the text held double blanks, which a rebuilt text never does).
std::string_view word_at(std::string_view text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) return {};
    start = blank + 1;
  }
  size_t end = text.find(' ', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool has_word_at(std::string_view text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) return false;
    start = blank + 1;
  }
  return true;
}

}  // namespace

std::string join_remaining_tokens(Parser& parser) {
  std::string sql;
  bool first = true;
  while (!parser.at_eof()) {
    if (!first) sql.push_back(' ');
    first = false;
    const Token& token = parser.advance();
    append_token_text(token, sql);
    // An integral REAL shows without a fractional part, and from 2^63 up
    // those digits no longer lex as an INTEGER: the logged text would fail
    // at replay and the database would not open. A ".0" keeps it a REAL;
    // the rebuilt text re-tokenizes to itself.
    if (token.kind() == TokenKind::Real && std::isfinite(token.real()) && token.real() >= 9223372036854775808.0) {
      sql += ".0";
    }
  }
  return sql;
}

Ddl classify_ddl(Parser& parser) {
  std::string first_word = parser.peek_upper();
  std::string sql = join_remaining_tokens(parser);

  std::string kind;
  if (first_word == "DROP") {
    kind = "drop_table";
  } else if (first_word == "ALTER") {
    // Searched in the whole text, literals included; a statement that holds
    // both markers is a rename.
    std::string upper = ascii_upper(sql);
    if (upper.find(" RENAME ") != std::string::npos) {
      kind = "alter_rename_table";
    } else if (upper.find(" DROP ") != std::string::npos) {
      kind = "alter_drop_column";
    } else {
      kind = "alter_add_column";
    }
  } else if (first_word == "CREATE") {
    bool index = false;
    if (has_word_at(sql, 1)) {
      std::string second = ascii_upper(word_at(sql, 1));
      index =
          second == "INDEX" || (second == "UNIQUE" && has_word_at(sql, 2) && ascii_upper(word_at(sql, 2)) == "INDEX");
    }
    kind = index ? "create_index" : "create_table";
  } else {
    kind = "pragma";
  }
  return Ddl{std::move(kind), std::move(sql)};
}

}  // namespace qel::sql
