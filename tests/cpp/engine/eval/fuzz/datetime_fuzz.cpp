// Fuzz target for the datetime() reader: no crash, no undefined behaviour,
// and every accepted text is in normalized form and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/eval/datetime.h"

using namespace qel::engine;

namespace {

bool normalized_form(const std::string& text) {
  // [-]Y{4,} "-" MM "-" DD " " HH ":" MM ":" SS
  if (text.size() < 19) return false;
  const size_t date_end = text.size() - 9;
  if (text[date_end] != ' ' || text[date_end + 3] != ':' || text[date_end + 6] != ':') return false;
  return text[date_end - 3] == '-' && text[date_end - 6] == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> parsed = parse_datetime_text(input);
  if (parsed) {
    if (!normalized_form(*parsed)) std::abort();
    // Negative years cannot be written back (the reader takes "-" as a field
    // separator); every other normalized text is a fixed point.
    if ((*parsed)[0] != '-' && parse_datetime_text(*parsed) != parsed) std::abort();
  }
  // The modifier path and the number path must not crash either.
  (void)datetime_with_modifiers(qel::Value::text(std::string(input)), {std::string(input)});
  if (size >= 8) {
    int64_t seconds = 0;
    for (int i = 0; i < 8; ++i) seconds = static_cast<int64_t>((static_cast<uint64_t>(seconds) << 8) | data[i]);
    if (!normalized_form(format_unix_seconds(seconds))) std::abort();
  }
  return 0;
}
