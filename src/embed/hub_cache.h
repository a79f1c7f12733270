// The local Hugging Face Hub cache: where downloaded model files live.
//
// Layout under the cache root (shared with other programs that use the same
// cache, so it must stay compatible):
//
//   models--<owner>--<name>/
//     refs/<revision>            text file holding the commit id a branch or
//                                tag name pointed to when last downloaded
//     blobs/<etag>               file contents, named by the server's ETag
//     snapshots/<commit>/<file>  relative symlink to ../../blobs/<etag>
//
// Invariants: (1) a file appears under its final name in blobs/ only once it
// is complete (written to a temporary name in the same folder, then renamed);
// (2) a snapshot link is created only after its blob exists; (3) a ref is
// written only after the snapshot link it leads to exists; (4) no text from
// the server or the caller becomes a path component unless it passed
// is_safe_revision / is_safe_path_component.
//
// Thread-safety: HubCache is immutable after construction; concurrent
// lookups are safe. Concurrent writers (threads or processes) are tolerated
// because every publication step is an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace qel::embed {

// Why a model file could not be had from the cache or the Hub.
class HubError {
 public:
  enum class Kind : uint8_t {
    InvalidName,  // a model id, revision or file name that may not be used
    Request,      // the Hub could not be asked, or its answer is unusable
    Cache,        // the local cache could not be found or written
  };

  static HubError invalid_name(std::string message) { return {Kind::InvalidName, std::move(message)}; }
  static HubError request(std::string message) { return {Kind::Request, std::move(message)}; }
  static HubError cache(std::string message) { return {Kind::Cache, std::move(message)}; }

  Kind kind() const { return kind_; }
  // No kind carries a prefix of its own: the embedder puts the Hub client's
  // in front when it reports the error.
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

 private:
  HubError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub (home from
// $HOME or the password database). Unset or empty variables are skipped. An
// error when no home folder can be found at all.
Result<std::filesystem::path, HubError> default_cache_root();

// The value of an environment variable when set and non-empty (bytes as
// they are: paths need not be UTF-8).
std::optional<std::string> non_empty_env(const char* name);

// $HOME, else the password database's home folder of this user.
std::optional<std::filesystem::path> home_folder();

// "owner/name" -> "models--owner--name".
std::string repo_folder_name(std::string_view repo_id);

// A revision may be joined into a path (as refs/<revision>): non-empty, no
// NUL, no backslash, no leading "/", and no empty, "." or ".." component.
// Slashes inside are allowed so refs/pr/1 keeps its nested ref file.
bool is_safe_revision(std::string_view revision);

// A single server-supplied component (commit id, ETag): non-empty, at most
// 255 bytes, only ASCII letters, digits, '-', '_' and '.', and not "." or "..".
bool is_safe_path_component(std::string_view text);

class HubCache {
 public:
  explicit HubCache(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path repo_path(std::string_view repo_id) const;

  // The commit id recorded in refs/<revision>, when present and well formed.
  std::optional<std::string> resolve_ref(std::string_view repo_id, std::string_view revision) const;

  // The cached file of `repo_id` at `revision`, resolving the revision
  // through its recorded ref; a revision that is itself a commit id with a
  // snapshot folder is found too. Links are followed: a dangling link is
  // absent. Never touches the network, never fails.
  std::optional<std::filesystem::path> get(std::string_view repo_id, std::string_view revision,
                                           std::string_view file_name) const;

 private:
  std::filesystem::path root_;
};

}  // namespace qel::embed
