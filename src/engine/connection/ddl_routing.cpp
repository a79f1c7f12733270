#include "engine/connection/ddl_routing.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/ddl_cursor.h"
#include "engine/catalog/drop_column_rows.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/write_classification.h"
#include "engine/state/index_slots.h"
#include "sql/parser.h"

namespace qel::engine {

namespace {

struct DropColumnTarget {
  std::string table;
  std::string column;
};

// "ALTER TABLE t DROP [COLUMN] c", read as the catalog reads it.
Result<DropColumnTarget, EngineError> read_drop_column_target(std::string_view rendered) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(rendered));
  QEL_TRY(ddl_expect(cursor, "ALTER"));
  QEL_TRY(ddl_expect(cursor, "TABLE"));
  DropColumnTarget target;
  target.table = ddl_token_text(cursor);
  cursor.advance();
  QEL_TRY(ddl_expect(cursor, "DROP"));
  if (ddl_token_is(cursor, "COLUMN")) cursor.advance();
  target.column = ddl_token_text(cursor);
  return target;
}

// The store writes of one schema change, all in the caller's transaction.
struct LoggedChange {
  std::string_view rendered;
  std::optional<std::pair<std::string, uint32_t>> new_root;  // rename
  std::optional<std::string> renamed_from;
  std::optional<std::pair<std::string, uint32_t>> rewrite;  // DROP COLUMN: table, root
  std::vector<size_t> dropped_positions;
  // Names whose table leaves them or arrives (DROP TABLE; both names of a
  // RENAME): their generation moves on, so that no index, count or read
  // model stamped for an earlier table under the name matches a later one.
  std::vector<std::string> renewed_names;
};

// A table's writes raise its generation only where they touch its
// column-index columns: rows written while it had none, and values of a
// column that was not among them, leave the generation where it was. So a
// change of a table's column-index columns (to a set that is not empty)
// moves its generation on too; otherwise an index built, published or
// persisted earlier on the same column set at the same generation would be
// taken for one of the rows the table holds now.
void renew_changed_index_columns(const Catalog& before, const Catalog& after, const TableRoots& table_roots,
                                 std::vector<std::string>& renewed_names) {
  for (const auto& [table, root] : table_roots) {
    std::vector<std::string> now = column_index_columns(indexed_columns(after, table));
    if (now.empty() || same_column_set(now, column_index_columns(indexed_columns(before, table)))) continue;
    if (std::find(renewed_names.begin(), renewed_names.end(), table) == renewed_names.end()) {
      renewed_names.push_back(table);
    }
  }
}

Result<void, EngineError> write_change(EngineConnection& connection, const LoggedChange& change)
    QEL_REQUIRES(connection.mutex()) {
  QEL_TRY(append_ddl_row(connection.meta, *connection.store, change.rendered, true));
  if (change.new_root) {
    QEL_TRY(append_root_row(connection.meta, *connection.store, change.new_root->first, change.new_root->second, true));
    // Marks are kept by name: the new name continues above every label the
    // table handed out under the old one.
    QEL_TRY(carry_vec_label_hwm(connection.meta, *connection.store, *change.renamed_from, change.new_root->first));
  }
  if (change.rewrite) {
    QEL_TRY(drop_column_from_rows(connection.meta, *connection.store, change.rewrite->first, change.rewrite->second,
                                  change.dropped_positions, true));
  }
  for (const std::string& name : change.renewed_names) {
    QEL_TRY(bump_generation(connection.meta, *connection.store, name));
  }
  return {};
}

}  // namespace

void forget_table_state(EngineConnection& connection, const std::string& table) {
  forget_table_indexes(connection, table);
  connection.unique_keys.erase(table);
}

Result<void, EngineError> create_table_stmt(EngineConnection& connection, std::string_view trimmed_text) {
  DmlProgress progress;
  auto created = record_create_table(connection.meta, *connection.store, connection.catalog, connection.table_roots,
                                     trimmed_text, connection.in_txn, &progress.wrote);
  if (!created) {
    // Inside a transaction a failure after the tree was allocated leaves
    // part of the table in it: that transaction must not commit.
    if (progress.wrote) note_failed_write(connection, progress);
    return std::move(created).error();
  }
  return {};
}

Result<void, EngineError> execute_ddl(EngineConnection& connection, std::string_view trimmed_text) {
  auto parsed = sql::parse_sql(trimmed_text);
  if (!parsed) {
    return from_sql_error(std::move(parsed).error());
  }
  const auto* ddl = std::get_if<sql::Ddl>(&*parsed);
  if (ddl == nullptr) {
    return EngineError::operational("expected a DDL statement, got: " + std::string(trimmed_text));
  }
  const std::string& rendered = ddl->sql;

  if (is_create_index_text(rendered)) {
    QEL_ASSIGN_OR_RETURN(ParsedCreateIndex index, parse_create_index(rendered));
    if (find_index(connection.catalog, index.table, index.name)) {
      if (index.if_not_exists) {
        return {};
      }
      return EngineError::operational("index " + index.name + " already exists");
    }
  }
  const auto rename = detect_table_rename(rendered);
  const auto dropped_table = detect_drop_table(rendered);

  LoggedChange change;
  change.rendered = rendered;
  if (rename) {
    if (auto root = connection.table_roots.find(rename->first); root != connection.table_roots.end()) {
      change.new_root.emplace(rename->second, root->second);
      change.renamed_from = rename->first;
      change.renewed_names = {rename->first, rename->second};
    }
  }
  if (dropped_table && connection.table_roots.contains(*dropped_table)) {
    change.renewed_names.push_back(*dropped_table);
  }
  std::optional<std::string> narrowed_table;
  if (ddl->kind == "alter_drop_column") {
    QEL_ASSIGN_OR_RETURN(DropColumnTarget target, read_drop_column_target(rendered));
    change.dropped_positions = dropped_column_positions(connection.catalog, target.table, target.column);
    auto root = connection.table_roots.find(target.table);
    if (!change.dropped_positions.empty() && root != connection.table_roots.end()) {
      change.rewrite.emplace(target.table, root->second);
    }
    narrowed_table = target.table;
  }

  Catalog changed = connection.catalog;
  QEL_TRY(apply_ddl(changed, *parsed, DdlMode::Live));
  renew_changed_index_columns(connection.catalog, changed, connection.table_roots, change.renewed_names);

  const bool own_transaction = !connection.in_txn;
  if (own_transaction) {
    if (auto begun = connection.store->begin_write(); !begun) {
      return store_error_to_engine_error(begun.error());
    }
  }
  Result<void, EngineError> written = write_change(connection, change);
  if (written && own_transaction) {
    if (auto committed = connection.store->commit(); !committed) {
      written = store_error_to_engine_error(committed.error());
    }
  }
  if (!written) {
    if (own_transaction) {
      (void)connection.store->rollback();
      // The meta counters may have moved with rows the rollback undid.
      (void)reload_meta_state_after_rollback(*connection.store, connection.meta);
    } else {
      note_failed_write(connection, DmlProgress{.wrote = true});
    }
    return written;
  }

  connection.catalog = std::move(changed);
  // An index built before CREATE INDEX covers fewer columns than the table
  // declares now: drop it, so the next build covers them all and what this
  // connection publishes or persists matches its readers' column sets.
  // The lambda runs inside erase_if, where the lock analysis does not see
  // the mutex held: it reads the catalog through a pointer taken here.
  const Catalog* catalog = &connection.catalog;
  absl::erase_if(connection.col_indexes, [&](const auto& entry) {
    return !same_column_set(entry.second.columns, column_index_columns(indexed_columns(*catalog, entry.first)));
  });
  if (rename) {
    if (change.new_root) {
      connection.table_roots.erase(rename->first);
      connection.table_roots.insert_or_assign(change.new_root->first, change.new_root->second);
    }
    forget_table_state(connection, rename->first);
  }
  if (dropped_table) {
    connection.table_roots.erase(*dropped_table);
    forget_table_state(connection, *dropped_table);
  }
  if (narrowed_table && !change.dropped_positions.empty()) {
    forget_table_state(connection, *narrowed_table);
  }
  return {};
}

}  // namespace qel::engine
