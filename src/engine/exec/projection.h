// Plain-column projection and the id shortcuts.
//
// Projection turns row contexts into output rows for a select list of plain
// names: select-all (no names, or the single name "*") gives the table's
// columns in catalog order; otherwise each requested name in order, unknown
// names reading NULL and repeated names output again. Only the lower-case
// name "rowid" is special: it reads the vec_label column on tables that
// declare vec_label INTEGER PRIMARY KEY, else the row key.
//
// The id shortcuts recognise a WHERE the id index can answer (id = 'text'
// either way round, or id IN ('a', 'b', ...)), and find a row by its text id
// by reading the whole table when no index answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/row_context.h"
#include "engine/exec/select_output.h"
#include "sql/ast.h"
#include "store/store.h"

namespace qel::engine {

bool is_select_all(const std::vector<std::string>& requested);

std::vector<OutputRow> project_named_columns(std::vector<RowContext> rows, const std::vector<std::string>& requested,
                                             const std::vector<std::string>& table_columns, bool has_vec_label_key);
std::vector<std::string> projection_column_names(const std::vector<std::string>& requested,
                                                 const std::vector<std::string>& table_columns);
void bind_rowid_alias(RowContext& row, bool has_vec_label_key);

std::optional<std::string> id_equality_text(const sql::Expr& where);
std::optional<std::vector<std::string>> id_in_list_texts(const sql::Expr& where);
// At most one row: the first, in rowid order, whose "id" is exactly the text
// and which passes the whole WHERE.
Result<std::vector<RowContext>, EngineError> find_row_by_text_id(store::Store& store, uint32_t root,
                                                                 const std::vector<std::string>& table_columns,
                                                                 const std::string& id_text, const sql::Expr& where);

}  // namespace qel::engine
