#include "embed/tokenizer_unicode.h"

#include <unicode/uniset.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace qel::embed::unicode {

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, offset, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  const uint32_t c = code_point;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || is_white_space(c); }

namespace {

// Edition of the Unicode tables behind NFC/NFD/NFKC/NFKD and StripAccents.
constexpr int kNormalizationUnicodeMajor = 9;

// The character classes of tokenizer.json's normalizer and pre-tokenizer
// (control, punctuation, non-spacing mark) were defined on the Unicode 8.0
// tables, and files are only reproducible with those: a code point assigned
// later is "unknown" there (neither control, punctuation nor mark), and the
// few whose category changed since keep their 8.0 category.
uint32_t category_mask(char32_t c) {
  switch (c) {
    case 0x166D: return U_GC_PO_MASK;  // So since Unicode 12
    case 0x1734: return U_GC_MN_MASK;  // Mc since Unicode 14
    case 0x1885:
    case 0x1886: return U_GC_LO_MASK;   // Mn since Unicode 9
    case 0xA9BD: return U_GC_MC_MASK;   // Mn since Unicode 12
    case 0x111C9: return U_GC_PO_MASK;  // Mn since Unicode 11
    default: break;
  }
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  if (age[0] > 8) return U_GC_CN_MASK;
  return U_GET_GC_MASK(static_cast<UChar32>(c));
}

}  // namespace

bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (category_mask(c) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK)) != 0;
}

bool is_punctuation(char32_t c) { return (category_mask(c) & U_GC_P_MASK) != 0; }

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  return is_punctuation(c);
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_mark_nonspacing(char32_t c) { return (category_mask(c) & U_GC_MN_MASK) != 0; }

// Marks as the Unicode 9.0 normalization tables know them (the StripAccents
// normalizer's definition), with the three whose category changed since.
bool is_combining_mark(char32_t c) {
  switch (c) {
    case 0x1CF2:
    case 0x1CF3: return true;    // Mc until Unicode 11, Lo since
    case 0x111C9: return false;  // Po until Unicode 11, Mn since
    default: break;
  }
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  if (age[0] > kNormalizationUnicodeMajor) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool is_word_char(char32_t c) {
  const UChar32 u = static_cast<UChar32>(c);
  const uint32_t mask = U_GET_GC_MASK(u);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (mask & U_GC_M_MASK) != 0 ||
         (mask & (U_GC_ND_MASK | U_GC_PC_MASK)) != 0 || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL);
}

void append_lowercase(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  const UChar32 u = static_cast<UChar32>(c);
  if (!u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    out.push_back(c);
    return;
  }
  // A lone code point has no casing context, so the full mapping of
  // u_strToLower is exactly the per-character mapping.
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, u);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  if (U_FAILURE(status)) {
    out.push_back(static_cast<char32_t>(u_tolower(u)));
    return;
  }
  int32_t offset = 0;
  while (offset < length) {
    UChar32 lc;
    U16_NEXT(lowered, offset, length, lc);
    out.push_back(static_cast<char32_t>(lc));
  }
}

std::u32string lowercase(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) append_lowercase(out, c);
  return out;
}

std::u32string normalize(std::u32string_view text, NormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalizationForm::NFC: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalizationForm::NFD: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalizationForm::NFKC: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalizationForm::NFKD: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || normalizer == nullptr) return std::u32string(text);
  // Code points assigned after the normalization tables' edition pass
  // through untouched, as they do for the files' reference tokenizer.
  static const icu::UnicodeSet* known = [] {
    UErrorCode set_status = U_ZERO_ERROR;
    auto* set = new icu::UnicodeSet(
        icu::UnicodeString::fromUTF8("[:Age=" + std::to_string(kNormalizationUnicodeMajor) + ".0:]"), set_status);
    set->freeze();
    return set;
  }();
  icu::FilteredNormalizer2 filtered(*normalizer, *known);
  normalizer = &filtered;
  // Quick check first: most text is already normalized.
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::u32string(text);
  status = U_ZERO_ERROR;
  const icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::u32string(text);
  std::u32string out(static_cast<size_t>(result.countChar32()), U'\0');
  UErrorCode convert_status = U_ZERO_ERROR;
  const int32_t written =
      result.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), convert_status);
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace qel::embed::unicode
