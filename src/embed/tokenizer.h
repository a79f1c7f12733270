// Tokenizer: the Hugging Face tokenizer.json format, exact for BERT files.
//
// Pipeline of encode(text), as the file configures it:
//   1. added tokens are matched on the raw text (leftmost-longest), those
//      marked "normalized" on the normalized remainder; matched pieces skip
//      everything below and map straight to their ids;
//   2. normalizer (BertNormalizer, Lowercase, NFD/NFC/NFKD/NFKC,
//      StripAccents, Strip, Replace, Prepend, Sequence, ...);
//   3. pre-tokenizer (BertPreTokenizer, Whitespace, WhitespaceSplit,
//      Punctuation, Digits, Split, Sequence, ...);
//   4. model: WordPiece (greedy longest match with "##", over-long words and
//      unmatchable words become the unknown token);
//   5. truncation (set by the file or set_truncation), then the post-processor
//      (BertProcessing or TemplateProcessing) adds the special tokens;
//   6. padding, when the file configures it.
// Component types the code does not implement make from_file fail: it never
// tokenises with a part silently skipped.
//
// Thread-safety: a loaded Tokenizer is immutable except through
// set_truncation; concurrent encode() calls on one object are safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qel::embed {

// Why a tokenizer could not be loaded, configured or run.
class TokenizerError {
 public:
  enum class Kind : uint8_t {
    Io,          // the file could not be read
    Format,      // the file is not a tokenizer this code can run
    Truncation,  // a truncation setting that cannot be met
    Encode,      // a text the tokenizer cannot encode
  };

  static TokenizerError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static TokenizerError format(std::string message) { return {Kind::Format, std::move(message)}; }
  static TokenizerError truncation(std::string message) { return {Kind::Truncation, std::move(message)}; }
  static TokenizerError encode(std::string message) { return {Kind::Encode, std::move(message)}; }

  Kind kind() const { return kind_; }
  // No kind carries a prefix of its own: the embedder puts the tokenizer's
  // in front when it reports the error.
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

 private:
  TokenizerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<uint32_t> attention_mask;
  std::vector<uint32_t> special_tokens_mask;

  size_t size() const { return ids.size(); }
};

class Tokenizer {
 public:
  static Result<Tokenizer, TokenizerError> from_file(const std::filesystem::path& path);
  static Result<Tokenizer, TokenizerError> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Truncation to `max_length` tokens, special tokens included, cutting the
  // end of the text (longest-first, stride 0 unless given). Fails when
  // max_length leaves no room beyond the special tokens and the stride.
  Result<void, TokenizerError> set_truncation(size_t max_length, size_t stride = 0);
  void clear_truncation();

  // The most tokens an encoding can have under the current truncation and
  // the file's padding (which may pad beyond the truncation length); nothing
  // without truncation, when the text alone sets the length.
  std::optional<size_t> max_encoding_length() const;

  // One text, with the post-processor's special tokens when asked.
  Result<Encoding, TokenizerError> encode(std::string_view text, bool add_special_tokens = true) const;

  // The id of a token of the vocabulary or the added tokens.
  std::optional<uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::embed
