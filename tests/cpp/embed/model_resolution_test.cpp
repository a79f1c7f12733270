/*
 * Checks the choices made before a model is loaded: the pooling mode, the model id and revision,
 * whether the network may be used, and where the three model files lie. Constructor arguments and
 * environment variables feed `resolve_model`, whose result goes to `locate_model_files`. That
 * function is expected to try the snapshot folder directly, then the refs entry in the cache, and
 * then, unless offline, the network. The tests share the process environment, so each one that
 * depends on it sets it up first through `ScopedEnv`. The file tests run against a cache tree in a
 * temporary directory.
 */
#include "embed/model_resolution.h"

#include <gtest/gtest.h>

#include "embed/pooling_mode.h"
#include "embed_test_support.h"

namespace qel::embed {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(PoolingMode, ParsesTrimmedAsciiCaseInsensitiveText) {
  struct Case {
    const char* text;
    PoolingMode expected;
  };
  // Trimming covers Unicode blanks as well: U+3000 and U+2003 surround one of the inputs. Letter
  // case is ignored.
  for (const Case& c :
       {Case{"cls", PoolingMode::Cls}, Case{"mean", PoolingMode::Mean}, Case{"  MEAN\n", PoolingMode::Mean},
        Case{"\u3000Cls\u2003", PoolingMode::Cls}, Case{"mEaN ", PoolingMode::Mean}}) {
    auto parsed = parse_pooling_mode(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(PoolingMode, RejectsOtherTextsWithQuotedLoweredText) {
  struct Case {
    const char* text;
    const char* display;
  };
  // The message quotes the text after trimming and lower-casing, so ` Foo ` appears as `foo`, with
  // quotes, backslashes and control characters escaped. The literal with `\x01` is split in two
  // because a hex escape takes every hex digit that follows, and the `a` of `an` is one.
  for (const Case& c : {
           Case{"avg", "hf-hub error: invalid pooling mode \"avg\"; valid: cls, mean"},
           Case{" Foo ", "hf-hub error: invalid pooling mode \"foo\"; valid: cls, mean"},
           Case{"", "hf-hub error: invalid pooling mode \"\"; valid: cls, mean"},
           Case{"a\"b\\c\td", "hf-hub error: invalid pooling mode \"a\\\"b\\\\c\\td\"; valid: cls, mean"},
           // Only ASCII letters are lower-cased.
           Case{"\xC3\x89T\xC3\x89", "hf-hub error: invalid pooling mode \"\xC3\x89t\xC3\x89\"; valid: cls, mean"},
           Case{"me\x01"
                "an",
                "hf-hub error: invalid pooling mode \"me\\u{1}an\"; valid: cls, mean"},
       }) {
    auto parsed = parse_pooling_mode(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().kind(), EmbedError::Kind::Hub);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

TEST(ModelResolution, FollowsConstructorThenEnvironmentThenDefault) {
  ScopedEnv env;
  // The first expectations hold only while no model id is set in the environment, so whatever the
  // caller exported has to be cleared first.
  testing::clear_embed_env(env);
  const std::string pinned(kDefaultModelRevision);

  // Uses EXPECT, so one wrong pair is reported and the remaining steps still run.
  auto expect = [](const ModelRef& got, const std::string& id, const std::string& revision) {
    EXPECT_EQ(got.model_id, id);
    EXPECT_EQ(got.revision, revision);
  };
  expect(resolve_model(std::nullopt, std::nullopt), "BAAI/bge-small-en-v1.5", pinned);
  // A revision without a model id changes nothing.
  expect(resolve_model(std::nullopt, std::string("v2")), "BAAI/bge-small-en-v1.5", pinned);
  // The pinned revision belongs to the default model alone; any other id without a revision gets
  // `main`.
  expect(resolve_model(std::string("a/b"), std::nullopt), "a/b", "main");
  // Constructor values are taken literally: the blanks around the id stay, and an empty revision
  // is passed on and not replaced by `main`.
  expect(resolve_model(std::string(" a/b "), std::string("")), " a/b ", "");

  env.set("QEL_MCP_EMBED_REVISION", "r1");  // not read for the default model
  expect(resolve_model(std::nullopt, std::nullopt), "BAAI/bge-small-en-v1.5", pinned);
  // An id made only of blanks counts as unset, and the no-break space U+00A0 is treated as a blank
  // here.
  env.set("QEL_MCP_EMBED_MODEL_ID", " \t\u00a0");
  expect(resolve_model(std::nullopt, std::nullopt), "BAAI/bge-small-en-v1.5", pinned);
  // Trimming only decides whether the variable is blank. The value itself is used with its blanks,
  // and from here on the revision variable is read too.
  env.set("QEL_MCP_EMBED_MODEL_ID", " org/m ");
  expect(resolve_model(std::nullopt, std::nullopt), " org/m ", "r1");
  // A blank revision behaves like an unset one and gives `main`, whereas the empty constructor
  // revision above was kept.
  env.set("QEL_MCP_EMBED_REVISION", "  ");
  expect(resolve_model(std::nullopt, std::nullopt), " org/m ", "main");
  env.unset("QEL_MCP_EMBED_REVISION");
  expect(resolve_model(std::nullopt, std::nullopt), " org/m ", "main");
  // The constructor wins over the environment.
  expect(resolve_model(std::string("x/y"), std::nullopt), "x/y", "main");
  // Invalid UTF-8 counts as unset.
  env.set("QEL_MCP_EMBED_MODEL_ID", "org/\xff");
  expect(resolve_model(std::nullopt, std::nullopt), "BAAI/bge-small-en-v1.5", pinned);
}

// Offline is off for an unset, empty or invalid UTF-8 value, for exactly `0`, and for `false` in
// any letter case. Any other text turns it on, even `no`, `off` or a `0` with a blank beside it.
TEST(ModelResolution, OfflineTruthinessIsExactAndUntrimmed) {
  ScopedEnv env;
  struct Case {
    // `nullopt` stands for an unset variable, which is a different state from one set to the empty
    // string.
    std::optional<std::string> value;
    bool offline;
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{"", false}, Case{"0", false}, Case{"false", false}, Case{"FaLsE", false},
        Case{"FALSE", false}, Case{"1", true}, Case{" 0", true}, Case{"0 ", true}, Case{"00", true}, Case{"no", true},
        Case{"off", true}, Case{"false ", true}, Case{"\xff", false}}) {
    if (c.value) {
      env.set("QEL_MCP_EMBED_OFFLINE", *c.value);
    } else {
      // Needed so that a row without a value does not see what an earlier row left behind.
      env.unset("QEL_MCP_EMBED_OFFLINE");
    }
    EXPECT_EQ(offline_mode_from_env(), c.offline) << (c.value ? *c.value : "<unset>");
  }
}

// Gives each test its own empty cache directory, since the framework builds a new fixture object
// per test, and points the cache variable at it.
class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_embed_env(env_);
    env_.set("HF_HUB_CACHE", dir_.path().string());
    // Any network attempt in these tests would go to a closed port.
    env_.set("HF_ENDPOINT", "http://127.0.0.1:9");
  }
  // Only builds the path `<cache>/<repo folder>/snapshots/<revision>`; the test has to create the
  // files.
  std::filesystem::path snapshot(const std::string& repo_folder, const std::string& revision) {
    return dir_.path() / repo_folder / "snapshots" / revision;
  }
  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(ModelFilesTest, DirectSnapshotLookupRefusesUnsafeRevisions) {
  // A repository id maps to a folder name by replacing the slash: `org/m` becomes
  // `models--org--m`.
  const auto folder = snapshot("models--org--m", "main");
  testing::write_text(folder / "config.json", "{}");
  EXPECT_EQ(cached_snapshot_file("org/m", "main", "config.json"), folder / "config.json");
  EXPECT_EQ(cached_snapshot_file("org/m", "main", "tokenizer.json"), std::nullopt);
  // Bait for the loop below. Joined without a check, `..` would reach this file, and `a..b` names
  // a real snapshot folder holding the next one, so `nullopt` there can only come from refusing
  // the revision.
  testing::write_text(dir_.path() / "models--org--m" / "config.json", "{}");
  testing::write_text(dir_.path() / "models--org--m" / "snapshots" / "a..b" / "config.json", "{}");
  // Refused are an empty revision and those holding `..`, a slash or a backslash.
  // `../snapshots/main` would otherwise lead back to the existing `main` snapshot.
  for (const char* revision : {"", "..", "../snapshots/main", "refs/pr/1", "a\\b", "a..b", "/main"}) {
    EXPECT_EQ(cached_snapshot_file("org/m", revision, "config.json"), std::nullopt) << revision;
  }
  // A dangling link counts as absent.
  std::filesystem::create_symlink("../../blobs/missing", folder / "tokenizer.json");
  // The link points to `models--org--m/blobs/missing`, which is never created. The lookup has to
  // follow the link and not merely see that the entry exists.
  EXPECT_EQ(cached_snapshot_file("org/m", "main", "tokenizer.json"), std::nullopt);
}

TEST_F(ModelFilesTest, AllThreeFilesFoundDirectlyNeedNeitherEnvironmentNorNetwork) {
  const auto folder = snapshot("models--BAAI--bge-small-en-v1.5", std::string(kDefaultModelRevision));
  for (const char* name : {"model.safetensors", "tokenizer.json", "config.json"}) {
    // The content is deliberately not a valid model or JSON: locating files must not look inside
    // them.
    testing::write_text(folder / name, "x");
  }
  // With offline on and no refs entry written, only the direct snapshot lookup can supply the
  // files.
  env_.set("QEL_MCP_EMBED_OFFLINE", "1");
  auto files = locate_model_files(resolve_model(std::nullopt, std::nullopt));
  ASSERT_TRUE(files.ok()) << files.error().display();
  EXPECT_EQ(files->weights, folder / "model.safetensors");
  EXPECT_EQ(files->tokenizer, folder / "tokenizer.json");
  EXPECT_EQ(files->config, folder / "config.json");
}

TEST_F(ModelFilesTest, OfflineFallsBackToRefsAndNamesTheFirstMissingFile) {
  // Forty characters, the length of a hexadecimal SHA-1 commit id.
  const std::string commit(40, 'c');
  const auto repo = dir_.path() / "models--org--m";
  // There is no `snapshots/main` folder, so the direct lookup misses and the commit stored in this
  // refs file has to lead to the snapshot.
  testing::write_text(repo / "refs" / "main", commit);
  testing::write_text(repo / "snapshots" / commit / "model.safetensors", "w");
  testing::write_text(repo / "snapshots" / commit / "config.json", "{}");
  env_.set("QEL_MCP_EMBED_OFFLINE", "yes");

  auto files = locate_model_files({"org/m", "main"});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().display(), "hf-hub error: tokenizer.json not in HF cache (offline mode)");

  testing::write_text(repo / "snapshots" / commit / "tokenizer.json", "{}");
  // The same call now succeeds, so the earlier miss must not have been remembered.
  files = locate_model_files({"org/m", "main"});
  ASSERT_TRUE(files.ok()) << files.error().display();
  EXPECT_EQ(files->tokenizer, repo / "snapshots" / commit / "tokenizer.json");

  // A revision with a slash is never joined directly, but the refs lookup
  // still resolves it.
  testing::write_text(repo / "refs" / "refs" / "pr" / "1", commit);
  files = locate_model_files({"org/m", "refs/pr/1"});
  ASSERT_TRUE(files.ok()) << files.error().display();
  EXPECT_EQ(files->config, repo / "snapshots" / commit / "config.json");

  // With nothing cached, the weights are named, which shows they are looked up before the other
  // two files.
  files = locate_model_files({"org/other", "main"});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "model.safetensors not in HF cache (offline mode)");
}

TEST_F(ModelFilesTest, UnreachableEndpointIsAHubErrorAndLeavesNoFile) {
  // Offline mode is not set here, so the lookup goes on to the closed port configured in `SetUp`
  // and must return an error.
  auto files = locate_model_files({"org/none", "main"});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().kind(), EmbedError::Kind::Hub);
  EXPECT_NE(files.error().message().find("127.0.0.1:9"), std::string::npos) << files.error().message();
  const auto blobs = dir_.path() / "models--org--none" / "blobs";
  // Asserted first because `is_empty` throws for a path that does not exist. The folder is created
  // before the download fails, but no partial file may stay in it.
  ASSERT_TRUE(std::filesystem::exists(blobs));
  EXPECT_TRUE(std::filesystem::is_empty(blobs));
}

}  // namespace
}  // namespace qel::embed
