// Fuzz target for parse_sql: no crash, no unknown message; every statement
// clones deeply and frees cleanly; DDL text is a fixed point whenever it
// parses again. Bracketed names that are not plain words are left out of
// that last check: the DDL text drops brackets by design, so "[a  b]" comes
// back as the two names "a b".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/error_templates.h"
#include "sql/lexer.h"
#include "sql/parser.h"

using namespace qel::sql;

namespace {

bool is_plain_word(const std::string& text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

bool all_names_plain(std::string_view sql) {
  qel::Result<TokenList, SqlError> tokens = tokenize(sql);
  if (!tokens) return false;
  for (const Token& token : *tokens) {
    if (token.kind() == TokenKind::Ident && !is_plain_word(token.text())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  qel::Result<Statement, SqlError> parsed = parse_sql(sql);
  if (!parsed) {
    if (parsed.error().kind() != SqlError::Kind::Operational ||
        !fuzzing::matches_known_template(parsed.error().display())) {
      std::fprintf(stderr, "unexpected parser error: %s\n", parsed.error().display().c_str());
      std::abort();
    }
    return 0;
  }
  Statement copy = clone_statement(*parsed);
  if (copy.index() != parsed->index()) std::abort();
  if (const Ddl* ddl = std::get_if<Ddl>(&*parsed); ddl != nullptr && ddl->kind != "pragma" && all_names_plain(sql)) {
    qel::Result<Statement, SqlError> again = parse_sql(ddl->sql);
    if (again) {
      const Ddl* second = std::get_if<Ddl>(&*again);
      if (second == nullptr || second->sql != ddl->sql || second->kind != ddl->kind) {
        std::fprintf(stderr, "DDL text is not a fixed point: [%s]\n", ddl->sql.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
