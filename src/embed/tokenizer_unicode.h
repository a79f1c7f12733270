// Character classes and text transforms the tokenizer pipeline needs, on
// UTF-32 text (one char32_t per code point). Unicode data comes from ICU.
//
// The classes follow the definitions tokenizer.json files were written for:
// "white space" is the Unicode White_Space property, "punctuation" is ASCII
// punctuation or general category P*, "control" is general category C*
// except tab, line feed and carriage return.
#pragma once

#include <string>
#include <string_view>

namespace qel::embed::unicode {

// Decodes UTF-8; invalid sequences become U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

bool is_white_space(char32_t c);       // White_Space
bool is_bert_whitespace(char32_t c);   // \t \n \r or White_Space
bool is_bert_control(char32_t c);      // C* except \t \n \r
bool is_punctuation(char32_t c);       // P*
bool is_bert_punctuation(char32_t c);  // ASCII punctuation or P*
bool is_chinese_char(char32_t c);      // CJK ideograph blocks
bool is_mark_nonspacing(char32_t c);   // Mn
bool is_combining_mark(char32_t c);    // M* (Mn, Mc, Me)
bool is_numeric(char32_t c);           // Nd, Nl, No
bool is_word_char(char32_t c);         // \w: Alphabetic, M*, Nd, Pc, Join_Control

// Full lower-case mapping of each code point on its own (one code point may
// become several; no context rules such as final sigma).
void append_lowercase(std::u32string& out, char32_t c);
std::u32string lowercase(std::u32string_view text);

enum class NormalizationForm { NFC, NFD, NFKC, NFKD };
std::u32string normalize(std::u32string_view text, NormalizationForm form);

}  // namespace qel::embed::unicode
