/*
 * Chooses a model id and revision, then turns them into three local paths. locate_model_files
 * first tries the snapshot folder for all three files; if one is absent it starts again per file,
 * through the cache alone when offline or through HubClient otherwise. The first file that cannot
 * be found or fetched ends the call with an error, so a ModelFiles result is always complete.
 */
#include "embed/model_resolution.h"

#include <array>
#include <system_error>

#include "embed/env_text.h"
#include "embed/hub_cache.h"
#include "embed/hub_client.h"

namespace qel::embed {

ModelRef resolve_model_from_env() {
  auto model_id = env_text("QEL_MCP_EMBED_MODEL_ID");
  // A blank id counts as unset, and the revision variable is then not consulted. Accepted values
  // are returned untrimmed.
  if (model_id && has_non_blank(*model_id)) {
    auto revision = env_text("QEL_MCP_EMBED_REVISION");
    if (revision && has_non_blank(*revision)) return {*model_id, *revision};
    return {*model_id, std::string(kDefaultNamedRevision)};
  }
  return {std::string(kDefaultModelId), std::string(kDefaultModelRevision)};
}

ModelRef resolve_model(const std::optional<std::string>& model_id, const std::optional<std::string>& revision) {
  if (model_id) return {*model_id, revision ? *revision : std::string(kDefaultNamedRevision)};
  return resolve_model_from_env();
}

std::optional<std::filesystem::path> cached_snapshot_file(std::string_view model_id, std::string_view revision,
                                                          std::string_view file_name) {
  // The revision must stay a single path component, so a separator or ".." anywhere in it, as in
  // "refs/pr/1" or "a..b", gives no result. A NUL would cut the path short once it reached the
  // system call.
  if (revision.empty() || revision.find('/') != std::string_view::npos ||
      revision.find('\\') != std::string_view::npos || revision.find("..") != std::string_view::npos ||
      revision.find('\0') != std::string_view::npos || model_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto root = default_cache_root();
  if (!root) return std::nullopt;
  std::filesystem::path path =
      *root / repo_folder_name(model_id) / "snapshots" / std::string(revision) / std::string(file_name);
  std::error_code ec;
  // The error_code overload reports failures without throwing. As status() follows links, a
  // dangling link counts as absent.
  if (std::filesystem::exists(std::filesystem::status(path, ec)) && !ec) return path;
  return std::nullopt;
}

bool offline_mode_from_env() {
  auto value = env_text("QEL_MCP_EMBED_OFFLINE");
  if (!value || value->empty() || *value == "0") return false;
  // Only a five-byte value can spell "false", so "FALSE" turns offline mode off while "no" and
  // "off" leave it on.
  if (value->size() == 5) {
    std::string lowered = *value;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "false") return false;
  }
  return true;
}

Result<ModelFiles, EmbedError> locate_model_files(const ModelRef& model) {
  // This order must match the members of ModelFiles, because the results are passed on by index.
  // It also decides which absent file an error names.
  const std::array<std::string_view, 3> names = {kWeightsFile, kTokenizerFile, kConfigFile};
  std::array<std::optional<std::filesystem::path>, 3> direct;
  bool all_found = true;
  for (size_t index = 0; index < names.size(); ++index) {
    direct[index] = cached_snapshot_file(model.model_id, model.revision, names[index]);
    all_found = all_found && direct[index].has_value();
  }
  std::array<std::filesystem::path, 3> paths;
  if (all_found) {
    for (size_t index = 0; index < names.size(); ++index) paths[index] = *direct[index];
    return ModelFiles{paths[0], paths[1], paths[2]};
  }

  if (offline_mode_from_env()) {
    // Without a cache root only the direct lookups (which found nothing) exist.
    auto root = default_cache_root();
    for (size_t index = 0; index < names.size(); ++index) {
      auto found = cached_snapshot_file(model.model_id, model.revision, names[index]);
      if (!found && root) found = HubCache(*root).get(model.model_id, model.revision, names[index]);
      if (!found) {
        return EmbedError::hub(std::string(names[index]) + " not in HF cache (offline mode)");
      }
      paths[index] = *found;
    }
    return ModelFiles{paths[0], paths[1], paths[2]};
  }

  // Created only here, so a complete snapshot or offline mode never depends on the client's
  // settings.
  auto client = HubClient::from_env();
  if (!client) return EmbedError::hub(client.error().message());
  for (size_t index = 0; index < names.size(); ++index) {
    auto fetched = client->get(model.model_id, model.revision, names[index]);
    if (!fetched) return EmbedError::hub(fetched.error().message());
    paths[index] = *fetched;
  }
  return ModelFiles{paths[0], paths[1], paths[2]};
}

}  // namespace qel::embed
