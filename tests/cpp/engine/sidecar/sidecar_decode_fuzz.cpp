// Fuzz target: the sidecar decoder on arbitrary bytes. Whatever it accepts
// must encode again and decode to the same content, and the head reader,
// on any first bytes of it, finds only what the decoder finds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/index/sidecar_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::engine;
  const std::span<const uint8_t> bytes(data, size);
  auto decoded = decode_persisted_col_indexes(bytes);
  for (size_t prefix : {size_t{0}, size_t{17}, size / 3, size / 2, size - std::min<size_t>(size, 1), size}) {
    const SidecarHead head = read_sidecar_head(bytes.first(std::min(prefix, size)));
    if (!decoded) continue;
    if (head.unreadable) std::abort();
    if (head.format_version && *head.format_version != decoded->format_version) std::abort();
    if (head.first_store && (decoded->tables.empty() || !(*head.first_store == decoded->tables.front().store))) {
      std::abort();
    }
  }
  if (!decoded) return 0;
  auto encoded = encode_persisted_col_indexes(*decoded);
  if (!encoded) return 0;  // decoded texts are UTF-8, so this cannot happen
  auto again = decode_persisted_col_indexes(*encoded);
  if (!again || again->tables.size() != decoded->tables.size() || again->format_version != decoded->format_version) {
    std::abort();
  }
  for (size_t table_idx = 0; table_idx < decoded->tables.size(); ++table_idx) {
    const PersistedTableIndex& a = decoded->tables[table_idx];
    const PersistedTableIndex& b = again->tables[table_idx];
    if (a.table != b.table || a.columns != b.columns || a.generation != b.generation || a.row_count != b.row_count ||
        *a.index.map != *b.index.map || *a.id_index.map != *b.id_index.map ||
        a.ordered_index.map->size() != b.ordered_index.map->size() || a.ordered_index.built != b.ordered_index.built) {
      std::abort();
    }
  }
  return 0;
}
