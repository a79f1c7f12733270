// Test helpers: a small random BERT written as a safetensors image, and a
// straightforward double-precision reference of its forward pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed/bert.h"

namespace qel::embed::testing {

// One tensor to be written: `values` in row-major order, with as many elements as the product of
// `shape`. Neither the writer nor the struct checks that.
struct TensorSpec {
  std::vector<std::uint64_t> shape;
  std::vector<float> values;
  // Only a label copied into the header. The values are written as 4-byte floats whatever it says,
  // which lets a test claim a dtype the reader does not know.
  std::string dtype = "F32";
};

using TensorMap = std::map<std::string, TensorSpec>;

// Serialises tensors as a safetensors image; `pad` extra bytes after the
// header shift every tensor off 4-byte alignment when it is odd.
inline std::vector<std::uint8_t> safetensors_image(const TensorMap& tensors, std::size_t pad = 0) {
  nlohmann::json header = nlohmann::json::object();
  std::vector<std::uint8_t> data;
  // The map iterates in name order, so the buffer is laid out by name with each tensor starting
  // where the last one ended. With six floats in `a` and one in `b`, the offsets are [0, 24] and
  // [24, 28].
  for (const auto& [name, spec] : tensors) {
    std::uint64_t begin = data.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(spec.values.data());
    data.insert(data.end(), bytes, bytes + spec.values.size() * sizeof(float));
    // The JSON library turns a list of pairs that start with a string into an object, and `{begin,
    // end}`, which starts with a number, into an array. The end is read after the insert, so it
    // already includes this tensor.
    header[name] = {{"dtype", spec.dtype}, {"shape", spec.shape}, {"data_offsets", {begin, data.size()}}};
  }
  // Not a tensor: it has no dtype, shape or offsets, so the reader has to leave it out of the
  // tiling.
  header["__metadata__"] = {{"format", "pt"}};
  // Blanks after the closing brace are still legal JSON. They count towards the header length, so
  // they move the data without changing any offset.
  std::string text = header.dump() + std::string(pad, ' ');
  const std::uint64_t len = text.size();
  std::string bytes(reinterpret_cast<const char*>(&len), 8);
  bytes += text;
  bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Creates each tensor that `reference_forward` looks up, under the same names. All draws come from
// one generator, so reordering or adding a `make` call changes every tensor made after it, even
// with the same seed.
inline TensorMap random_bert(const BertDims& dims, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  TensorMap tensors;
  auto make = [&](const std::string& name, const std::vector<std::uint64_t>& shape, float scale, float offset) {
    std::size_t count = 1;
    for (auto extent : shape) count *= extent;
    TensorSpec spec{shape, std::vector<float>(count)};
    // A normal draw with mean `offset` and spread `scale`. LayerNorm weights use 1.0 and 0.1 so
    // that they stay near the neutral gain of one.
    for (float& value : spec.values) value = offset + scale * normal(rng);
    tensors[name] = std::move(spec);
  };
  const std::uint64_t h = dims.hidden_size;
  // Keeps sums over `h` inputs at a steady size: `h` products with variance 1/h add up to about 1
  // for unit inputs. For h = 16 the scale is 0.25.
  const float wscale = 1.0f / std::sqrt(static_cast<float>(h));
  make("embeddings.word_embeddings.weight", {dims.vocab_size, h}, 0.5f, 0.0f);
  make("embeddings.position_embeddings.weight", {dims.max_position, h}, 0.1f, 0.0f);
  make("embeddings.token_type_embeddings.weight", {dims.type_vocab_size, h}, 0.1f, 0.0f);
  make("embeddings.LayerNorm.weight", {h}, 0.1f, 1.0f);
  make("embeddings.LayerNorm.bias", {h}, 0.1f, 0.0f);
  for (std::uint64_t layer = 0; layer < dims.num_hidden_layers; ++layer) {
    const std::string p = "encoder.layer." + std::to_string(layer) + ".";
    for (const char* name :
         {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
      make(p + name + ".weight", {h, h}, 2.0f * wscale, 0.0f);
      make(p + name + ".bias", {h}, 0.1f, 0.0f);
    }
    make(p + "attention.output.LayerNorm.weight", {h}, 0.1f, 1.0f);
    make(p + "attention.output.LayerNorm.bias", {h}, 0.1f, 0.0f);
    // Weight shapes are outputs by inputs, the layout `linear` indexes below. The later projection
    // back to `h` has `intermediate_size` inputs, hence its own scale.
    make(p + "intermediate.dense.weight", {dims.intermediate_size, h}, wscale, 0.0f);
    make(p + "intermediate.dense.bias", {dims.intermediate_size}, 0.1f, 0.0f);
    make(p + "output.dense.weight", {h, dims.intermediate_size},
         1.0f / std::sqrt(static_cast<float>(dims.intermediate_size)), 0.0f);
    make(p + "output.dense.bias", {h}, 0.1f, 0.0f);
    make(p + "output.LayerNorm.weight", {h}, 0.1f, 1.0f);
    make(p + "output.LayerNorm.bias", {h}, 0.1f, 0.0f);
  }
  return tensors;
}

// The textbook forward pass in doubles, loop by loop.
inline std::vector<double> reference_forward(const TensorMap& t, const BertDims& dims,
                                             const std::vector<std::uint32_t>& ids,
                                             const std::vector<std::uint32_t>& mask) {
  // `hd` is the number of columns per head. The division is an integer one, so `heads` must be
  // non-zero and divide `h`; otherwise the leftover columns would belong to no head.
  const std::size_t n = ids.size(), h = dims.hidden_size, heads = dims.num_attention_heads, hd = h / heads,
                    inter = dims.intermediate_size;
  // `at` throws for an unknown name, so a misspelt tensor stops the test and does not read as
  // zeros.
  auto w = [&](const std::string& name) -> const std::vector<float>& { return t.at(name).values; };
  // Normalises each row in place. The mean and variance must be complete before the last loop
  // starts overwriting the row. The variance divides by `h`, not `h - 1`, and epsilon is added
  // under the root. A row {1, 3} has mean 2 and variance 1, giving about {-1, 1} before gain and
  // bias.
  auto layer_norm = [&](std::vector<double>& x, const std::string& prefix) {
    const auto& g = w(prefix + ".weight");
    const auto& b = w(prefix + ".bias");
    for (std::size_t row = 0; row < n; ++row) {
      double mean = 0, var = 0;
      for (std::size_t c = 0; c < h; ++c) mean += x[row * h + c];
      mean /= h;
      for (std::size_t c = 0; c < h; ++c) var += (x[row * h + c] - mean) * (x[row * h + c] - mean);
      var /= h;
      for (std::size_t c = 0; c < h; ++c) {
        x[row * h + c] = (x[row * h + c] - mean) / std::sqrt(var + dims.layer_norm_eps) * g[c] + b[c];
      }
    }
  };
  auto linear = [&](const std::vector<double>& x, std::size_t in, std::size_t out, const std::string& prefix) {
    const auto& W = w(prefix + ".weight");
    const auto& B = w(prefix + ".bias");
    std::vector<double> y(n * out);
    for (std::size_t row = 0; row < n; ++row) {
      for (std::size_t o = 0; o < out; ++o) {
        // Starts from the bias and adds the inputs weighted by row `o` of the matrix.
        double acc = B[o];
        for (std::size_t i = 0; i < in; ++i) acc += x[row * in + i] * W[o * in + i];
        y[row * out + o] = acc;
      }
    }
    return y;
  };
  std::vector<double> x(n * h);
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t c = 0; c < h; ++c) {
      // The position is the row index and the token type is always 0. Ids must be below
      // `vocab_size` and the sequence no longer than `max_position`, since the indexing is
      // unchecked.
      x[row * h + c] = w("embeddings.word_embeddings.weight")[ids[row] * h + c] +
                       w("embeddings.position_embeddings.weight")[row * h + c] +
                       w("embeddings.token_type_embeddings.weight")[c];
    }
  }
  layer_norm(x, "embeddings.LayerNorm");
  for (std::uint64_t layer = 0; layer < dims.num_hidden_layers; ++layer) {
    const std::string p = "encoder.layer." + std::to_string(layer) + ".";
    auto q = linear(x, h, h, p + "attention.self.query");
    auto k = linear(x, h, h, p + "attention.self.key");
    auto v = linear(x, h, h, p + "attention.self.value");
    // Must start at zero, because each head adds into its own columns. With h = 4 and two heads,
    // head 1 owns columns 2 and 3.
    std::vector<double> ctx(n * h, 0.0);
    for (std::size_t head = 0; head < heads; ++head) {
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> s(n);
        double top = -1e308;
        for (std::size_t j = 0; j < n; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < hd; ++d) dot += q[i * h + head * hd + d] * k[j * h + head * hd + d];
          // The mask applies to the attended token `j`, and any value but 1 hides it. The penalty
          // is the lowest finite 32-bit float, not infinity, so a fully masked row ends up with
          // equal weights and no NaN.
          s[j] = dot / std::sqrt(double(hd)) + (mask[j] == 1 ? 0.0 : -3.4028234663852886e38);
          top = std::max(top, s[j]);
        }
        double sum = 0;
        // Subtracting the largest score makes its exponential 1, so nothing overflows and the sum
        // is at least 1. Hidden tokens become 0 whenever some token is visible.
        for (double& value : s) sum += (value = std::exp(value - top));
        for (std::size_t j = 0; j < n; ++j) {
          for (std::size_t d = 0; d < hd; ++d) ctx[i * h + head * hd + d] += s[j] / sum * v[j * h + head * hd + d];
        }
      }
    }
    auto a = linear(ctx, h, h, p + "attention.output.dense");
    // The layer's input is added back before normalising, so `x` must stay untouched until this
    // point.
    for (std::size_t idx = 0; idx < n * h; ++idx) a[idx] += x[idx];
    layer_norm(a, p + "attention.output.LayerNorm");
    auto f = linear(a, h, inter, p + "intermediate.dense");
    // The exact GELU with the error function, not the tanh approximation; the two differ enough to
    // show in a close comparison. An input of 1 gives about 0.841.
    for (double& value : f) value = 0.5 * value * (1.0 + std::erf(value / std::sqrt(2.0)));
    // Overwrites `x`, which is fine by now: the second residual comes from `a`, the normalised
    // attention output.
    x = linear(f, inter, h, p + "output.dense");
    for (std::size_t idx = 0; idx < n * h; ++idx) x[idx] += a[idx];
    layer_norm(x, p + "output.LayerNorm");
  }
  // Returns the hidden state of every token, row by row and `n * h` values long, with masked
  // tokens included and no pooling applied.
  return x;
}

}  // namespace qel::embed::testing
