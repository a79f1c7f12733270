// LikePattern against like_bytes, the plain matcher: on seeded random
// subjects and patterns (letters of both cases, bytes that differ from
// another by 0x20 without being letters, UTF-8 and stray bytes >= 0x80,
// "%" and "_" anywhere, empty ones), on subjects built to match, and on a
// piece at every place of subjects long and short enough to cross the
// search's 16-byte blocks. Subjects lie in buffers of their exact size, so
// the sanitizer build sees any read past the end. SQLite's matcher is a
// second oracle where its rules are ours: ASCII only ("_" is one character
// there, one byte here) and no escape character.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "engine/eval/like.h"

namespace qel::engine::testing {
namespace {

// The subject in a heap buffer of exactly its size.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
    if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// '@' and '`', '[' and '{', 0xC3 and 0xE3 differ by 0x20 like the two cases
// of a letter, but only letters fold.
const std::string kSubjectBytes = std::string("aAbBcCzZ@`[{%_ 09") + "\xC3\xA9\xE3\x80\xFF";

std::string random_text(std::mt19937_64& rng, const std::string& bytes, size_t max_size) {
  std::string text(rng() % (max_size + 1), ' ');
  for (char& c : text) c = bytes[rng() % bytes.size()];
  return text;
}

// A subject the pattern matches: each "%" becomes a random run, each "_" a
// random byte, each other byte itself in a random case.
std::string instance_of(std::string_view pattern, std::mt19937_64& rng) {
  std::string subject;
  for (const char c : pattern) {
    if (c == '%') {
      subject += random_text(rng, kSubjectBytes, 20);
    } else if (c == '_') {
      subject += kSubjectBytes[rng() % kSubjectBytes.size()];
    } else if (c >= 'a' && c <= 'z' && rng() % 2 == 0) {
      subject += static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z' && rng() % 2 == 0) {
      subject += static_cast<char>(c + 32);
    } else {
      subject += c;
    }
  }
  return subject;
}

void expect_agrees(std::string_view subject, std::string_view pattern, size_t& matched) {
  const bool expected = like_bytes(subject, pattern);
  matched += expected ? 1 : 0;
  const ExactBuffer buffer(subject);
  EXPECT_EQ(LikePattern(pattern).matches(buffer.view()), expected)
      << "subject '" << subject << "' pattern '" << pattern << "'";
}

TEST(LikePatternTest, AgreesWithLikeBytesOnRandomSubjectsAndPatterns) {
  std::mt19937_64 rng(20260611);
  // Wildcards weigh more in patterns than in subjects.
  const std::string pattern_bytes = kSubjectBytes + "%%%%____";
  size_t matched = 0;
  size_t cases = 0;
  for (int round = 0; round < 60000; ++round) {
    const std::string pattern = random_text(rng, pattern_bytes, 12);
    expect_agrees(random_text(rng, kSubjectBytes, 70), pattern, matched);
    expect_agrees(instance_of(pattern, rng), pattern, matched);
    // A near miss: one byte of a matching subject changed.
    std::string near = instance_of(pattern, rng);
    if (!near.empty()) near[rng() % near.size()] = kSubjectBytes[rng() % kSubjectBytes.size()];
    expect_agrees(near, pattern, matched);
    cases += 3;
  }
  // Both answers must be common for the comparison to mean anything.
  EXPECT_GT(matched, cases / 4);
  EXPECT_LT(matched, cases * 3 / 4);
}

TEST(LikePatternTest, FindsAPieceAtEveryPlace) {
  // Pieces with a hole and letters at either end (the search's two probes),
  // and one that is all holes; subjects of every length up to past four
  // blocks, the piece written at each place, in the other case.
  const char* pieces[] = {"k", "kq", "k_q", "_kq_", "kqkqkqkqkq_kqkqkq", "___"};
  size_t matched = 0;
  for (const char* piece : pieces) {
    const std::string upper = [&] {
      std::string text(piece);
      for (char& c : text) c = c == '_' ? 'Q' : static_cast<char>(c - 32);
      return text;
    }();
    for (size_t size = 0; size <= 72; ++size) {
      for (size_t place = 0; place + upper.size() <= size; ++place) {
        std::string subject(size, 'x');
        subject.replace(place, upper.size(), upper);
        for (const std::string& pattern : {"%" + std::string(piece) + "%", "%" + std::string(piece),
                                           std::string(piece) + "%", "x%" + std::string(piece) + "%x"}) {
          expect_agrees(subject, pattern, matched);
        }
      }
      expect_agrees(std::string(size, 'x'), "%" + std::string(piece) + "%", matched);
    }
  }
  EXPECT_GT(matched, 0u);
}

TEST(LikePatternTest, AgreesWithSqliteOnAscii) {
  std::mt19937_64 rng(7);
  const std::string subject_bytes = "aAbBcC@`[{ 0";
  const std::string pattern_bytes = subject_bytes + "%%%__";
  size_t matched = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string pattern = random_text(rng, pattern_bytes, 8);
    const std::string subject = rng() % 2 == 0 ? random_text(rng, subject_bytes, 40) : [&] {
      std::string text = instance_of(pattern, rng);
      // instance_of may draw bytes >= 0x80 for the holes and runs.
      for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) c = 'b';
      }
      return text;
    }();
    const bool expected = sqlite3_strlike(pattern.c_str(), subject.c_str(), 0) == 0;
    matched += expected ? 1 : 0;
    EXPECT_EQ(LikePattern(pattern).matches(subject), expected)
        << "subject '" << subject << "' pattern '" << pattern << "'";
    EXPECT_EQ(like_bytes(subject, pattern), expected) << "subject '" << subject << "' pattern '" << pattern << "'";
  }
  EXPECT_GT(matched, 1000u);
}

}  // namespace
}  // namespace qel::engine::testing
