/*
 * Exercises the meta table, the tree rooted at page 3 of the store file: its first formatting, the
 * rows that DDL adds, their replay at open and the compaction of repeated texts. Some tests go
 * through ddl() or record_create_table as a connection would; others put raw rows in with
 * write_meta_row to reach logs those routes would not produce. Results are read from the stored
 * rows, from the live SchemaState, or from a second state that reopen() replays after replacing
 * store_. Row keys, seq numbers and root pages are compared as literals, so adding or moving a
 * statement in a test shifts the values expected after it.
 */
#include "engine/catalog/meta_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "engine/catalog/meta_fixture.h"
#include "store/btree/page.h"
#include "store/page_format.h"
#include "store/record_codec.h"

namespace qel::engine {
namespace {

using testing::dump;
using testing::MetaStoreTest;
using testing::SchemaState;

// Looks at the raw page through the pager, without opening the meta table, since that open would
// itself format the page. A failed read counts as no tree, and so does the zero-filled page of a
// new store.
bool page3_is_tree(store::Store& store) {
  auto page = store.pager().read_page(kMetaRoot);
  return page && store::page_kind(store::PageView(page->data(), page->size())).ok();
}

TEST_F(MetaStoreTest, FirstOpenFormatsPage3OnceAndTheLogStartsEmpty) {
  EXPECT_FALSE(page3_is_tree(*store_));
  ASSERT_TRUE(open_meta_table(*store_));
  EXPECT_TRUE(page3_is_tree(*store_));
  EXPECT_TRUE(rows().empty());
  // Taken after the first open, so the comparison below shows that opening again adds no page.
  uint32_t pages = *store_->db_size();
  reopen_store();
  ASSERT_TRUE(open_meta_table(*store_));
  EXPECT_EQ(*store_->db_size(), pages);
  EXPECT_TRUE(rows().empty());
}

// SetUp creates the file but does not open the meta table, so page 3 is still zero-filled here.
// Formatting it needs a write transaction, which the read-only pager refuses, and the open reports
// that refusal under the meta table's own prefix.
TEST_F(MetaStoreTest, ReadOnlyStoreCannotFormatPage3) {
  store_.reset();
  auto opened = store::Pager::open_read_only(path_);
  ASSERT_TRUE(opened) << opened.error().display();
  store::Store read_only(std::move(*opened));
  Result<MetaState, EngineError> meta = open_meta_table(read_only);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().display(), "meta-table storage error: integrity violation: begin_write: pager is read-only");
}

// Reads the file as it is on disk, past any pager, so the store should be closed first. A file
// that cannot be opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts `page` (with its checksum stamped) in place of page 3 of the file.
void replace_page3(const std::string& path, std::vector<uint8_t> page) {
  // The page was passed by value, so the checksum goes into this copy and the caller's bytes stay
  // as they were.
  store::stamp_checksum(page.data());
  std::vector<uint8_t> bytes = file_bytes(path);
  // Pages count from 1, so page 3 starts at offset 2 * kPageSize. The file must already hold three
  // whole pages, or the copy would run past the end of the buffer.
  std::copy(page.begin(), page.end(), bytes.begin() + (kMetaRoot - 1) * store::kPageSize);
  // The temporary stream is flushed and closed at the end of this statement, so the caller can
  // read the file back at once.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Page 3 is formatted only when it was never written (zero-filled). Any
// other page 3 that is no tree page is damage: the open fails with the meta
// table's storage error, read-write or read-only alike, and writes nothing
// (formatting it would silently drop the schema). Each damaged page carries
// a valid checksum, so only the meta table can tell.
TEST_F(MetaStoreTest, DamagedPage3FailsTheOpenAndWritesNothing) {
  struct Case {
    const char* what;
    bool populated;  // a table exists (the store has more than its 3 pages)
    uint8_t type_byte;
    bool random_rest;
  } cases[] = {
      {"random bytes", true, 0x5a, true},
      {"wrong page-type byte", true, 0x0a, false},
      {"random bytes on a store that has only its 3 pages", false, 0x5a, true},
  };
  // Declared outside the loop, so the two random cases get different bytes while each run of the
  // test gets the same ones.
  uint32_t seed = 36;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.reset();
    std::filesystem::remove(path_);
    reopen_store();
    if (c.populated) {
      SchemaState state = open_fresh();
      ASSERT_EQ(ddl(state, "CREATE TABLE t (a)"), "");
    }
    auto page3 = store_->pager().read_page(kMetaRoot);
    ASSERT_TRUE(page3);
    std::vector<uint8_t> page(store::kPageSize, 0);
    if (c.random_rest) {
      // One step of a linear congruential generator per byte, keeping bits 16 to 23. The
      // arithmetic is unsigned, so its overflow wraps and is well defined.
      for (uint8_t& byte : page) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    } else if (c.type_byte != 0) {
      // Starts from the real page, so the type byte set below is the one difference apart from the
      // checksum. Without this copy the rest would be zeros.
      page.assign(page3->begin(), page3->end());
    }
    // Set after the fill, which covers byte 0 too. The value must be known because the expected
    // message prints it, as in 0x0a.
    page[0] = c.type_byte;
    // The pager must let go of the file before its bytes are changed underneath it.
    store_.reset();
    replace_page3(path_, page);
    const std::vector<uint8_t> before = file_bytes(path_);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "meta-table storage error: integrity violation: meta table page 3 is not a tree page "
                  "(unknown page-type byte 0x%02x)",
                  c.type_byte);
    // The read-write open comes first on purpose: had it formatted the page, the read-only open
    // after it would succeed and fail the test.
    for (bool read_only : {false, true}) {
      auto pager = read_only ? store::Pager::open_read_only(path_) : store::Pager::open(path_);
      ASSERT_TRUE(pager) << pager.error().display();
      store::Store opened(std::move(*pager));
      Result<MetaState, EngineError> meta = open_meta_table(opened);
      ASSERT_FALSE(meta) << read_only;
      EXPECT_EQ(meta.error().display(), expected) << read_only;
      EXPECT_EQ(meta.error().kind(), EngineError::Kind::Operational);
      EXPECT_FALSE(opened.in_txn());
    }
    // Both stores were local to the loop body and are closed by now, so anything they wrote on
    // closing would show here as well.
    EXPECT_EQ(file_bytes(path_), before);
    reopen_store();
  }
}

// A new store has three pages, so the first table's root is page 4. Its two rows take keys 1 and
// 2, and the ddl row starts the seq count at 0.
TEST_F(MetaStoreTest, FirstCreateTableWritesDdlAndRootRows) {
  SchemaState state = open_fresh();
  Result<uint32_t, EngineError> root =
      record_create_table(state.meta, *store_, state.catalog, state.roots, "CREATE TABLE t (a INTEGER)", false);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(*root, 4u);
  EXPECT_EQ(row_texts(),
            (std::vector<std::string>{"1: t'ddl' i0 t'CREATE TABLE t (a INTEGER)'", "2: t'root' t't' i4"}));
  // The "root" row's bytes are fixed by the file format.
  auto bytes = store_->tree(kMetaRoot).get(2);
  // get() returns a result around an optional: the first test rules out a store error, the second
  // a missing key. Both must pass before the double dereference.
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(**bytes, (std::vector<uint8_t>{0x04, 0x14, 0x0E, 0x01, 0x72, 0x6F, 0x6F, 0x74, 0x74, 0x04}));
  EXPECT_EQ(state.roots.at("t"), 4u);
  EXPECT_EQ(state.catalog.roots.at("t"), 4);
  // The catalog keeps the text rebuilt from tokens with single spaces, whereas the ddl row above
  // holds it exactly as it was given.
  EXPECT_EQ(state.catalog.create_sql.at("t"), "CREATE TABLE t ( a INTEGER )");
  EXPECT_FALSE(store_->in_txn());

  ASSERT_EQ(ddl(state, "CREATE INDEX i ON t (a)"), "");
  // Key and seq part ways here: the row is the third in the tree but the second ddl row, hence key
  // 3 with seq 1. An index adds no root row.
  EXPECT_EQ(row_texts().back(), "3: t'ddl' i1 t'CREATE INDEX i ON t (a)'");
}

TEST_F(MetaStoreTest, ExistingTableAndUnusableNamesWriteNothing) {
  SchemaState state = open_fresh();
  ASSERT_EQ(ddl(state, "CREATE TABLE t (a)"), "");
  const std::vector<std::string> log = row_texts();
  const uint32_t pages = *store_->db_size();
  // The table exists, so the call succeeds with the old root 4, and the different column list is
  // ignored. The log and page count were taken before it, so the checks in the loop cover this
  // call too.
  Result<uint32_t, EngineError> again =
      record_create_table(state.meta, *store_, state.catalog, state.roots, "create table if not exists t (b)", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 4u);
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"CREATE TABLE t (b)", "table t already exists"},
      {"CREATE TABLE", "cannot extract table name from DDL: CREATE TABLE"},
      {"CREATE TABLE 'x' (a)", "cannot extract table name from DDL: CREATE TABLE 'x' (a)"},
      {"CREATE TEMP TABLE x (a)", "cannot extract table name from DDL: CREATE TEMP TABLE x (a)"},
      {"CREATE TABLE IF NOT EXISTS", "cannot extract table name from DDL: CREATE TABLE IF NOT EXISTS"},
      {"CREATE TABLE x (a \"b\")", "unexpected token near: \"b\")"},
      // Read completely before anything is logged: these would otherwise
      // be logged and then fail (or misread) at every later open.
      {"CREATE TABLE x", "DDL: expected (, got "},
      {"CREATE TABLE x (a INT, A INT)", "duplicate column name: A"},
      {"CREATE TABLE x (name VARCHAR(20), age INTEGER)", "DDL: unexpected ( in CREATE TABLE"},
      {"CREATE TABLE x (a TEXT COLLATE NOCASE)", "DDL: unexpected COLLATE in CREATE TABLE"},
      {"CREATE TABLE x (a, FOREIGN KEY (a) REFERENCES p (b))", "DDL: unexpected FOREIGN in CREATE TABLE"},
      {"CREATE TABLE x (a) AS SELECT", "DDL: unexpected AS in CREATE TABLE"},
      {"CREATE TABLE [x y] (a)", "DDL: expected (, got Y"},
  };
  const std::string before = dump(state.catalog);
  // A refused statement must leave the rows, the file size, the catalog, the roots and the
  // transaction state alone. The cases share one state, so a leak from one would also upset those
  // after it.
  for (const Case& c : cases) {
    Result<uint32_t, EngineError> created =
        record_create_table(state.meta, *store_, state.catalog, state.roots, c.sql, false);
    ASSERT_FALSE(created) << c.sql;
    EXPECT_EQ(created.error().display(), c.error) << c.sql;
    EXPECT_EQ(row_texts(), log) << c.sql;
    EXPECT_EQ(*store_->db_size(), pages) << c.sql;
    EXPECT_EQ(dump(state.catalog), before) << c.sql;
    EXPECT_EQ(state.roots.size(), 1u) << c.sql;
    EXPECT_FALSE(store_->in_txn()) << c.sql;
  }
  // Replaying the file confirms that no refused text reached the log.
  SchemaState reopened;
  reopen(reopened);
  EXPECT_EQ(dump(reopened.catalog), before);
}

// If names were folded, the second CREATE TABLE would fail because the table exists. Column names
// differ in this: a and A in one table are duplicates, as the test above expects.
TEST_F(MetaStoreTest, NamesStayAsWrittenAndCompareBytewise) {
  SchemaState state = open_fresh();
  ASSERT_EQ(ddl(state, "CREATE TABLE Foo (a)"), "");
  ASSERT_EQ(ddl(state, "CREATE TABLE foo (b)"), "");
  EXPECT_EQ(state.roots.at("Foo"), 4u);
  EXPECT_EQ(state.roots.at("foo"), 5u);
  EXPECT_EQ(state.catalog.tables.size(), 2u);
}

TEST_F(MetaStoreTest, CreateTableInsideCallersTransactionFollowsItsOutcome) {
  SchemaState state = open_fresh();
  // The caller owns this transaction. With in_transaction set, the DDL route neither begins nor
  // commits, so both tables stand or fall with the rollback below.
  ASSERT_TRUE(store_->begin_write());
  ASSERT_EQ(ddl(state, "CREATE TABLE t (a)", /*in_transaction=*/true), "");
  ASSERT_EQ(ddl(state, "CREATE TABLE u (a)", /*in_transaction=*/true), "");
  EXPECT_TRUE(store_->in_txn());
  // Read inside the open transaction, so its uncommitted rows are visible. Keys, seq and roots run
  // on across the two statements just as they would across separate commits.
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"1: t'ddl' i0 t'CREATE TABLE t (a)'", "2: t'root' t't' i4",
                                                   "3: t'ddl' i1 t'CREATE TABLE u (a)'", "4: t'root' t'u' i5"}));
  ASSERT_TRUE(store_->rollback());
  EXPECT_TRUE(rows().empty());
  // The catalog ran ahead of the store; the rollback reload brings it back.
  ASSERT_TRUE(reload_after_rollback(*store_, state.catalog, state.roots, state.meta));
  EXPECT_EQ(dump(state.catalog), "");
  EXPECT_TRUE(state.roots.empty());
}

// The statements cover a rename, a drop and a second creation under a dropped name, where replay
// has to end with the same schema and roots as the live state.
TEST_F(MetaStoreTest, ReplayRebuildsSchemaRootsAndCounters) {
  SchemaState state = open_fresh();
  for (const char* sql : {"CREATE TABLE t (a INT, b TEXT)", "CREATE INDEX ia ON t (a)", "CREATE TABLE u (x)",
                          "ALTER TABLE t ADD COLUMN c REAL", "ALTER TABLE u RENAME TO v", "CREATE TABLE w (y)",
                          "DROP TABLE w", "CREATE TABLE w (z INT)"}) {
    ASSERT_EQ(ddl(state, sql), "") << sql;
  }
  ASSERT_TRUE(next_vec_label(state.meta, *store_, "t", true));
  ASSERT_TRUE(bump_generation(state.meta, *store_, "v"));
  SchemaState reopened;
  reopen(reopened);
  EXPECT_EQ(testing::schema_dump(reopened.catalog), testing::schema_dump(state.catalog));
  EXPECT_EQ(reopened.roots, state.roots);
  // The rename logged u's root 5 again under v, and replay drops the name u. For w there are two
  // root rows, and the later one, 7, wins.
  EXPECT_EQ(reopened.roots, (TableRoots{{"t", 4}, {"v", 5}, {"w", 7}}));
  // Catalog roots keep the names replay dropped from the table-root map.
  EXPECT_EQ(reopened.catalog.roots.at("u"), 5);
  EXPECT_EQ(reopened.meta.hwm_marks, (NameMap<int64_t>{{"t", 1}}));
  // Replay also gives 0 to tables that have no colgen row, the old name u included. The one bump
  // wrote the one row, for v, so colgen_keys has a single entry.
  EXPECT_EQ(reopened.meta.generations, (NameMap<int64_t>{{"t", 0}, {"u", 0}, {"v", 1}, {"w", 0}}));
  EXPECT_EQ(reopened.meta.colgen_keys.size(), 1u);
}

TEST_F(MetaStoreTest, ReplaySkipsRepeatsOnlyWithoutDestructiveTexts) {
  ASSERT_TRUE(open_meta_table(*store_));
  // Writes a ddl row with a seq chosen by the test, without applying the text to a catalog. It
  // looks store_ up on each call, so it keeps working after reopen() has replaced the store.
  auto log = [&](int64_t seq, const char* text) {
    ASSERT_TRUE(write_meta_row(*store_, {Value::text("ddl"), Value::integer(seq), Value::text(text)}, false));
  };
  log(0, "CREATE TABLE t (a)");
  log(1, "ALTER TABLE t ADD COLUMN b");
  log(2, "ALTER TABLE t ADD COLUMN b");  // a repeat: skipped
  SchemaState state;
  reopen(state);
  EXPECT_EQ(testing::describe_columns(state.catalog, "t"), "a TEXT; b TEXT");

  // With a destructive text anywhere every copy is applied; the second ADD
  // then fails with "duplicate column name", which replay passes over.
  log(3, "ALTER TABLE t DROP COLUMN a");
  log(4, "ALTER TABLE t ADD COLUMN a");
  log(5, "ALTER TABLE t ADD COLUMN a");
  reopen(state);
  // Traced in seq order: t starts with a, gains b, fails on the second b, loses a, gains a again
  // at the end and fails on the last copy. That leaves b before a.
  EXPECT_EQ(testing::describe_columns(state.catalog, "t"), "b TEXT; a TEXT");
}

TEST_F(MetaStoreTest, ReplayOrdersBySeqStablyAndToleratesForeignRows) {
  ASSERT_TRUE(open_meta_table(*store_));
  auto write = [&](const MetaRow& row) { ASSERT_TRUE(write_meta_row(*store_, row, false)); };
  // Written first but with the highest seq. It needs table t from seq 1 and column b from seq 2,
  // so a replay in key order would meet the index before its table.
  write({Value::text("ddl"), Value::integer(5), Value::text("CREATE INDEX i ON t (b)")});
  write({Value::text("ddl"), Value::integer(1), Value::text("CREATE TABLE t (a)")});
  write({Value::text("ddl"), Value::text("x"), Value::text("CREATE TABLE s (q)")});  // seq read as 0
  write({Value::text("ddl"), Value::integer(2), Value::text("ALTER TABLE t ADD b")});
  write({Value::text("ddl"), Value::integer(2), Value::integer(7)});  // not a text: skipped
  write({Value::text("ddl"), Value::integer(3)});                     // too short
  write({Value::text("other"), Value::text("t"), Value::integer(1)});
  write({Value::integer(1), Value::text("t"), Value::integer(1)});
  // The root is cut to 32 bits: 2^32 + 9 becomes page 9.
  write({Value::text("root"), Value::text("t"), Value::integer((int64_t{1} << 32) + 9)});  // low 32 bits
  write({Value::text("root"), Value::integer(1), Value::integer(4)});                      // no name
  write({Value::text("hwm"), Value::text("t"), Value::real(3.0)});                         // not an Integer
  write({Value::text("hwm"), Value::text("t"), Value::integer(6)});
  write({Value::text("colgen"), Value::text("t"), Value::integer(2), Value::integer(77)});
  write({Value::text("colgen"), Value::text("t"), Value::integer(3), Value::text("x")});  // later row wins, no tag
  write({Value::text("root"), Value::text("s"), Value::integer(11)});
  write({Value::text("colgen"), Value::text("s"), Value::integer(0), Value::integer(9)});
  SchemaState state;
  reopen(state);
  // Table s comes from seq 0, then t, its column b and the index. The stored SQL of t still lists
  // a alone, because ALTER TABLE does not rewrite it.
  EXPECT_EQ(dump(state.catalog),
            "table s (q TEXT)\ntable t (a TEXT; b TEXT)\nindex t.i on b\nsql s: CREATE TABLE s ( q )\n"
            "sql t: CREATE TABLE t ( a )\nroot s 11\nroot t 9\n");
  EXPECT_EQ(state.roots, (TableRoots{{"s", 11}, {"t", 9}}));
  EXPECT_EQ(state.meta.hwm_marks, (NameMap<int64_t>{{"t", 6}}));
  // The rows above were given keys 1 to 16 in writing order. The hwm row that counts is the
  // twelfth, since the one before it holds a real number.
  EXPECT_EQ(state.meta.hwm_keys, (NameMap<int64_t>{{"t", 12}}));
  EXPECT_EQ(state.meta.generations, (NameMap<int64_t>{{"s", 0}, {"t", 3}}));
  EXPECT_EQ(state.meta.colgen_keys, (NameMap<int64_t>{{"s", 16}, {"t", 14}}));
  // The later colgen row of t has a text where the tag belongs, so t has no tag at all: the 77 of
  // the earlier row is not kept.
  EXPECT_EQ(state.meta.generation_tags, (NameMap<uint64_t>{{"s", 9}}));
  // One more than the highest seq, 5. The text seq counts as 0, and the ddl row that is too short
  // does not disturb the result.
  EXPECT_EQ(next_ddl_seq(*read_meta_rows(*store_)), 6);
}

// A duplicate column is passed over in replay, but a drop of an unknown table stops the open, and
// the catalog's message comes through unwrapped. open_schema is called directly because reopen()
// asserts success.
TEST_F(MetaStoreTest, ReplayFailsOnAnyOtherError) {
  ASSERT_TRUE(open_meta_table(*store_));
  ASSERT_TRUE(
      write_meta_row(*store_, {Value::text("ddl"), Value::integer(0), Value::text("CREATE TABLE t (a)")}, false));
  ASSERT_TRUE(
      write_meta_row(*store_, {Value::text("ddl"), Value::integer(1), Value::text("DROP TABLE nosuch")}, false));
  reopen_store();
  Result<testing::SchemaState, EngineError> opened = testing::open_schema(*store_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "catalog: unknown table nosuch in DROP TABLE");
}

// The rule reads words and not grammar, so a column called drop counts as destructive. Such a
// false hit merely keeps repeats in the log. A miss could lose schema: after CREATE, DROP and the
// same CREATE again, skipping the last text as a repeat would leave the table out.
TEST(IsDestructiveDdl, TextualRule) {
  struct Case {
    const char* text;
    bool destructive;
  } cases[] = {
      {"  drop  index   i", true},
      {"DROP TABLE t", true},
      {"\xe2\x80\x83"
       "drop\ttable t",
       true},  // EM SPACE before, a tab inside
      {"ALTER TABLE t RENAME TO u", true},
      {"alter table t drop column c", true},
      {"ALTER  TABLE t\nDROP c", true},
      {"ALTER TABLE t ADD COLUMN c", false},
      {"ALTER TABLE t ADD COLUMN dropped", false},
      {"ALTER TABLE t ADD COLUMN drop INTEGER", true},
      {"ALTER TABLE t ADD COLUMN rename", false},
      {"DROP", false},
      {"DROP ", false},
      {"DROPX t", false},
      {"CREATE TABLE drop (a)", false},
      {"CREATE INDEX i ON t (a)", false},
      {"ALTERTABLE t DROP c", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_destructive_ddl(c.text), c.destructive) << c.text;
  }
}

TEST_F(MetaStoreTest, CompactionRemovesLaterRepeatsUnlessDestructive) {
  ASSERT_TRUE(open_meta_table(*store_));
  // An empty MetaState will do here, as the repeats are found in the stored rows.
  MetaState meta;
  auto log = [&](int64_t seq, const char* text) {
    ASSERT_TRUE(write_meta_row(*store_, {Value::text("ddl"), Value::integer(seq), Value::text(text)}, false));
  };
  log(0, "CREATE TABLE a (x)");
  log(1, "CREATE TABLE b (x)");
  log(2, "CREATE TABLE a (x)");
  ASSERT_TRUE(write_meta_row(*store_, {Value::text("odd")}, false));
  SchemaState before;
  reopen(before);
  Result<uint64_t, EngineError> removed = compact_ddl_log(meta, *store_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  // The third row repeated the first and is gone. The others keep their keys, leaving a gap at 3,
  // and the row that is no ddl row is untouched.
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"1: t'ddl' i0 t'CREATE TABLE a (x)'",
                                                   "2: t'ddl' i1 t'CREATE TABLE b (x)'", "4: t'odd'"}));
  EXPECT_EQ(*compact_ddl_log(meta, *store_), 0u);
  SchemaState after;
  reopen(after);
  EXPECT_EQ(dump(after.catalog), dump(before.catalog));

  log(3, "CREATE TABLE b (x)");
  log(4, "DROP TABLE b");
  // Seq 3 repeats seq 1, but the DROP TABLE anywhere in the log turns compaction off, so the three
  // rows left earlier and the two new ones all stay.
  EXPECT_EQ(*compact_ddl_log(meta, *store_), 0u);
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(MetaStoreTest, DecodeRowWrapsCodecFailures) {
  Result<std::vector<Value>, EngineError> decoded = decode_row(std::vector<uint8_t>{0x02, 0x03});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(), "row decode: integrity violation: record: unknown serial type 3");
  EXPECT_EQ(meta_storage_error(store::StoreError::integrity("x")).display(),
            "meta-table storage error: integrity violation: x");
  EXPECT_EQ(meta_storage_error(store::StoreError::integrity("x")).kind(), EngineError::Kind::Operational);
  // A snapshot fence keeps its own kind instead of becoming Operational, so a caller can still
  // tell it from other storage errors. Only the message gains the prefix.
  const EngineError fence = meta_storage_error(store::StoreError::snapshot_fence("moved"));
  EXPECT_EQ(fence.kind(), EngineError::Kind::SnapshotFence);
  EXPECT_EQ(fence.display(), "meta-table storage error: moved");
}

}  // namespace
}  // namespace qel::engine
