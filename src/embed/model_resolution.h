// Which model the embedder loads, and where its three files are.
//
// A model reference is (model id, revision). The constructor's model id wins;
// otherwise QEL_MCP_EMBED_MODEL_ID (with QEL_MCP_EMBED_REVISION or "main");
// otherwise the default model at its pinned commit. Files are looked up in
// this order: weights, tokenizer, configuration. The environment is read at
// every call, never cached.
//
// Lookup order for the three files:
//   1. all three directly under <cache>/models--owner--name/snapshots/<rev>/;
//      if all exist nothing else happens (no environment, no network);
//   2. offline (QEL_MCP_EMBED_OFFLINE truthy): per file, the direct lookup,
//      then the Hub cache through its recorded refs, else
//      "<file> not in HF cache (offline mode)";
//   3. online: the Hub client answers each file from its cache or downloads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "embed/embed_error.h"

namespace qel::embed {

inline constexpr std::string_view kDefaultModelId = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kDefaultModelRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr std::string_view kDefaultNamedRevision = "main";
inline constexpr std::string_view kWeightsFile = "model.safetensors";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kConfigFile = "config.json";

struct ModelRef {
  std::string model_id;
  std::string revision;
};

struct ModelFiles {
  std::filesystem::path weights;
  std::filesystem::path tokenizer;
  std::filesystem::path config;
};

// The model when the constructor names none (environment, else default).
ModelRef resolve_model_from_env();

// The whole rule: a given model id is used unchanged with the given revision
// (even an empty one) or "main"; a revision without a model id is ignored.
ModelRef resolve_model(const std::optional<std::string>& model_id, const std::optional<std::string>& revision);

// <cache root>/models--owner--name/snapshots/<revision>/<file_name> when it
// exists (links followed). Nothing for an empty revision or one holding "/",
// "\" or "..", and nothing when there is no cache root. Never fails.
std::optional<std::filesystem::path> cached_snapshot_file(std::string_view model_id, std::string_view revision,
                                                          std::string_view file_name);

// QEL_MCP_EMBED_OFFLINE: on when set, valid UTF-8, non-empty, not "0" and not
// "false" in any ASCII case. Nothing is trimmed (" 0" is on).
bool offline_mode_from_env();

// Finds (or downloads) the weights, tokenizer and configuration of `model`.
// Every failure is a Hub error.
Result<ModelFiles, EmbedError> locate_model_files(const ModelRef& model);

}  // namespace qel::embed
