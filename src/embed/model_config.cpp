/*
 * Turns config.json into a checked Geometry or an error. read_model_config loads the bytes and
 * requires UTF-8, then check_model_config parses them and applies its tests in turn. The Geometry
 * is filled as a local and returned only after the last test, so a caller never receives a partly
 * checked one. Here the formatting helpers serve the error messages.
 */
#include "embed/model_config.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/io/whole_file.h"
#include "embed/env_text.h"
#include "embed/model_resolution.h"

namespace qel::embed {

// check_model_config compares the default model with these exact values, epsilon included.
// Changing one makes that model fail unless its config.json agrees.
Geometry pinned_geometry() {
  Geometry g;
  g.vocab_size = 30522;
  g.hidden_size = 384;
  g.num_hidden_layers = 12;
  g.num_attention_heads = 12;
  g.intermediate_size = 1536;
  g.max_position = 512;
  g.type_vocab_size = 2;
  g.layer_norm_eps = 1e-12;
  return g;
}

// std::to_chars picks the shortest digits that read back to the same double, and the layout is
// adjusted afterwards. NaN and the infinities are answered first because they have no digits to
// lay out. For example, 1.0 is written as "1" and becomes "1.0".
std::string format_float_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  char buffer[64];
  // Zero is excluded because it lies below 1e-4 and would otherwise come out as "0e0" instead of
  // "0.0".
  const bool exponent_form = magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 exponent_form ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::string text(buffer, end);
  if (exponent_form) {
    // to_chars writes "1.5e-05" / "1e+16"; the debug form is "1.5e-5" / "1e16".
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    // For "1.5e-05" the exponent text is "-05": the minus is remembered, the sign and the leading
    // zero are skipped, and "5" is left. A plus is dropped, so "+16" gives "16". The loop below
    // keeps the last digit, so the exponent never becomes empty.
    bool negative = false;
    size_t pos = 0;
    if (pos < exponent.size() && (exponent[pos] == '+' || exponent[pos] == '-')) {
      negative = exponent[pos] == '-';
      ++pos;
    }
    while (pos + 1 < exponent.size() && exponent[pos] == '0') ++pos;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(pos);
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The epsilon goes through format_float_debug because a stream's default six significant digits
// could hide the small difference that caused a mismatch.
std::string geometry_debug_text(const Geometry& g) {
  std::ostringstream out;
  out << "Geometry { vocab_size: " << g.vocab_size << ", hidden_size: " << g.hidden_size
      << ", num_hidden_layers: " << g.num_hidden_layers << ", num_attention_heads: " << g.num_attention_heads
      << ", intermediate_size: " << g.intermediate_size << ", max_position: " << g.max_position
      << ", type_vocab_size: " << g.type_vocab_size << ", layer_norm_eps: " << format_float_debug(g.layer_norm_eps)
      << " }";
  return out.str();
}

// A key that is present but negative, fractional or a string gets the same "missing" error as an
// absent one. So does an integer of 2^64 or more, which the JSON library stores as a
// floating-point number.
Result<uint64_t, EmbedError> config_unsigned(const nlohmann::json& config, std::string_view model_id,
                                             std::string_view key) {
  if (config.is_object()) {
    auto it = config.find(std::string(key));
    if (it != config.end()) {
      if (it->is_number_unsigned()) return it->get<uint64_t>();
      // "-0" parses as a signed zero; it is still the integer 0.
      if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        return static_cast<uint64_t>(it->get<int64_t>());
      }
    }
  }
  return EmbedError::hub(std::string(model_id) + ": config.json missing " + std::string(key));
}

Result<Geometry, EmbedError> check_model_config(std::string_view json_text, std::string_view model_id) {
  const std::string id(model_id);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return EmbedError::hub(std::string("config.json parse failed: ") + e.what());
  }

  // Stays empty when the root is not an object or the key is absent or not a string, so the next
  // test refuses those cases too. Past that test, config is known to be an object.
  std::string model_type;
  if (config.is_object()) {
    auto it = config.find("model_type");
    if (it != config.end() && it->is_string()) model_type = it->get<std::string>();
  }
  if (model_type != "bert") {
    return EmbedError::hub(id + ": model_type " + debug_quoted(model_type) +
                           " is not \"bert\" \xE2\x80\x94 this embedder implements the plain "
                           "BERT forward pass only");
  }

  Geometry g;
  QEL_ASSIGN_OR_RETURN(g.vocab_size, config_unsigned(config, model_id, "vocab_size"));
  QEL_ASSIGN_OR_RETURN(g.hidden_size, config_unsigned(config, model_id, "hidden_size"));
  QEL_ASSIGN_OR_RETURN(g.num_hidden_layers, config_unsigned(config, model_id, "num_hidden_layers"));
  QEL_ASSIGN_OR_RETURN(g.num_attention_heads, config_unsigned(config, model_id, "num_attention_heads"));
  QEL_ASSIGN_OR_RETURN(g.intermediate_size, config_unsigned(config, model_id, "intermediate_size"));
  QEL_ASSIGN_OR_RETURN(g.max_position, config_unsigned(config, model_id, "max_position_embeddings"));
  QEL_ASSIGN_OR_RETURN(g.type_vocab_size, config_unsigned(config, model_id, "type_vocab_size"));

  g.layer_norm_eps = kDefaultLayerNormEps;
  // Integers are accepted and converted. A value of another type, such as a quoted "1e-12", is
  // ignored and the default stays.
  if (auto it = config.find("layer_norm_eps"); it != config.end() && it->is_number()) {
    g.layer_norm_eps = it->get<double>();
  }
  // LayerNorm divides by sqrt(variance + eps) in 32-bit floats: an epsilon
  // that is not positive there (negative, zero, or too small to survive the
  // narrowing) or not finite (beyond the float range) turns a constant or
  // nearly constant row into NaNs or infinities for every text.
  if (const float eps32 = static_cast<float>(g.layer_norm_eps); !(eps32 > 0.0f) || !std::isfinite(eps32)) {
    return EmbedError::hub(id + ": layer_norm_eps " + format_float_debug(g.layer_norm_eps) +
                           " is not positive and finite as a 32-bit float \xE2\x80\x94 LayerNorm divides by "
                           "sqrt(variance + layer_norm_eps)");
  }

  if (g.hidden_size != kEmbeddingWidth) {
    return EmbedError::hub(id + ": hidden_size " + std::to_string(g.hidden_size) +
                           " != 384 \xE2\x80\x94 the locked SimHash projection maps exactly "
                           "384-d embeddings");
  }
  // Zero heads would divide by zero when the head size is computed.
  if (g.num_attention_heads == 0) {
    return EmbedError::hub(id +
                           ": num_attention_heads is 0 \xE2\x80\x94 attention needs at "
                           "least one head");
  }
  // Must follow the zero test, since a remainder by zero is undefined. With 12 heads 384 leaves 0
  // and passes; with 7 it leaves 6 and is refused.
  if (g.hidden_size % g.num_attention_heads != 0) {
    return EmbedError::hub(id + ": hidden_size " + std::to_string(g.hidden_size) +
                           " not divisible by attention heads " + std::to_string(g.num_attention_heads));
  }
  // Depends on the id alone, so it applies to the default model at every revision. An absent
  // layer_norm_eps passes, because the default equals the pinned 1e-12.
  if (model_id == kDefaultModelId && !(g == pinned_geometry())) {
    return EmbedError::hub(id + ": config.json geometry drifted from the pinned" + std::string(18, ' ') +
                           "architecture: " + geometry_debug_text(g));
  }
  return g;
}

Result<Geometry, EmbedError> read_model_config(const std::filesystem::path& path, std::string_view model_id) {
  auto read = io::read_regular_file(path.string());
  if (!read) return EmbedError::hub("config.json read failed: " + read.error().display_with_code());
  const std::string& text = *read;
  if (!is_valid_utf8(text)) {
    return EmbedError::hub("config.json read failed: stream did not contain valid UTF-8");
  }
  return check_model_config(text, model_id);
}

}  // namespace qel::embed
