#include "engine/state/sidecar.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/io/file_ops.h"
#include "common/io/unique_temp.h"
#include "engine/catalog/meta_counters.h"
#include "engine/state/process_registry.h"

namespace qel::engine {

namespace {

constexpr const char* kSidecarName = "records.colindex";
constexpr const char* kSidecarTempName = "records.colindex.tmp";
constexpr size_t kSidecarCacheCap = 4;
constexpr size_t kRowCountCacheCap = 64;

std::filesystem::path sidecar_dir(std::string_view store_path) {
  std::filesystem::path path(store_path);
  // An empty path or a root has no parent: the current directory.
  if (path.empty() || (path.has_root_path() && !path.has_relative_path())) return ".";
  return path.parent_path();  // "" for a bare file name: relative, beside it
}

struct SidecarCacheKey {
  PathKey path;
  StoreIdentity identity;
  friend bool operator==(const SidecarCacheKey&, const SidecarCacheKey&) = default;
  template <class H>
  friend H AbslHashValue(H state, const SidecarCacheKey& key) {
    return H::combine(std::move(state), key.path, key.identity);
  }
};

struct SidecarCacheEntry {
  std::shared_ptr<const PersistedColIndexes> decoded;
  SidecarVersion version;
};

using SidecarCacheMap = absl::flat_hash_map<SidecarCacheKey, SidecarCacheEntry>;
using RowCountCacheMap = absl::flat_hash_map<RowCountKey, uint64_t>;

// Never destroyed: opens may run while the process exits.
ProcessRegistry<SidecarCacheMap>& sidecar_cache() {
  static auto* cache = new ProcessRegistry<SidecarCacheMap>();
  return *cache;
}

ProcessRegistry<RowCountCacheMap>& row_count_cache() {
  static auto* cache = new ProcessRegistry<RowCountCacheMap>();
  return *cache;
}

}  // namespace

std::filesystem::path sidecar_path_for(std::string_view store_path) { return sidecar_dir(store_path) / kSidecarName; }

std::filesystem::path sidecar_temp_path_for(std::string_view store_path) {
  return sidecar_dir(store_path) / kSidecarTempName;
}

std::shared_ptr<const PersistedColIndexes> sidecar_cache_lookup(const std::filesystem::path& path,
                                                                const StoreIdentity& identity,
                                                                const SidecarVersion& version) {
  SidecarCacheKey key{PathKey(path.string()), identity};
  std::shared_ptr<const PersistedColIndexes> decoded;
  sidecar_cache().with([&](SidecarCacheMap& map) {
    auto found = map.find(key);
    if (found != map.end() && found->second.version == version) decoded = found->second.decoded;
  });
  return decoded;
}

void sidecar_cache_store(const std::filesystem::path& path, const StoreIdentity& identity,
                         const SidecarVersion& version, std::shared_ptr<const PersistedColIndexes> decoded) {
  SidecarCacheKey key{PathKey(path.string()), identity};
  SidecarCacheMap evicted;
  sidecar_cache().with([&](SidecarCacheMap& map) {
    insert_capped(map, kSidecarCacheCap, key, SidecarCacheEntry{std::move(decoded), version}, evicted);
  });
}

std::optional<uint64_t> row_count_cache_lookup(const RowCountKey& key) {
  std::optional<uint64_t> count;
  row_count_cache().with([&](RowCountCacheMap& map) {
    auto found = map.find(key);
    if (found != map.end()) count = found->second;
  });
  return count;
}

void row_count_cache_store(const RowCountKey& key, uint64_t count) {
  RowCountCacheMap evicted;
  row_count_cache().with([&](RowCountCacheMap& map) { insert_capped(map, kRowCountCacheCap, key, count, evicted); });
}

void reset_sidecar_caches_for_testing() {
  sidecar_cache().reset();
  row_count_cache().reset();
}
size_t sidecar_cache_size_for_testing() { return sidecar_cache().size(); }
size_t row_count_cache_size_for_testing() { return row_count_cache().size(); }
void poison_sidecar_caches_for_testing() {
  sidecar_cache().fail();
  row_count_cache().fail();
}

namespace {

// The sidecar at `path`, opened for reading when it is a regular file
// (never waiting on a FIFO or device), with its version: its status and the
// checksum its trailer records. None for anything else, or a file without a
// trailer.
struct OpenedSidecar {
  std::unique_ptr<io::File> file;
  SidecarVersion version;
};
std::optional<OpenedSidecar> open_sidecar(io::FileOps& ops, const std::filesystem::path& path) {
  auto opened = ops.open(path.string(), io::OpenMode::ReadOnlyNoWait);
  if (!opened) return std::nullopt;
  OpenedSidecar out{std::move(*opened), {}};
  auto status = out.file->status();
  if (!status || !status->regular || status->length < kSidecarTrailerBytes) return std::nullopt;
  uint8_t trailer[kSidecarTrailerBytes];
  if (!io::read_exact_at(*out.file, trailer, status->length - kSidecarTrailerBytes)) return std::nullopt;
  std::optional<uint32_t> checksum = sidecar_trailer_checksum(trailer);
  if (!checksum) return std::nullopt;
  out.version = SidecarVersion{status->length, status->mtime_ns, status->device, status->inode, *checksum};
  return out;
}

// How much of an item is read first to judge the file by its head: the
// first entry's stamp lies in its first few hundred bytes (unless its
// table and column names are long), and a page of the file cache is read
// whole anyway.
constexpr size_t kSidecarHeadBytes = 4096;

// The first bytes of an opened sidecar's item: kSidecarHeadBytes, or all
// of a shorter item.
std::optional<std::vector<uint8_t>> read_sidecar_head_bytes(OpenedSidecar& opened) {
  const uint64_t item_size = opened.version.length - kSidecarTrailerBytes;
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(item_size, kSidecarHeadBytes)));
  if (!io::read_exact_at(*opened.file, head, 0)) return std::nullopt;
  return head;
}

// Whether the head of a sidecar rules out adopting anything of it for the
// store `identity`: the decoder would refuse the file, its version is not
// this release's, or its first entry is another store's (every entry of a
// file carries its writer's stamp, and load_col_index_sidecar adopts
// nothing of a file whose first entry is another store's). Only refuses:
// a head that tells nothing leaves the judgement to the whole read.
bool head_rules_out(const SidecarHead& head, const StoreIdentity& identity) {
  if (head.unreadable) return true;
  if (head.format_version && *head.format_version != kSidecarFormatVersion) return true;
  return head.first_store && !same_store(*head.first_store, identity);
}

// The item of an opened sidecar whose first bytes `head` holds: exactly its
// length in bytes as the open found it (never more, however the file
// grows), when its checksum holds.
std::optional<std::vector<uint8_t>> read_sidecar_item(OpenedSidecar& opened, std::span<const uint8_t> head) {
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(opened.version.length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // not a sidecar this process could hold anyway
  }
  std::copy(head.begin(), head.end(), bytes.begin());
  if (!io::read_exact_at(*opened.file, std::span<uint8_t>(bytes).subspan(head.size()), head.size())) {
    return std::nullopt;
  }
  std::optional<std::span<const uint8_t>> item = sidecar_item(bytes);
  if (!item) return std::nullopt;
  bytes.resize(item->size());
  return bytes;
}

// The tables the sidecar may hold entries for (with column-index columns),
// each with its write generation and tag.
std::vector<std::pair<std::string, GenerationStamp>> indexed_tables(const SidecarLoadTarget& target) {
  std::vector<std::pair<std::string, GenerationStamp>> out;
  for (const auto& [table, root] : target.table_roots) {
    if (column_index_columns(indexed_columns(target.catalog, table)).empty()) continue;
    auto generation = generation_stamp(target.meta, target.store, table);
    if (generation) out.emplace_back(table, *generation);
  }
  return out;
}

RowCountKey row_count_key(const SidecarLoadTarget& target, const std::string& table,
                          const GenerationStamp& generation) {
  return RowCountKey{PathKey(target.store.pager().path()), target.identity, table, generation};
}

// Counts found while a sidecar was decoded, by table and generation.
using Precounted = absl::flat_hash_map<std::pair<std::string, GenerationStamp>, uint64_t>;

// The entry counts the acceptance will ask for, taken ahead: those of the
// indexed tables the row-count cache does not hold. Counting reads every
// leaf of the table, and decoding a large sidecar takes as long: done side
// by side, a cold open pays for the longer of the two instead of both.
// Nothing is cached here: the acceptance stores what it uses.
Precounted count_ahead(const SidecarLoadTarget& target) {
  Precounted counts;
  for (const auto& [table, generation] : indexed_tables(target)) {
    if (row_count_cache_lookup(row_count_key(target, table, generation))) continue;
    auto counted = target.store.tree(target.table_roots.at(table)).entry_count();
    if (counted) counts[{table, generation}] = *counted;
  }
  return counts;
}

// A sidecar this large is decoded on a thread of its own.
constexpr size_t kDecodeAsideBytes = size_t{1} << 20;

// The decoded sidecar at `path` for the store `identity`, from the cache or
// read and decoded now. A large file is decoded on a thread of its own while
// `meanwhile` runs on this one.
std::shared_ptr<const PersistedColIndexes> read_sidecar(io::FileOps& ops, const std::filesystem::path& path,
                                                        const StoreIdentity& identity,
                                                        const std::function<void()>& meanwhile) {
  std::optional<OpenedSidecar> opened = open_sidecar(ops, path);
  if (!opened) return nullptr;
  if (auto cached = sidecar_cache_lookup(path, identity, opened->version)) return cached;

  // A file this store cannot adopt (of another version, or another store's)
  // is told from its first bytes: neither read whole nor decoded, and the
  // rows are not counted for it.
  std::optional<std::vector<uint8_t>> head = read_sidecar_head_bytes(*opened);
  if (!head || head_rules_out(read_sidecar_head(*head), identity)) return nullptr;
  std::optional<std::vector<uint8_t>> bytes = read_sidecar_item(*opened, *head);
  const SidecarVersion version = opened->version;
  opened.reset();  // the file is closed before the decode
  if (!bytes) return nullptr;
  std::optional<Result<PersistedColIndexes, std::string>> decoded;
  std::exception_ptr failure;
  auto decode = [&] {
    try {
      decoded.emplace(decode_persisted_col_indexes(*bytes));
    } catch (...) {
      failure = std::current_exception();
    }
  };
  {
    std::thread decoder;
    if (bytes->size() >= kDecodeAsideBytes) {
      try {
        decoder = std::thread(decode);
      } catch (const std::system_error&) {
        // No thread to be had: one after the other.
      }
    }
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join{decoder};
    if (!decoder.joinable()) {
      decode();
    } else {
      meanwhile();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!*decoded) return nullptr;
  auto shared = std::make_shared<const PersistedColIndexes>(std::move(**decoded));
  sidecar_cache_store(path, identity, version, shared);
  return shared;
}

std::optional<uint64_t> table_row_count(const SidecarLoadTarget& target, const std::string& table, uint32_t root,
                                        const GenerationStamp& generation, const Precounted& precounted) {
  RowCountKey key = row_count_key(target, table, generation);
  if (auto cached = row_count_cache_lookup(key)) return cached;
  std::optional<uint64_t> count;
  if (auto ahead = precounted.find(std::make_pair(table, generation)); ahead != precounted.end()) {
    count = ahead->second;
  } else {
    auto counted = target.store.tree(root).entry_count();
    if (!counted) return std::nullopt;
    count = *counted;
  }
  row_count_cache_store(key, *count);
  return count;
}

}  // namespace

void load_col_index_sidecar(SidecarLoadTarget target) {
  // No entry can be told to be this store's.
  if (!target.identity.known()) return;
  Precounted precounted;
  std::shared_ptr<const PersistedColIndexes> file =
      read_sidecar(target.store.pager().file_ops(), sidecar_path_for(target.store.pager().path()), target.identity,
                   [&] { precounted = count_ahead(target); });
  if (!file || file->format_version != kSidecarFormatVersion) return;
  // Every entry of a file carries the stamp of the connection that wrote
  // it: a file whose first entry is another store's holds nothing for this
  // one. read_sidecar judges a file by its head the same way, so whether
  // the head reached the stamp changes nothing.
  if (!file->tables.empty() && !same_store(file->tables.front().store, target.identity)) return;
  for (const PersistedTableIndex& entry : file->tables) {
    // Another store's generations and counts may read the same as this one's.
    if (!same_store(entry.store, target.identity)) continue;
    auto root = target.table_roots.find(entry.table);
    if (root == target.table_roots.end()) continue;
    if (!same_column_set(column_index_columns(indexed_columns(target.catalog, entry.table)), entry.columns)) continue;
    // The entry's commit must be the table's: a backup copied back over the
    // store, or a withdrawn log commit, reaches the same generation (and
    // often the same count) with other rows, under another tag. An entry
    // without a tag names no commit.
    auto generation = generation_stamp(target.meta, target.store, entry.table);
    if (!generation || entry.tag == 0 || *generation != GenerationStamp{entry.generation, entry.tag}) continue;
    std::optional<uint64_t> rows = table_row_count(target, entry.table, root->second, *generation, precounted);
    if (!rows || *rows != entry.row_count) continue;

    if (entry.id_index.built) {
      target.id_indexes[entry.table] = IdIndex{entry.id_index.map, true, false};
    }
    if (entry.ordered_index.built) {
      target.ordered_indexes[entry.table] = OrderedIndex{entry.ordered_index.column, entry.ordered_index.map, true};
    }
    target.col_indexes[entry.table] = ColumnIndex{entry.index.columns, entry.index.map, entry.index.built};
  }
}

Result<void, EngineError> persist_col_indexes(EngineConnection& connection) {
  if (connection.in_txn) {
    return EngineError::operational("persist_col_indexes: cannot persist while a transaction is open");
  }
  if (connection.read_only) return {};
  take_store_identity(connection);
  // Entries of an unknown identity could never be adopted; writing them
  // would only replace the entries of the store that saved here before.
  if (!connection.identity.known()) return {};
  store::Store& store = *connection.store;

  PersistedColIndexes file;
  for (const auto& [table, root] : connection.table_roots) {  // ascending byte order
    std::vector<std::string> columns = column_index_columns(indexed_columns(connection.catalog, table));
    if (columns.empty()) continue;
    auto table_columns = column_names(connection.catalog, table);
    if (!table_columns) continue;
    ScanSource source{store, root};

    auto index_slot = connection.col_indexes.find(table);
    if (index_slot == connection.col_indexes.end()) {
      index_slot = connection.col_indexes.emplace(table, new_column_index(columns)).first;
    }
    ColumnIndex& index = index_slot->second;
    auto built = build_column_index(index, source, *table_columns);
    if (!built) return built.error();

    PersistedTableIndex entry;
    entry.table = table;
    entry.columns = columns;
    entry.index = PersistedColumnIndex{index.columns, index.map, index.built};

    if (std::find(table_columns->begin(), table_columns->end(), "id") != table_columns->end()) {
      IdIndex& id_index = connection.id_indexes[table];
      auto id_built = build_id_index(id_index, source, *table_columns);
      if (!id_built) return id_built.error();
      // An id index that met one text twice cannot stand in for a scan in
      // another connection: it is written as not built.
      if (id_index_shareable(id_index)) entry.id_index = PersistedIdIndex{id_index.map, true};
    }

    auto ordered = connection.ordered_indexes.find(table);
    if (ordered != connection.ordered_indexes.end() && ordered->second.built) {
      entry.ordered_index = PersistedOrderedIndex{ordered->second.column, ordered->second.map, true};
    }

    auto before = generation_stamp(connection.meta, store, table);
    if (!before) return before.error();
    auto rows = store.tree(root).entry_count();
    if (!rows) return store_error_to_engine_error(rows.error());
    auto after = generation_stamp(connection.meta, store, table);
    if (!after) return after.error();
    // A table last raised without a tag names no commit: no open would
    // adopt its entry.
    if (*before != *after || before->tag == 0) continue;
    entry.generation = before->generation;
    entry.tag = before->tag;
    entry.row_count = *rows;
    entry.store = connection.identity;
    file.tables.push_back(std::move(entry));
  }

  std::filesystem::path path = sidecar_path_for(connection.path());
  auto encoded = encode_sidecar_file(file);
  if (!encoded) return EngineError::operational("persist_col_indexes: encode error: " + encoded.error());

  io::FileOps& ops = store.pager().file_ops();
  // Earlier releases named their temporary files after the same prefix.
  const std::string temp_prefix = sidecar_temp_path_for(connection.path()).string();
  auto replaced = io::replace_file(ops, path.string(), io::TempNames{temp_prefix, temp_prefix},
                                   [&](io::File& file) { return io::write_all_at(file, *encoded, 0); });
  if (!replaced) {
    const char* step = replaced.error().step == io::ReplaceError::Step::Write ? "write" : "rename";
    return EngineError::operational(std::string("persist_col_indexes: ") + step +
                                    " error: " + replaced.error().error.message());
  }
  return {};
}

}  // namespace qel::engine
