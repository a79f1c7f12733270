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

Result<TokenList, SqlError> tokenize(std::string_view sql) {
  if (size_t bad = first_invalid_utf8(sql); bad != std::string_view::npos) {
    return unexpected_near(sql, bad);
  }

  TokenList tokens;
  tokens.reserve(sql.size() / 4 + 2);
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    CodePoint cp = decode_at(sql, i);
    const char32_t c = cp.value;
    const size_t next = i + cp.length;
    const bool last = next == n;
    // Only ASCII followers matter to every two-character rule below.
    const char follower = last ? '\0' : sql[next];

    // Rule 1.
    if (c == ' ') {
      i = next;
      continue;
    }
    // Rule 2.
    if (c == '-') {
      if (follower != '-') return unexpected_near(sql, i);
      size_t line_feed = sql.find('\n', next + 1);
      i = line_feed == std::string_view::npos ? n : line_feed;
      continue;
    }
    // Rule 3.
    if (is_other_space(c)) {
      i = next;
      continue;
    }
    bool to_rule_six = false;
    // Rule 4.
    if (last) {
      if (is_punct_char(c)) {
        tokens.push_back(Token::punct(c));
      } else if (c == '<' || c == '=' || c == '>') {
        tokens.push_back(Token::op(std::string(1, static_cast<char>(c))));
      } else if (c == '?') {
        tokens.push_back(Token::placeholder());
      } else if (c == ':') {
        return unexpected_near(sql, i);
      } else {
        to_rule_six = true;
      }
      if (!to_rule_six) {
        i = next;
        continue;
      }
    }
    // Rule 5.
    if (!to_rule_six && c >= '!' && c <= '?') {
      if (c == '!') {
        if (follower != '=') return unexpected_near(sql, i);
        tokens.push_back(Token::op("!="));
        i = next + 1;
        continue;
      }
      if (is_punct_char(c)) {
        tokens.push_back(Token::punct(c));
        i = next;
        continue;
      }
      if (c == ':') {
        if (!is_ascii_letter(follower) && follower != '_') return unexpected_near(sql, i);
        size_t end = next;
        while (end < n && is_word_char(sql[end])) ++end;
        tokens.push_back(Token::named_param(std::string(sql.substr(next, end - next))));
        i = end;
        continue;
      }
      if (c == '<') {
        if (follower == '=' || follower == '>') {
          tokens.push_back(Token::op(follower == '=' ? "<=" : "<>"));
          i = next + 1;
        } else {
          tokens.push_back(Token::op("<"));
          i = next;
        }
        continue;
      }
      if (c == '=') {
        tokens.push_back(Token::op("="));
        i = follower == '=' ? next + 1 : next;
        continue;
      }
      if (c == '>') {
        if (follower == '=') {
          tokens.push_back(Token::op(">="));
          i = next + 1;
        } else {
          tokens.push_back(Token::op(">"));
          i = next;
        }
        continue;
      }
      if (c == '?') {
        tokens.push_back(Token::placeholder());
        i = next;
        continue;
      }
      // Digits, quotes and the remaining symbols of the range: rule 6.
    }

    // Rule 6.
    if (c == '\'') {
      size_t j = next;
      while (true) {
        if (j >= n) return unexpected_near(sql, i);
        char b = sql[j];
        if (b == '\\') {
          ++j;
          if (j < n) j += decode_at(sql, j).length;
          continue;
        }
        if (b == '\'') break;
        j += decode_at(sql, j).length;
      }
      tokens.push_back(Token::string(std::string(sql.substr(i, j + 1 - i))));
      i = j + 1;
      continue;
    }
    if (c >= '0' && c <= '9') {
      size_t end = i;
      while (end < n && is_ascii_digit(sql[end])) ++end;
      if (end + 1 < n && sql[end] == '.' && is_ascii_digit(sql[end + 1])) {
        size_t frac_end = end + 1;
        while (frac_end < n && is_ascii_digit(sql[frac_end])) ++frac_end;
        std::string_view text = sql.substr(i, frac_end - i);
        Result<double, SqlError> value = convert_real(text);
        if (!value) return std::move(value).error();
        tokens.push_back(Token::real(*value));
        i = frac_end;
        continue;
      }
      std::string_view digits = sql.substr(i, end - i);
      uint64_t value = 0;
      bool overflow = false;
      for (char d : digits) {
        uint64_t digit = static_cast<uint64_t>(d - '0');
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
          overflow = true;
          break;
        }
        value = value * 10 + digit;
      }
      if (overflow) {
        return SqlError::operational("invalid integer literal: " + std::string(digits));
      }
      tokens.push_back(Token::integer(static_cast<int64_t>(value)));
      i = end;
      continue;
    }
    if ((c == 'X' || c == 'x') && follower == '\'' && next + 1 < n) {
      size_t j = next + 1;
      while (j < n && is_hex_digit(sql[j])) ++j;
      if (j < n && sql[j] == '\'') {
        tokens.push_back(Token::blob(std::string(sql.substr(i, j + 1 - i))));
        i = j + 1;
        continue;
      }
      // Not a blob after all: the letter is read as a word below.
    }
    if (c == '[') {
      size_t close = sql.find(']', next);
      if (close == std::string_view::npos || close == next) return unexpected_near(sql, i);
      tokens.push_back(Token::ident(std::string(sql.substr(next, close - next))));
      i = close + 1;
      continue;
    }
    if (c < 0x80 && (is_ascii_letter(static_cast<char>(c)) || c == '_')) {
      size_t end = next;
      while (end < n && is_word_char(sql[end])) ++end;
      std::string_view word = sql.substr(i, end - i);
      tokens.push_back(is_keyword(word) ? Token::keyword(std::string(word)) : Token::ident(std::string(word)));
      i = end;
      continue;
    }
    return unexpected_near(sql, i);
  }
  tokens.push_back(Token::eof());
  return tokens;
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
