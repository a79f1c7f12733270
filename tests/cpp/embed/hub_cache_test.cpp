/*
 * Checks how the Hub cache turns names into paths: which revisions and components it accepts,
 * where its root lies, and how a revision leads through a ref file to a snapshot. The lookup test
 * builds a small cache by hand and adds the ref only after showing that the branch name fails
 * without it.
 */
#include "embed/hub_cache.h"

#include <gtest/gtest.h>

#include "embed_test_support.h"

namespace qel::embed {
namespace {

TEST(HubCache, RevisionAndComponentSafety) {
  for (const char* ok : {"main", "v1.0", "refs/pr/1", "a..b-is-not-a-component"}) {
    EXPECT_TRUE(is_safe_revision(ok)) << ok;
  }
  // A revision may contain slashes, but each part between them must be a real name. The explicit
  // length of 3 keeps the NUL byte, which would otherwise end the string at "a".
  for (const std::string& bad :
       {std::string(""), std::string("/etc"), std::string(".."), std::string("a/../b"), std::string("a/./b"),
        std::string("a//b"), std::string("a/"), std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_revision(bad)) << bad;
  }
  EXPECT_TRUE(is_safe_path_component(std::string(40, 'a')));
  EXPECT_TRUE(is_safe_path_component("sha256-abc_DEF.1"));
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("\"x\""),
        std::string("a b"), std::string(256, 'a'), std::string("a\0", 2)}) {
    EXPECT_FALSE(is_safe_path_component(bad)) << bad;
  }
}

TEST(HubCache, RootFollowsTheEnvironment) {
  testing::ScopedEnv env;
  testing::clear_embed_env(env);
  env.set("HOME", "/home/someone");
  EXPECT_EQ(*default_cache_root(), "/home/someone/.cache/huggingface/hub");
  env.set("HF_HOME", "/hf");
  EXPECT_EQ(*default_cache_root(), "/hf/hub");
  // The tilde stands for HOME, so this becomes /home/someone/hfh before "hub" is added.
  env.set("HF_HOME", "~/hfh");
  EXPECT_EQ(*default_cache_root(), "/home/someone/hfh/hub");
  // Wins over HF_HOME, which is still set, and is used as it stands with no "hub" added.
  env.set("HF_HUB_CACHE", "/cache");
  EXPECT_EQ(*default_cache_root(), "/cache");
  env.set("HF_HUB_CACHE", "");  // empty counts as unset
  EXPECT_EQ(*default_cache_root(), "/home/someone/hfh/hub");
  EXPECT_EQ(repo_folder_name("BAAI/bge-small-en-v1.5"), "models--BAAI--bge-small-en-v1.5");
}

TEST(HubCache, ResolvesThroughRefsAndValidatesTheRecordedCommit) {
  testing::TempDir dir;
  HubCache cache(dir.path());
  const std::string commit(40, 'a');
  const auto repo = dir.path() / "models--o--m";
  testing::write_text(repo / "blobs" / "e1", "data");
  std::filesystem::create_directories(repo / "snapshots" / commit);
  // A relative link is resolved from its own folder, so two steps up from snapshots/<commit> lead
  // to the repo folder and its blobs.
  std::filesystem::create_symlink("../../blobs/e1", repo / "snapshots" / commit / "f.json");
  std::filesystem::create_symlink("../../blobs/gone", repo / "snapshots" / commit / "dangling");

  EXPECT_EQ(cache.get("o/m", "main", "f.json"), std::nullopt);  // no ref yet
  // A full commit names its snapshot folder directly and needs no ref.
  EXPECT_EQ(cache.get("o/m", commit, "f.json"), repo / "snapshots" / commit / "f.json");
  // The newline must be trimmed, or the commit would not match the folder name.
  testing::write_text(repo / "refs" / "main", commit + "\n");
  EXPECT_EQ(cache.resolve_ref("o/m", "main"), commit);
  EXPECT_EQ(cache.get("o/m", "main", "f.json"), repo / "snapshots" / commit / "f.json");
  // The link itself exists but its target does not, which counts as a miss.
  EXPECT_EQ(cache.get("o/m", "main", "dangling"), std::nullopt);
  EXPECT_EQ(cache.get("o/m", "main", "../refs/main"), std::nullopt);

  // A ref whose content is not a plain component is never followed.
  testing::write_text(repo / "refs" / "evil", "../../../etc");
  EXPECT_EQ(cache.resolve_ref("o/m", "evil"), std::nullopt);
  // Joined to the refs folder, this would reach the valid ref written above, so the miss has to
  // come from checking the name.
  EXPECT_EQ(cache.get("o/m", "../refs/main", "f.json"), std::nullopt);
}

}  // namespace
}  // namespace qel::embed
