// The index sidecar "records.colindex": writing it on request, adopting it
// at open, and the two process-wide caches that make repeated opens cheap.
// The file format is in sidecar_codec.h.
//
// Location: the directory part of the store path joined with
// "records.colindex" (a bare file name gives "records.colindex" beside it,
// an empty path or a root gives "./records.colindex"). All stores of a
// directory share the one file; persisting one replaces the file whole.
//
// Writing: the file is written in full to a temporary file of its own in the
// same directory and renamed over "records.colindex"
// (common/io/unique_temp.h): a file without a name while it is written,
// "records.colindex.tmp.qel-" and 16 random hex digits only between its
// naming and the rename. A failed write or rename leaves no temporary file; a
// crash leaves at most one, which the next persist in the directory removes
// once its writer is gone. Earlier releases wrote theirs as
// "records.colindex.tmp." and 16 hex digits, the older of them unlocked; a
// persist removes such a file only once it has gone unmodified for an hour,
// so a persist of an earlier release running beside this one keeps its file.
// So two writers saving at once, in one process or two, never share a
// temporary file, a persist never removes one that another writer, of this
// release or an earlier one, is still writing, and readers see an old or a
// new file whole. The file is not flushed: its checksum (sidecar_codec.h)
// catches a torn one.
//
// Reading: only a regular file is read (the open never waits, so a FIFO or
// a device is refused at once), never beyond the length the open found,
// and only when its trailer's checksum holds. An open that cannot adopt a
// file stops reading it as soon as it can tell, so it costs about what an
// open without a sidecar costs: the 12-byte trailer first (a file without
// one is not read further), then, unless the cache holds the file, its
// first 4 KiB (sidecar_codec.h, "Reading a head"): a file of another
// format version, one the decoder would refuse from its first key, or one
// whose first entry carries another store's stamp is not read further,
// decoded or cached, and no rows are counted for it. Only a head that
// rules nothing out (long table or column names may put the first stamp
// beyond it) leads to the whole file being read, checked and decoded.
// Every entry of a file carries the stamp of the connection that persisted
// it, so after the whole read too a file whose first entry is another
// store's is refused whole, as its head would be; whether the head reached
// the stamp changes nothing. Beyond that, an entry is adopted only when its
// store stamp is this store's identity (store_identity.h), its table and
// column set match, it names the commit the table holds (write
// generation and tag: a backup copied back in place, same file and same
// id, reaches the same generation with other rows under another tag), and
// its row count matches. An entry without a tag (a table last raised
// before tags were drawn; every entry of a version 4 file, which its head
// refuses already) names no commit and is never adopted; the index is then
// built by a scan. A connection of unknown identity reads no sidecar, and
// persisting on one leaves the sidecar as it is. A missing, foreign or
// damaged sidecar never fails an open.
//
// SidecarCache: (sidecar path, store identity) -> (decoded file, version),
// at most 4 keys, emptied whole before a fifth is added; an entry is reused
// while the file's version is unchanged: its length, modification time,
// (device, inode) and the checksum its trailer records.
// RowCountCache: (store path, store identity, table, generation and tag) ->
// entry count, at most 64 keys, emptied whole before a 65th. Replacing a present
// key never empties either cache.
//
// Thread safety: each cache has its own mutex, held only for one lookup or
// one store, never while reading, decoding or counting, and never together
// with another lock. Large values are freed after the lock is released. A
// cache whose mutex saw a failure (an exception) while held is bypassed from
// then on. Decoded files are immutable and shared between threads. A large
// sidecar is decoded on a thread of its own while the opening thread counts
// the indexed tables' entries that the row-count cache lacks (the counts the
// acceptance will ask for), so a cold open waits for the longer of the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/catalog/catalog.h"
#include "engine/catalog/meta_table.h"
#include "engine/engine_error.h"
#include "engine/index/sidecar_codec.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

std::filesystem::path sidecar_path_for(std::string_view store_path);
// The prefix of the temporary files: "records.colindex.tmp" beside the
// sidecar, for this release's form and the earlier one alike.
std::filesystem::path sidecar_temp_path_for(std::string_view store_path);

// What tells one sidecar file from another at one path.
struct SidecarVersion {
  uint64_t length = 0;
  int64_t mtime_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t checksum = 0;
  friend bool operator==(const SidecarVersion&, const SidecarVersion&) = default;
};

// The decoded sidecar at `path` for the store `identity` when the cache
// holds it at this version; none on a miss or a bypassed cache.
std::shared_ptr<const PersistedColIndexes> sidecar_cache_lookup(const std::filesystem::path& path,
                                                                const StoreIdentity& identity,
                                                                const SidecarVersion& version);
void sidecar_cache_store(const std::filesystem::path& path, const StoreIdentity& identity,
                         const SidecarVersion& version, std::shared_ptr<const PersistedColIndexes> decoded);

using RowCountKey = TableGenerationKey;
std::optional<uint64_t> row_count_cache_lookup(const RowCountKey& key);
void row_count_cache_store(const RowCountKey& key, uint64_t count);

// For tests: empties both caches and clears their bypass marks.
void reset_sidecar_caches_for_testing();
// For tests: how many paths / keys the caches hold.
size_t sidecar_cache_size_for_testing();
size_t row_count_cache_size_for_testing();
// For tests: marks a cache as failed, as a failure while holding it would.
void poison_sidecar_caches_for_testing();

// What the loader needs of a connection under construction.
struct SidecarLoadTarget {
  store::Store& store;
  StoreIdentity identity;
  const Catalog& catalog;
  MetaState& meta;
  const TableRoots& table_roots;
  IdIndexes& id_indexes;
  ColumnIndexes& col_indexes;
  OrderedIndexes& ordered_indexes;
};

// Installs the sidecar entries that match the store. Reports nothing.
void load_col_index_sidecar(SidecarLoadTarget target);

// Builds every missing column and id index of the indexed tables and
// replaces the sidecar. Does nothing on a read-only connection.
Result<void, EngineError> persist_col_indexes(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
