#include "engine/catalog/meta_table.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/catalog/ddl_cursor.h"
#include "engine/record/record_decode.h"
#include "engine/text_space.h"
#include "sql/parser.h"
#include "store/btree/page.h"
#include "store/page_format.h"
#include "store/record_codec.h"

namespace qel::engine {

namespace {

// A row of one of the four kinds, by the tolerance rules; nullopt otherwise.
std::optional<std::string_view> row_kind(const MetaRow& row) {
  if (row.size() < 3 || !row[0].is_text()) return std::nullopt;
  const std::string& kind = row[0].as_text();
  if (kind == "ddl" || kind == "root" || kind == "hwm" || kind == "colgen") return kind;
  return std::nullopt;
}

// "root", "hwm" and "colgen" rows count only with a Text name and an Integer.
bool is_named_counter_row(const MetaRow& row) { return row[1].is_text() && row[2].is_integer(); }

}  // namespace

void set_generation_tag(MetaState& meta, const std::string& table, const MetaRow& row) {
  if (row.size() >= 4 && row[3].is_integer() && row[3].as_integer() != 0) {
    meta.generation_tags.insert_or_assign(table, static_cast<uint64_t>(row[3].as_integer()));
  } else {
    meta.generation_tags.erase(table);
  }
}

namespace {

struct DdlEntry {
  int64_t seq;
  int64_t key;
  std::string_view text;  // borrowed from the decoded rows, which outlive it
};

struct RootEntry {
  std::string name;
  uint32_t root;
};

// What one scan of the meta table says, sorted out by kind.
struct LogContents {
  std::vector<DdlEntry> ddl;     // key order
  std::vector<RootEntry> roots;  // key order
  MetaState meta;
};

LogContents sort_out(std::vector<std::pair<int64_t, MetaRow>>& rows) {
  LogContents contents;
  for (auto& [key, row] : rows) {
    std::optional<std::string_view> kind = row_kind(row);
    if (!kind) continue;
    if (*kind == "ddl") {
      if (!row[2].is_text()) continue;
      int64_t seq = row[1].is_integer() ? row[1].as_integer() : 0;
      contents.ddl.push_back(DdlEntry{seq, key, row[2].as_text()});
      continue;
    }
    if (!is_named_counter_row(row)) continue;
    const std::string& name = row[1].as_text();
    int64_t number = row[2].as_integer();
    if (*kind == "root") {
      contents.roots.push_back(RootEntry{name, static_cast<uint32_t>(number)});
    } else if (*kind == "hwm") {
      contents.meta.hwm_marks.insert_or_assign(name, number);
      contents.meta.hwm_keys.insert_or_assign(name, key);
    } else {
      contents.meta.generations.insert_or_assign(name, number);
      contents.meta.colgen_keys.insert_or_assign(name, key);
      set_generation_tag(contents.meta, name, row);
    }
  }
  for (const RootEntry& entry : contents.roots) contents.meta.generations.try_emplace(entry.name, 0);
  return contents;
}

// Begins a transaction when the caller has none; remembers to end it.
class OwnTransaction {
 public:
  OwnTransaction(store::Store& store, bool in_transaction) : store_(store), owned_(!in_transaction) {}
  ~OwnTransaction() {
    if (active_) (void)store_.rollback();  // a failure path; its own error is ignored
  }
  Result<void, EngineError> begin() {
    if (!owned_) return {};
    Result<void, store::StoreError> begun = store_.begin_write();
    if (!begun) return meta_storage_error(begun.error());
    active_ = true;
    return {};
  }
  Result<void, EngineError> commit() {
    if (!active_) return {};
    active_ = false;
    Result<void, store::StoreError> committed = store_.commit();
    if (!committed) {
      // A log-mode store keeps its transaction after a failed commit: end
      // it, or every later write of the connection is refused by it.
      if (store_.in_txn()) (void)store_.rollback();
      return meta_storage_error(committed.error());
    }
    return {};
  }

 private:
  store::Store& store_;
  bool owned_;
  bool active_ = false;
};

// The three tokens after TABLE read IF NOT EXISTS (upper-cased words).
bool says_if_not_exists(const sql::TokenList& tokens) {
  auto word_is = [&](size_t at, std::string_view word) {
    return at < tokens.size() && tokens[at].is_word() && ascii_upper(tokens[at].text()) == word;
  };
  return word_is(2, "IF") && word_is(3, "NOT") && word_is(4, "EXISTS");
}

// The CREATE TABLE read completely by the live reader, no catalog touched.
// The reader depends on no catalog, so this is the scratch application.
Result<CreateTableDef, EngineError> check_create_table(std::string_view text, std::string_view name) {
  Result<sql::Statement, sql::SqlError> parsed = sql::parse_sql(text);
  if (!parsed) return from_sql_error(std::move(parsed).error());
  const sql::Ddl* ddl = std::get_if<sql::Ddl>(&*parsed);
  // A text whose tokens 0 and 1 are CREATE TABLE always parses as one.
  if (ddl == nullptr || ddl->kind != "create_table") {
    return EngineError::operational("cannot extract table name from DDL: " + std::string(text));
  }
  QEL_ASSIGN_OR_RETURN(CreateTableDef def, read_create_table(ddl->sql, DdlMode::Live));
  // The logged name and the name replay will read must be one: otherwise
  // the table-root map and the catalog would name different tables.
  if (def.name != name) {
    return EngineError::operational("DDL: unexpected " + ascii_upper(def.name) + " in CREATE TABLE");
  }
  return def;
}

// A page 3 that was never written: zero-filled, as a new file has it. The
// page store never writes page 3 (its trees start at page 4), so a file
// whose trees were made through the page store alone, before any
// read-write engine open, still holds it, however many pages it has; so
// does a new file whose first open crashed before formatting it. Anything
// else on page 3 was written, and is the meta table's.
bool never_written(const store::PageBuf& page3) {
  return std::all_of(page3.begin(), page3.begin() + store::kUsableSize, [](uint8_t byte) { return byte == 0; });
}

int64_t larger(int64_t a, int64_t b) { return a > b ? a : b; }

// Rollback reload rule: keys and generations as the store has them, marks
// the larger of memory and store.
MetaState merge_after_rollback(MetaState stored, const MetaState& memory) {
  for (const auto& [table, mark] : memory.hwm_marks) {
    auto [slot, inserted] = stored.hwm_marks.try_emplace(table, mark);
    if (!inserted) slot->second = larger(slot->second, mark);
  }
  return stored;
}

void forget_after_failed_reload(MetaState& meta) {
  meta.hwm_keys.clear();
  meta.colgen_keys.clear();
  meta.generations.clear();
  meta.generation_tags.clear();
}

}  // namespace

EngineError meta_storage_error(const store::StoreError& error) {
  std::string message = "meta-table storage error: " + error.display();
  // A reader's snapshot fence stays a fence, so that the caller refreshes and
  // retries instead of failing for good.
  if (error.kind() == store::StoreError::Kind::SnapshotFence) return EngineError::snapshot_fence(std::move(message));
  return EngineError::operational(std::move(message));
}

Result<std::vector<Value>, EngineError> decode_row(std::span<const uint8_t> bytes) {
  Result<store::DecodedRecord, store::StoreError> decoded = store::decode_record(bytes, 0);
  if (!decoded) return EngineError::operational("row decode: " + decoded.error().display());
  return std::move(decoded->row);
}

Result<MetaState, EngineError> open_meta_table(store::Store& store) {
  Result<store::PageBuf, store::StoreError> page = store.pager().read_page(kMetaRoot);
  if (!page) return meta_storage_error(page.error());
  Result<store::PageKind, store::StoreError> kind = store::page_kind(store::PageView(page->data(), page->size()));
  if (kind) return MetaState{};
  // Only a page 3 that was never written is formatted here. Any other page
  // 3 that is no tree page is damage: formatting it would silently drop the
  // whole schema and orphan every table's tree.
  if (!never_written(*page)) {
    return meta_storage_error(store::StoreError::integrity("meta table page " + std::to_string(kMetaRoot) +
                                                           " is not a tree page (" + kind.error().detail() + ")"));
  }
  OwnTransaction txn(store, /*in_transaction=*/false);
  QEL_TRY(txn.begin());
  Result<void, store::StoreError> formatted = store::write_empty_leaf(store.pager(), kMetaRoot);
  if (!formatted) return meta_storage_error(formatted.error());
  QEL_TRY(txn.commit());
  return MetaState{};
}

Result<int64_t, EngineError> next_meta_key(store::Store& store) {
  Result<std::optional<int64_t>, store::StoreError> max_key = store.tree(kMetaRoot).max_key();
  if (!max_key) return meta_storage_error(max_key.error());
  if (!max_key->has_value()) return int64_t{1};
  // Keys are handed out one by one from 1; only a forged store reaches this.
  if (**max_key == std::numeric_limits<int64_t>::max()) {
    return EngineError::operational("meta-table storage error: meta key overflow");
  }
  return **max_key + 1;
}

namespace {

// Every meta row with its key, in key order: decoded whole, or with a
// non-empty `mask` only the flagged columns (the others NULL, as
// decode_masked_into gives them).
Result<std::vector<std::pair<int64_t, MetaRow>>, EngineError> read_meta_rows_masked(store::Store& store,
                                                                                    std::span<const uint8_t> mask) {
  // Decodes straight from the page images; only overflow values (a DDL text
  // longer than a page) are copied and decoded after the walk.
  class Decoder final : public store::EntrySink {
   public:
    explicit Decoder(std::span<const uint8_t> flags) : mask(flags) {}
    Result<MetaRow, store::StoreError> decode(std::span<const uint8_t> value) const {
      if (mask.empty()) {
        Result<store::DecodedRecord, store::StoreError> decoded = store::decode_record(value, 0);
        if (!decoded) return std::move(decoded).error();
        return std::move(decoded->row);
      }
      MetaRow row;
      QEL_TRY(decode_masked_into(value, mask, row));
      return row;
    }
    bool inline_value(int64_t key, std::span<const uint8_t> value) override {
      Result<MetaRow, store::StoreError> decoded = decode(value);
      if (!decoded) {
        failure = std::move(decoded).error();
        return false;
      }
      rows.emplace_back(key, std::move(*decoded));
      return true;
    }
    uint8_t* overflow_value(int64_t key, uint64_t length) override {
      rows.emplace_back(key, MetaRow{});
      overflow.emplace_back(rows.size() - 1, store::Bytes(length));
      return overflow.back().second.data();
    }
    std::span<const uint8_t> mask;
    std::vector<std::pair<int64_t, MetaRow>> rows;
    std::vector<std::pair<size_t, store::Bytes>> overflow;
    std::optional<store::StoreError> failure;
  } decoder(mask);
  Result<bool, store::StoreError> walked = store.tree(kMetaRoot).full_scan_into(decoder);
  if (!walked) return meta_storage_error(walked.error());
  if (decoder.failure) return meta_storage_error(*decoder.failure);
  for (auto& [index, bytes] : decoder.overflow) {
    Result<MetaRow, store::StoreError> decoded = decoder.decode(bytes);
    if (!decoded) return meta_storage_error(decoded.error());
    decoder.rows[index].second = std::move(*decoded);
  }
  return std::move(decoder.rows);
}

// The next "ddl" seq: next_ddl_seq over the rows' first two columns (kind
// and seq) only, without copying every logged DDL text.
Result<int64_t, EngineError> next_stored_ddl_seq(store::Store& store) {
  static constexpr uint8_t kKindAndSeq[] = {1, 1};
  QEL_ASSIGN_OR_RETURN(auto keyed, read_meta_rows_masked(store, kKindAndSeq));
  std::vector<MetaRow> rows;
  rows.reserve(keyed.size());
  for (auto& entry : keyed) rows.push_back(std::move(entry.second));
  return next_ddl_seq(rows);
}

}  // namespace

Result<std::vector<std::pair<int64_t, MetaRow>>, EngineError> read_keyed_meta_rows(store::Store& store) {
  return read_meta_rows_masked(store, {});
}

Result<std::vector<MetaRow>, EngineError> read_meta_rows(store::Store& store) {
  QEL_ASSIGN_OR_RETURN(auto keyed, read_keyed_meta_rows(store));
  std::vector<MetaRow> rows;
  rows.reserve(keyed.size());
  for (auto& entry : keyed) rows.push_back(std::move(entry.second));
  return rows;
}

Result<int64_t, EngineError> write_meta_row(store::Store& store, const MetaRow& values, bool in_transaction) {
  QEL_ASSIGN_OR_RETURN(int64_t key, next_meta_key(store));
  std::vector<uint8_t> record = store::encode_record(values);
  OwnTransaction txn(store, in_transaction);
  QEL_TRY(txn.begin());
  Result<void, store::StoreError> inserted = store.tree(kMetaRoot).insert(key, record);
  if (!inserted) return meta_storage_error(inserted.error());
  QEL_TRY(txn.commit());
  return key;
}

int64_t next_ddl_seq(const std::vector<MetaRow>& rows) {
  std::optional<int64_t> largest;
  for (const MetaRow& row : rows) {
    if (row.size() < 2 || !row[0].is_text() || row[0].as_text() != "ddl" || !row[1].is_integer()) {
      continue;
    }
    largest = larger(largest.value_or(row[1].as_integer()), row[1].as_integer());
  }
  if (!largest) return 0;
  // Saturates on a forged seq; the stable sort keeps equal seqs in key order.
  if (*largest == std::numeric_limits<int64_t>::max()) return *largest;
  return *largest + 1;
}

Result<void, EngineError> append_ddl_row(MetaState& /*meta*/, store::Store& store, std::string_view text,
                                         bool in_transaction) {
  QEL_ASSIGN_OR_RETURN(const int64_t seq, next_stored_ddl_seq(store));
  MetaRow row{Value::text("ddl"), Value::integer(seq), Value::text(std::string(text))};
  QEL_TRY(write_meta_row(store, row, in_transaction));
  return {};
}

Result<void, EngineError> append_root_row(MetaState& /*meta*/, store::Store& store, std::string_view table,
                                          uint32_t root, bool in_transaction) {
  MetaRow row{Value::text("root"), Value::text(std::string(table)), Value::integer(static_cast<int64_t>(root))};
  QEL_TRY(write_meta_row(store, row, in_transaction));
  return {};
}

Result<std::string, EngineError> extract_create_table_name(std::string_view text) {
  QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
  const sql::TokenList& tokens = cursor.tokens;
  auto upper_at = [&](size_t at) -> std::string {
    if (at >= tokens.size() || !tokens[at].is_word()) return {};
    return ascii_upper(tokens[at].text());
  };
  EngineError failure = EngineError::operational("cannot extract table name from DDL: " + std::string(text));
  if (upper_at(0) != "CREATE" || upper_at(1) != "TABLE") return failure;
  size_t name_at = 2;
  if (tokens.size() > 4 && upper_at(2) == "IF" && upper_at(3) == "NOT" && upper_at(4) == "EXISTS") {
    name_at = 5;
  }
  if (name_at >= tokens.size()) return failure;
  const sql::Token& name = tokens[name_at];
  if (!name.is_word() || name.text().empty()) return failure;
  return name.text();
}

Result<uint32_t, EngineError> record_create_table(MetaState& meta, store::Store& store, Catalog& catalog,
                                                  TableRoots& table_roots, std::string_view text, bool in_transaction,
                                                  bool* wrote) {
  QEL_ASSIGN_OR_RETURN(std::string name, extract_create_table_name(text));
  if (auto existing = table_roots.find(name); existing != table_roots.end()) {
    QEL_ASSIGN_OR_RETURN(DdlCursor cursor, ddl_cursor(text));
    if (says_if_not_exists(cursor.tokens)) return existing->second;
    return EngineError::operational("table " + name + " already exists");
  }
  // Read the whole statement before anything is written: a text replay
  // cannot apply must never reach the log.
  QEL_ASSIGN_OR_RETURN(CreateTableDef def, check_create_table(text, name));

  QEL_ASSIGN_OR_RETURN(const int64_t seq, next_stored_ddl_seq(store));
  OwnTransaction txn(store, in_transaction);
  QEL_TRY(txn.begin());
  if (wrote != nullptr) *wrote = true;
  Result<uint32_t, store::StoreError> root = store.create_tree();
  if (!root) return meta_storage_error(root.error());
  QEL_TRY(write_meta_row(store, {Value::text("ddl"), Value::integer(seq), Value::text(std::string(text))},
                         /*in_transaction=*/true));
  QEL_TRY(append_root_row(meta, store, name, *root, /*in_transaction=*/true));
  QEL_TRY(txn.commit());

  install_create_table(catalog, std::move(def));
  set_table_root(catalog, name, static_cast<int64_t>(*root));
  table_roots.insert_or_assign(name, *root);
  return *root;
}

Result<void, EngineError> replay_meta_table(MetaState& meta, store::Store& store, Catalog& catalog,
                                            TableRoots& table_roots) {
  QEL_ASSIGN_OR_RETURN(auto rows, read_keyed_meta_rows(store));
  LogContents contents = sort_out(rows);
  meta = std::move(contents.meta);

  std::stable_sort(contents.ddl.begin(), contents.ddl.end(),
                   [](const DdlEntry& a, const DdlEntry& b) { return a.seq < b.seq; });
  const bool skip_repeats = std::none_of(contents.ddl.begin(), contents.ddl.end(),
                                         [](const DdlEntry& e) { return is_destructive_ddl(e.text); });
  absl::flat_hash_set<std::string_view> seen;
  for (const DdlEntry& entry : contents.ddl) {
    if (skip_repeats && !seen.insert(entry.text).second) continue;
    Result<sql::Statement, sql::SqlError> parsed = sql::parse_sql(entry.text);
    if (!parsed) return from_sql_error(std::move(parsed).error());
    Result<void, EngineError> applied = apply_ddl(catalog, *parsed, DdlMode::Replay);
    if (!applied && !applied.error().display().starts_with("duplicate column name")) {
      return std::move(applied).error();
    }
  }

  for (const RootEntry& entry : contents.roots) {
    table_roots.insert_or_assign(entry.name, entry.root);
    set_table_root(catalog, entry.name, static_cast<int64_t>(entry.root));
  }
  std::erase_if(table_roots, [&](const auto& entry) { return find_table(catalog, entry.first) == nullptr; });
  return {};
}

Result<uint64_t, EngineError> compact_ddl_log(MetaState& /*meta*/, store::Store& store) {
  QEL_ASSIGN_OR_RETURN(auto rows, read_keyed_meta_rows(store));
  std::vector<DdlEntry> ddl;
  for (auto& [key, row] : rows) {
    if (row.size() < 3 || !row[0].is_text() || row[0].as_text() != "ddl" || !row[1].is_integer() || !row[2].is_text()) {
      continue;
    }
    ddl.push_back(DdlEntry{row[1].as_integer(), key, row[2].as_text()});
  }
  if (std::any_of(ddl.begin(), ddl.end(), [](const DdlEntry& e) { return is_destructive_ddl(e.text); })) {
    return uint64_t{0};
  }
  std::stable_sort(ddl.begin(), ddl.end(), [](const DdlEntry& a, const DdlEntry& b) { return a.seq < b.seq; });
  absl::flat_hash_set<std::string_view> seen;
  std::vector<int64_t> repeats;
  for (const DdlEntry& entry : ddl) {
    if (!seen.insert(entry.text).second) repeats.push_back(entry.key);
  }
  if (repeats.empty()) return uint64_t{0};
  OwnTransaction txn(store, /*in_transaction=*/false);
  QEL_TRY(txn.begin());
  for (int64_t key : repeats) {
    Result<void, store::StoreError> deleted = store.tree(kMetaRoot).delete_key(key);
    if (!deleted) return meta_storage_error(deleted.error());
  }
  QEL_TRY(txn.commit());
  return static_cast<uint64_t>(repeats.size());
}

bool is_destructive_ddl(std::string_view text) {
  // Only texts that start with DROP or ALTER can qualify; most logged texts
  // are CREATE statements, so decide those without building a copy.
  std::string_view start = trim_space_start(text);
  if (start.empty() || (start[0] != 'D' && start[0] != 'd' && start[0] != 'A' && start[0] != 'a')) {
    return false;
  }
  std::string normal;
  for (std::string_view piece : split_space(trim_space_start(text))) {
    if (!normal.empty()) normal.push_back(' ');
    normal += piece;
  }
  normal = ascii_upper(normal);
  if (normal.size() >= 5 && normal.starts_with("DROP ")) return true;
  return normal.size() >= 11 && normal.starts_with("ALTER TABLE") &&
         (normal.find(" DROP ") != std::string::npos || normal.find(" RENAME ") != std::string::npos);
}

Result<void, EngineError> reload_after_rollback(store::Store& store, Catalog& catalog, TableRoots& table_roots,
                                                MetaState& meta) {
  Result<MetaState, EngineError> fresh = open_meta_table(store);
  Catalog fresh_catalog;
  TableRoots fresh_roots;
  Result<void, EngineError> replayed =
      fresh ? replay_meta_table(*fresh, store, fresh_catalog, fresh_roots) : Result<void, EngineError>(fresh.error());
  if (!replayed) {
    forget_after_failed_reload(meta);
    return replayed;
  }
  meta = merge_after_rollback(std::move(*fresh), meta);
  catalog = std::move(fresh_catalog);
  table_roots = std::move(fresh_roots);
  return {};
}

Result<void, EngineError> reload_meta_state_after_rollback(store::Store& store, MetaState& meta) {
  Result<std::vector<std::pair<int64_t, MetaRow>>, EngineError> rows = read_keyed_meta_rows(store);
  if (!rows) {
    forget_after_failed_reload(meta);
    return std::move(rows).error();
  }
  meta = merge_after_rollback(sort_out(*rows).meta, meta);
  return {};
}

}  // namespace qel::engine
