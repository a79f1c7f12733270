/*
 * Loads a BERT encoder's weights and runs token ids through it to hidden states, with free
 * functions that pool and normalise the result. Loading checks each tensor for shape and finite
 * values, then packs the linear maps into the panel layout the matrix kernels read. A forward pass
 * keeps one activation buffer, x, that each layer reads and finally overwrites; the other buffers
 * are scratch shared by the layers. Parallel loops inside a pass split work by output column, row
 * or attention head, so chunks write to separate places, and each loop's results feed the next.
 */
#include "embed/bert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <Eigen/Core>

#include "embed/bert_kernels.h"
#include "embed/worker_pool.h"

namespace qel::embed {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using StridedRowMap = Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>>;
using ConstStridedRowMap = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;
using RowVectorMap = Eigen::Map<const Eigen::RowVectorXf>;

using Team = WorkerPool::Team;

// Output columns per chunk of a linear map: about four chunks per thread
// (claimed one by one, so uneven chunk times even out), in multiples of 32
// so each chunk keeps whole pairs of SIMD panels for the two-panel tile.
std::size_t column_grain(std::size_t out, const Team& team) {
  // The division rounds up, and so does the step to a multiple of 32. With 1152 columns and a
  // capacity of 8, chunks is 32, grain is 36 and the result is 64, giving 18 chunks; with 100
  // columns the floor of 32 applies.
  std::size_t chunks = 4 * team.capacity();
  std::size_t grain = (out + chunks - 1) / chunks;
  return std::max<std::size_t>(32, (grain + 31) / 32 * 32);
}

// rows = LayerNorm(rows + residual), row by row; `residual` may be null.
void layer_norm_rows(float* rows, const float* residual, std::size_t row_count, std::size_t width, const float* weight,
                     const float* bias, float eps, Team& team) {
  // A row costs well under a microsecond: split only when the rows are many.
  team.parallel(row_count, std::max<std::size_t>(32, row_count / (2 * team.capacity())),
                [&](std::size_t row_begin, std::size_t row_end) {
                  RowVectorMap gamma(weight, width);
                  RowVectorMap beta(bias, width);
                  const float count = static_cast<float>(width);
                  for (std::size_t row_idx = row_begin; row_idx < row_end; ++row_idx) {
                    Eigen::Map<Eigen::RowVectorXf> x(rows + row_idx * width, width);
                    // The residual is added in place before the mean is taken, so the statistics
                    // are those of the sum.
                    if (residual != nullptr) x += RowVectorMap(residual + row_idx * width, width);
                    const float mean = x.sum() / count;
                    x.array() -= mean;
                    const float variance = x.squaredNorm() / count;
                    // With a positive eps the root stays above zero even for a row of equal
                    // values. Such a row is all zeros after centring, so it comes out as plain
                    // beta.
                    const float denom = std::sqrt(variance + eps);
                    x.array() = x.array() / denom * gamma.array() + beta.array();
                  }
                });
}

// The index of the first NaN or infinity, or values.size() when all are
// finite: those are the floats whose exponent bits are all ones. The test
// runs four lanes at a time without a branch (vector extensions: the library
// builds at -O2, which leaves a scalar loop of this kind unvectorised), so a
// model's worth of weights costs about one more read of them; only a block
// that holds a bad value is searched value by value.
std::size_t first_non_finite(std::span<const float> values) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  // A multiple of the four lanes, so only the last block can leave a scalar tail. It also bounds
  // the second, slow search to 4096 values.
  constexpr std::size_t kBlock = 4096;
  constexpr std::uint32_t kExponent = 0x7f800000u;
  const Lanes exponent = {kExponent, kExponent, kExponent, kExponent};
  for (std::size_t block_begin = 0; block_begin < values.size(); block_begin += kBlock) {
    const std::size_t block_end = std::min(values.size(), block_begin + kBlock);
    std::size_t value_idx = block_begin;
    Lanes any = {};
    for (; value_idx + 4 <= block_end; value_idx += 4) {
      Lanes bits;
      std::memcpy(&bits, values.data() + value_idx, sizeof bits);
      // A lane comparison yields all ones or all zeros as signed integers, hence the cast back to
      // Lanes. ORing the results keeps a hit from any step of the block until the check after the
      // loop.
      any |= reinterpret_cast<Lanes>((bits & exponent) == exponent);
    }
    bool found = (any[0] | any[1] | any[2] | any[3]) != 0;
    // Handles the up to three values left when the tensor's length is not a multiple of four.
    for (; value_idx < block_end; ++value_idx) found |= !std::isfinite(values[value_idx]);
    if (!found) continue;
    // The lanes say only that the block holds a bad value, so it is read again from its start to
    // find the first one.
    for (value_idx = block_begin; value_idx < block_end; ++value_idx) {
      if (!std::isfinite(values[value_idx])) return value_idx;
    }
  }
  return values.size();
}

// A tensor read whole and checked once: a NaN or an infinity in any weight
// turns the vectors of every text that meets it into NaNs. Found here, the
// damage is reported with the tensor's name when the model loads, instead of
// as a failed encode later.
Result<std::vector<float>, std::string> read_finite(const SafetensorsFile& file, const std::string& name,
                                                    std::span<const std::uint64_t> shape) {
  QEL_ASSIGN_OR_RETURN(std::vector<float> values, file.read_f32(name, shape));
  // A result equal to the size means nothing was found. Otherwise it is a flat index into the
  // row-major data: element 800 of a tensor 384 wide is row 2, column 32.
  if (const std::size_t bad = first_non_finite(values); bad != values.size()) {
    // NaN is tested first because every ordered comparison with it is false, which would label it
    // "-inf".
    const char* what = std::isnan(values[bad]) ? "NaN" : values[bad] > 0 ? "inf" : "-inf";
    return Err{"tensor " + name + " holds a non-finite value (" + what + ") at element " + std::to_string(bad)};
  }
  return values;
}

}  // namespace

// Stacks several equally shaped maps into one by appending their rows. Each row of a weight holds
// the coefficients of one output, so the outputs of the combined map come out in the order of the
// prefixes. A failure in any tensor ends the load of the whole map.
Result<BertModel::Linear, std::string> BertModel::load_linear(const SafetensorsFile& file,
                                                              std::initializer_list<std::string> prefixes,
                                                              std::uint64_t in, std::uint64_t out) {
  const std::uint64_t weight_shape[] = {out, in};
  const std::uint64_t bias_shape[] = {out};
  std::vector<float> weights;
  Linear linear;
  for (const std::string& prefix : prefixes) {
    QEL_ASSIGN_OR_RETURN(std::vector<float> weight, read_finite(file, prefix + ".weight", weight_shape));
    QEL_ASSIGN_OR_RETURN(std::vector<float> bias, read_finite(file, prefix + ".bias", bias_shape));
    // Appending is enough to stack the matrices because they are row-major with the same input
    // width. Three maps of 384 x 384 become one of 1152 x 384.
    weights.insert(weights.end(), weight.begin(), weight.end());
    linear.bias.insert(linear.bias.end(), bias.begin(), bias.end());
  }
  // The bias has one entry per output, so its size is the stacked output count, not the `out` of a
  // single map. The unpacked weights are dropped on return.
  linear.weight = pack_weight(weights.data(), linear.bias.size(), static_cast<std::size_t>(in));
  return linear;
}

Result<BertModel::LayerNorm, std::string> BertModel::load_norm(const SafetensorsFile& file, const std::string& prefix,
                                                               std::uint64_t size) {
  LayerNorm norm;
  const std::uint64_t shape[] = {size};
  QEL_ASSIGN_OR_RETURN(norm.weight, read_finite(file, prefix + ".weight", shape));
  QEL_ASSIGN_OR_RETURN(norm.bias, read_finite(file, prefix + ".bias", shape));
  return norm;
}

Result<BertModel, std::string> BertModel::load(const SafetensorsFile& file, const BertDims& dims) {
  // The zero test must come first, since the remainder would otherwise divide by zero. Past this
  // point forward() can divide hidden_size by the head count with nothing left over.
  if (dims.num_attention_heads == 0 || dims.hidden_size % dims.num_attention_heads != 0) {
    return Err{"hidden size " + std::to_string(dims.hidden_size) + " is not a multiple of the head count " +
               std::to_string(dims.num_attention_heads)};
  }
  BertModel model;
  model.dims_ = dims;
  model.eps_ = static_cast<float>(dims.layer_norm_eps);
  const std::uint64_t hidden = dims.hidden_size;
  {
    const std::uint64_t word_shape[] = {dims.vocab_size, hidden};
    const std::uint64_t position_shape[] = {dims.max_position, hidden};
    const std::uint64_t type_shape[] = {dims.type_vocab_size, hidden};
    QEL_ASSIGN_OR_RETURN(model.word_embeddings_, read_finite(file, "embeddings.word_embeddings.weight", word_shape));
    QEL_ASSIGN_OR_RETURN(model.position_embeddings_,
                         read_finite(file, "embeddings.position_embeddings.weight", position_shape));
    QEL_ASSIGN_OR_RETURN(model.token_type_embeddings_,
                         read_finite(file, "embeddings.token_type_embeddings.weight", type_shape));
    QEL_ASSIGN_OR_RETURN(model.embeddings_norm_, load_norm(file, "embeddings.LayerNorm", hidden));
  }
  // The cap keeps a very large layer count from reserving memory before any layer has been read.
  // Beyond 1024 the vector simply grows.
  model.layers_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(dims.num_hidden_layers, 1024)));
  for (std::uint64_t layer_idx = 0; layer_idx < dims.num_hidden_layers; ++layer_idx) {
    const std::string prefix = "encoder.layer." + std::to_string(layer_idx) + ".";
    Layer layer;
    // The order query, key, value fixes the layout forward() relies on: it finds them at columns
    // 0, hidden and 2 * hidden of each product row.
    QEL_ASSIGN_OR_RETURN(layer.qkv, load_linear(file,
                                                {prefix + "attention.self.query", prefix + "attention.self.key",
                                                 prefix + "attention.self.value"},
                                                hidden, hidden));
    QEL_ASSIGN_OR_RETURN(layer.attention_output,
                         load_linear(file, {prefix + "attention.output.dense"}, hidden, hidden));
    QEL_ASSIGN_OR_RETURN(layer.attention_norm, load_norm(file, prefix + "attention.output.LayerNorm", hidden));
    QEL_ASSIGN_OR_RETURN(layer.intermediate,
                         load_linear(file, {prefix + "intermediate.dense"}, hidden, dims.intermediate_size));
    QEL_ASSIGN_OR_RETURN(layer.output, load_linear(file, {prefix + "output.dense"}, dims.intermediate_size, hidden));
    QEL_ASSIGN_OR_RETURN(layer.output_norm, load_norm(file, prefix + "output.LayerNorm", hidden));
    model.layers_.push_back(std::move(layer));
  }
  return model;
}

// Validates all input first, then embeds the tokens and passes x through the layers in order.
// Since every index is checked before the first table access, the lookup loop itself needs no
// tests.
Result<std::vector<float>, std::string> BertModel::forward(std::span<const std::uint32_t> token_ids,
                                                           std::span<const std::uint32_t> attention_mask,
                                                           WorkerPool* pool) const {
  const std::size_t n = token_ids.size();
  const std::size_t hidden = static_cast<std::size_t>(dims_.hidden_size);
  const std::size_t heads = static_cast<std::size_t>(dims_.num_attention_heads);
  const std::size_t head_size = hidden / heads;
  const std::size_t inter = static_cast<std::size_t>(dims_.intermediate_size);
  // The mask is indexed by token below, so the lengths must agree.
  if (attention_mask.size() != n) {
    return Err{"attention mask has " + std::to_string(attention_mask.size()) + " entries for " + std::to_string(n) +
               " tokens"};
  }
  if (n == 0) return Err{std::string("cannot run the encoder on zero tokens")};

  // Embedding lookups, each checked against its table.
  for (std::size_t token_idx = 0; token_idx < n; ++token_idx) {
    if (token_ids[token_idx] >= dims_.vocab_size) {
      return Err{"index-select invalid index " + std::to_string(token_ids[token_idx]) + " with dim size " +
                 std::to_string(dims_.vocab_size) + " (word_embeddings)"};
    }
  }
  // Positions run from 0 to n - 1, so the last one decides. With 512 positions, 512 tokens pass
  // and 513 fail, reporting index 512.
  if (n > dims_.max_position) {
    return Err{"index-select invalid index " + std::to_string(n - 1) + " with dim size " +
               std::to_string(dims_.max_position) + " (position_embeddings)"};
  }
  // All tokens use row 0 of the type table, so that row has to exist.
  if (dims_.type_vocab_size == 0) {
    return Err{std::string("index-select invalid index 0 with dim size 0 (token_type_embeddings)")};
  }

  // One team serves all the parallel loops of this call.
  Team team(pool);
  std::vector<float> x(n * hidden);
  for (std::size_t token_idx = 0; token_idx < n; ++token_idx) {
    const float* word = word_embeddings_.data() + std::size_t{token_ids[token_idx]} * hidden;
    const float* position = position_embeddings_.data() + token_idx * hidden;
    const float* type = token_type_embeddings_.data();  // every token has type 0
    float* row = x.data() + token_idx * hidden;
    // Word and position are summed before the type is added. Float addition is not associative, so
    // another order could change the low bits of the result.
    for (std::size_t col = 0; col < hidden; ++col) row[col] = word[col] + position[col];
    for (std::size_t col = 0; col < hidden; ++col) row[col] += type[col];
  }
  layer_norm_rows(x.data(), nullptr, n, hidden, embeddings_norm_.weight.data(), embeddings_norm_.bias.data(), eps_,
                  team);

  std::vector<float> mask(n);
  for (std::size_t token_idx = 0; token_idx < n; ++token_idx) {
    // Zero leaves a score as it is; the large negative value makes its softmax weight vanish
    // beside any attended key.
    mask[token_idx] = attention_mask[token_idx] == 1 ? 0.0f : kMaskedScore;
  }
  // Computed in double and rounded once to float. A head size of 64 gives 0.125.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_size)));

  // q, k and v side by side in each row of qkv.
  const std::size_t qkv_stride = 3 * hidden;
  // These buffers are sized once and overwritten by each layer, so the layer loop does not
  // reallocate them.
  std::vector<float> qkv(n * qkv_stride), context(n * hidden);
  const float* q = qkv.data();
  const float* k = qkv.data() + hidden;
  const float* v = qkv.data() + 2 * hidden;
  std::vector<float> attended(n * hidden), ff(n * inter);

  // Applies a packed map to all n rows, split by output column. Each chunk fills its own columns
  // in every row, so chunks never write the same element. Input and output must be different
  // buffers, because other chunks still read the input while one writes.
  auto linear = [&](const Linear& map, const float* input, float* output, bool apply_gelu) {
    const std::size_t in = map.weight.in, out = map.weight.out;
    team.parallel(out, column_grain(out, team), [&](std::size_t col_begin, std::size_t col_end) {
      gemm_panels(input, n, in, in, view(map.weight), col_begin, col_end, map.bias.data(), output, out);
      if (apply_gelu) {
        // The activation runs on just the columns this chunk has finished, row by row, since they
        // are contiguous only within a row.
        for (std::size_t row = 0; row < n; ++row) gelu(output + row * out + col_begin, col_end - col_begin);
      }
    });
  };

  for (const Layer& layer : layers_) {
    linear(layer.qkv, x.data(), qkv.data(), false);

    // For short texts a head is a microsecond of work: one chunk per thread
    // of the team; longer texts hand out head by head.
    const std::size_t heads_per_chunk = n < 24 ? (heads + team.capacity() - 1) / team.capacity() : 1;
    team.parallel(heads, heads_per_chunk, [&](std::size_t head_begin, std::size_t head_end) {
      // Rounds the row stride up to whole panels: 20 tokens give 32. The columns from n on are
      // only spacing; the product, the softmax and the product with v all stop at n.
      const std::size_t padded = (n + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
      // The scratch belongs to one chunk, so heads can run at the same time, and it is reused from
      // head to head within the chunk.
      RowMatrix scores(n, padded);
      std::vector<float> key_panels;
      for (std::size_t head = head_begin; head < head_end; ++head) {
        const std::size_t offset = head * head_size;
        // Packing the key rows as panels lays them out as the transposed right-hand matrix, so the
        // product below gives scores[i][j] = q_i · k_j.
        pack_rows(k + offset, n, qkv_stride, head_size, key_panels);
        gemm_panels(q + offset, n, qkv_stride, head_size, {key_panels.data(), kPanelWidth, head_size * kPanelWidth}, 0,
                    n, nullptr, scores.data(), padded);
        softmax_rows(scores.data(), n, n, padded, scale, mask.data());
        // probabilities · v: v's 16-column groups are panels already.
        if (head_size % kPanelWidth == 0) {
          // Here v is read in place: one step in depth is the next token, qkv_stride floats on,
          // and the next panel starts 16 floats further along the same row. This needs a head size
          // that is a multiple of the panel width, because a tile loads whole panels and would
          // otherwise take in columns outside the head.
          gemm_panels(scores.data(), n, padded, n, {v + offset, qkv_stride, kPanelWidth}, 0, head_size, nullptr,
                      context.data() + offset, hidden);
        } else {
          ConstStridedRowMap vh(v + offset, n, head_size, Eigen::OuterStride<>(qkv_stride));
          StridedRowMap ch(context.data() + offset, n, head_size, Eigen::OuterStride<>(hidden));
          // noalias lets Eigen write straight into context without a temporary, which is valid
          // because context overlaps neither scores nor v.
          ch.noalias() = scores.leftCols(n) * vh;
        }
      }
    });

    linear(layer.attention_output, context.data(), attended.data(), false);
    // x still holds the layer's input here and serves as the residual, so it must not be
    // overwritten before this call.
    layer_norm_rows(attended.data(), x.data(), n, hidden, layer.attention_norm.weight.data(),
                    layer.attention_norm.bias.data(), eps_, team);

    linear(layer.intermediate, attended.data(), ff.data(), true);
    // From here x may be overwritten: the next residual is attended, not x.
    linear(layer.output, ff.data(), x.data(), false);
    layer_norm_rows(x.data(), attended.data(), n, hidden, layer.output_norm.weight.data(),
                    layer.output_norm.bias.data(), eps_, team);
  }
  return x;
}

// The caller must pass at least hidden_size values; the length is not checked.
std::vector<float> pool_cls(std::span<const float> hidden, std::size_t hidden_size) {
  return std::vector<float>(hidden.begin(), hidden.begin() + static_cast<std::ptrdiff_t>(hidden_size));
}

// hidden must hold a row of hidden_size values for each mask entry, since the mask's length drives
// the loop.
std::vector<float> pool_mean(std::span<const float> hidden, std::span<const std::uint32_t> mask,
                             std::size_t hidden_size) {
  std::vector<float> sum(hidden_size, 0.0f);
  float weight_sum = 0.0f;
  for (std::size_t token_idx = 0; token_idx < mask.size(); ++token_idx) {
    const float weight = mask[token_idx] == 1 ? 1.0f : 0.0f;
    weight_sum += weight;
    const float* row = hidden.data() + token_idx * hidden_size;
    for (std::size_t col = 0; col < hidden_size; ++col) sum[col] += weight * row[col];
  }
  // With mask 1, 1, 0 the reciprocal is 0.5. If no token counts, the floor makes it 1 and the
  // finite rows, all weighted by zero, give a zero vector.
  const float reciprocal = 1.0f / std::max(weight_sum, 1.0f);
  for (float& value : sum) value *= reciprocal;
  return sum;
}

bool l2_normalize(std::vector<float>& vector) {
  float squares = 0.0f;
  for (float value : vector) squares += value * value;
  // Written as a negated comparison so that a NaN sum is refused too. A component of 2e19 also
  // ends here, as its square exceeds the float range. For {3, 4} the sum is 25 and the result
  // {0.6, 0.8}.
  if (!(squares > 0.0f) || !std::isfinite(squares)) return false;
  const float norm = std::sqrt(squares);
  for (float& value : vector) value /= norm;
  return true;
}

}  // namespace qel::embed
