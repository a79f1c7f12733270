// Added tokens of tokenizer.json ("[CLS]", "[SEP]", user additions): found in
// the input before normalisation and never cut by the pipeline.
//
// Matching is leftmost-longest over the raw text for tokens marked
// "normalized": false, and over each normalized remaining piece for tokens
// marked "normalized": true (whose own content is normalized the same way).
// "single_word" tokens match only between non-word characters; "lstrip" and
// "rstrip" tokens absorb the white space beside them.
//
// Ids: a token already in the model's vocabulary keeps that id; any other
// takes the next id after the vocabulary and the tokens added before it, in
// file order (the ids written in the file are not trusted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "embed/tokenizer_unicode.h"

namespace qel::embed {

class Normalizer;

struct AddedToken {
  std::u32string content;
  uint32_t id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// One piece of input: plain text still to be tokenised, or an added token.
struct InputPiece {
  std::u32string text;
  std::optional<uint32_t> token_id;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;

  // Adds the tokens (in order); `model_id` answers vocabulary ids.
  template <class ModelLookup>
  void add(std::vector<AddedToken> tokens, size_t model_vocab_size, ModelLookup model_id);

  // Finishes set-up: builds the two tries (normalized contents through
  // `normalizer`, which may be null). False when the normalizer grows a
  // token's content past `growth` times its length (or `growth` code points).
  bool build(const Normalizer* normalizer, size_t growth);

  // The whole first stage of encoding: split on raw-text tokens, normalize
  // the other pieces, split those on normalized tokens. Empty pieces are
  // dropped. Nothing when the normalized pieces together would exceed
  // `limit` code points.
  std::optional<std::vector<InputPiece>> extract_and_normalize(std::u32string_view text, const Normalizer* normalizer,
                                                               size_t limit) const;

  std::optional<uint32_t> token_to_id(std::string_view content) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  struct TrieNode {
    absl::flat_hash_map<char32_t, int32_t> next;
    int32_t token = -1;  // index into tokens_ of the token ending here
  };
  struct Trie {
    std::vector<TrieNode> nodes{TrieNode{}};
    void insert(std::u32string_view key, int32_t token);
    bool empty() const { return nodes.size() == 1; }
  };

  void split(std::u32string_view text, const Trie& trie, std::vector<InputPiece>& out) const;

  std::vector<AddedToken> tokens_;
  absl::flat_hash_map<std::string, uint32_t> ids_by_content_;
  Trie raw_trie_;
  Trie normalized_trie_;
};

template <class ModelLookup>
void AddedVocabulary::add(std::vector<AddedToken> tokens, size_t model_vocab_size, ModelLookup model_id) {
  for (AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    const std::string key = unicode::u32_to_utf8(token.content);
    if (ids_by_content_.find(key) != ids_by_content_.end()) continue;
    if (std::optional<uint32_t> existing = model_id(key)) {
      token.id = *existing;
    } else {
      uint32_t next = static_cast<uint32_t>(model_vocab_size);
      for (const AddedToken& earlier : tokens_) {
        if (earlier.id >= model_vocab_size && earlier.id + 1 > next) next = earlier.id + 1;
      }
      token.id = next;
    }
    ids_by_content_[key] = token.id;
    tokens_.push_back(std::move(token));
  }
}

}  // namespace qel::embed
