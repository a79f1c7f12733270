// BertModel: the weights of a plain BERT encoder and its forward pass.
//
// The pass is the post-layer-norm BERT block in 32-bit floats: embeddings
// (word + position, then + token type, then LayerNorm), then per layer
// self-attention with an additive mask, a residual LayerNorm, an exact-erf
// GELU feed-forward and a second residual LayerNorm. LayerNorm uses the biased
// variance and the configured epsilon. Masked key positions get the most
// negative finite float, not minus infinity, so a row that is all masked
// still softmaxes to finite values.
//
// Weights are copied out of the safetensors mapping at load, so the mapping
// may be dropped as soon as load() returns. Every tensor must exist with
// exactly the expected shape and hold finite values only (checked once, at
// load); every embedding lookup is bounds-checked and fails as an error
// rather than reading outside a table.
//
// Thread-safety: forward() only reads the model and may run on many threads
// at once; each call allocates its own activations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "embed/bert_kernels.h"
#include "embed/safetensors.h"

namespace qel::embed {

class WorkerPool;

// The geometry the weights must have.
struct BertDims {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t max_position = 0;
  std::uint64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
};

// Additive mask value of a masked key position: -FLT_MAX.
inline constexpr float kMaskedScore = -3.4028235e38f;

class BertModel {
 public:
  // Reads the tensors in the fixed order (embeddings, then layer 0, 1, ...),
  // stopping at the first missing or misshapen one.
  static Result<BertModel, std::string> load(const SafetensorsFile& file, const BertDims& dims);

  // Final hidden states, row-major (tokens x hidden_size). `attention_mask`
  // has one entry per token: 1 attends, anything else is masked out. With a
  // pool, the data-parallel loops run on the calling thread plus its idle
  // workers; without one, on the calling thread alone.
  Result<std::vector<float>, std::string> forward(std::span<const std::uint32_t> token_ids,
                                                  std::span<const std::uint32_t> attention_mask,
                                                  WorkerPool* pool) const;

  const BertDims& dims() const { return dims_; }

 private:
  struct Linear {
    PackedMatrix weight;      // (out, in) as loaded, kept as panels
    std::vector<float> bias;  // (out)
  };
  struct LayerNorm {
    std::vector<float> weight;
    std::vector<float> bias;
  };
  struct Layer {
    Linear qkv;  // query, key and value maps stacked: one product per layer
    Linear attention_output;
    LayerNorm attention_norm;
    Linear intermediate, output;
    LayerNorm output_norm;
  };

  // Reads and packs the linear maps of `prefixes` (weights then bias, map by
  // map) as one map whose outputs are theirs side by side.
  static Result<Linear, std::string> load_linear(const SafetensorsFile& file,
                                                 std::initializer_list<std::string> prefixes, std::uint64_t in,
                                                 std::uint64_t out);
  static Result<LayerNorm, std::string> load_norm(const SafetensorsFile& file, const std::string& prefix,
                                                  std::uint64_t size);

  BertDims dims_;
  float eps_ = 0.0f;
  std::vector<float> word_embeddings_;
  std::vector<float> position_embeddings_;
  std::vector<float> token_type_embeddings_;
  LayerNorm embeddings_norm_;
  std::vector<Layer> layers_;
};

// Pooling over final hidden states (tokens x hidden, row-major).
// First token's vector.
std::vector<float> pool_cls(std::span<const float> hidden, std::size_t hidden_size);
// Mask-weighted mean: tokens whose mask is 1 weigh 1.0, all others 0.0; the
// weight sum is taken in token order and floored at 1.0, and the division is
// a multiplication by its reciprocal.
std::vector<float> pool_mean(std::span<const float> hidden, std::span<const std::uint32_t> mask,
                             std::size_t hidden_size);
// v / sqrt(sum of squares), the sum in 32-bit floats, no epsilon. Only when
// that sum is positive and finite: otherwise (a zero vector, a NaN or an
// infinity, squares that overflow) the vector has no direction to keep and is
// left as it is; the answer says which happened. A normalised vector is
// finite: no component is larger than the root of the sum.
[[nodiscard]] bool l2_normalize(std::vector<float>& vector);

}  // namespace qel::embed
