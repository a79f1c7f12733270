// config.json of a BERT model: parsing and the checks made before anything
// heavy is loaded. Every failure is a Hub error whose text names the model.
//
// Checks, in order, the first failure wins:
//   model_type == "bert"; the seven unsigned keys present as JSON integers in
//   [0, 2^64); layer_norm_eps (any number, default 1e-12) positive and
//   finite as the 32-bit float the pass uses; hidden_size == 384;
//   at least one attention head and 384 divisible by the head count; for the
//   default model only, the whole geometry equal to the pinned one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "embed/embed_error.h"

namespace qel::embed {

inline constexpr uint64_t kEmbeddingWidth = 384;
inline constexpr double kDefaultLayerNormEps = 1e-12;

struct Geometry {
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t intermediate_size = 0;
  uint64_t max_position = 0;
  uint64_t type_vocab_size = 0;
  double layer_norm_eps = kDefaultLayerNormEps;

  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The geometry the default model must have.
Geometry pinned_geometry();

// "Geometry { vocab_size: 30522, ..., layer_norm_eps: 1e-12 }".
std::string geometry_debug_text(const Geometry& geometry);

// Shortest round-trip text of a double: exponent form ("1e-12") below 1e-4
// or from 1e16 in magnitude, otherwise plain with a fractional part ("1.0").
std::string format_float_debug(double value);

// An unsigned 64-bit config value, or "<model_id>: config.json missing <key>".
Result<uint64_t, EmbedError> config_unsigned(const nlohmann::json& config, std::string_view model_id,
                                             std::string_view key);

// Reads, parses and checks config.json (the whole sequence above).
Result<Geometry, EmbedError> read_model_config(const std::filesystem::path& path, std::string_view model_id);

// The checks alone, on already-read text (reading is the caller's part).
Result<Geometry, EmbedError> check_model_config(std::string_view json_text, std::string_view model_id);

}  // namespace qel::embed
