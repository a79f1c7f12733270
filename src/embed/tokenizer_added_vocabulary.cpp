/*
 * Cuts added tokens out of the input and normalizes the text between them. build() files the
 * tokens in two tries, one keyed by content as written and one by normalized content, and has to
 * run after the tokens are in place and before extract_and_normalize(), which searches both. The
 * tries hold indices into tokens_, so a change to that list calls for a new build(). Pass the same
 * normalizer to both calls, or the keys of the second trie will not line up with the text
 * searched.
 */
#include "embed/tokenizer_added_vocabulary.h"

#include <algorithm>

#include "embed/tokenizer_normalizer.h"
#include "embed/tokenizer_unicode.h"

namespace qel::embed {

// Walks down from root node 0 and adds the nodes that are missing. Keys with a common start share
// nodes: "ab" then "ac" gives four nodes, the root included.
void AddedVocabulary::Trie::insert(std::u32string_view key, int32_t token) {
  int32_t node = 0;
  for (char32_t c : key) {
    auto it = nodes[static_cast<size_t>(node)].next.find(c);
    if (it == nodes[static_cast<size_t>(node)].next.end()) {
      // Growing the vector can move the nodes and leaves `it` invalid, so the parent is looked up
      // again by number below.
      nodes.emplace_back();
      const int32_t created = static_cast<int32_t>(nodes.size() - 1);
      nodes[static_cast<size_t>(node)].next[c] = created;
      node = created;
    } else {
      node = it->second;
    }
  }
  // The first token with a given key wins, as duplicates were dropped already.
  if (nodes[static_cast<size_t>(node)].token < 0) nodes[static_cast<size_t>(node)].token = token;
}

bool AddedVocabulary::build(const Normalizer* normalizer, size_t growth) {
  raw_trie_ = Trie{};
  normalized_trie_ = Trie{};
  for (size_t index = 0; index < tokens_.size(); ++index) {
    const AddedToken& token = tokens_[index];
    if (token.normalized) {
      std::u32string content = token.content;
      const size_t limit = growth * std::max<size_t>(content.size(), 1);
      if (normalizer != nullptr && !normalizer->normalize(content, limit)) return false;
      // Different contents can normalize to one key, as "Foo" and "foo" do under Lowercase; the
      // lower index then keeps it. Content that normalizes to nothing is not findable in text.
      if (!content.empty()) normalized_trie_.insert(content, static_cast<int32_t>(index));
    } else {
      raw_trie_.insert(token.content, static_cast<int32_t>(index));
    }
  }
  return true;
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = ids_by_content_.find(absl::string_view(content.data(), content.size()));
  if (it == ids_by_content_.end()) return std::nullopt;
  return it->second;
}

void AddedVocabulary::split(std::u32string_view text, const Trie& trie, std::vector<InputPiece>& out) const {
  auto push_text = [&](size_t begin, size_t end) {
    if (end > begin) out.push_back({std::u32string(text.substr(begin, end - begin)), std::nullopt});
  };
  if (trie.empty()) {
    push_text(0, text.size());
    return;
  }
  size_t start_offset = 0;  // end of the last piece emitted
  size_t search = 0;        // where the next leftmost-longest search begins
  while (search < text.size()) {
    // Leftmost start first, then the longest token from that start.
    size_t match_begin = text.size();
    size_t match_end = 0;
    int32_t match_token = -1;
    // The outer loop stops at the first start that matches, while the inner one keeps walking for
    // a longer token. With tokens "ab" and "abcd", "xabce" matches "ab" at 1 to 3, because the
    // walk fails at "e".
    for (size_t begin = search; begin < text.size() && match_token < 0; ++begin) {
      int32_t node = 0;
      for (size_t pos = begin; pos < text.size(); ++pos) {
        auto it = trie.nodes[static_cast<size_t>(node)].next.find(text[pos]);
        if (it == trie.nodes[static_cast<size_t>(node)].next.end()) break;
        node = it->second;
        if (trie.nodes[static_cast<size_t>(node)].token >= 0) {
          match_begin = begin;
          match_end = pos + 1;
          match_token = trie.nodes[static_cast<size_t>(node)].token;
        }
      }
    }
    if (match_token < 0) break;
    // This moves before the single_word test, so a refused token is stepped over whole.
    // start_offset stays put, which keeps its characters in the surrounding plain text.
    search = match_end;
    const AddedToken& token = tokens_[static_cast<size_t>(match_token)];
    size_t begin = match_begin;
    size_t end = match_end;
    if (token.single_word) {
      const bool space_before = begin == 0 || !unicode::is_word_char(text[begin - 1]);
      const bool space_after = end == text.size() || !unicode::is_word_char(text[end]);
      if (!space_before || !space_after) continue;
    }
    if (token.lstrip) {
      size_t new_begin = begin;
      while (new_begin > 0 && unicode::is_white_space(text[new_begin - 1])) --new_begin;
      // White space an earlier token already took stays with it.
      begin = std::max(new_begin, start_offset);
    }
    if (token.rstrip) {
      while (end < text.size() && unicode::is_white_space(text[end])) ++end;
    }
    push_text(start_offset, begin);
    out.push_back({std::u32string(text.substr(begin, end - begin)), token.id});
    start_offset = end;
  }
  push_text(start_offset, text.size());
}

std::optional<std::vector<InputPiece>> AddedVocabulary::extract_and_normalize(std::u32string_view text,
                                                                              const Normalizer* normalizer,
                                                                              size_t limit) const {
  std::vector<InputPiece> raw_pieces;
  split(text, raw_trie_, raw_pieces);
  std::vector<InputPiece> pieces;
  pieces.reserve(raw_pieces.size());
  for (InputPiece& piece : raw_pieces) {
    if (piece.token_id) {
      pieces.push_back(std::move(piece));
      continue;
    }
    // The pieces share one budget: the bound is on the whole normalized text.
    if (normalizer != nullptr && !normalizer->normalize(piece.text, limit)) return std::nullopt;
    // Needed even after a successful normalize(), as a null normalizer checks nothing and the
    // unsigned subtraction below would wrap. With a limit of 10, pieces of 4 and 5 code points
    // leave 1 for the rest.
    if (piece.text.size() > limit) return std::nullopt;
    limit -= piece.text.size();
    split(piece.text, normalized_trie_, pieces);
  }
  return pieces;
}

}  // namespace qel::embed
