// Store failures under the meta-table writers: each fails with the meta
// table's own error, changes no in-memory state, and leaves nothing behind
// that a reopen would see.
#include <gtest/gtest.h>

#include <functional>

#include "common/io/file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "engine/catalog/meta_fixture.h"

namespace qel::engine {
namespace {

using io::testing::CallKind;
using io::testing::FaultFileOps;
using testing::MetaStoreTest;
using testing::SchemaState;

// The base fixture's store_ is replaced by one whose file calls pass through faults_, so a test
// can build its data with plain file operations and switch failures on afterwards.
class MetaFaultsTest : public MetaStoreTest {
 protected:
  // The old store is closed before path_ is opened again. A SchemaState loaded earlier stays
  // usable, since each writer takes the store as an argument.
  void open_with_faults() {
    store_.reset();
    auto opened = store::Pager::open(path_, faults_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_unique<store::Store>(std::move(*opened));
  }
  // As a member of the derived class it is destroyed before the base's store_. TearDown has reset
  // store_ by then, so the pager does not outlive the operations it was opened with.
  FaultFileOps faults_{io::FileOps::posix()};
};

TEST_F(MetaFaultsTest, FailedWritesChangeNothing) {
  struct Case {
    const char* what;
    CallKind kind;
    std::function<Result<void, EngineError>(store::Store&, SchemaState&)> run;
  } cases[] = {
      {"record_create_table", CallKind::Write,
       [](store::Store& store, SchemaState& state) -> Result<void, EngineError> {
         // The new table's root page is dropped here: QEL_TRY passes an error on, and the shared
         // signature of the cases has room for nothing else.
         QEL_TRY(record_create_table(state.meta, store, state.catalog, state.roots, "CREATE TABLE n (a)", false));
         return {};
       }},
      {"append_ddl_row", CallKind::Write,
       [](store::Store& store, SchemaState& state) {
         return append_ddl_row(state.meta, store, "CREATE INDEX j ON t (a)", false);
       }},
      {"next_vec_label", CallKind::Write,
       [](store::Store& store, SchemaState& state) -> Result<void, EngineError> {
         QEL_TRY(next_vec_label(state.meta, store, "t", true));
         return {};
       }},
      {"raise_vec_label_hwm", CallKind::Write,
       [](store::Store& store, SchemaState& state) { return raise_vec_label_hwm(state.meta, store, "t", 50); }},
      {"compact_ddl_log", CallKind::Write,
       [](store::Store& store, SchemaState& state) -> Result<void, EngineError> {
         QEL_TRY(compact_ddl_log(state.meta, store));
         return {};
       }},
      {"record_create_table at the sync", CallKind::SyncAll,
       [](store::Store& store, SchemaState& state) -> Result<void, EngineError> {
         // The rule for this case lets writes through and fails the sync, so the transaction
         // breaks at a later point than in the first case.
         QEL_TRY(record_create_table(state.meta, store, state.catalog, state.roots, "CREATE TABLE n (a)", false));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file for each case keeps the row keys and counters of one case out of the next.
    std::filesystem::remove(path_);
    reopen_store();
    SchemaState state = open_fresh();
    ASSERT_EQ(ddl(state, "CREATE TABLE t (vec_label INTEGER PRIMARY KEY, a)"), "");
    ASSERT_EQ(ddl(state, "CREATE INDEX i ON t (a)"), "");
    // Appended directly, because run_ddl would answer that index i already exists and log nothing.
    ASSERT_TRUE(append_ddl_row(state.meta, *store_, "CREATE INDEX i ON t (a)", false));  // a repeat to compact
    // Gives t a mark, so the counter maps compared below are not empty.
    ASSERT_TRUE(next_vec_label(state.meta, *store_, "t", true));
    const std::vector<std::string> log = row_texts();
    open_with_faults();
    // The rule goes in after the pager is open, so the failure hits the writer under test and not
    // the open.
    faults_.clear_rules();
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.sticky = true;
    faults_.add_rule(rule);
    const std::string catalog = testing::dump(state.catalog);
    const TableRoots roots = state.roots;
    const NameMap<int64_t> marks = state.meta.hwm_marks;
    const NameMap<int64_t> keys = state.meta.hwm_keys;

    Result<void, EngineError> done = c.run(*store_, state);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with("meta-table storage error: io error")) << done.error().display();
    EXPECT_EQ(done.error().kind(), EngineError::Kind::Operational);
    EXPECT_EQ(testing::dump(state.catalog), catalog);
    EXPECT_EQ(state.roots, roots);
    EXPECT_EQ(state.meta.hwm_marks, marks);
    EXPECT_EQ(state.meta.hwm_keys, keys);
    EXPECT_FALSE(store_->in_txn());

    // reopen() opens the file without faults_, but the store it closes first still uses them, so
    // the rule has to go before that.
    faults_.clear_rules();
    SchemaState reopened;
    reopen(reopened);
    EXPECT_EQ(row_texts(), log);
    EXPECT_EQ(testing::dump(reopened.catalog), catalog);
  }
}

}  // namespace
}  // namespace qel::engine
