/*
 * Cuts pieces of text into smaller ones, as told by a JSON spec. Most of the work goes through
 * split_pieces(): a segmenter marks a piece into matching and other segments, apply_behavior()
 * decides which ranges to keep or join, and the ranges that are not empty become the new pieces.
 * The classes differ mainly in the segmenter and behaviour they supply, and a Sequence feeds the
 * pieces from one step to the next. Pieces are not joined again, so a later step can cut further
 * or drop text but cannot undo a cut.
 */
#include "embed/tokenizer_pre_tokenizer.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "embed/tokenizer_regex.h"
#include "embed/tokenizer_unicode.h"

namespace qel::embed {

namespace {

// What happens to the matched parts when a piece is split.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A half-open range of one piece. Segments have to come in order and touch each other, because the
// merging behaviours stretch one bound of a kept range and would otherwise take in text that
// belongs to no segment.
struct Segment {
  size_t begin;
  size_t end;
  bool is_match;
};

// Applies a split behaviour to segments that cover a piece; returns the kept
// ranges (possibly empty ones, which the caller drops).
std::vector<std::pair<size_t, size_t>> apply_behavior(const std::vector<Segment>& segments, SplitBehavior behavior) {
  std::vector<std::pair<size_t, size_t>> kept;
  switch (behavior) {
    // Take "a--b" with each "-" a match of its own, so the segments are "a", "-", "-", "b".
    // Isolated keeps all four.
    case SplitBehavior::Isolated:
      for (const Segment& s : segments) kept.emplace_back(s.begin, s.end);
      break;
    // The same text gives "a" and "b".
    case SplitBehavior::Removed:
      for (const Segment& s : segments) {
        if (!s.is_match) kept.emplace_back(s.begin, s.end);
      }
      break;
    // Joins neighbours of the same kind, so "a--b" gives "a", "--", "b".
    case SplitBehavior::Contiguous: {
      bool previous_match = false;
      for (const Segment& s : segments) {
        // previous_match starts as false, so a first segment that is no match would pass the
        // comparison; the empty test keeps back() from being called with nothing kept.
        if (s.is_match == previous_match && !kept.empty()) {
          kept.back().second = s.end;
        } else {
          kept.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    }
    // A match joins the range before it unless that one ended in a match too: "a--b" gives "a-",
    // "-", "b". A match at the very start has nothing to join and stands alone.
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const Segment& s : segments) {
        if (s.is_match && !previous_match && !kept.empty()) {
          kept.back().second = s.end;
        } else {
          kept.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    }
    // The mirror image, done by walking backwards so that the segment after a match is already
    // kept. "a--b" gives "a", "-", "-b".
    case SplitBehavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->is_match && !previous_match && !kept.empty()) {
          kept.back().first = it->begin;
        } else {
          kept.emplace_back(it->begin, it->end);
        }
        previous_match = it->is_match;
      }
      // The walk collected the ranges last to first, and the pieces have to follow text order.
      std::reverse(kept.begin(), kept.end());
      break;
    }
  }
  return kept;
}

// Segments where every code point for which `matches` holds is its own match
// and the runs between are non-matches.
std::vector<Segment> char_segments(std::u32string_view text, const std::function<bool(char32_t)>& matches) {
  std::vector<Segment> segments;
  size_t last = 0;
  for (size_t index = 0; index < text.size(); ++index) {
    if (matches(text[index])) {
      // Skipped when two matches touch, so no empty segment is made. For "ab12c" with digits
      // matching, the result is 0-2, 2-3, 3-4 and 4-5, the middle two being matches.
      if (last < index) segments.push_back({last, index, false});
      segments.push_back({index, index + 1, true});
      last = index + 1;
    }
  }
  if (last < text.size()) segments.push_back({last, text.size(), false});
  return segments;
}

// Like char_segments(), but a match can span many characters. `invert` swaps the two flags: for
// "ab12" and a pattern for digit runs, Removed keeps "ab", or "12" when inverted.
std::vector<Segment> regex_segments(std::u32string_view text, const TokenizerRegex& regex, bool invert) {
  std::vector<Segment> segments;
  size_t previous = 0;
  for (const auto& [begin, end] : regex.find_all(text)) {
    if (previous != begin) segments.push_back({previous, begin, invert});
    segments.push_back({begin, end, !invert});
    previous = end;
  }
  if (previous != text.size()) segments.push_back({previous, text.size(), invert});
  return segments;
}

// Splits every piece and swaps in the new list at the end, keeping text order. An empty list of
// ranges makes a piece vanish, as happens to one of pure white space under Removed.
void split_pieces(std::vector<std::u32string>& pieces, SplitBehavior behavior,
                  const std::function<std::vector<Segment>(std::u32string_view)>& segmenter) {
  std::vector<std::u32string> out;
  out.reserve(pieces.size());
  for (const std::u32string& piece : pieces) {
    for (const auto& [begin, end] : apply_behavior(segmenter(piece), behavior)) {
      // Drops ranges of no length, so later steps do not get empty pieces from here.
      if (end > begin) out.push_back(piece.substr(begin, end - begin));
    }
  }
  pieces.swap(out);
}

// Works in two passes, white space out first and then each punctuation mark on its own. "hi, you!"
// becomes "hi,", "you!" and then "hi", ",", "you", "!".
class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<std::u32string>& pieces) const override {
    split_pieces(pieces, SplitBehavior::Removed,
                 [](std::u32string_view text) { return char_segments(text, unicode::is_white_space); });
    split_pieces(pieces, SplitBehavior::Isolated,
                 [](std::u32string_view text) { return char_segments(text, unicode::is_bert_punctuation); });
  }
};

// Keeps the runs of word characters and the runs of characters that are
// neither word characters nor white space (the words of the regex
// \w+|[^\w\s]+, with \w as Alphabetic, marks, decimal digits, connector
// punctuation and join controls); white space is dropped.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<std::u32string>& pieces) const override {
    // White space is flagged as the match and the words are not, so Removed keeps the words. It
    // does not merge neighbours, which keeps a word and the punctuation beside it apart: "it's ok"
    // gives "it", "'", "s", "ok".
    split_pieces(pieces, SplitBehavior::Removed, [](std::u32string_view text) {
      std::vector<Segment> segments;
      size_t index = 0;
      while (index < text.size()) {
        // Whichever branch is taken has already tested this character, so its inner loop advances
        // at least once and the outer loop ends.
        const size_t begin = index;
        if (unicode::is_word_char(text[index])) {
          while (index < text.size() && unicode::is_word_char(text[index])) ++index;
          segments.push_back({begin, index, false});
        } else if (!unicode::is_white_space(text[index])) {
          while (index < text.size() && !unicode::is_word_char(text[index]) && !unicode::is_white_space(text[index])) {
            ++index;
          }
          segments.push_back({begin, index, false});
        } else {
          while (index < text.size() && unicode::is_white_space(text[index])) ++index;
          segments.push_back({begin, index, true});
        }
      }
      return segments;
    });
  }
};

// Splits on a test of single characters and serves WhitespaceSplit, Punctuation and Digits, which
// differ in the test and the behaviour.
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  CharSplitPreTokenizer(std::function<bool(char32_t)> matches, SplitBehavior behavior)
      : matches_(std::move(matches)), behavior_(behavior) {}
  void pre_tokenize(std::vector<std::u32string>& pieces) const override {
    split_pieces(pieces, behavior_, [this](std::u32string_view text) { return char_segments(text, matches_); });
  }

 private:
  std::function<bool(char32_t)> matches_;
  SplitBehavior behavior_;
};

// Splits on a compiled pattern, which it owns and uses again for each piece.
class RegexSplitPreTokenizer final : public PreTokenizer {
 public:
  RegexSplitPreTokenizer(TokenizerRegex regex, SplitBehavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<std::u32string>& pieces) const override {
    split_pieces(pieces, behavior_, [this](std::u32string_view text) { return regex_segments(text, regex_, invert_); });
  }

 private:
  TokenizerRegex regex_;
  SplitBehavior behavior_;
  bool invert_;
};

// The order of the parts matters, as each one sees just the pieces the one before left, and a
// pattern cannot match across a cut made earlier. With no parts the pieces stay as they are.
class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(std::vector<std::u32string>& pieces) const override {
    for (const auto& part : parts_) part->pre_tokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// Absent and null take the fallback, which the caller picks for its type.
Result<SplitBehavior, std::string> behavior_field(const nlohmann::json& spec, SplitBehavior fallback) {
  auto it = spec.find("behavior");
  if (it == spec.end() || it->is_null()) return fallback;
  // A value that is not a string matches none of the names and so ends in the error at the bottom,
  // which quotes the JSON.
  const std::string name = it->is_string() ? it->get<std::string>() : std::string();
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return "unsupported split behavior " + it->dump();
}

Result<bool, std::string> bool_field(const nlohmann::json& spec, const char* key, bool fallback) {
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::string("pre-tokenizer field \"") + key + "\" must be a boolean";
  return it->get<bool>();
}

}  // namespace

// A null spec gives a null pointer, meaning no pre-tokenizer, which callers have to test for. Any
// other spec gives an object or an error message, and a Sequence builds its members by calling
// this again.
Result<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(const nlohmann::json& spec) {
  using Ptr = std::unique_ptr<PreTokenizer>;
  if (spec.is_null()) return Ptr();
  if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string()) {
    return std::string("pre-tokenizer must be an object with a \"type\"");
  }
  const std::string type = spec["type"].get<std::string>();
  if (type == "BertPreTokenizer") return Ptr(std::make_unique<BertPreTokenizer>());
  if (type == "Whitespace") return Ptr(std::make_unique<WhitespacePreTokenizer>());
  if (type == "WhitespaceSplit") {
    return Ptr(std::make_unique<CharSplitPreTokenizer>(unicode::is_white_space, SplitBehavior::Removed));
  }
  if (type == "Punctuation") {
    QEL_ASSIGN_OR_RETURN(SplitBehavior behavior, behavior_field(spec, SplitBehavior::Isolated));
    return Ptr(std::make_unique<CharSplitPreTokenizer>(unicode::is_bert_punctuation, behavior));
  }
  if (type == "Digits") {
    QEL_ASSIGN_OR_RETURN(bool individual, bool_field(spec, "individual_digits", false));
    // Digits are matched one by one, so the behaviour decides the grouping: "a12" gives "a", "12"
    // with Contiguous and "a", "1", "2" with Isolated.
    return Ptr(std::make_unique<CharSplitPreTokenizer>(
        unicode::is_numeric, individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous));
  }
  if (type == "Split") {
    auto pattern = spec.find("pattern");
    if (pattern == spec.end()) return std::string("Split pre-tokenizer needs a \"pattern\"");
    QEL_ASSIGN_OR_RETURN(TokenizerRegex regex, compile_pattern(*pattern));
    // Split requires the key to be there, whereas Punctuation has a default. A key present with a
    // null value passes this test and takes the Removed fallback below.
    if (!spec.contains("behavior")) return std::string("Split pre-tokenizer needs a \"behavior\"");
    QEL_ASSIGN_OR_RETURN(SplitBehavior behavior, behavior_field(spec, SplitBehavior::Removed));
    QEL_ASSIGN_OR_RETURN(bool invert, bool_field(spec, "invert", false));
    return Ptr(std::make_unique<RegexSplitPreTokenizer>(std::move(regex), behavior, invert));
  }
  if (type == "Sequence") {
    auto list = spec.find("pretokenizers");
    if (list == spec.end() || !list->is_array()) {
      return std::string("Sequence pre-tokenizer needs a \"pretokenizers\" list");
    }
    std::vector<Ptr> parts;
    for (const auto& part_spec : *list) {
      QEL_ASSIGN_OR_RETURN(Ptr part, make_pre_tokenizer(part_spec));
      // Null members are left out, because SequencePreTokenizer calls each part without testing
      // it.
      if (part) parts.push_back(std::move(part));
    }
    return Ptr(std::make_unique<SequencePreTokenizer>(std::move(parts)));
  }
  // An unknown type is an error, inside a Sequence too, so no step is silently left out.
  return "unsupported pre-tokenizer type \"" + type + "\"";
}

}  // namespace qel::embed
