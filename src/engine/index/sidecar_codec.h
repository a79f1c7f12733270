// The index sidecar's file format: one CBOR data item (RFC 8949) holding a
// copy of the in-memory indexes of the indexed tables, then a trailer.
//
// Layout. Every record is a definite-length map with text keys, written in
// this field order, every key present:
//   root            {format_version: uint32 (5), tables: [table entry...]}
//   table entry     {table: text, columns: [text...], generation: int64,
//                    tag: uint64, row_count: uint64, store: store stamp,
//                    index: column index, id_index: id index,
//                    ordered_index: ordered index}
//   store stamp     {id: text (the store id, 32 lower-case hex digits),
//                    device: uint64, inode: uint64}: the identity of the
//                    store that wrote the entry (store_identity.h)
// format_version is the root's first key, in every version of the format
// (every writer so far put it there): a reader tells a file's version from
// its first bytes. Every entry of a file carries its writer's stamp, the
// one identity of the connection that wrote the file; a reader judges the
// file by its first entry's (state/sidecar.h). The first entry's stamp
// lies within the first few hundred bytes of a written file (unless its
// table or column names are long): after the root's head and version, the
// tables' array head, and the entry's table name, columns, generation, tag
// and row count.
// An entry names the commit its indexes were built on: the table's write
// generation and the tag of the raise that reached it (meta_counters.h). A
// generation alone does not: a backup copied back over the store, or a
// withdrawn log commit, leads the same file to the same generation with
// other rows.
//   column index    {columns: [text...], map: {[column, key text]: [rowid...]},
//                    built: bool}
//   id index        {map: {id text: rowid}, built: bool}
//   ordered index   {column: text ("" for none),
//                    map: {[class, sort key]: [rowid...]}, built: bool}
// A sort key is the text "Null", or a map of one entry from its variant name
// to the value: {"Int": int64}, {"Float": float}, {"Text": text},
// {"Blob": [byte as uint...]}.
//
// Writer rules, which make the bytes reproducible: every head takes its
// shortest form; a negative integer n is major type 1 with argument -1-n;
// booleans are 0xF4/0xF5; a float takes the shortest of half, single and
// double precision that reads back to the identical 64-bit pattern (NaN
// payloads included); no indefinite lengths, tags or byte strings. The
// ordered map is written in ascending key order; the column and id maps in
// their hash order, so two writes of the same indexes may differ byte for
// byte and no reader may depend on entry order. A store without indexed
// tables gives the 25 bytes
//   a2 6e "format_version" 05 66 "tables" 80
// and the trailer.
//
// Trailer. After the item come 12 bytes: the text "MORVAcix" and the
// big-endian CRC-32 (zlib's) of every byte before the checksum, the item and
// the 8 bytes of text. A file whose trailer is missing or whose checksum
// does not match is not read at all, whatever its item says: a flipped bit
// in a key text or a rowid would otherwise put rows under the wrong key.
// Version 3 files (no stamp, no trailer) are therefore never read; the next
// persist replaces them. Version 4 files (no tag) have the trailer, but
// their entries cannot say which commit they were built on, so no open
// adopts them: an open refuses one from its first bytes, its version
// (state/sidecar.h); releases that know only version 4 ignore a version 5
// file in turn.
// Heads go through libcbor's encoders; floats are written here, because the
// choice of width must check the exact bit pattern and libcbor's half
// encoder rounds and canonicalises NaN.
//
// Reader rules. The reader takes the first data item and ignores what
// follows. It accepts definite and indefinite maps, arrays and texts, any
// head width, tags before any item (skipped), keys as text or byte strings,
// unknown keys (skipped with their values), and a table entry without
// id_index or ordered_index (not built), without store (a stamp of
// unknown identity, which no store accepts) or without tag (0, which names
// no commit). It refuses, making the whole file unreadable: a root whose
// first key is not format_version (whether the root map is definite or
// indefinite), a missing required key, a key twice in one record, a value
// out of its field's range, a key or variant name over 4096 bytes or of
// indefinite length, nesting deeper than 256, text that is not UTF-8, and a
// file that ends inside the item. Inside the three index maps a repeated key
// keeps its last value. An ordered index whose key class does not match its
// sort-key variant, or whose keys are not in ascending order, is read as not
// built (its table still gets its other indexes). A declared length reserves
// memory for at most 1 MiB per container; longer contents grow as read.
//
// Reading a head. read_sidecar_head reads only the first bytes of an item,
// with the same Reader, as far as the first entry's store stamp: the root
// map's head, its first key (which must be format_version) and the version,
// then, when the next key is tables, the array's head and the first entry's
// keys, skipping each value (as an unknown key's) until the key store,
// whose stamp it reads. It stops at whatever it cannot read (the head ends
// before the stamp, after long table or column names say; the next root
// key is not tables; bytes the decoder would not take) with what it found
// so far. Those bytes are not covered by a checksum yet, and need not
// be: what the head yields only ever refuses a file, never accepts one, and
// it refuses only a file that the whole read would refuse too or adopt
// nothing of. The decoder reads the same bytes the same way, so an item
// it decodes has the version and the first stamp the head found there; a
// damaged head either makes the head reader stop, or shows a version or a
// stamp that refuses a file the checksum would have refused anyway. A
// reader that finds nothing refusing in the head reads the whole file.
//
// Pure functions; decoded values are immutable once returned and may be
// shared between threads. The decoder shares a large file's index maps
// among up to four threads of its own, all finished when it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/index/column_index.h"
#include "engine/index/id_index.h"
#include "engine/index/ordered_index.h"
#include "engine/store_identity.h"

namespace qel::engine {

inline constexpr uint32_t kSidecarFormatVersion = 5;
inline constexpr size_t kSidecarTrailerBytes = 12;

struct PersistedColumnIndex {
  std::vector<std::string> columns;
  SharedMap<ColumnIndexMap> map = new_shared_map<ColumnIndexMap>();
  bool built = false;
};

struct PersistedIdIndex {
  SharedMap<IdIndexMap> map = new_shared_map<IdIndexMap>();
  bool built = false;
};

struct PersistedOrderedIndex {
  std::string column;
  SharedMap<OrderedIndexMap> map = new_shared_map<OrderedIndexMap>();
  bool built = false;
};

struct PersistedTableIndex {
  std::string table;
  std::vector<std::string> columns;
  int64_t generation = 0;
  uint64_t tag = 0;  // 0: the commit is unknown
  uint64_t row_count = 0;
  StoreIdentity store;
  PersistedColumnIndex index;
  PersistedIdIndex id_index;
  PersistedOrderedIndex ordered_index;
};

struct PersistedColIndexes {
  uint32_t format_version = kSidecarFormatVersion;
  std::vector<PersistedTableIndex> tables;
};

// Appends the entry's encoding. Fails (leaving `out` with a partial entry)
// when a text is not valid UTF-8, which no reader would accept.
Result<void, std::string> encode_persisted_table_index(const PersistedTableIndex& entry, std::vector<uint8_t>& out);

// The whole file.
Result<std::vector<uint8_t>, std::string> encode_persisted_col_indexes(const PersistedColIndexes& file);

// The file decoded from the start of `bytes`, or the reason it is unreadable.
Result<PersistedColIndexes, std::string> decode_persisted_col_indexes(std::span<const uint8_t> bytes);

// The whole file as written: the item of encode_persisted_col_indexes and
// the trailer.
Result<std::vector<uint8_t>, std::string> encode_sidecar_file(const PersistedColIndexes& file);
// The checksum a trailer (the file's last kSidecarTrailerBytes) records;
// none when they are not a trailer.
std::optional<uint32_t> sidecar_trailer_checksum(std::span<const uint8_t> trailer);
// The item part of a whole file whose trailer and checksum hold; none
// otherwise.
std::optional<std::span<const uint8_t>> sidecar_item(std::span<const uint8_t> file);
// decode_persisted_col_indexes of sidecar_item; a file without a good
// trailer is unreadable.
Result<PersistedColIndexes, std::string> decode_sidecar_file(std::span<const uint8_t> file);

// What the first bytes of an item tell about the whole file, read without
// its checksum (see "Reading a head" above). Each field is set only when
// the head holds what it needs; an empty result tells nothing.
struct SidecarHead {
  // The decoder refuses the item, whatever follows the head: its root map
  // has no first key, or that key is not format_version, or the version
  // is beyond 32 bits.
  bool unreadable = false;
  std::optional<uint32_t> format_version;
  // The first table entry's store stamp, when the root's second key is
  // tables and the head holds the first entry up to its stamp.
  std::optional<StoreIdentity> first_store;
};
// `head`: the first bytes of an item (any number of them, up to all).
SidecarHead read_sidecar_head(std::span<const uint8_t> head);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace qel::engine
