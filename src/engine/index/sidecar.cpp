/*
 * Saves a store's column, id and ordered indexes to one file beside it and loads them back in
 * place of a rebuild. Persisting builds the column and id indexes where needed, stamps each
 * table's entry with its write generation and row count, and replaces the file by a rename.
 * Loading takes the decoded file from a process-wide cache or from disk, and adopts an entry only
 * when its columns, generation and row count match the store as it is now. Row counts are cached
 * per generation too, and can be taken on the loading thread while a large file is decoded on
 * another.
 */
#include "engine/index/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/catalog/meta_counters.h"
#include "engine/index/process_registry.h"

namespace qel::engine {

namespace {

constexpr const char* kSidecarName = "records.colindex";
// Kept in the directory of the final file, because rename cannot move a file from one filesystem
// to another.
constexpr const char* kSidecarTempName = "records.colindex.tmp";
constexpr size_t kSidecarCacheCap = 4;
constexpr size_t kRowCountCacheCap = 64;

std::filesystem::path sidecar_dir(std::string_view store_path) {
  std::filesystem::path path(store_path);
  // An empty path or a root has no parent: the current directory.
  if (path.empty() || (path.has_root_path() && !path.has_relative_path())) return ".";
  return path.parent_path();  // "" for a bare file name: relative, beside it
}

// `length` and `mtime_ns` are the file's size and modification time from stat just before it was
// read. A lookup must match both, so a file replaced by one that differs in either is decoded
// again.
struct SidecarCacheEntry {
  std::shared_ptr<const PersistedColIndexes> decoded;
  uint64_t length = 0;
  int64_t mtime_ns = 0;
};

using SidecarCacheMap = absl::flat_hash_map<PathKey, SidecarCacheEntry>;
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

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::filesystem::path sidecar_path_for(std::string_view store_path) { return sidecar_dir(store_path) / kSidecarName; }

std::filesystem::path sidecar_temp_path_for(std::string_view store_path) {
  return sidecar_dir(store_path) / kSidecarTempName;
}

std::shared_ptr<const PersistedColIndexes> sidecar_cache_lookup(const std::filesystem::path& path, uint64_t length,
                                                                int64_t mtime_ns) {
  PathKey key(path.string());
  std::shared_ptr<const PersistedColIndexes> decoded;
  sidecar_cache().with([&](SidecarCacheMap& map) {
    auto found = map.find(key);
    if (found != map.end() && found->second.length == length && found->second.mtime_ns == mtime_ns) {
      // Copying the shared pointer keeps the decoded indexes alive for the caller, even if the
      // entry leaves the cache later.
      decoded = found->second.decoded;
    }
  });
  return decoded;
}

void sidecar_cache_store(const std::filesystem::path& path, uint64_t length, int64_t mtime_ns,
                         std::shared_ptr<const PersistedColIndexes> decoded) {
  PathKey key(path.string());
  // Declared outside the callback so that entries moved into it are freed after `with` has
  // returned: destroying a decoded sidecar can take long.
  SidecarCacheMap evicted;
  sidecar_cache().with([&](SidecarCacheMap& map) {
    insert_capped(map, kSidecarCacheCap, key, SidecarCacheEntry{std::move(decoded), length, mtime_ns}, evicted);
  });
}

// Counts need no invalidation here, because the generation is part of the key: a table at
// generation 8 does not find the count stored for generation 7.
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

// The file's bytes in as few reads as its size allows: `expected` (the
// size stat gave) at once, then whatever the file grew by since.
std::optional<std::vector<uint8_t>> read_whole_sidecar(const std::filesystem::path& path, uint64_t expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The spare byte lets the end be seen without growing the buffer. For a file of 100 bytes the
  // first read can take all 100, and the second asks for 1 and gets 0.
  std::vector<uint8_t> bytes(static_cast<size_t>(expected) + 1);
  size_t filled = 0;
  for (;;) {
    // A full buffer has to grow before the next read: a read of zero bytes returns 0 and would
    // pass for the end of the file.
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  // Cuts off the spare room, and also the excess when the file turned out shorter than stat said.
  bytes.resize(filled);
  return bytes;
}

// The tables the sidecar may hold entries for (with column-index columns),
// each with its write generation.
std::vector<std::pair<std::string, int64_t>> indexed_tables(const SidecarLoadTarget& target) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [table, root] : target.table_roots) {
    if (column_index_columns(indexed_columns(target.catalog, table)).empty()) continue;
    auto generation = table_generation(target.meta, target.store, table);
    // A table whose generation cannot be read is only left out of the counting ahead. The
    // acceptance reads the generation again and rejects the entry if that fails.
    if (generation) out.emplace_back(table, *generation);
  }
  return out;
}

// count_ahead and table_row_count both build their key here, so they ask the cache for the same
// entry.
RowCountKey row_count_key(const SidecarLoadTarget& target, const std::string& table, int64_t generation) {
  return RowCountKey{PathKey(target.store.pager().path()), target.file, table, generation};
}

// Counts found while a sidecar was decoded, by table and generation.
using Precounted = absl::flat_hash_map<std::pair<std::string, int64_t>, uint64_t>;

// The entry counts the acceptance will ask for, taken ahead: those of the
// indexed tables the row-count cache does not hold. Counting reads every
// leaf of the table, and decoding a large sidecar takes as long: done side
// by side, a cold open pays for the longer of the two instead of both.
// Nothing is cached here: the acceptance stores what it uses.
Precounted count_ahead(const SidecarLoadTarget& target) {
  Precounted counts;
  for (const auto& [table, generation] : indexed_tables(target)) {
    if (row_count_cache_lookup(row_count_key(target, table, generation))) continue;
    // A failed count is dropped without an error: table_row_count finds nothing for the table and
    // counts again. The root lookup cannot miss, because the table names come from the same
    // `table_roots`.
    auto counted = target.store.tree(target.table_roots.at(table)).entry_count();
    if (counted) counts[{table, generation}] = *counted;
  }
  return counts;
}

// A sidecar this large is decoded on a thread of its own.
constexpr size_t kDecodeAsideBytes = size_t{1} << 20;

// The decoded sidecar at `path`, from the cache or read and decoded now. A
// large file is decoded on a thread of its own while `meanwhile` runs on
// this one.
std::shared_ptr<const PersistedColIndexes> read_sidecar(const std::filesystem::path& path,
                                                        const std::function<void()>& meanwhile) {
  struct stat info {};
  // A missing file, a failed read and a decode error all give null, and the loader then adopts
  // nothing. The stamp is taken before the read: if the file is replaced in between, the new
  // contents are cached under the old stamp, and an open that sees the new stamp reads again.
  if (::stat(path.c_str(), &info) != 0) return nullptr;
  auto length = static_cast<uint64_t>(info.st_size);
  int64_t mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  // On a hit `meanwhile` does not run, so the caller has no counts taken ahead and table_row_count
  // finds them itself.
  if (auto cached = sidecar_cache_lookup(path, length, mtime_ns)) return cached;

  std::optional<std::vector<uint8_t>> bytes = read_whole_sidecar(path, length);
  if (!bytes) return nullptr;
  std::optional<Result<PersistedColIndexes, std::string>> decoded;
  std::exception_ptr failure;
  auto decode = [&] {
    // An exception that leaves a thread's function ends the process, so it is carried over to the
    // calling thread and rethrown there.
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
    // Joins on every way out of the block, also when `meanwhile` throws. Destroying a joinable
    // std::thread would terminate the process, and the decoder works on locals of this function
    // that must outlive it.
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join{decoder};
    // Without a thread there is nothing to overlap with, so `meanwhile` is skipped. Rows are then
    // counted only for entries that pass the cheaper checks of the acceptance.
    if (!decoder.joinable()) {
      decode();
    } else {
      meanwhile();
    }
  }
  // The join above makes the decoder's writes to `failure` and `decoded` visible here; neither may
  // be read earlier.
  if (failure) std::rethrow_exception(failure);
  if (!*decoded) return nullptr;
  auto shared = std::make_shared<const PersistedColIndexes>(std::move(**decoded));
  sidecar_cache_store(path, length, mtime_ns, shared);
  return shared;
}

// Asks the cheapest source first: the process-wide cache, then the counts taken ahead, then the
// tree itself. Nothing is returned only when the tree cannot be counted, and the caller then skips
// the entry.
std::optional<uint64_t> table_row_count(const SidecarLoadTarget& target, const std::string& table, uint32_t root,
                                        int64_t generation, const Precounted& precounted) {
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
  // A count taken ahead is stored as well, so a later open at the same generation need not count
  // while the entry stays cached.
  row_count_cache_store(key, *count);
  return count;
}

}  // namespace

void load_col_index_sidecar(SidecarLoadTarget target) {
  Precounted precounted;
  std::shared_ptr<const PersistedColIndexes> file =
      read_sidecar(sidecar_path_for(target.store.pager().path()), [&] { precounted = count_ahead(target); });
  if (!file || file->format_version != kSidecarFormatVersion) return;
  for (const PersistedTableIndex& entry : file->tables) {
    // A table in the file that the store does not have is passed over. Each failed check skips
    // just that entry, and the other tables can still be adopted.
    auto root = target.table_roots.find(entry.table);
    if (root == target.table_roots.end()) continue;
    if (!same_column_set(column_index_columns(indexed_columns(target.catalog, entry.table)), entry.columns)) continue;
    auto generation = table_generation(target.meta, target.store, entry.table);
    if (!generation || *generation != entry.generation) continue;
    // Comes last because it may read every leaf of the table; the checks before it turn away stale
    // entries without that cost.
    std::optional<uint64_t> rows = table_row_count(target, entry.table, root->second, *generation, precounted);
    if (!rows || *rows != entry.row_count) continue;

    if (entry.id_index.built) {
      // The flag can start false, because persist_col_indexes writes an id index as built only
      // when no text was met for two rows.
      target.id_indexes[entry.table] = IdIndex{entry.id_index.map, true, false};
    }
    if (entry.ordered_index.built) {
      target.ordered_indexes[entry.table] = OrderedIndex{entry.ordered_index.column, entry.ordered_index.map, true};
    }
    target.col_indexes[entry.table] = ColumnIndex{entry.index.columns, entry.index.map, entry.index.built};
  }
}

Result<void, EngineError> persist_col_indexes(EngineConnection& connection) {
  // Rows of an open transaction can still be rolled back, while the file would go on describing
  // them. This test precedes the read-only one, so a read-only connection inside a transaction
  // gets the error too.
  if (connection.in_txn) {
    return EngineError::operational("persist_col_indexes: cannot persist while a transaction is open");
  }
  if (connection.read_only) return {};
  store::Store& store = *connection.store;

  PersistedColIndexes file;
  for (const auto& [table, root] : connection.table_roots) {  // ascending byte order
    std::vector<std::string> columns = column_index_columns(indexed_columns(connection.catalog, table));
    if (columns.empty()) continue;
    auto table_columns = column_names(connection.catalog, table);
    if (!table_columns) continue;
    ScanSource source{store, root};

    auto index_slot = connection.col_indexes.find(table);
    // The indexes are built in the connection's own slots, so they remain there for its use after
    // the file is written, and also when a later step fails.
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

    // Unlike the other two, an ordered index is not built for the file: it goes in only if the
    // connection already has it built.
    auto ordered = connection.ordered_indexes.find(table);
    if (ordered != connection.ordered_indexes.end() && ordered->second.built) {
      entry.ordered_index = PersistedOrderedIndex{ordered->second.column, ordered->second.map, true};
    }

    // Reading the generation on both sides of the count ties the count to one generation. If it
    // goes from 7 to 8 in between, the count could belong to either, so the table is left out of
    // the file and a loader finds no entry to adopt.
    auto before = table_generation(connection.meta, store, table);
    if (!before) return before.error();
    auto rows = store.tree(root).entry_count();
    if (!rows) return store_error_to_engine_error(rows.error());
    auto after = table_generation(connection.meta, store, table);
    if (!after) return after.error();
    if (*before != *after) continue;
    entry.generation = *before;
    entry.row_count = *rows;
    file.tables.push_back(std::move(entry));
  }

  std::filesystem::path path = sidecar_path_for(connection.path());
  std::filesystem::path temp = sidecar_temp_path_for(connection.path());
  // Encoding finishes in memory before the temporary file is opened, so an encode error leaves the
  // disk untouched.
  auto encoded = encode_persisted_col_indexes(file);
  if (!encoded) return EngineError::operational("persist_col_indexes: encode error: " + encoded.error());

  {
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (out == nullptr) return EngineError::operational("persist_col_indexes: write error: " + errno_text(errno));
    size_t written = std::fwrite(encoded->data(), 1, encoded->size(), out);
    // Saved now because fclose may overwrite errno. The close is checked as well: it flushes
    // buffered bytes, so a full disk may show up only there.
    int write_errno = errno;
    bool short_write = written != encoded->size();
    int closed = std::fclose(out);
    if (short_write || closed != 0) {
      return EngineError::operational("persist_col_indexes: write error: " +
                                      errno_text(short_write ? write_errno : errno));
    }
  }
  // The rename swaps the file in one step, so an open by path finds either the old sidecar or the
  // new one, not a partly written one. The cache is not updated here; loaders compare the stamp of
  // the file they find.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    return EngineError::operational("persist_col_indexes: rename error: " + errno_text(errno));
  }
  return {};
}

}  // namespace qel::engine
