// HubClient: downloads files of Hub model repositories into the local cache.
//
// Settings come from the environment when the client is made (from_env):
//   HF_ENDPOINT            base URL, default https://huggingface.co
//   HF_TOKEN               bearer token, else the token file
//                          (HF_TOKEN_PATH, else $HF_HOME/token, else
//                          ~/.cache/huggingface/token)
//   HF_HUB_CACHE, HF_HOME  cache root (see hub_cache.h)
//   ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, NO_PROXY (and lower-case forms)
// TLS uses the system CA bundle.
//
// get(repo, revision, file) answers from the cache when it can; otherwise it
// fetches <endpoint>/<repo>/resolve/<revision>/<file>, following redirects
// itself so that the commit (X-Repo-Commit) and ETag (X-Linked-Etag, else
// ETag) headers of the Hub's own response are seen, and so that the token is
// never sent to another host. Both headers are validated before they become
// path components. The body goes to a temporary file in blobs/ and is
// renamed into place only when complete; then the snapshot link and the ref
// are published (see hub_cache.h for the order).
//
// Thread-safety: a HubClient is immutable; concurrent get() calls are safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "embed/hub_cache.h"

namespace qel::embed {

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

struct HubClientOptions {
  std::string endpoint{kDefaultHubEndpoint};
  std::optional<std::string> token;
  std::filesystem::path cache_root;
  int64_t max_redirects = 10;
};

class HubClient {
 public:
  // The client with the environment's settings; an error when no cache root
  // can be determined.
  static Result<HubClient, HubError> from_env();
  explicit HubClient(HubClientOptions options);

  const HubClientOptions& options() const { return options_; }
  const HubCache& cache() const { return cache_; }

  // The local path of `file_name` of `repo_id` at `revision`, downloading it
  // into the cache when it is not there yet.
  Result<std::filesystem::path, HubError> get(std::string_view repo_id, std::string_view revision,
                                              std::string_view file_name) const;

  // The download alone (no cache lookup first).
  Result<std::filesystem::path, HubError> download(std::string_view repo_id, std::string_view revision,
                                                   std::string_view file_name) const;

 private:
  HubClientOptions options_;
  HubCache cache_;
};

}  // namespace qel::embed
