/*
 * Keeps the label mark and the write generation of each table in step between the meta table and
 * the maps of MetaState. A change takes the current value from memory, some operations first
 * loading it from the table's last row, then writes the row under the known key and only then
 * enters value and key in the maps. The mark operations differ in whether they load first, and in
 * whether they commit themselves or write into the caller's transaction. A generation is loaded on
 * first use and gets a new tag with each raise.
 */
#include "engine/catalog/meta_counters.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/catalog/generation_tag.h"
#include "store/record_codec.h"

namespace qel::engine {

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

std::optional<int64_t> lookup(const NameMap<int64_t>& map, std::string_view table) {
  auto entry = map.find(table);
  if (entry == map.end()) return std::nullopt;
  return entry->second;
}

// Enters `value` under the table's name; the name is copied only for a new
// entry (the counters of a table are written once per row on hot paths).
template <class Number>
void set_entry(NameMap<Number>& map, std::string_view table, std::type_identity_t<Number> value) {
  if (auto entry = map.find(table); entry != map.end()) {
    entry->second = value;
    return;
  }
  map.emplace(std::string(table), value);
}

// The last row of `kind` for the table with its key, by the tolerance rules.
Result<std::optional<std::pair<int64_t, MetaRow>>, EngineError> last_counter_row(store::Store& store,
                                                                                 std::string_view kind,
                                                                                 std::string_view table) {
  // Reads and decodes the whole meta table on each call, which is why callers look in memory
  // first.
  QEL_ASSIGN_OR_RETURN(auto rows, read_keyed_meta_rows(store));
  std::optional<std::pair<int64_t, MetaRow>> last;
  for (auto& [key, row] : rows) {
    if (row.size() < 3 || !row[0].is_text() || row[0].as_text() != kind) continue;
    if (!row[1].is_text() || row[1].as_text() != table || !row[2].is_integer()) continue;
    // Rows come in key order, so overwriting leaves the one with the highest key.
    last = std::make_pair(key, std::move(row));
  }
  return last;
}

// A new key is one past the largest in the meta table, 8 when that is 7. Nothing reserves it: the
// insert must follow before another new key is asked for, or both rows would get the same one.
Result<int64_t, EngineError> key_for(const NameMap<int64_t>& keys, store::Store& store, std::string_view table) {
  if (std::optional<int64_t> key = lookup(keys, table)) return *key;
  return next_meta_key(store);
}

// Builds the three-column form used for marks; bump_generation builds its own row because it adds
// the tag as a fourth column.
std::vector<uint8_t> counter_record(std::string_view kind, std::string_view table, int64_t value) {
  return store::encode_record({Value::text(std::string(kind)), Value::text(std::string(table)), Value::integer(value)});
}

// begin, insert, commit; the insert's failure rolls back (its own failure
// ignored), a failed commit returns its error.
Result<void, EngineError> insert_in_own_transaction(store::Store& store, int64_t key,
                                                    const std::vector<uint8_t>& record) {
  Result<void, store::StoreError> begun = store.begin_write();
  if (!begun) return meta_storage_error(begun.error());
  Result<void, store::StoreError> inserted = store.tree(kMetaRoot).insert(key, record);
  if (!inserted) {
    (void)store.rollback();
    return meta_storage_error(inserted.error());
  }
  Result<void, store::StoreError> committed = store.commit();
  if (!committed) {
    if (store.in_txn()) (void)store.rollback();  // a log-mode store keeps it
    return meta_storage_error(committed.error());
  }
  return {};
}

}  // namespace

Result<int64_t, EngineError> next_vec_label(MetaState& meta, store::Store& store, std::string_view table,
                                            bool own_transaction) {
  // Only memory is consulted here, so a stored mark and its key must already be loaded, as
  // replay_meta_table does. Otherwise labels would start again from 1.
  const int64_t mark = lookup(meta.hwm_marks, table).value_or(0);
  if (mark == kLargest) return EngineError::operational("vec_label overflow");
  const int64_t label = mark + 1;
  std::vector<uint8_t> record = counter_record("hwm", table, label);
  QEL_ASSIGN_OR_RETURN(int64_t key, key_for(meta.hwm_keys, store, table));
  if (own_transaction) {
    QEL_TRY(insert_in_own_transaction(store, key, record));
  } else {
    Result<void, store::StoreError> inserted = store.tree(kMetaRoot).insert(key, record);
    if (!inserted) return meta_storage_error(inserted.error());
  }
  // Reached only after the write succeeded: with mark 41, a failure above leaves 41 in memory and
  // the next call tries 42 again.
  set_entry(meta.hwm_marks, table, label);
  set_entry(meta.hwm_keys, table, key);
  return label;
}

namespace {

// Enters the table's last "hwm" row when memory holds no mark for it.
Result<void, EngineError> load_mark_if_absent(MetaState& meta, store::Store& store, std::string_view table) {
  // A mark in memory wins over the stored row, since raise_vec_label_mark may have moved it ahead
  // of that row.
  if (meta.hwm_marks.contains(table)) return {};
  QEL_ASSIGN_OR_RETURN(auto last, last_counter_row(store, "hwm", table));
  // Without a row nothing is entered; callers read the missing mark as 0, and the next call scans
  // again.
  if (last) {
    set_entry(meta.hwm_marks, table, last->second[2].as_integer());
    set_entry(meta.hwm_keys, table, last->first);
  }
  return {};
}

// Writes ("hwm", table, value) under the table's key inside the open
// transaction, then enters value and key in memory.
Result<void, EngineError> write_mark(MetaState& meta, store::Store& store, std::string_view table, int64_t value) {
  // Does not compare with the current mark, so a caller must not pass a value below it.
  std::vector<uint8_t> record = counter_record("hwm", table, value);
  QEL_ASSIGN_OR_RETURN(int64_t key, key_for(meta.hwm_keys, store, table));
  Result<void, store::StoreError> inserted = store.tree(kMetaRoot).insert(key, record);
  if (!inserted) return meta_storage_error(inserted.error());
  set_entry(meta.hwm_marks, table, value);
  set_entry(meta.hwm_keys, table, key);
  return {};
}

}  // namespace

Result<void, EngineError> raise_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view table,
                                              int64_t value) {
  QEL_TRY(load_mark_if_absent(meta, store, table));
  const int64_t stored = lookup(meta.hwm_marks, table).value_or(0);
  // With a mark of 10, the value 10 returns here without opening a transaction, while 15 goes on
  // to be written.
  if (value <= stored) return {};
  std::vector<uint8_t> record = counter_record("hwm", table, value);
  QEL_ASSIGN_OR_RETURN(int64_t key, key_for(meta.hwm_keys, store, table));
  QEL_TRY(insert_in_own_transaction(store, key, record));
  set_entry(meta.hwm_marks, table, value);
  set_entry(meta.hwm_keys, table, key);
  return {};
}

Result<void, EngineError> lift_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view table,
                                             int64_t value) {
  if (value <= lookup(meta.hwm_marks, table).value_or(0)) return {};
  return write_mark(meta, store, table, value);
}

bool raise_vec_label_mark(MetaState& meta, std::string_view table, int64_t value) {
  auto entry = meta.hwm_marks.find(table);
  if (entry == meta.hwm_marks.end()) {
    // A missing entry counts as mark 0, so a value of 0 or less moves nothing and makes no entry.
    if (value <= 0) return false;
    // Enters no key: when none is known, store_vec_label_hwm picks one as it writes the row.
    meta.hwm_marks.emplace(std::string(table), value);
    return true;
  }
  if (value <= entry->second) return false;
  entry->second = value;
  return true;
}

Result<void, EngineError> store_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view table) {
  return write_mark(meta, store, table, lookup(meta.hwm_marks, table).value_or(0));
}

Result<void, EngineError> carry_vec_label_hwm(MetaState& meta, store::Store& store, std::string_view from,
                                              std::string_view to) {
  QEL_TRY(load_mark_if_absent(meta, store, from));
  // lift_vec_label_hwm compares with memory only, so without this load a higher mark stored for
  // `to` could be replaced by a lower one. With marks 5 for `from` and 9 for `to` nothing is
  // written; with 9 and 5, `to` gets 9.
  QEL_TRY(load_mark_if_absent(meta, store, to));
  return lift_vec_label_hwm(meta, store, to, lookup(meta.hwm_marks, from).value_or(0));
}

namespace {

// The table's entry in `generations`, loaded from the meta table when
// memory has none (a load always enters one).
Result<NameMap<int64_t>::iterator, EngineError> generation_entry(MetaState& meta, store::Store& store,
                                                                 std::string_view table) {
  auto entry = meta.generations.find(table);
  if (entry != meta.generations.end()) return entry;
  QEL_TRY(load_table_meta_rows(meta, store, table));
  return meta.generations.find(table);
}

}  // namespace

Result<int64_t, EngineError> bump_generation(MetaState& meta, store::Store& store, std::string_view table) {
  // When this loads the row it also brings in its key, so key_for below reuses that key and the
  // old record is replaced.
  QEL_ASSIGN_OR_RETURN(auto entry, generation_entry(meta, store, table));
  const int64_t generation = entry->second;
  // Checked before the tag is drawn and before generation + 1 is computed, which would overflow.
  if (generation == kLargest) return EngineError::operational("generation overflow");
  const uint64_t tag = new_generation_tag();
  std::vector<Value> row;  // built in place: a list initialiser would copy every value
  row.reserve(4);
  row.push_back(Value::text("colgen"));
  row.push_back(Value::text(std::string(table)));
  row.push_back(Value::integer(generation + 1));
  // Record integers are signed, so the tag's 64 bits are stored as they are: a tag of 2^64 - 1 is
  // written as -1, and set_generation_tag casts it back to the same number.
  row.push_back(Value::integer(static_cast<int64_t>(tag)));
  const std::vector<uint8_t> record = store::encode_record(row);
  QEL_ASSIGN_OR_RETURN(int64_t key, key_for(meta.colgen_keys, store, table));
  Result<void, store::StoreError> inserted = store.tree(kMetaRoot).insert(key, record);
  if (!inserted) return meta_storage_error(inserted.error());
  // The three maps change together, after the insert. The caller's transaction may still fail, and
  // then the caller has to restore them, as drop_column_from_rows does for its own.
  entry->second = generation + 1;  // map iterators outlive other insertions
  set_entry(meta.colgen_keys, table, key);
  set_entry(meta.generation_tags, table, tag);
  return generation + 1;
}

Result<int64_t, EngineError> table_generation(MetaState& meta, store::Store& store, std::string_view table) {
  // A load enters a generation even for a table without a row, so later calls are answered from
  // memory.
  if (!meta.generations.contains(table)) QEL_TRY(load_table_meta_rows(meta, store, table));
  return lookup(meta.generations, table).value_or(0);
}

Result<GenerationStamp, EngineError> generation_stamp(MetaState& meta, store::Store& store, std::string_view table) {
  QEL_ASSIGN_OR_RETURN(auto entry, generation_entry(meta, store, table));
  auto tag = meta.generation_tags.find(table);
  // A missing tag entry means that the row carries none, and reads as 0.
  return GenerationStamp{entry->second, tag == meta.generation_tags.end() ? 0 : tag->second};
}

Result<void, EngineError> load_table_meta_rows(MetaState& meta, store::Store& store, std::string_view table) {
  QEL_ASSIGN_OR_RETURN(auto last, last_counter_row(store, "colgen", table));
  if (last) {
    set_entry(meta.generations, table, last->second[2].as_integer());
    set_entry(meta.colgen_keys, table, last->first);
    // Also erases a tag left in memory when the row has no usable fourth column, so an old tag is
    // not paired with the loaded generation.
    set_generation_tag(meta, std::string(table), last->second);
  } else {
    // The explicit 0 is needed: generation_entry looks the table up again after the load, and its
    // callers dereference the result without checking for end().
    set_entry(meta.generations, table, 0);
    if (auto tag = meta.generation_tags.find(table); tag != meta.generation_tags.end()) meta.generation_tags.erase(tag);
  }
  return {};
}

}  // namespace qel::engine
