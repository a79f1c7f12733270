#include "engine/connection/open.h"

#include <sys/stat.h>

#include <utility>

#include "engine/catalog/meta_table.h"
#include "engine/index/read_models.h"
#include "engine/index/sidecar.h"
#include "store/pager.h"

namespace qel::engine {

FileIdentity file_identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

Result<std::unique_ptr<EngineConnection>, EngineError> init_connection(std::unique_ptr<store::Store> store,
                                                                       bool read_only) {
  auto meta = open_meta_table(*store);
  if (!meta) return meta.error();  // `store` is released on return
  auto connection = std::make_unique<EngineConnection>();
  connection->meta = std::move(*meta);
  auto replayed = replay_meta_table(connection->meta, *store, connection->catalog, connection->table_roots);
  if (!replayed) return replayed.error();

  // Taken right after the open, so a file later renamed over the path is
  // told apart from this one.
  connection->file_identity = file_identity_of(store->pager().path());
  load_col_index_sidecar(SidecarLoadTarget{*store, connection->file_identity, connection->catalog, connection->meta,
                                           connection->table_roots, connection->id_indexes, connection->col_indexes,
                                           connection->ordered_indexes});
  connection->store = std::move(store);
  connection->read_only = read_only;
  connection->query_only = read_only;
  if (read_only) adopt_published_read_models(*connection);
  return connection;
}

Result<std::unique_ptr<EngineConnection>, EngineError> open_engine(const std::string& path) {
  auto pager = store::Pager::open(path);
  if (!pager) return store_error_to_engine_error(pager.error());
  return init_connection(std::make_unique<store::Store>(std::move(*pager)), false);
}

Result<std::unique_ptr<EngineConnection>, EngineError> open_engine_read_only(const std::string& path) {
  auto pager = store::Pager::open_read_only(path);
  if (!pager) return store_error_to_engine_error(pager.error());
  return init_connection(std::make_unique<store::Store>(std::move(*pager)), true);
}

}  // namespace qel::engine
