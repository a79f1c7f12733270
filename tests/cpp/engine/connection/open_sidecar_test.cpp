// Opening connections and the index sidecar: what an open adopts, the
// caches behind it, the writer's copies on change, and the failures an open
// must survive or report.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/io/testing/fault_file_ops.h"
#include "connection_fixture.h"
#include "engine/connection/dispatcher.h"
#include "engine/connection/executemany.h"
#include "engine/index/sidecar_codec.h"
#include "engine/state/snapshots.h"
#include "store/page_format.h"

namespace qel::engine::testing {
namespace {

class OpenSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sidecar_caches_for_testing();
    reset_read_model_registries_for_testing();
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    store_ = dir_ / "store.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // docs(id, kind, n) with an index on kind and on n, three rows; t2 with an
  // index and no id column.
  void make_store() {
    auto c = open_rw(store_);
    ASSERT_TRUE(c);
    ddl(*c, "CREATE TABLE docs (id TEXT, kind TEXT, n INTEGER)");
    ddl(*c, "CREATE INDEX docs_kind ON docs (kind)");
    ddl(*c, "CREATE INDEX docs_n ON docs (n)");
    ddl(*c, "CREATE TABLE t2 (tag TEXT)");
    ddl(*c, "CREATE INDEX t2_tag ON t2 (tag)");
    insert(*c, "INSERT INTO docs (id, kind, n) VALUES ('a', 'x', 1)");
    insert(*c, "INSERT INTO docs (id, kind, n) VALUES ('b', 'y', 2)");
    insert(*c, "INSERT INTO docs (id, kind, n) VALUES ('c', 'x', 3)");
    insert(*c, "INSERT INTO t2 (tag) VALUES ('red')");
    OrderedIndex& ordered = c->ordered_indexes["docs"];
    ordered = OrderedIndex{"n", new_shared_map<OrderedIndexMap>(), false};
    ASSERT_TRUE(build_ordered_index(ordered, ScanSource{*c->store, c->table_roots.at("docs")}, columns_of(*c, "docs")));
    ASSERT_TRUE(persist_col_indexes(*c));
  }

  std::filesystem::path sidecar() const { return dir_ / "records.colindex"; }

  // Rewrites the sidecar through `edit` on its decoded form.
  void edit_sidecar(const std::function<void(PersistedColIndexes&)>& edit) {
    auto decoded = decode_sidecar_file(read_bytes(sidecar()));
    ASSERT_TRUE(decoded);
    edit(*decoded);
    auto encoded = encode_sidecar_file(*decoded);
    ASSERT_TRUE(encoded);
    write_bytes(sidecar(), *encoded);
    reset_sidecar_caches_for_testing();
  }

  std::filesystem::path dir_;
  std::filesystem::path store_;
};

TEST(SidecarPath, DirectoryPartOfTheStorePath) {
  struct Case {
    const char* store;
    const char* sidecar;
  };
  const Case cases[] = {
      {"/data/a/store.db", "/data/a/records.colindex"},
      {"store.db", "records.colindex"},
      {"/store.db", "/records.colindex"},
      {"rel/dir/store.db", "rel/dir/records.colindex"},
      {"", "./records.colindex"},
      {"/", "./records.colindex"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sidecar_path_for(c.store).string(), c.sidecar) << c.store;
  }
  EXPECT_EQ(sidecar_temp_path_for("/data/a/store.db").string(), "/data/a/records.colindex.tmp");
}

TEST_F(OpenSidecarTest, PersistedIndexesAreAdoptedAtOpenAndEqualFreshBuilds) {
  make_store();
  for (bool read_only : {true, false}) {
    auto c = read_only ? open_ro(store_) : open_rw(store_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->col_indexes.contains("docs"));
    EXPECT_TRUE(c->col_indexes.at("docs").built);
    EXPECT_EQ(sorted(*c->col_indexes.at("docs").map), fresh_column_map(*c, "docs"));
    ASSERT_TRUE(c->id_indexes.contains("docs"));
    EXPECT_TRUE(c->id_indexes.at("docs").built);
    EXPECT_EQ(c->id_indexes.at("docs").map->at("b"), 2);
    ASSERT_TRUE(c->ordered_indexes.contains("docs"));
    EXPECT_EQ(c->ordered_indexes.at("docs").column, "n");
    EXPECT_EQ(c->ordered_indexes.at("docs").map->size(), 3u);
    // t2 has no column named exactly "id": no id index travels.
    EXPECT_TRUE(c->col_indexes.contains("t2"));
    EXPECT_FALSE(c->id_indexes.contains("t2"));
    EXPECT_FALSE(c->ordered_indexes.contains("t2"));
    EXPECT_EQ(c->query_only, read_only);
  }
}

TEST_F(OpenSidecarTest, AcceptanceRulesPerEntry) {
  make_store();
  struct Case {
    const char* name;
    std::function<void(PersistedColIndexes&)> edit;
    bool docs_adopted;
    bool t2_adopted = true;
  };
  auto entry_of = [](PersistedColIndexes& file, const std::string& table) -> PersistedTableIndex& {
    for (auto& entry : file.tables) {
      if (entry.table == table) return entry;
    }
    throw std::runtime_error("no entry for " + table);
  };
  auto docs = [&](PersistedColIndexes& file) -> PersistedTableIndex& { return entry_of(file, "docs"); };
  // docs's entry after t2's: its stamp is then a later entry's.
  auto docs_last = [](PersistedColIndexes& file) {
    ASSERT_EQ(file.tables.front().table, "docs");  // written in ascending order
    std::rotate(file.tables.begin(), file.tables.begin() + 1, file.tables.end());
  };
  const Case cases[] = {
      {"unchanged", [](PersistedColIndexes&) {}, true},
      {"columns in another order",
       [&](PersistedColIndexes& f) { std::reverse(docs(f).columns.begin(), docs(f).columns.end()); }, true},
      {"column differing in case", [&](PersistedColIndexes& f) { docs(f).columns[0] = "KIND"; }, false},
      {"column added", [&](PersistedColIndexes& f) { docs(f).columns.push_back("id"); }, false},
      {"other generation", [&](PersistedColIndexes& f) { docs(f).generation += 1; }, false},
      // The same generation reached by another commit (a backup copied back).
      {"other tag", [&](PersistedColIndexes& f) { docs(f).tag ^= 1; }, false},
      {"no tag", [&](PersistedColIndexes& f) { docs(f).tag = 0; }, false},
      {"other row count", [&](PersistedColIndexes& f) { docs(f).row_count += 1; }, false},
      {"unknown table", [&](PersistedColIndexes& f) { docs(f).table = "nope"; }, false},
      // A later entry's stamp is judged with its entry alone.
      {"later entry of another store id",
       [&](PersistedColIndexes& f) {
         docs_last(f);
         docs(f).store.id[3] ^= 1;
       },
       false},
      {"later entry of another inode (a copy)",
       [&](PersistedColIndexes& f) {
         docs_last(f);
         docs(f).store.inode += 1;
       },
       false},
      {"later entry of another device",
       [&](PersistedColIndexes& f) {
         docs_last(f);
         docs(f).store.device += 1;
       },
       false},
      {"later entry without a store stamp",
       [&](PersistedColIndexes& f) {
         docs_last(f);
         docs(f).store = StoreIdentity{};
       },
       false},
      // The first entry's stamp is the file's writer's: another store's
      // file holds nothing for this one.
      {"first entry of another store id", [&](PersistedColIndexes& f) { docs(f).store.id[3] ^= 1; }, false, false},
      {"first entry of another inode (a copy)", [&](PersistedColIndexes& f) { docs(f).store.inode += 1; }, false,
       false},
      {"first entry of another device", [&](PersistedColIndexes& f) { docs(f).store.device += 1; }, false, false},
      {"first entry without a store stamp", [&](PersistedColIndexes& f) { docs(f).store = StoreIdentity{}; }, false,
       false},
      {"format version 3", [](PersistedColIndexes& f) { f.format_version = 3; }, false, false},
      {"format version 4", [](PersistedColIndexes& f) { f.format_version = 4; }, false, false},
      {"format version 6", [](PersistedColIndexes& f) { f.format_version = 6; }, false, false},
  };
  // A large file (over 1 MiB, decoded while the open counts rows) is judged
  // as a small one, and leaves the same row counts cached: an entry for a
  // table the store lacks makes it large.
  PersistedTableIndex padding;
  padding.table = "absent";
  padding.columns = {"tag"};
  padding.index.columns = padding.columns;
  auto padding_map = std::make_shared<ColumnIndexMap>();
  for (int64_t row = 0; row < 60000; ++row) (*padding_map)[{"tag", "t" + std::to_string(row)}] = {row, row + 1};
  padding.index.map = padding_map;
  for (bool large : {false, true}) {
    for (const Case& c : cases) {
      std::string name = std::string(c.name) + (large ? " (large)" : "");
      write_bytes(sidecar(), {});
      std::filesystem::remove(sidecar());
      {
        auto w = open_rw(store_);
        ASSERT_TRUE(persist_col_indexes(*w));
      }
      edit_sidecar([&](PersistedColIndexes& f) {
        c.edit(f);
        if (large) f.tables.push_back(padding);
      });
      ASSERT_EQ(std::filesystem::file_size(sidecar()) > (size_t{1} << 20), large) << name;
      auto r = open_ro(store_);
      ASSERT_TRUE(r) << name;
      EXPECT_EQ(r->col_indexes.contains("docs"), c.docs_adopted) << name;
      EXPECT_EQ(r->id_indexes.contains("docs"), c.docs_adopted) << name;
      // The other table's entry is judged on its own, in a file judged
      // adoptable as a whole.
      EXPECT_EQ(r->col_indexes.contains("t2"), c.t2_adopted) << name;
      EXPECT_FALSE(r->col_indexes.contains("absent")) << name;
      // Counted: the tables whose entries got as far as the row count.
      const bool docs_counted = c.docs_adopted || std::string(c.name) == "other row count";
      EXPECT_EQ(row_count_cache_size_for_testing(), size_t{docs_counted} + size_t{c.t2_adopted}) << name;
    }
  }
}

TEST_F(OpenSidecarTest, LaterEntryForATableWinsPerMap) {
  make_store();
  edit_sidecar([](PersistedColIndexes& f) {
    PersistedTableIndex later = f.tables.front();  // docs
    ASSERT_EQ(later.table, "docs");
    later.id_index = PersistedIdIndex{};  // not built: the earlier one stays
    later.ordered_index = PersistedOrderedIndex{};
    auto map = std::make_shared<ColumnIndexMap>();
    (*map)[{"kind", "tz"}] = {9};
    later.index.map = map;
    later.index.built = false;
    f.tables.push_back(later);
  });
  auto r = open_ro(store_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->col_indexes.at("docs").built);
  EXPECT_TRUE(r->col_indexes.at("docs").map->contains({"kind", "tz"}));
  EXPECT_TRUE(r->id_indexes.at("docs").built);
  EXPECT_TRUE(r->ordered_indexes.at("docs").built);
}

TEST_F(OpenSidecarTest, DamagedSidecarsNeverFailAnOpen) {
  make_store();
  std::vector<uint8_t> good = read_bytes(sidecar());
  std::vector<uint8_t> deep(300, 0x81);
  std::vector<std::vector<uint8_t>> damaged = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
      {'n', 'o', 't', ' ', 'c', 'b', 'o', 'r'},
      {0x82, 0x03, 0x80},
      deep,
  };
  for (size_t case_idx = 0; case_idx < damaged.size(); ++case_idx) {
    write_bytes(sidecar(), damaged[case_idx]);
    reset_sidecar_caches_for_testing();
    for (bool read_only : {true, false}) {
      auto c = read_only ? open_ro(store_) : open_rw(store_);
      ASSERT_TRUE(c) << case_idx;
      EXPECT_TRUE(c->col_indexes.empty()) << case_idx;
    }
  }
  std::filesystem::remove(sidecar());
  EXPECT_TRUE(open_ro(store_));
}

// An entry for a table the store lacks, of `rows` keys: it makes a file
// large (about 16 bytes a key) without changing what an open may adopt.
PersistedTableIndex padding_entry(int64_t rows, const StoreIdentity& stamp) {
  PersistedTableIndex padding;
  padding.table = "absent";
  padding.columns = {"tag"};
  padding.generation = 1;
  padding.tag = 1;
  padding.store = stamp;
  padding.index.columns = padding.columns;
  auto map = std::make_shared<ColumnIndexMap>();
  for (int64_t row = 0; row < rows; ++row) (*map)[{"tag", "t" + std::to_string(row)}] = {row, row + 1};
  padding.index.map = map;
  padding.index.built = true;
  return padding;
}

// An open that cannot adopt a sidecar reads its trailer and at most its
// first 4 KiB, however large it is, and costs what an open without a
// sidecar costs (no rows are counted for it); a file it adopts is read
// whole. The reads are those of the store's file operations.
TEST_F(OpenSidecarTest, AnOpenStopsReadingASidecarItCannotAdopt) {
  make_store();
  constexpr uint64_t kHead = 4096 + kSidecarTrailerBytes;
  struct Reads {
    bool adopted = false;
    uint64_t sidecar = 0;  // bytes read from the sidecar
    uint64_t all = 0;      // from every file
  };
  // A cold open (both caches empty) through recording file operations.
  auto open_counting = [&](bool read_only) {
    reset_sidecar_caches_for_testing();
    io::testing::FaultFileOps ops(io::FileOps::posix());
    Reads reads;
    {
      auto pager =
          read_only ? store::Pager::open_read_only(store_.string(), ops) : store::Pager::open(store_.string(), ops);
      EXPECT_TRUE(pager);
      if (!pager) return reads;
      auto c = init_connection(std::make_unique<store::Store>(std::move(*pager)), read_only);
      EXPECT_TRUE(c);
      if (!c) return reads;
      reads.adopted = !(*c)->col_indexes.empty();
      if (reads.adopted) {
        EXPECT_EQ(sorted(*(*c)->col_indexes.at("docs").map), fresh_column_map(**c, "docs"));
        EXPECT_EQ((*c)->id_indexes.at("docs").map->at("b"), 2);
      }
    }
    for (const io::testing::Call& call : ops.calls()) {
      if (call.kind != io::testing::CallKind::Read) continue;
      reads.all += call.size;
      if (std::filesystem::path(call.path).filename() == "records.colindex") reads.sidecar += call.size;
    }
    return reads;
  };

  // This store's file, made large.
  StoreIdentity own;
  edit_sidecar([&](PersistedColIndexes& f) {
    own = f.tables.front().store;
    f.tables.push_back(padding_entry(200000, own));
  });
  const std::vector<uint8_t> good = read_bytes(sidecar());
  ASSERT_GT(good.size(), size_t{3} << 20);

  // The same entries in a version 4 file, as that release wrote them.
  PersistedColIndexes v4 = *decode_sidecar_file(good);
  v4.format_version = 4;
  for (PersistedTableIndex& entry : v4.tables) entry.tag = 0;
  const std::vector<uint8_t> version4 = *encode_sidecar_file(v4);
  PersistedColIndexes v6 = *decode_sidecar_file(good);
  v6.format_version = 6;
  const std::vector<uint8_t> version6 = *encode_sidecar_file(v6);

  // Another store of the folder persisted last.
  {
    auto other = open_rw(dir_ / "other.db");
    ASSERT_TRUE(other);
    ddl(*other, "CREATE TABLE docs (id TEXT, kind TEXT, n INTEGER)");
    ddl(*other, "CREATE INDEX docs_kind ON docs (kind)");
    insert(*other, "INSERT INTO docs (id, kind, n) VALUES ('a', 'x', 1)");
    ASSERT_TRUE(persist_col_indexes(*other));
  }
  edit_sidecar([&](PersistedColIndexes& f) {
    ASSERT_FALSE(same_store(f.tables.front().store, own));
    f.tables.push_back(padding_entry(200000, f.tables.front().store));
  });
  const std::vector<uint8_t> others = read_bytes(sidecar());
  ASSERT_GT(others.size(), size_t{3} << 20);

  std::vector<uint8_t> bad_trailer = good;
  bad_trailer[bad_trailer.size() - kSidecarTrailerBytes] ^= 0x20;  // "MORVAcix" -> "mORVAcix"

  for (bool read_only : {true, false}) {
    std::filesystem::remove(sidecar());
    const Reads none = open_counting(read_only);
    EXPECT_FALSE(none.adopted);
    EXPECT_EQ(none.sidecar, 0u);
    struct Case {
      const char* name;
      const std::vector<uint8_t>& bytes;
    };
    const Case refused[] = {
        {"version 4", version4},
        {"version 6", version6},
        {"another store's", others},
        {"bad trailer", bad_trailer},
    };
    for (const Case& c : refused) {
      std::string name = std::string(c.name) + (read_only ? " (read-only)" : " (read-write)");
      write_bytes(sidecar(), c.bytes);
      const Reads reads = open_counting(read_only);
      EXPECT_FALSE(reads.adopted) << name;
      EXPECT_LE(reads.sidecar, kHead) << name;
      // The store's own reads are those of an open without a sidecar.
      EXPECT_EQ(reads.all - reads.sidecar, none.all) << name;
    }
    write_bytes(sidecar(), good);
    const Reads adopted = open_counting(read_only);
    EXPECT_TRUE(adopted.adopted) << read_only;
    EXPECT_GE(adopted.sidecar, good.size()) << read_only;
  }
}

TEST_F(OpenSidecarTest, CacheReusedWhileLengthAndTimeHoldAndClearedForAFifthPath) {
  make_store();
  { auto r = open_ro(store_); }
  EXPECT_EQ(sidecar_cache_size_for_testing(), 1u);

  // Same bytes written again at the same modification time: the version
  // (length, time, inode, checksum) holds, the cached decode is used.
  struct stat before {};
  ASSERT_EQ(::stat(sidecar().c_str(), &before), 0);
  const std::vector<uint8_t> good = read_bytes(sidecar());
  write_bytes(sidecar(), good);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, sidecar().c_str(), times, 0), 0);
  {
    auto r = open_ro(store_);
    EXPECT_TRUE(r->col_indexes.contains("docs"));
  }
  EXPECT_EQ(sidecar_cache_size_for_testing(), 1u);
  // Same length and modification time, other bytes: the trailer tells them
  // apart; nothing adopted, and the failed read leaves the cache as it was.
  std::vector<uint8_t> junk(good.size(), 0xFF);
  write_bytes(sidecar(), junk);
  ASSERT_EQ(::utimensat(AT_FDCWD, sidecar().c_str(), times, 0), 0);
  {
    auto r = open_ro(store_);
    EXPECT_TRUE(r->col_indexes.empty());
  }
  // The item changed under an unchanged trailer, length and time: the
  // checksum over the whole file fails at the read.
  std::vector<uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  write_bytes(sidecar(), flipped);
  timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sidecar().c_str(), later, 0), 0);
  {
    auto r = open_ro(store_);
    EXPECT_TRUE(r->col_indexes.empty());
  }
  EXPECT_EQ(sidecar_cache_size_for_testing(), 1u);

  // Four more directories, each with a sidecar: the fifth path clears.
  std::vector<std::filesystem::path> dirs;
  for (int dir_idx = 0; dir_idx < 4; ++dir_idx) {
    auto dir = dir_ / ("d" + std::to_string(dir_idx));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(store_, dir / "store.db");
    auto w = open_rw(dir / "store.db");
    ASSERT_TRUE(persist_col_indexes(*w));
    w.reset();
    auto r = open_ro(dir / "store.db");
    EXPECT_TRUE(r->col_indexes.contains("docs"));
  }
  EXPECT_EQ(sidecar_cache_size_for_testing(), 1u);
}

TEST_F(OpenSidecarTest, PoisonedCachesAreBypassed) {
  make_store();
  poison_sidecar_caches_for_testing();
  for (int round = 0; round < 2; ++round) {
    auto r = open_ro(store_);
    EXPECT_TRUE(r->col_indexes.contains("docs"));
  }
  EXPECT_EQ(sidecar_cache_size_for_testing(), 0u);
  EXPECT_EQ(row_count_cache_size_for_testing(), 0u);
}

TEST_F(OpenSidecarTest, WriterMakesMapsPrivateBeforeChangingThemReadersShareTheCachedOnes) {
  make_store();
  auto r1 = open_ro(store_);
  auto r2 = open_ro(store_);
  auto w = open_rw(store_);
  const ColumnIndexMap* shared = r1->col_indexes.at("docs").map.get();
  const IdIndexMap* shared_ids = r1->id_indexes.at("docs").map.get();
  EXPECT_EQ(r2->col_indexes.at("docs").map.get(), shared);
  EXPECT_EQ(r2->id_indexes.at("docs").map.get(), shared_ids);
  SortedColumnMap before = sorted(*shared);
  const IdIndexMap ids_before = *shared_ids;
  insert(*w, "INSERT INTO docs (id, kind, n) VALUES ('d', 'x', 4)");
  EXPECT_NE(w->col_indexes.at("docs").map.get(), shared);
  EXPECT_NE(w->id_indexes.at("docs").map.get(), shared_ids);
  EXPECT_EQ(w->col_indexes.at("docs").map->at({"kind", "tx"}).size(), 3u);
  EXPECT_EQ(w->id_indexes.at("docs").map->at("d"), 4);
  EXPECT_EQ(sorted(*shared), before);
  EXPECT_EQ(*shared_ids, ids_before);
  EXPECT_EQ(sorted(*r2->col_indexes.at("docs").map), before);
}

// Every kind of change a writer makes to a table leaves the ordered map it
// adopted from the sidecar unchanged for the cache, a reader and an index
// snapshot taken before the change; the writer's own index matches a fresh
// build after it.
TEST_F(OpenSidecarTest, WriterChangesNeverReachASharedOrderedMap) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool bulk;        // the statement runs through executemany (a bulk insert)
    bool maintained;  // the writer changes its index in place, else resets it
  };
  const Case cases[] = {
      {"insert", {"INSERT INTO docs (id, kind, n) VALUES ('d', 'x', 4)"}, false, true},
      {"insert of a present key", {"INSERT INTO docs (id, kind, n) VALUES ('d', 'x', 2)"}, false, true},
      {"upsert",
       {"INSERT INTO docs (id, kind, n) VALUES ('a', 'x', 9) ON CONFLICT(id) DO UPDATE SET n = 9"},
       false,
       true},
      {"delete", {"DELETE FROM docs WHERE id = 'b'"}, false, true},
      {"update", {"UPDATE docs SET n = 7 WHERE id = 'a'"}, false, false},
      {"bulk insert", {"INSERT INTO docs (id, kind, n) VALUES (?, ?, ?)"}, true, false},
      {"rolled back insert",
       {"BEGIN", "INSERT INTO docs (id, kind, n) VALUES ('d', 'x', 0)", "ROLLBACK"},
       false,
       false},
      {"rolled back delete", {"BEGIN", "DELETE FROM docs WHERE n = 1", "ROLLBACK"}, false, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    reset_sidecar_caches_for_testing();
    reset_read_model_registries_for_testing();
    make_store();
    auto r = open_ro(store_);
    auto w = open_rw(store_);
    ASSERT_TRUE(r && w) << c.name;
    // Adopted, exported and adopted again without a copy.
    const OrderedIndexMap* shared = r->ordered_indexes.at("docs").map.get();
    ASSERT_EQ(w->ordered_indexes.at("docs").map.get(), shared) << c.name;
    auto snapshot = export_built_indexes(*w);
    ASSERT_TRUE(snapshot) << c.name;
    auto docs = std::find_if(snapshot->begin(), snapshot->end(), [](const auto& e) { return e.table == "docs"; });
    ASSERT_NE(docs, snapshot->end()) << c.name;
    ASSERT_EQ(docs->ordered_map.get(), shared) << c.name;
    const OrderedIndexMap before = *shared;

    for (const std::string& text : c.statements) {
      auto done = c.bulk ? executemany(*w, text,
                                       {{Value::text("d"), Value::text("x"), Value::integer(4)},
                                        {Value::text("e"), Value::text("y"), Value::integer(1)}})
                         : execute(*w, text, BindParams{});
      ASSERT_TRUE(done) << c.name << ": " << text << ": " << done.error().display();
    }

    EXPECT_EQ(*shared, before) << c.name;
    EXPECT_EQ(r->ordered_indexes.at("docs").map.get(), shared) << c.name;
    EXPECT_EQ(docs->ordered_map.get(), shared) << c.name;
    auto reopened = open_ro(store_);  // the sidecar cache's entry
    ASSERT_TRUE(reopened) << c.name;
    if (auto cached = reopened->ordered_indexes.find("docs"); cached != reopened->ordered_indexes.end()) {
      EXPECT_EQ(*cached->second.map, before) << c.name;
    }
    auto own = w->ordered_indexes.find("docs");
    const bool built = own != w->ordered_indexes.end() && own->second.built;
    EXPECT_EQ(built, c.maintained) << c.name;
    if (built) {
      OrderedIndex fresh{"n", new_shared_map<OrderedIndexMap>(), false};
      ASSERT_TRUE(build_ordered_index(fresh, ScanSource{*w->store, w->table_roots.at("docs")}, columns_of(*w, "docs")));
      EXPECT_EQ(*own->second.map, *fresh.map) << c.name;
    }
  }
}

TEST_F(OpenSidecarTest, PersistRules) {
  make_store();
  auto before = read_bytes(sidecar());
  {
    auto r = open_ro(store_);
    EXPECT_TRUE(persist_col_indexes(*r));  // read-only: success, nothing written
  }
  EXPECT_EQ(read_bytes(sidecar()), before);
  auto w = open_rw(store_);
  begin(*w);
  auto refused = persist_col_indexes(*w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "persist_col_indexes: cannot persist while a transaction is open");
  ASSERT_TRUE(w->store->rollback());
  w->in_txn = false;
  w->query_only = true;  // does not stop persisting
  w->col_indexes.clear();
  std::filesystem::remove(sidecar());
  ASSERT_TRUE(persist_col_indexes(*w));
  EXPECT_TRUE(w->col_indexes.at("docs").built);  // built on the way
  EXPECT_TRUE(std::filesystem::exists(sidecar()));

  // An unwritable directory: the write error, the old sidecar untouched.
  if (::geteuid() != 0) {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto failed = persist_col_indexes(*w);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("persist_col_indexes: write error: ", 0), 0u);
  }
}

TEST_F(OpenSidecarTest, SidecarOfAStoreWithoutIndexedTablesIsTheEmptyRoot) {
  auto w = open_rw(store_);
  ddl(*w, "CREATE TABLE plain (a TEXT)");
  ASSERT_TRUE(persist_col_indexes(*w));
  EXPECT_EQ(read_bytes(sidecar()).size(), 25u + kSidecarTrailerBytes);
}

TEST_F(OpenSidecarTest, NotUniqueIdIndexIsPersistedAsNotBuilt) {
  make_store();
  auto w = open_rw(store_);
  insert(*w, "INSERT INTO docs (id, kind, n) VALUES ('a', 'z', 9)");  // 'a' again
  w->id_indexes.erase("docs");
  ASSERT_TRUE(persist_col_indexes(*w));
  EXPECT_TRUE(w->id_indexes.at("docs").not_unique);
  auto decoded = decode_sidecar_file(read_bytes(sidecar()));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->tables.front().id_index.built);
  w.reset();
  auto r = open_ro(store_);
  EXPECT_TRUE(r->col_indexes.contains("docs"));
  EXPECT_FALSE(r->id_indexes.contains("docs"));
}

TEST_F(OpenSidecarTest, ReplayFailureReleasesTheStoreAndItsLock) {
  make_store();
  {
    auto w = open_rw(store_);
    // A meta row that no replay can decode.
    std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(w->store->tree(3).insert(1'000'000, garbage));
  }
  auto first = open_engine(store_.string());
  ASSERT_FALSE(first);
  auto second = open_engine(store_.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), first.error().display());  // not "locked"
}

TEST_F(OpenSidecarTest, SecondWriterIsRefusedAReaderIsNot) {
  make_store();
  auto w = open_rw(store_);
  auto again = open_engine(store_.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display().rfind("storage io error: ", 0), 0u) << again.error().display();
  EXPECT_TRUE(open_ro(store_));
}

// A store file replaced at the same path is another store: its open must not
// meet the old file's cached row counts.
TEST_F(OpenSidecarTest, StoreReplacedAtTheSamePathGetsNoStaleRowCount) {
  make_store();  // docs: three rows, sidecar says 3
  {
    auto r = open_ro(store_);
    ASSERT_TRUE(r->col_indexes.contains("docs"));
  }  // count 3 cached

  // Same schema and generation, two rows (one removed below the engine).
  auto other = dir_ / "other.db";
  std::filesystem::copy_file(store_, other);
  {
    auto w = open_rw(other);
    ASSERT_TRUE(w->store->tree(w->table_roots.at("docs")).delete_key(3));
  }
  std::filesystem::rename(other, store_);
  auto r = open_ro(store_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->col_indexes.contains("docs"));
}

// A version 3 sidecar (no store stamps, no checksum) is never read; the
// next persist replaces it with one that is.
TEST_F(OpenSidecarTest, OldSidecarWithoutChecksumIsIgnoredUntilTheNextPersist) {
  make_store();
  auto current = decode_sidecar_file(read_bytes(sidecar()));
  ASSERT_TRUE(current);
  current->format_version = 3;
  auto old = encode_persisted_col_indexes(*current);
  ASSERT_TRUE(old);
  write_bytes(sidecar(), *old);
  reset_sidecar_caches_for_testing();
  EXPECT_TRUE(open_ro(store_)->col_indexes.empty());
  ASSERT_TRUE(persist_col_indexes(*open_rw(store_)));
  EXPECT_TRUE(decode_sidecar_file(read_bytes(sidecar())));
  EXPECT_TRUE(open_ro(store_)->col_indexes.contains("docs"));
}

// A failed write or rename of the sidecar leaves no temporary file and the
// old sidecar untouched.
TEST_F(OpenSidecarTest, FailedPersistRemovesItsTemporaryFile) {
  make_store();
  const std::vector<uint8_t> before = read_bytes(sidecar());
  io::testing::FaultFileOps ops(io::FileOps::posix());
  auto w = open_rw_through(store_, ops);
  ASSERT_TRUE(w);
  insert(*w, "INSERT INTO docs (id, kind, n) VALUES ('d', 'z', 4)");
  struct Case {
    const char* name;
    io::testing::CallKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"write", io::testing::CallKind::Write, "persist_col_indexes: write error: "},
      {"rename", io::testing::CallKind::Rename, "persist_col_indexes: rename error: "},
  };
  for (const Case& c : cases) {
    ops.clear_rules();
    io::testing::FaultFileOps::Rule rule;
    rule.kind = c.kind;
    ops.add_rule(rule);
    auto failed = persist_col_indexes(*w);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().display().rfind(c.message, 0), 0u) << failed.error().display();
    EXPECT_EQ(read_bytes(sidecar()), before) << c.name;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().find("records.colindex.tmp"), std::string::npos) << entry.path();
    }
  }
  ops.clear_rules();
  ASSERT_TRUE(persist_col_indexes(*w));
  EXPECT_NE(read_bytes(sidecar()), before);
}

// Only a regular file is read as a sidecar: a folder, a FIFO or a device in
// its place is passed over at once (a FIFO would block a plain open until a
// writer came; a device would be read without end).
TEST_F(OpenSidecarTest, SidecarThatIsNotARegularFileIsPassedOver) {
  make_store();
  std::filesystem::remove(sidecar());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"folder", [&] { std::filesystem::create_directory(sidecar()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(sidecar().c_str(), 0600), 0); }},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", sidecar()); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(sidecar());
    c.make();
    for (bool read_only : {true, false}) {
      auto opened = read_only ? open_ro(store_) : open_rw(store_);
      ASSERT_TRUE(opened) << c.name;
      EXPECT_TRUE(opened->col_indexes.empty()) << c.name;
    }
  }
  std::filesystem::remove_all(sidecar());
}

// A connection of a file without a store id shares nothing: it adopts no
// sidecar entry and no published read model, and leaves no demand. No open
// writes the id: the writer's first commit that writes does, for good, and
// the writer takes it then.
TEST_F(OpenSidecarTest, FileWithoutAStoreIdSharesNothingUntilAWriterGivesItOne) {
  make_store();
  {
    auto w = open_rw(store_);
    ASSERT_TRUE(w->identity.known());
    ASSERT_TRUE(publish_read_models(*w));
  }
  remove_store_id(store_);
  reset_read_model_registries_for_testing();
  {
    auto r = open_ro(store_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->identity.known());
    EXPECT_TRUE(r->col_indexes.empty());
    EXPECT_EQ(index_demand_count_for_testing(), 0u);
    auto snapshot = export_built_indexes(*r);
    ASSERT_TRUE(snapshot);
    auto other = open_ro(store_);
    // Even a snapshot of the same file: neither side can tell it is.
    ASSERT_TRUE(execute(*other, "SELECT id FROM docs WHERE kind = 'x'", BindParams{}));
    ASSERT_TRUE(other->col_indexes.at("docs").built);
    auto from_other = export_built_indexes(*other);
    ASSERT_TRUE(from_other);
    ASSERT_TRUE(adopt_built_indexes(*r, *from_other));
    EXPECT_FALSE(r->col_indexes.contains("docs") && r->col_indexes.at("docs").built);
  }
  store::StoreId given{};
  {
    const std::vector<uint8_t> before = read_bytes(store_);
    auto w = open_rw(store_);
    EXPECT_FALSE(w->identity.known());
    ASSERT_TRUE(publish_read_models(*w));
    EXPECT_FALSE(w->identity.known());
    EXPECT_EQ(read_bytes(store_), before);
    insert(*w, "INSERT INTO docs (id, kind, n) VALUES ('d', 'x', 4)");
    ASSERT_TRUE(publish_read_models(*w));
    ASSERT_TRUE(w->identity.known());
    given = w->identity.id;
  }
  std::vector<uint8_t> header = read_bytes(store_);
  EXPECT_TRUE(std::equal(given.begin(), given.end(), header.begin() + store::kHeaderStoreIdOffset));
  auto r = open_ro(store_);
  EXPECT_EQ(r->identity.id, given);
}

// An index snapshot of another store is never adopted, however alike the
// two stores are: here a copy of the file, with the same generations and
// rows. The snapshot is skipped whole, as one of another generation is.
TEST_F(OpenSidecarTest, SnapshotOfAnotherStoreIsNotAdopted) {
  make_store();
  auto copy = dir_ / "copy.db";
  std::filesystem::copy_file(store_, copy);
  auto w = open_rw(store_);
  ASSERT_TRUE(build_read_models(*w, "docs"));
  auto snapshot = export_built_indexes(*w);
  ASSERT_TRUE(snapshot);
  ASSERT_FALSE(snapshot->empty());
  w.reset();

  reset_sidecar_caches_for_testing();
  std::filesystem::remove(sidecar());
  auto r = open_ro(copy);
  ASSERT_TRUE(r->identity.known());
  ASSERT_TRUE(adopt_built_indexes(*r, *snapshot));
  EXPECT_TRUE(r->col_indexes.empty());

  auto same = open_ro(store_);
  ASSERT_TRUE(adopt_built_indexes(*same, *snapshot));
  EXPECT_TRUE(same->col_indexes.at("docs").built);
}

}  // namespace
}  // namespace qel::engine::testing
