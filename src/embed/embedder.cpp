#include "embed/embedder.h"

#include <cmath>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "embed/env_text.h"
#include "embed/model_config.h"
#include "embed/safetensors.h"

namespace qel::embed {

namespace {

// The error for the exception being handled (call only from a catch block):
// no exception leaves the embedder, whichever thread of the pool it rose on.
EmbedError error_from_exception(EmbedError::Kind kind, const char* during) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return EmbedError::out_of_memory(kind, std::string("out of memory ") + during);
  } catch (const std::length_error&) {
    return EmbedError::out_of_memory(kind, std::string("out of memory ") + during);
  } catch (const std::exception& error) {
    return EmbedError(kind, std::string("failure ") + during + ": " + error.what());
  } catch (...) {
    return EmbedError(kind, std::string("unknown failure ") + during);
  }
}

// Tokens up to the last one that attends, 0 when none does. Dropping the
// rest before the pass changes no bit of the result: a masked key's softmax
// weight is exactly 0, every other step works row by row, and pooling gives
// masked rows weight 0.
std::size_t attended_length(std::span<const std::uint32_t> mask) {
  std::size_t used = mask.size();
  while (used > 0 && mask[used - 1] != 1) --used;
  return used;
}

}  // namespace

BertEmbedder::BertEmbedder(Tokenizer tokenizer, BertModel model, std::unique_ptr<WorkerPool> pool,
                           std::string text_prefix, PoolingMode pooling)
    : tokenizer_(std::move(tokenizer)),
      model_(std::move(model)),
      pool_(std::move(pool)),
      text_prefix_(std::move(text_prefix)),
      pooling_(pooling) {}

BertEmbedder::~BertEmbedder() = default;

Result<std::unique_ptr<BertEmbedder>, EmbedError> BertEmbedder::create(const std::optional<std::string>& model_id,
                                                                       const std::optional<std::string>& revision,
                                                                       std::optional<PoolingMode> pooling) {
  const ModelRef model = resolve_model(model_id, revision);
  QEL_ASSIGN_OR_RETURN(ModelFiles files, locate_model_files(model));
  return load(files, model.model_id, pooling);
}

Result<std::unique_ptr<BertEmbedder>, EmbedError> BertEmbedder::load(const ModelFiles& files, std::string_view model_id,
                                                                     std::optional<PoolingMode> pooling) {
  try {
    return load_unguarded(files, model_id, pooling);
  } catch (...) {
    return error_from_exception(EmbedError::Kind::Tensor, "while loading the model");
  }
}

Result<std::unique_ptr<BertEmbedder>, EmbedError> BertEmbedder::load_unguarded(const ModelFiles& files,
                                                                               std::string_view model_id,
                                                                               std::optional<PoolingMode> pooling) {
  QEL_ASSIGN_OR_RETURN(Geometry geometry, read_model_config(files.config, model_id));

  auto tokenizer = Tokenizer::from_file(files.tokenizer);
  if (!tokenizer) return EmbedError::tokenizer(tokenizer.error().message());
  if (auto truncation = tokenizer->set_truncation(static_cast<std::size_t>(geometry.max_position)); !truncation) {
    return EmbedError::tokenizer(truncation.error().message());
  }
  // Padding is the file's own choice and may reach past the truncation
  // length; a pass longer than the position table can never run.
  if (auto longest = tokenizer->max_encoding_length(); longest && *longest > geometry.max_position) {
    return EmbedError::tokenizer("tokenizer.json pads texts to " + std::to_string(*longest) +
                                 " tokens, more than the model's " + std::to_string(geometry.max_position) +
                                 " positions");
  }

  BertDims dims;
  dims.vocab_size = geometry.vocab_size;
  dims.hidden_size = geometry.hidden_size;
  dims.num_hidden_layers = geometry.num_hidden_layers;
  dims.num_attention_heads = geometry.num_attention_heads;
  dims.intermediate_size = geometry.intermediate_size;
  dims.max_position = geometry.max_position;
  dims.type_vocab_size = geometry.type_vocab_size;
  dims.layer_norm_eps = geometry.layer_norm_eps;
  // The mapping lives only for this block: the model keeps its own copies.
  Result<BertModel, std::string> model = [&]() -> Result<BertModel, std::string> {
    QEL_ASSIGN_OR_RETURN(SafetensorsFile weights, SafetensorsFile::open(files.weights.string()));
    return BertModel::load(weights, dims);
  }();
  if (!model) return EmbedError::tensor(std::move(model.error()));

  auto pool = WorkerPool::start(kEmbedderThreads, std::string(kEmbedderThreadPrefix));
  if (!pool) return EmbedError::thread_pool(std::move(pool.error()));

  std::string prefix = env_text("QEL_MCP_EMBED_TEXT_PREFIX").value_or(std::string());
  return std::unique_ptr<BertEmbedder>(new BertEmbedder(std::move(tokenizer).value(), std::move(model).value(),
                                                        std::move(pool).value(), std::move(prefix),
                                                        pooling.value_or(PoolingMode::Cls)));
}

Result<std::vector<float>, EmbedError> BertEmbedder::encode(std::string_view text) const {
  try {
    return encode_unguarded(text);
  } catch (...) {
    return error_from_exception(EmbedError::Kind::Tensor, "while encoding a text");
  }
}

Result<std::vector<float>, EmbedError> BertEmbedder::encode_unguarded(std::string_view text) const {
  std::string input;
  if (!text_prefix_.empty()) {
    input.reserve(text_prefix_.size() + text.size());
    input.append(text_prefix_).append(text);
    text = input;
  }
  auto encoding = tokenizer_.encode(text, /*add_special_tokens=*/true);
  if (!encoding) return EmbedError::tokenizer(encoding.error().message());
  // A tokenizer.json without a post-processor can yield nothing at all, or
  // (with fixed padding) nothing but padding: there is no token to embed,
  // and mean pooling over no token would normalise a zero vector into NaNs.
  if (encoding->ids.empty()) return EmbedError::tokenizer("tokenizer produced no tokens");
  const std::size_t used = attended_length(encoding->attention_mask);
  if (used == 0) return EmbedError::tokenizer("tokenizer produced only padding, no token to encode");

  const std::span<const std::uint32_t> ids(encoding->ids.data(), used);
  const std::span<const std::uint32_t> mask(encoding->attention_mask.data(), used);
  const bool on_pool = pool_->on_worker_thread();
  auto hidden = model_.forward(ids, mask, on_pool ? pool_.get() : nullptr);
  if (!hidden) return EmbedError::tensor(std::move(hidden.error()));
  const std::size_t width = static_cast<std::size_t>(model_.dims().hidden_size);
  std::vector<float> pooled =
      pooling_ == PoolingMode::Mean ? pool_mean(*hidden, mask, width) : pool_cls(*hidden, width);
  // A NaN or an infinity anywhere in the pass (damaged weights, or finite
  // ones that overflow) reaches the pooled vector's squared length, which
  // normalising checks anyway: a vector that is not finite would poison every
  // search of an index it is stored in, so it is refused, without a scan of
  // the weights per text.
  if (!l2_normalize(pooled)) {
    return EmbedError::tensor(
        "the encoder's output has no finite, non-zero length to normalise: the model's weights or "
        "configuration are damaged");
  }
  return pooled;
}

Result<std::vector<float>, EmbedError> BertEmbedder::encode_in_pool(std::string_view text) const {
  try {
    std::optional<Result<std::vector<float>, EmbedError>> result;
    pool_->run([&] { result.emplace(encode(text)); });
    return std::move(*result);
  } catch (...) {  // handing the job over can fail too (a closure, a lock)
    return error_from_exception(EmbedError::Kind::ThreadPool, "while queueing a text");
  }
}

}  // namespace qel::embed
