#include "embed/tokenizer.h"

namespace qel::embed {

struct Tokenizer::Impl {};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path&) {
  return TokenizerError{"tokenizer.json loading is not available yet"};
}
Result<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view) {
  return TokenizerError{"tokenizer.json loading is not available yet"};
}
Result<void, TokenizerError> Tokenizer::set_truncation(size_t, size_t) { return {}; }
void Tokenizer::clear_truncation() {}
Result<Encoding, TokenizerError> Tokenizer::encode(std::string_view, bool) const {
  return TokenizerError{"tokenizer.json loading is not available yet"};
}
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }

}  // namespace qel::embed
