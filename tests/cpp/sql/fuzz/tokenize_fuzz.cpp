// Fuzz target for the lexer: no crash, no unknown message, and every token
// keeps the promises the parsers rely on.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/error_templates.h"
#include "sql/lexer.h"

using namespace qel::sql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  qel::Result<TokenList, SqlError> tokens = tokenize(sql);
  if (!tokens) {
    if (tokens.error().kind() != SqlError::Kind::Operational ||
        !fuzzing::matches_known_template(tokens.error().display())) {
      std::fprintf(stderr, "unexpected lexer error: %s\n", tokens.error().display().c_str());
      std::abort();
    }
    return 0;
  }
  if (tokens->empty() || tokens->back().kind() != TokenKind::Eof) std::abort();
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    const Token& token = (*tokens)[i];
    if (token.kind() == TokenKind::Eof) std::abort();
    if (token.kind() == TokenKind::Integer && token.integer() < 0) std::abort();
    if (token.kind() == TokenKind::Real) {
      // The display text reads back as the same float.
      std::string text = token_text(token);
      if (std::isfinite(token.real()) && std::strtod(text.c_str(), nullptr) != token.real()) std::abort();
    }
    if (token.kind() == TokenKind::String &&
        (token.text().size() < 2 || token.text().front() != '\'' || token.text().back() != '\'')) {
      std::abort();
    }
  }
  return 0;
}
