#include "engine/exec/projection.h"

#include "engine/eval/expr_eval.h"
#include "engine/eval/prepared_filter.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

namespace {

// Where each output value comes from, resolved once per row layout: a
// layout slot, or a name to look up in the row's own tail.
struct ProjectionPlan {
  const RowLayout* layout = nullptr;
  std::vector<int64_t> slots;     // -1: not in the layout
  std::vector<uint8_t> last_use;  // the slot is not read again: move it out
  // Output value i is layout slot i for every i (a "*" list over a table
  // row): the row's value buffer, cut to the list, is the output row.
  bool identity = false;
};

void resolve(ProjectionPlan& plan, const RowLayout& layout, const std::vector<std::string>& names) {
  plan.layout = &layout;
  plan.slots.assign(names.size(), -1);
  plan.last_use.assign(names.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::optional<uint32_t> slot = layout.find(names[i])) plan.slots[i] = *slot;
  }
  plan.identity = true;
  for (size_t i = 0; i < names.size(); ++i) plan.identity = plan.identity && plan.slots[i] == static_cast<int64_t>(i);
  std::vector<uint8_t> seen(layout.size(), 0);
  for (size_t i = names.size(); i-- > 0;) {
    if (plan.slots[i] < 0) continue;
    if (!seen[plan.slots[i]]) plan.last_use[i] = 1;
    seen[plan.slots[i]] = 1;
  }
}

bool is_text_literal(const sql::Expr& expr) {
  return expr.is<sql::Literal>() && expr.as<sql::Literal>().value.is_text();
}

bool is_id_column(const sql::Expr& expr) { return expr.is<sql::Column>() && expr.as<sql::Column>().name == "id"; }

}  // namespace

bool is_select_all(const std::vector<std::string>& requested) {
  return requested.empty() || (requested.size() == 1 && requested[0] == "*");
}

void bind_rowid_alias(RowContext& row, bool has_vec_label_key) {
  row.bind("rowid", lookup_column_value(row, has_vec_label_key ? "vec_label" : "_rowkey"));
}

std::vector<OutputRow> project_named_columns(std::vector<RowContext> rows, const std::vector<std::string>& requested,
                                             const std::vector<std::string>& table_columns, bool has_vec_label_key) {
  const bool select_all = is_select_all(requested);
  const std::vector<std::string>& names = select_all ? table_columns : requested;
  bool wants_rowid = false;
  if (!select_all) {
    for (const std::string& name : requested) wants_rowid = wants_rowid || name == "rowid";
  }
  std::vector<OutputRow> out;
  out.reserve(rows.size());
  ProjectionPlan plan;
  std::vector<Value> picked;
  picked.reserve(names.size());
  for (RowContext& row : rows) {
    if (wants_rowid) bind_rowid_alias(row, has_vec_label_key);
    if (plan.layout != row.layout().get()) resolve(plan, *row.layout(), names);
    if (plan.identity) {
      OutputRow output = std::move(row.mutable_layout_values());
      output.resize(names.size());
      out.push_back(std::move(output));
      continue;
    }
    picked.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      if (plan.slots[i] >= 0) {
        Value& value = row.value_at(static_cast<size_t>(plan.slots[i]));
        picked.push_back(plan.last_use[i] ? std::move(value) : value);
      } else {
        picked.push_back(lookup_column_value(row, names[i]));
      }
    }
    // The row is consumed: its value buffer becomes the output row, which
    // saves an allocation per row when the select list is not longer.
    OutputRow output = std::move(row.mutable_layout_values());
    output.clear();
    for (Value& value : picked) output.push_back(std::move(value));
    out.push_back(std::move(output));
  }
  return out;
}

std::vector<std::string> projection_column_names(const std::vector<std::string>& requested,
                                                 const std::vector<std::string>& table_columns) {
  return is_select_all(requested) ? table_columns : requested;
}

std::optional<std::string> id_equality_text(const sql::Expr& where) {
  if (!where.is<sql::BinaryOp>()) return std::nullopt;
  const sql::BinaryOp& binary = where.as<sql::BinaryOp>();
  if (binary.op != "=" && binary.op != "==") return std::nullopt;
  if (is_id_column(*binary.left) && is_text_literal(*binary.right)) {
    return binary.right->as<sql::Literal>().value.as_text();
  }
  if (is_id_column(*binary.right) && is_text_literal(*binary.left)) {
    return binary.left->as<sql::Literal>().value.as_text();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> id_in_list_texts(const sql::Expr& where) {
  if (!where.is<sql::InList>()) return std::nullopt;
  const sql::InList& in = where.as<sql::InList>();
  if (!is_id_column(*in.operand) || in.items.empty()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(in.items.size());
  for (const sql::ExprPtr& item : in.items) {
    if (!is_text_literal(*item)) return std::nullopt;
    texts.push_back(item->as<sql::Literal>().value.as_text());
  }
  return texts;
}

Result<std::vector<RowContext>, EngineError> find_row_by_text_id(store::Store& store, uint32_t root,
                                                                 const std::vector<std::string>& table_columns,
                                                                 const std::string& id_text, const sql::Expr& where) {
  // The whole table is read, as a read of every row would read it: the rows
  // after the one found are still checked, so a record that cannot be
  // decoded fails the statement wherever it lies.
  const RowLayoutPtr layout = table_row_layout(table_columns);
  const OnePassArgs pass{layout, table_columns.size(), true, where_read_mask(table_columns, &where, {"id"})};
  const PreparedFilter filter(&where, *layout);
  std::vector<RowContext> found;
  QEL_TRY(full_scan_rows(store, root, pass, [&](ScannedRow& row) {
    if (!found.empty()) return true;
    const Value* id = row.tested().find("id");
    if (id == nullptr || !id->is_text() || id->as_text() != id_text) return true;
    if (filter.passes(row.tested())) found.push_back(row.whole());
    return true;
  }));
  return found;
}

}  // namespace qel::engine
