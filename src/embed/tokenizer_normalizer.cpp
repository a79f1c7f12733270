/*
 * Builds text rewriters from a JSON spec and runs them in place on a UTF-32 string.
 * make_normalizer() checks the spec and returns one object, calling itself for the members of a
 * Sequence, so a bad field or type is reported at load and not during encoding. After that the
 * objects are not changed by normalize(), and the one failure left is text that outgrows the
 * limit. The limit is on the length of the whole text, not on what a step adds.
 */
#include "embed/tokenizer_normalizer.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "embed/tokenizer_regex.h"
#include "embed/tokenizer_unicode.h"

namespace qel::embed {

namespace {

using unicode::NormalizationForm;

// Runs up to four steps in a fixed order: clean, pad, strip accents, lowercase. Each step reads
// what the one before left in `text`, and a step that is switched off passes the text on as it is.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        handle_chinese_chars_(handle_chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  bool normalize(std::u32string& text, std::size_t limit) const override {
    if (clean_text_) {
      std::u32string cleaned;
      cleaned.reserve(text.size());
      for (char32_t c : text) {
        // The control test comes before the white space test, so a character that satisfied both
        // would be dropped, not turned into a space.
        if (c == 0 || c == 0xFFFD || unicode::is_bert_control(c)) continue;
        cleaned.push_back(unicode::is_bert_whitespace(c) ? U' ' : c);
      }
      text.swap(cleaned);
    }
    if (handle_chinese_chars_) {
      std::u32string padded;
      padded.reserve(text.size());
      for (char32_t c : text) {
        // The spaces let a later split on white space give the character a piece of its own. One
        // such character between "a" and "b" turns 3 code points into 5; two in a row end up with
        // two spaces between them.
        if (unicode::is_chinese_char(c)) {
          padded.push_back(U' ');
          padded.push_back(c);
          padded.push_back(U' ');
        } else {
          padded.push_back(c);
        }
      }
      text.swap(padded);
      // Padding can triple the text, so the bound is tested here, before the decomposition does
      // work on it.
      if (text.size() > limit) return false;
    }
    if (strip_accents_) {
      // An accented letter stored as one code point has to be taken apart before its mark can be
      // dropped: U+00E9 becomes "e" and U+0301, and "e" stays. Nothing is composed again
      // afterwards, so other characters that NFD splits, such as Hangul syllables, stay split.
      std::u32string decomposed = unicode::normalize(text, NormalizationForm::NFD);
      text.clear();
      for (char32_t c : decomposed) {
        if (!unicode::is_mark_nonspacing(c)) text.push_back(c);
      }
    }
    if (lowercase_) text = unicode::lowercase(text);
    // Covers the steps after padding, which have no test of their own.
    return text.size() <= limit;
  }

 private:
  bool clean_text_;
  bool handle_chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  bool normalize(std::u32string& text, std::size_t limit) const override {
    text = unicode::lowercase(text);
    return text.size() <= limit;
  }
};

// One class serves all four Unicode forms. The length can move either way: NFC joins "e" and
// U+0301 into one code point, while NFKC and NFKD turn the single ligature U+FB01 into "fi".
class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalizationForm form) : form_(form) {}
  bool normalize(std::u32string& text, std::size_t limit) const override {
    text = unicode::normalize(text, form_);
    return text.size() <= limit;
  }

 private:
  NormalizationForm form_;
};

// Unlike the accent step of BertNormalizer, this does not decompose first. A letter with its
// accent in one code point passes unchanged, so a spec that wants those stripped puts NFD ahead of
// this in a Sequence.
class StripAccentsNormalizer final : public Normalizer {
 public:
  bool normalize(std::u32string& text, std::size_t limit) const override {
    std::u32string kept;
    kept.reserve(text.size());
    for (char32_t c : text) {
      if (!unicode::is_combining_mark(c)) kept.push_back(c);
    }
    text.swap(kept);
    return text.size() <= limit;
  }
};

// Trims white space from the chosen ends and leaves the inside alone.
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  bool normalize(std::u32string& text, std::size_t limit) const override {
    size_t begin = 0;
    size_t end = text.size();
    if (left_) {
      while (begin < end && unicode::is_white_space(text[begin])) ++begin;
    }
    // This loop stops at `begin`, so text that is all white space ends with begin equal to end and
    // becomes empty. With both sides on, two spaces, "ab" and one space give begin 2 and end 4.
    if (right_) {
      while (end > begin && unicode::is_white_space(text[end - 1])) --end;
    }
    text = text.substr(begin, end - begin);
    return text.size() <= limit;
  }

 private:
  bool left_;
  bool right_;
};

// Puts fixed content in place of every match. The content goes in literally, with no reference to
// what was matched.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(TokenizerRegex regex, std::u32string content)
      : regex_(std::move(regex)), content_(std::move(content)) {}
  bool normalize(std::u32string& text, std::size_t limit) const override {
    std::u32string out;
    size_t previous = 0;
    for (const auto& [begin, end] : regex_.find_all(text)) {
      // Copies the gap since the last match, which relies on matches that come in ascending order
      // and do not overlap. For "a-b" with "-" replaced by "++", the loop appends "a" and "++",
      // and the tail "b" follows after it.
      out.append(text, previous, begin - previous);
      out += content_;
      previous = end;
      // Tested per match, so the output passes the limit by no more than one gap and one content
      // before the loop gives up.
      if (out.size() > limit) return false;
    }
    // Adds the text after the last match, or the whole text when there was none.
    out.append(text, previous, std::u32string::npos);
    text.swap(out);
    return text.size() <= limit;
  }

 private:
  TokenizerRegex regex_;
  std::u32string content_;
};

// Empty text stays empty, with no prefix. Since AddedVocabulary normalizes piece by piece, each
// non-empty plain piece between raw tokens gets the prefix, and so does the content of a token
// marked normalized.
class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::u32string prefix) : prefix_(std::move(prefix)) {}
  bool normalize(std::u32string& text, std::size_t limit) const override {
    if (!text.empty()) text.insert(0, prefix_);
    return text.size() <= limit;
  }

 private:
  std::u32string prefix_;
};

// Runs its parts in spec order, each on the result of the one before. All get the same limit, as
// each compares the full text with it. With no parts it returns true without looking at the
// length.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  bool normalize(std::u32string& text, std::size_t limit) const override {
    for (const auto& part : parts_) {
      if (!part->normalize(text, limit)) return false;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// An absent or null field takes the fallback. A value of another type, such as the string "true",
// is an error and not converted.
Result<bool, std::string> bool_field(const nlohmann::json& spec, const char* key, bool fallback) {
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::string("normalizer field \"") + key + "\" must be a boolean";
  return it->get<bool>();
}

// Has no fallback: an absent or null field is an error, as the callers cannot work without the
// value.
Result<std::string, std::string> string_field(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  if (it == spec.end() || !it->is_string()) {
    return std::string("normalizer field \"") + key + "\" must be a string";
  }
  return it->get<std::string>();
}

}  // namespace

// Gives a null pointer for a null spec, an object for a known type, or an error message. Callers
// have to tell the first from the second before they call normalize().
Result<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& spec) {
  if (spec.is_null()) return std::unique_ptr<Normalizer>();
  if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string()) {
    return std::string("normalizer must be an object with a \"type\"");
  }
  const std::string type = spec["type"].get<std::string>();
  if (type == "BertNormalizer") {
    QEL_ASSIGN_OR_RETURN(bool clean_text, bool_field(spec, "clean_text", true));
    QEL_ASSIGN_OR_RETURN(bool chinese, bool_field(spec, "handle_chinese_chars", true));
    QEL_ASSIGN_OR_RETURN(bool lowercase, bool_field(spec, "lowercase", true));
    // An absent or null strip_accents follows lowercase.
    QEL_ASSIGN_OR_RETURN(bool strip_accents, bool_field(spec, "strip_accents", lowercase));
    return std::unique_ptr<Normalizer>(std::make_unique<BertNormalizer>(clean_text, chinese, strip_accents, lowercase));
  }
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<LowercaseNormalizer>());
  if (type == "NFC") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalizationForm::NFC));
  if (type == "NFD") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalizationForm::NFD));
  if (type == "NFKC") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalizationForm::NFKC));
  if (type == "NFKD") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalizationForm::NFKD));
  if (type == "StripAccents") {
    return std::unique_ptr<Normalizer>(std::make_unique<StripAccentsNormalizer>());
  }
  if (type == "Strip") {
    QEL_ASSIGN_OR_RETURN(bool left, bool_field(spec, "strip_left", true));
    QEL_ASSIGN_OR_RETURN(bool right, bool_field(spec, "strip_right", true));
    return std::unique_ptr<Normalizer>(std::make_unique<StripNormalizer>(left, right));
  }
  if (type == "Replace") {
    auto pattern = spec.find("pattern");
    if (pattern == spec.end()) return std::string("Replace normalizer needs a \"pattern\"");
    // The pattern is compiled once here, so one that does not compile fails the load, and encoding
    // reuses the result.
    QEL_ASSIGN_OR_RETURN(TokenizerRegex regex, compile_pattern(*pattern));
    QEL_ASSIGN_OR_RETURN(std::string content, string_field(spec, "content"));
    return std::unique_ptr<Normalizer>(
        std::make_unique<ReplaceNormalizer>(std::move(regex), unicode::utf8_to_u32(content)));
  }
  if (type == "Prepend") {
    QEL_ASSIGN_OR_RETURN(std::string prefix, string_field(spec, "prepend"));
    return std::unique_ptr<Normalizer>(std::make_unique<PrependNormalizer>(unicode::utf8_to_u32(prefix)));
  }
  if (type == "Sequence") {
    auto list = spec.find("normalizers");
    if (list == spec.end() || !list->is_array()) {
      return std::string("Sequence normalizer needs a \"normalizers\" list");
    }
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& part_spec : *list) {
      QEL_ASSIGN_OR_RETURN(std::unique_ptr<Normalizer> part, make_normalizer(part_spec));
      // A null member gives a null pointer, which is left out because SequenceNormalizer calls its
      // parts without a test.
      if (part) parts.push_back(std::move(part));
    }
    return std::unique_ptr<Normalizer>(std::make_unique<SequenceNormalizer>(std::move(parts)));
  }
  return "unsupported normalizer type \"" + type + "\"";
}

}  // namespace qel::embed
