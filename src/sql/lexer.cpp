// Lexing rules, applied at each code point in this order (the order carries
// the dialect's quirks, so keep it):
//   1. U+0020 is skipped.
//   2. "--" comments run to the next line feed; a lone "-" is an error.
//   3. Other Unicode white space (the fixed list in is_other_space) is skipped.
//   4. The last code point of the text: punctuation, a one-character
//      operator, "?" or an error for ":"; anything else goes to rule 6.
//   5. "!" .. "?": "!=", punctuation, ":name", "<" "<=" "<>" "=" "==" ">"
//      ">=", "?"; other characters of the range go to rule 6.
//   6. String, number, blob, bracketed name, word; anything else is an error.
// The scan walks UTF-8 bytes but steps and counts by code points; the input
// is validated first so a multi-byte sequence is never split, not even in an
// error excerpt.
#include "sql/lexer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include <vector>

#include "sql/real_text.h"

namespace qel::sql {

namespace {

constexpr size_t kExcerptCodePoints = 20;
constexpr size_t kLongestKeyword = 13;  // AUTOINCREMENT

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

struct CodePoint {
  char32_t value;
  size_t length;  // bytes
};

// REQUIRES: `s` is valid UTF-8 and at < s.size().
CodePoint decode_at(std::string_view s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F)), 2};
  if (lead < 0xF0) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F)), 3};
  }
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
                                (byte(at + 3) & 0x3F)),
          4};
}

// Up to 20 code points from `at`; bytes that are not valid UTF-8 show as
// U+FFFD so the excerpt itself is always valid text.
std::string excerpt(std::string_view s, size_t at) {
  std::string out;
  size_t taken = 0;
  while (at < s.size() && taken < kExcerptCodePoints) {
    size_t length = utf8_sequence_length(s, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(s.substr(at, length));
    }
    at += length;
    ++taken;
  }
  return out;
}

SqlError unexpected_near(std::string_view s, size_t at) {
  return SqlError::operational("unexpected token near: " + excerpt(s, at));
}

// Rule 3's white space (U+0020 is rule 1's).
bool is_other_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_punct_char(char32_t c) { return c == '(' || c == ')' || c == '*' || c == ',' || c == '.' || c == ';'; }

constexpr std::array<std::string_view, 55> kKeywords = {
    "SELECT",        "INSERT",   "UPDATE",  "DELETE",   "FROM",    "WHERE",  "AND",   "OR",    "NOT",      "IS",
    "NULL",          "IN",       "LIKE",    "LIMIT",    "INTO",    "VALUES", "SET",   "ON",    "CONFLICT", "DO",
    "NOTHING",       "EXCLUDED", "CREATE",  "TABLE",    "IF",      "EXISTS", "INDEX", "ALTER", "ADD",      "COLUMN",
    "PRAGMA",        "BEGIN",    "COMMIT",  "ROLLBACK", "INTEGER", "TEXT",   "REAL",  "BLOB",  "PRIMARY",  "KEY",
    "AUTOINCREMENT", "UNIQUE",   "DEFAULT", "ORDER",    "BY",      "ASC",    "DESC",  "COUNT", "SUM",      "MIN",
    "MAX",           "IGNORE",   "REPLACE", "TRUE",     "FALSE"};

bool is_keyword(std::string_view word) {
  if (word.size() > kLongestKeyword) return false;
  char upper[kLongestKeyword];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Every word of every statement comes through here (the DDL log replays
  // thousands at each open): look only at the keywords of the same length
  // and first letter.
  static const auto kBuckets = [] {
    std::array<std::array<std::vector<std::string_view>, 26>, kLongestKeyword + 1> buckets;
    for (std::string_view keyword : kKeywords) buckets[keyword.size()][keyword[0] - 'A'].push_back(keyword);
    return buckets;
  }();
  if (word.empty() || upper[0] < 'A' || upper[0] > 'Z') return false;
  std::string_view key(upper, word.size());
  for (std::string_view keyword : kBuckets[key.size()][key[0] - 'A']) {
    // At most 13 bytes: a plain loop beats a call to memcmp.
    size_t at = 1;
    while (at < key.size() && keyword[at] == key[at]) ++at;
    if (at == key.size()) return true;
  }
  return false;
}

size_t first_invalid_utf8(std::string_view s) {
  size_t at = 0;
  while (at < s.size()) {
    if (static_cast<uint8_t>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    size_t length = utf8_sequence_length(s, at);
    if (length == 0) return at;
    at += length;
  }
  return std::string_view::npos;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decimal text to the nearest float. Values beyond the largest float round
// to infinity and values below the smallest subnormal to zero, as
// round-to-nearest gives; from_chars reports both as out of range.
Result<double, SqlError> convert_real(std::string_view text) {
  double value = 0;
  std::from_chars_result res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ptr != text.data() + text.size()) {
    return SqlError::operational("invalid real literal: " + std::string(text));
  }
  if (res.ec == std::errc::result_out_of_range) {
    bool integral_part_nonzero = false;
    for (char c : text) {
      if (c == '.') break;
      if (c != '0') integral_part_nonzero = true;
    }
    return integral_part_nonzero ? HUGE_VAL : 0.0;
  }
  if (res.ec != std::errc()) {
    return SqlError::operational("invalid real literal: " + std::string(text));
  }
  return value;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Keyword: return "KEYWORD";
    case TokenKind::Ident: return "IDENT";
    case TokenKind::Integer: return "INTEGER";
    case TokenKind::Real: return "REAL";
    case TokenKind::String: return "STRING";
    case TokenKind::Blob: return "BLOB";
    case TokenKind::Placeholder: return "PLACEHOLDER";
    case TokenKind::NamedParam: return "NAMED_PARAM";
    case TokenKind::Op: return "OP";
    case TokenKind::Punct: return "PUNCT";
    case TokenKind::Eof: return "EOF";
  }
  return "EOF";
}

const std::vector<std::string_view>& keyword_table() {
  static const std::vector<std::string_view> table(kKeywords.begin(), kKeywords.end());
  return table;
}

namespace {

// The tokens of one statement, made by applying the rules of the opening
// comment at each code point in turn. Each step looks at the code point at
// `at` and returns the offset past what it took, kNotMine when the code
// point is a later rule's, or kFault once it has stored the error.
// The steps are forced inline: every statement the statement cache misses
// comes through here, and left to itself GCC makes a call per token of one
// rule or another (which one shifts with the code around it), where the
// steps written as one loop had none.
class Lexer {
 public:
  // REQUIRES: `sql` is valid UTF-8.
  explicit Lexer(std::string_view sql) : sql_(sql), n_(sql.size()) { tokens_.reserve(sql.size() / 4 + 2); }

  Result<TokenList, SqlError> run() {
    size_t at = 0;
    while (at < n_) {
      at = lex_at(at);
      if (at == kFault) return std::move(*fault_);
    }
    tokens_.push_back(Token::eof());
    return std::move(tokens_);
  }

 private:
  // Every step takes at least one code point, so no step ends at offset 0.
  static constexpr size_t kNotMine = 0;
  static constexpr size_t kFault = std::string_view::npos;

  // The code point at `at` and the byte after it.
  struct Here {
    size_t at;
    char32_t c;
    size_t next;  // where the following code point starts
    bool last;    // the text's last code point
    // The byte at `next`, '\0' after the last code point. Every
    // two-character rule wants an ASCII follower, and the lead byte of a
    // multi-byte code point matches none of them.
    char follower;
  };

  // The rules in their order: the first that takes the code point makes
  // (or skips) the token.
  [[gnu::always_inline]] size_t lex_at(size_t at) {
    const CodePoint cp = decode_at(sql_, at);
    const size_t next = at + cp.length;
    const bool last = next == n_;
    const Here here{at, cp.value, next, last, last ? '\0' : sql_[next]};
    if (const size_t end = skip_space_or_comment(here)) return end;
    if (here.last) {
      if (const size_t end = lex_last_code_point(here)) return end;
    } else if (here.c >= '!' && here.c <= '?') {
      if (const size_t end = lex_symbol(here)) return end;
    }
    return lex_literal_or_word(here);
  }

  // Rules 1 to 3: U+0020, "--" comments and other white space make no token.
  [[gnu::always_inline]] size_t skip_space_or_comment(const Here& here) {
    if (here.c == ' ') return here.next;
    if (here.c == '-') {
      if (here.follower != '-') return fault_near(here.at);
      const size_t line_feed = sql_.find('\n', here.next + 1);
      return line_feed == std::string_view::npos ? n_ : line_feed;
    }
    if (is_other_space(here.c)) return here.next;
    return kNotMine;
  }

  // Rule 4: the text's last code point has no follower, so a symbol there is
  // always its one-character form, and ":" (a parameter without a name) is
  // an error.
  [[gnu::always_inline]] size_t lex_last_code_point(const Here& here) {
    const char32_t c = here.c;
    if (is_punct_char(c)) {
      tokens_.push_back(Token::punct(c));
    } else if (c == '<' || c == '=' || c == '>') {
      tokens_.push_back(Token::op(std::string(1, static_cast<char>(c))));
    } else if (c == '?') {
      tokens_.push_back(Token::placeholder());
    } else if (c == ':') {
      return fault_near(here.at);
    } else {
      return kNotMine;
    }
    return here.next;
  }

  // Rule 5: the symbols of "!" .. "?", each of which may take its follower.
  // Digits, quotes and the range's remaining symbols are rule 6's.
  [[gnu::always_inline]] size_t lex_symbol(const Here& here) {
    const char32_t c = here.c;
    const char follower = here.follower;
    if (c == '!') {
      if (follower != '=') return fault_near(here.at);
      tokens_.push_back(Token::op("!="));
      return here.next + 1;
    }
    if (is_punct_char(c)) {
      tokens_.push_back(Token::punct(c));
      return here.next;
    }
    if (c == ':') return lex_named_param(here);
    if (c == '<') {
      if (follower == '=' || follower == '>') {
        tokens_.push_back(Token::op(follower == '=' ? "<=" : "<>"));
        return here.next + 1;
      }
      tokens_.push_back(Token::op("<"));
      return here.next;
    }
    if (c == '=') {
      // "==" is "=".
      tokens_.push_back(Token::op("="));
      return follower == '=' ? here.next + 1 : here.next;
    }
    if (c == '>') {
      if (follower == '=') {
        tokens_.push_back(Token::op(">="));
        return here.next + 1;
      }
      tokens_.push_back(Token::op(">"));
      return here.next;
    }
    if (c == '?') {
      tokens_.push_back(Token::placeholder());
      return here.next;
    }
    return kNotMine;
  }

  // ":" and a name that starts with a letter or "_".
  [[gnu::always_inline]] size_t lex_named_param(const Here& here) {
    if (!is_ascii_letter(here.follower) && here.follower != '_') return fault_near(here.at);
    const size_t end = word_end(here.next);
    tokens_.push_back(Token::named_param(std::string(sql_.substr(here.next, end - here.next))));
    return end;
  }

  // Rule 6: literals and words; whatever none of them takes is an error.
  [[gnu::always_inline]] size_t lex_literal_or_word(const Here& here) {
    const char32_t c = here.c;
    if (c == '\'') return lex_string(here);
    if (c >= '0' && c <= '9') return lex_number(here.at);
    if ((c == 'X' || c == 'x') && here.follower == '\'' && here.next + 1 < n_) {
      if (const size_t end = lex_blob(here)) return end;
      // Not a blob after all: the letter is read as a word below.
    }
    if (c == '[') return lex_bracketed_name(here);
    if (c < 0x80 && (is_ascii_letter(static_cast<char>(c)) || c == '_')) return lex_word(here.at, here.next);
    return fault_near(here.at);
  }

  // A quoted string up to the next quote that no backslash escapes. The
  // token keeps the quotes and the escapes as written; stepping by code
  // points keeps an escaped multi-byte character whole.
  [[gnu::always_inline]] size_t lex_string(const Here& here) {
    size_t close = here.next;
    while (true) {
      if (close >= n_) return fault_near(here.at);
      const char byte = sql_[close];
      if (byte == '\\') {
        ++close;
        if (close < n_) close += decode_at(sql_, close).length;
        continue;
      }
      if (byte == '\'') break;
      close += decode_at(sql_, close).length;
    }
    tokens_.push_back(Token::string(std::string(sql_.substr(here.at, close + 1 - here.at))));
    return close + 1;
  }

  // Digits, then a fraction when "." and a digit follow them. The lexer
  // never sees a sign: a "-" is rule 2's.
  [[gnu::always_inline]] size_t lex_number(size_t at) {
    size_t end = at;
    while (end < n_ && is_ascii_digit(sql_[end])) ++end;
    if (end + 1 < n_ && sql_[end] == '.' && is_ascii_digit(sql_[end + 1])) return lex_real(at, end + 1);
    return lex_integer(at, end);
  }

  [[gnu::always_inline]] size_t lex_real(size_t at, size_t fraction) {
    size_t end = fraction;
    while (end < n_ && is_ascii_digit(sql_[end])) ++end;
    Result<double, SqlError> value = convert_real(sql_.substr(at, end - at));
    if (!value) return fault(std::move(value).error());
    tokens_.push_back(Token::real(*value));
    return end;
  }

  // An integer literal must fit a signed 64-bit value as it stands.
  [[gnu::always_inline]] size_t lex_integer(size_t at, size_t end) {
    const std::string_view digits = sql_.substr(at, end - at);
    uint64_t value = 0;
    for (const char d : digits) {
      const uint64_t digit = static_cast<uint64_t>(d - '0');
      if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
        return fault(SqlError::operational("invalid integer literal: " + std::string(digits)));
      }
      value = value * 10 + digit;
    }
    tokens_.push_back(Token::integer(static_cast<int64_t>(value)));
    return end;
  }

  // X'..' with hex digits up to the closing quote; kNotMine when no quote
  // closes the digits, and the X is a word's first letter.
  [[gnu::always_inline]] size_t lex_blob(const Here& here) {
    size_t close = here.next + 1;
    while (close < n_ && is_hex_digit(sql_[close])) ++close;
    if (close >= n_ || sql_[close] != '\'') return kNotMine;
    tokens_.push_back(Token::blob(std::string(sql_.substr(here.at, close + 1 - here.at))));
    return close + 1;
  }

  // "[name]": any text up to the first "]", not empty.
  [[gnu::always_inline]] size_t lex_bracketed_name(const Here& here) {
    const size_t close = sql_.find(']', here.next);
    if (close == std::string_view::npos || close == here.next) return fault_near(here.at);
    tokens_.push_back(Token::ident(std::string(sql_.substr(here.next, close - here.next))));
    return close + 1;
  }

  // A keyword when the keyword table holds it in any case, else a name.
  [[gnu::always_inline]] size_t lex_word(size_t at, size_t next) {
    const size_t end = word_end(next);
    const std::string_view word = sql_.substr(at, end - at);
    tokens_.push_back(is_keyword(word) ? Token::keyword(std::string(word)) : Token::ident(std::string(word)));
    return end;
  }

  [[gnu::always_inline]] size_t word_end(size_t from) const {
    size_t end = from;
    while (end < n_ && is_word_char(sql_[end])) ++end;
    return end;
  }

  size_t fault(SqlError error) {
    fault_ = std::move(error);
    return kFault;
  }
  size_t fault_near(size_t at) { return fault(unexpected_near(sql_, at)); }

  const std::string_view sql_;
  const size_t n_;
  TokenList tokens_;
  std::optional<SqlError> fault_;
};

}  // namespace

Result<TokenList, SqlError> tokenize(std::string_view sql) {
  // Validated first, so that no step splits a multi-byte sequence.
  if (size_t bad = first_invalid_utf8(sql); bad != std::string_view::npos) {
    return unexpected_near(sql, bad);
  }
  return Lexer(sql).run();
}

void append_token_text(const Token& token, std::string& out) {
  switch (token.kind()) {
    case TokenKind::Keyword:
    case TokenKind::Ident:
    case TokenKind::String:
    case TokenKind::Blob:
    case TokenKind::Op: out += token.text(); return;
    case TokenKind::Integer: {
      char buffer[24];
      std::to_chars_result res = std::to_chars(buffer, buffer + sizeof buffer, token.integer());
      out.append(buffer, res.ptr);
      return;
    }
    case TokenKind::Real: out += shortest_real_text(token.real()); return;
    case TokenKind::Placeholder: out.push_back('?'); return;
    case TokenKind::NamedParam:
      out.push_back(':');
      out += token.text();
      return;
    case TokenKind::Punct: append_utf8(token.punct(), out); return;
    case TokenKind::Eof: return;
  }
}

std::string token_text(const Token& token) {
  std::string out;
  append_token_text(token, out);
  return out;
}

}  // namespace qel::sql
