#include "engine/connection/open.h"

#include <utility>

#include "engine/catalog/meta_table.h"
#include "engine/state/read_models.h"
#include "engine/state/sidecar.h"
#include "store/pager.h"

namespace qel::engine {

Result<std::unique_ptr<EngineConnection>, EngineError> init_connection(std::unique_ptr<store::Store> store,
                                                                       bool read_only) {
  auto meta = open_meta_table(*store);
  if (!meta) return meta.error();  // `store` is released on return
  auto connection = std::make_unique<EngineConnection>();
  // Nobody else can reach the connection yet; the lock is taken because
  // everything it guards is written below.
  MutexLock lock(connection->mutex());
  connection->meta = std::move(*meta);
  auto replayed = replay_meta_table(connection->meta, *store, connection->catalog, connection->table_roots);
  if (!replayed) return replayed.error();

  // Taken from the open file, so a file later renamed over the path is told
  // apart from this one.
  connection->identity = store_identity_of(store->pager());
  load_col_index_sidecar(SidecarLoadTarget{*store, connection->identity, connection->catalog, connection->meta,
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
