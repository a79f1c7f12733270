// BertEmbedder: one text in, one L2-normalised 384-float vector out.
//
// Construction is eager and all-or-nothing, in this order: resolve the model
// reference, locate its three files (cache or download), read and check
// config.json, load the tokenizer and set its truncation to the model's
// maximum length, load the weights from the memory-mapped file, start the
// private pool of 4 named worker threads, and read the text prefix from
// QEL_MCP_EMBED_TEXT_PREFIX. The first failure is returned and everything
// built so far is released.
//
// A text's trailing positions whose attention mask is 0 (the file's fixed
// padding) are dropped before the pass; the vector is the same bit for bit.
// A text that leaves no token (a tokenizer.json without special tokens, an
// empty text) is refused rather than pooled over nothing, and a vector is
// returned only when it could be normalised: every component finite, the
// length 1. Damaged weights or configuration therefore give an error, never
// NaNs, at the cost of one look at the pooled values per text.
// No exception leaves construction or encode: an allocation failure is an
// error marked as such (see EmbedError).
//
// Thread-safety: after construction a BertEmbedder is immutable; encode() and
// encode_in_pool() may run on any number of threads at once. Destroying it
// tells the pool to stop and does not wait for its threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "embed/bert.h"
#include "embed/embed_error.h"
#include "embed/model_resolution.h"
#include "embed/pooling_mode.h"
#include "embed/tokenizer.h"
#include "embed/worker_pool.h"

namespace qel::embed {

inline constexpr std::size_t kEmbedderThreads = 4;
// Worker threads are named this prefix followed by their index, 0 to 3.
inline constexpr std::string_view kEmbedderThreadPrefix = "qel-embed-";

class BertEmbedder {
 public:
  // The whole construction. `revision` is used only with `model_id`.
  static Result<std::unique_ptr<BertEmbedder>, EmbedError> create(const std::optional<std::string>& model_id,
                                                                  const std::optional<std::string>& revision,
                                                                  std::optional<PoolingMode> pooling);

  // Construction from files already located: config checks (naming
  // `model_id` in their messages) and everything after them.
  static Result<std::unique_ptr<BertEmbedder>, EmbedError> load(const ModelFiles& files, std::string_view model_id,
                                                                std::optional<PoolingMode> pooling);

  ~BertEmbedder();

  // The forward pass for one text on the calling thread; its data-parallel
  // loops use the pool's idle workers.
  Result<std::vector<float>, EmbedError> encode(std::string_view text) const;

  // encode() run inside the pool: inline on one of its own workers; otherwise
  // as a queued job (at most 4 run at once) while the caller waits.
  Result<std::vector<float>, EmbedError> encode_in_pool(std::string_view text) const;

  PoolingMode pooling() const { return pooling_; }
  const std::string& text_prefix() const { return text_prefix_; }
  WorkerPool& pool() const { return *pool_; }

 private:
  BertEmbedder(Tokenizer tokenizer, BertModel model, std::unique_ptr<WorkerPool> pool, std::string text_prefix,
               PoolingMode pooling);
  // The bodies of load and encode, which may throw (allocation failures);
  // the public methods turn what they throw into errors.
  static Result<std::unique_ptr<BertEmbedder>, EmbedError> load_unguarded(const ModelFiles& files,
                                                                          std::string_view model_id,
                                                                          std::optional<PoolingMode> pooling);
  Result<std::vector<float>, EmbedError> encode_unguarded(std::string_view text) const;

  Tokenizer tokenizer_;
  BertModel model_;
  std::unique_ptr<WorkerPool> pool_;
  std::string text_prefix_;
  PoolingMode pooling_;
};

}  // namespace qel::embed
