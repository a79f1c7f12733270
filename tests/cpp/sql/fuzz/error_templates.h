// The fixed error templates of the SQL front end. The fuzz targets check
// that every refusal is worded by one of them: an unexpected text means a
// path that builds messages ad hoc (or garbage from a memory error).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::sql::fuzzing {

// {prefix}{any text, when `any`}{suffix}{one or more digits, when `digits`}.
struct ErrorTemplate {
  // Compared literally. With neither flag set, prefix and suffix joined are the entire message.
  std::string prefix;
  // The free text may be empty, as in got '' at the end of input.
  bool any;
  std::string suffix;
  // The digits are cut off the end before the other parts are compared, so the suffix must
  // describe what stands directly before them. A fixed number, such as the 0 in the datetime()
  // entry, belongs in the prefix with this flag off.
  bool digits;
};

// Has to be kept in step with the parser's wording: a new or reworded message is unknown until it
// is listed here. The order of entries does not affect the outcome, because one match is enough.
inline std::vector<ErrorTemplate> build_error_templates() {
  // Limits such as 1000, 50 and 256 are spelled out in the texts, so changing one in the parser
  // means changing its entry too.
  std::vector<ErrorTemplate> out = {
      // Lexer.
      {"unexpected token near: ", true, "", false},
      {"invalid integer literal: ", true, "", false},
      {"invalid real literal: ", true, "", false},
      // Statements.
      {"empty SQL statement", false, "", false},
      {"CTEs (WITH ... AS) are not supported in this SQL subset", false, "", false},
      {"unsupported statement type: '", true, "'", false},
      {"UNION is not supported; set operations are outside the supported grammar", false, "", false},
      {"INTERSECT is not supported; set operations are outside the supported grammar", false, "", false},
      {"EXCEPT is not supported; set operations are outside the supported grammar", false, "", false},
      {"unexpected trailing tokens after statement: '", true, "' at position ", true},
      {"expected IGNORE or REPLACE after OR, got '", true, "' at position ", true},
      {"expected NOTHING or UPDATE after DO, got '", true, "'", false},
      // Expressions.
      {"window functions (OVER) are not supported in this SQL subset", false, "", false},
      {"subquery in IN (...) is not supported; use parameterized IN (?, ...) instead", false, "", false},
      {"IN list exceeds maximum allowed size of 1000; reduce the number of items or use a temporary table", false, "",
       false},
      {"subquery is not supported in this SQL subset", false, "", false},
      {"expression nesting depth exceeds maximum of 50; simplify the predicate", false, "", false},
      {"COALESCE nesting depth exceeds maximum of 256; simplify the expression", false, "", false},
      {"COALESCE expects exactly 2 arguments, got ", false, "", true},
      {"datetime() expects at least 1 argument, got 0", false, "", false},
      {"unexpected keyword EXCLUDED in expression context", false, "", false},
      {"unexpected token '", true, "' in expression", false},
      {"non-hexadecimal number found in fromhex() arg at position ", false, "", true},
      // SELECT.
      {"DISTINCT is not supported in this SQL subset", false, "", false},
      {"expected table name, got '", true, "'", false},
      {"JOIN (", true, ") is not supported; only single-table queries are allowed", false},
      {"HAVING without GROUP BY is not supported", false, "", false},
      {"HAVING COUNT(*) expects a comparison operator, got '", true, "'", false},
      {"a grouped COUNT(*) select list supports only plain columns beside the aggregate", false, "", false},
      {"a COALESCE projection requires an output name (use AS <name>)", false, "", false},
      {"function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
       "aggregates, or COALESCE(col, lit)",
       false, "", false},
  };
  // The cursor: every word a parser demands, and every token kind.
  for (const char* word : {"(", ")", "*", ".", "=", "FROM", "SELECT", "INSERT", "INTO", "VALUES", "CONFLICT", "DO",
                           "SET", "UPDATE", "DELETE", "BY", "COUNT", "NULL"}) {
    // For the word FROM this accepts, for example, expected 'FROM', got 'x' at position 3.
    out.push_back({std::string("expected '") + word + "', got '", true, "' at position ", true});
  }
  for (const char* kind :
       {"KEYWORD", "IDENT", "INTEGER", "REAL", "STRING", "BLOB", "PLACEHOLDER", "NAMED_PARAM", "OP", "PUNCT", "EOF"}) {
    // The token text between the quotes may hold quotes itself: in got STRING (''a'') the free
    // part is 'a' with its own quotes.
    out.push_back({std::string("expected identifier or name, got ") + kind + " ('", true, "')", false});
    out.push_back({std::string("expected token type INTEGER, got ") + kind + " ('", true, "')", false});
  }
  return out;
}

// Example with expected ')', got '' at position 6: the digit 6 is cut off, the prefix ends after
// got ', the suffix is ' at position with its trailing space, and the free text between them is
// empty.
inline bool matches(const ErrorTemplate& t, std::string_view message) {
  if (t.digits) {
    size_t end = message.size();
    while (end > 0 && message[end - 1] >= '0' && message[end - 1] <= '9') --end;
    // Nothing was cut off, so the number the template requires is missing.
    if (end == message.size()) return false;
    message = message.substr(0, end);
  }
  if (!t.any) return message == t.prefix + t.suffix;
  // The length test stops prefix and suffix from sharing characters. Without it, unsupported
  // statement type: ' would match with its one quote serving as both the end of the prefix and the
  // suffix. It also keeps the offset of the second substr within the message.
  return message.size() >= t.prefix.size() + t.suffix.size() && message.substr(0, t.prefix.size()) == t.prefix &&
         message.substr(message.size() - t.suffix.size()) == t.suffix;
}

inline bool matches_known_template(std::string_view message) {
  // Built on the first call and reused afterwards, since a fuzz target may ask for every refused
  // input.
  static const std::vector<ErrorTemplate> templates = build_error_templates();
  for (const ErrorTemplate& t : templates) {
    if (matches(t, message)) return true;
  }
  return false;
}

}  // namespace qel::sql::fuzzing
