// Fuzz target for the LIKE matcher: the input splits at its first NUL into
// subject and pattern. The matcher must agree with a memoised reference
// (dynamic programming over positions) and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/eval/like.h"

using namespace qel::engine;

namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// matches[i][j]: subject[i..] matches pattern[j..].
bool reference(std::string_view s, std::string_view p) {
  const size_t n = s.size();
  const size_t m = p.size();
  std::vector<std::vector<uint8_t>> matches(n + 1, std::vector<uint8_t>(m + 1, 0));
  matches[n][m] = 1;
  for (size_t j = m; j-- > 0;) matches[n][j] = p[j] == '%' && matches[n][j + 1];
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (p[j] == '%') {
        matches[i][j] = matches[i][j + 1] || matches[i + 1][j];
      } else if (p[j] == '_' || fold(static_cast<unsigned char>(p[j])) == fold(static_cast<unsigned char>(s[i]))) {
        matches[i][j] = matches[i + 1][j + 1];
      }
    }
  }
  return matches[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() > 2000) input = input.substr(0, 2000);
  const size_t split = input.find('\0');
  const std::string_view subject = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view pattern = split == std::string_view::npos ? std::string_view("%") : input.substr(split + 1);
  if (like_bytes(subject, pattern) != reference(subject, pattern)) std::abort();
  (void)utf8_lossy(input);
  return 0;
}
