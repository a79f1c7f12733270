/*
 * Builds small random BERT weights in memory, sends them through the safetensors parser and
 * BertModel::load, and checks the forward pass, the pooling and the refusals. Correct output is
 * judged by direction against a double-precision reference run on the same tensors. The refusal
 * tests start from a good tensor map, damage a copy and compare the whole error text, so the
 * wording and the order in which tensors are checked are both pinned. Lookup errors appear only in
 * forward, after a load that succeeded.
 */
#include "embed/bert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "embed/tiny_bert.h"
#include "embed/worker_pool.h"

namespace qel::embed {
namespace {

using testing::random_bert;
using testing::reference_forward;
using testing::safetensors_image;
using testing::TensorMap;

// Small enough for the slow reference, yet consistent: 384 divides by 12 heads into 32 values
// each. The error texts and poisoned indices below are worked out from these sizes, so changing
// one means changing them too.
BertDims tiny_dims(std::uint64_t layers = 2) {
  BertDims dims;
  dims.vocab_size = 50;
  dims.hidden_size = 384;
  dims.num_hidden_layers = layers;
  dims.num_attention_heads = 12;
  dims.intermediate_size = 512;
  dims.max_position = 64;
  dims.type_vocab_size = 2;
  dims.layer_norm_eps = 1e-12;
  return dims;
}

// The parsed file is destroyed on return, so the tests rely on the model staying usable without
// it.
BertModel load_or_die(const TensorMap& tensors, const BertDims& dims) {
  auto file = SafetensorsFile::from_bytes(safetensors_image(tensors, 3));
  EXPECT_TRUE(file.ok()) << file.error();
  auto model = BertModel::load(*file, dims);
  EXPECT_TRUE(model.ok()) << model.error();
  return std::move(model).value();
}

// Compares direction and ignores length. The loop follows a, so b must be at least as long. A zero
// vector gives 0/0, a NaN, which fails the EXPECT_GE checks instead of passing them.
double cosine(const std::vector<float>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t idx = 0; idx < a.size(); ++idx) {
    dot += a[idx] * b[idx];
    na += double(a[idx]) * a[idx];
    nb += b[idx] * b[idx];
  }
  return dot / std::sqrt(na * nb);
}

std::vector<double> rows_slice(const std::vector<double>& x, std::size_t row, std::size_t width) {
  // Row 1 at width 384 copies elements 384 to 767. The braces pick the iterator-pair constructor,
  // since iterators do not convert to double.
  return {x.begin() + row * width, x.begin() + (row + 1) * width};
}

TEST(BertModel, ForwardMatchesDoublePrecisionReferenceWithAndWithoutPool) {
  const BertDims dims = tiny_dims();
  const TensorMap tensors = random_bert(dims, 7);
  const BertModel model = load_or_die(tensors, dims);
  auto pool = WorkerPool::start(4, "qel-test-");
  ASSERT_TRUE(pool.ok());

  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> mask;
  };
  std::vector<Case> cases = {
      {{3}, {1}}, {{1, 17, 42, 2}, {1, 1, 1, 1}}, {{1, 5, 9, 0, 0}, {1, 1, 1, 0, 0}},  // trailing padding is masked
  };
  Case long_case;
  // Fills all 64 positions, the longest text these dimensions take. The modulus keeps every id
  // below the vocabulary size of 50: index 7 gives 52, which becomes 2.
  for (std::uint32_t idx = 0; idx < 64; ++idx) {
    long_case.ids.push_back((idx * 7 + 3) % 50);
    long_case.mask.push_back(1);
  }
  cases.push_back(long_case);

  for (const Case& c : cases) {
    // Computed once per case, so the runs with and without a pool are held to the same numbers.
    const std::vector<double> expected = reference_forward(tensors, dims, c.ids, c.mask);
    // The cast gives both list elements one type; a bare nullptr beside a WorkerPool* would leave
    // the loop's list without a deducible type.
    for (WorkerPool* with_pool : {static_cast<WorkerPool*>(nullptr), pool->get()}) {
      auto hidden = model.forward(c.ids, c.mask, with_pool);
      ASSERT_TRUE(hidden.ok()) << hidden.error();
      ASSERT_EQ(hidden->size(), c.ids.size() * 384);
      for (std::size_t row = 0; row < c.ids.size(); ++row) {
        if (c.mask[row] != 1) continue;  // masked rows are not pooled
        std::vector<float> got(hidden->begin() + row * 384, hidden->begin() + (row + 1) * 384);
        EXPECT_GE(cosine(got, rows_slice(expected, row, 384)), 0.99999) << "tokens " << c.ids.size() << " row " << row;
      }
      // Mean pooling over masked-in rows only, against the reference.
      std::vector<double> mean(384, 0.0);
      // Each case has at least one token with mask 1, so the division below never meets a zero
      // count.
      double count = 0;
      for (std::size_t row = 0; row < c.ids.size(); ++row) {
        if (c.mask[row] != 1) continue;
        count += 1;
        for (std::size_t col = 0; col < 384; ++col) mean[col] += expected[row * 384 + col];
      }
      for (double& sum : mean) sum /= count;
      std::vector<float> pooled = pool_mean(*hidden, c.mask, 384);
      EXPECT_GE(cosine(pooled, mean), 0.99999);
    }
  }
}

TEST(BertModel, PoolingAndNormalisation) {
  // Two tokens of width 3: rows (1,2,3) and (3,2,1).
  const std::vector<float> hidden = {1, 2, 3, 3, 2, 1};
  EXPECT_EQ(pool_cls(hidden, 3), (std::vector<float>{1, 2, 3}));
  const std::vector<std::uint32_t> both = {1, 1}, first = {1, 0}, none = {0, 0};
  // Exact equality works here because the sums are small integers: (1+3)/2, (2+2)/2 and (3+1)/2
  // are all exactly 2.
  EXPECT_EQ(pool_mean(hidden, both, 3), (std::vector<float>{2, 2, 2}));
  EXPECT_EQ(pool_mean(hidden, first, 3), (std::vector<float>{1, 2, 3}));
  // An all-masked text divides by the floor of 1.0: the zero vector.
  EXPECT_EQ(pool_mean(hidden, none, 3), (std::vector<float>{0, 0, 0}));

  // The length is sqrt(9 + 16) = 5, hence 3/5 and 4/5.
  std::vector<float> v = {3, 4};
  EXPECT_TRUE(l2_normalize(v));
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  // No direction to keep: refused, the vector left as it was.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The last two have finite elements but no usable float length: 3e38 squared is far above the
  // float maximum of about 3.4e38, and 1e-30 squared is 1e-60, which rounds to zero.
  for (const std::vector<float>& bad : std::vector<std::vector<float>>{
           {0, 0}, {1, nan}, {inf, 1}, {-inf, 0}, {3e38f, 3e38f} /* squares overflow */, {1e-30f, 0} /* underflow */}) {
    std::vector<float> copy = bad;
    EXPECT_FALSE(l2_normalize(copy)) << bad[0] << ", " << bad[1];
    // Bytes are compared because a NaN is not equal to itself, so a vector comparison would fail
    // even on an untouched copy.
    EXPECT_EQ(std::memcmp(copy.data(), bad.data(), bad.size() * sizeof(float)), 0);
  }
}

TEST(BertModel, LoadRefusesMissingOrMisshapenTensorsNamingTheFirst) {
  const BertDims dims = tiny_dims();
  const TensorMap good = random_bert(dims, 3);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;  // empty: remove the tensor
    const char* dtype;
    std::string expected;
  };
  // The F16 case keeps its 384 four-byte values, so the declared type needs 384 * 2 = 768 bytes
  // while the offsets span 1536. The unknown type BF17 is expected to be reported by its dtype
  // rather than by a byte count.
  const std::vector<Case> cases = {
      {"encoder.layer.1.output.LayerNorm.bias", {}, "F32", "cannot find tensor encoder.layer.1.output.LayerNorm.bias"},
      {"embeddings.word_embeddings.weight",
       {51, 384},
       "F32",
       "shape mismatch for embeddings.word_embeddings.weight, expected [50, 384], got [51, 384]"},
      {"encoder.layer.0.intermediate.dense.weight",
       {384, 512},
       "F32",
       "shape mismatch for encoder.layer.0.intermediate.dense.weight, expected [512, 384], got [384, 512]"},
      {"encoder.layer.0.attention.self.key.bias",
       {384},
       "F16",
       "safetensors entry encoder.layer.0.attention.self.key.bias: shape [384] of F16 needs 768 bytes but data_offsets "
       "span 1536"},
      {"embeddings.LayerNorm.weight",
       {384},
       "BF17",
       "unexpected dtype for embeddings.LayerNorm.weight, expected F32, got BF17"},
  };
  for (const Case& c : cases) {
    TensorMap tensors = good;
    if (c.shape.empty()) {
      tensors.erase(c.name);
    } else {
      tensors[c.name].shape = c.shape;
      tensors[c.name].dtype = c.dtype;
      std::size_t count = 1;
      for (auto extent : c.shape) count *= extent;
      // Keeps the byte count in line with the new shape, 51 * 384 = 19584 values for the first
      // misshapen table, so that the shape is the only thing wrong. The F16 entry is left alone
      // because its mismatch is the point of the case.
      if (std::string(c.dtype) == "F32") tensors[c.name].values.resize(count);
    }
    auto file = SafetensorsFile::from_bytes(safetensors_image(tensors));
    // A case may be refused by the parser or by the loader. Both texts end up in one variable, so
    // the table need not say which stage speaks.
    std::string error = file.ok() ? "" : file.error();
    if (file.ok()) {
      auto model = BertModel::load(*file, dims);
      ASSERT_FALSE(model.ok()) << c.name;
      error = model.error();
    }
    EXPECT_EQ(error, c.expected);
  }

  // Extra tensors (a pooler, layers beyond the configured count) are ignored.
  TensorMap extra = random_bert(tiny_dims(3), 3);
  extra["pooler.dense.weight"] = {{384, 384}, std::vector<float>(384 * 384)};
  auto file = SafetensorsFile::from_bytes(safetensors_image(extra));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(BertModel::load(*file, tiny_dims(2)).ok());

  // The same file has just loaded with valid dimensions, so the head count alone causes this
  // refusal.
  BertDims no_heads = dims;
  no_heads.num_attention_heads = 0;
  EXPECT_FALSE(BertModel::load(*file, no_heads).ok());
}

TEST(BertModel, LoadRefusesWeightsThatAreNotFiniteNamingTheFirst) {
  const BertDims dims = tiny_dims();
  const TensorMap good = random_bert(dims, 3);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::pair<std::string, std::size_t>> poisoned;  // tensor, element
    float value;
    std::string expected;
  };
  // Element 49 * 384 + 383 = 19199 is the very last of the 50 by 384 word table. In the final case
  // the layer 1 tensor is listed first, yet layer 0 must be named, which shows that the list's
  // order has no influence.
  const std::vector<Case> cases = {
      // Deep in a large table, past the first block of the scan.
      {{{"embeddings.word_embeddings.weight", 49 * 384 + 383}},
       nan,
       "tensor embeddings.word_embeddings.weight holds a non-finite value (NaN) at element 19199"},
      {{{"encoder.layer.1.output.LayerNorm.weight", 0}},
       inf,
       "tensor encoder.layer.1.output.LayerNorm.weight holds a non-finite value (inf) at element 0"},
      {{{"encoder.layer.0.attention.self.value.bias", 7}},
       -inf,
       "tensor encoder.layer.0.attention.self.value.bias holds a non-finite value (-inf) at element 7"},
      // The first in load order wins, and the first element within it.
      {{{"encoder.layer.1.intermediate.dense.weight", 5},
        {"encoder.layer.0.intermediate.dense.bias", 9},
        {"encoder.layer.0.intermediate.dense.bias", 511}},
       nan,
       "tensor encoder.layer.0.intermediate.dense.bias holds a non-finite value (NaN) at element 9"},
  };
  for (const Case& c : cases) {
    TensorMap tensors = good;
    // Both at() calls throw on a misspelt name or an index out of range, where operator[] on the
    // map would quietly add a new tensor.
    for (const auto& [name, element] : c.poisoned) tensors.at(name).values.at(element) = c.value;
    auto file = SafetensorsFile::from_bytes(safetensors_image(tensors));
    ASSERT_TRUE(file.ok()) << file.error();
    auto model = BertModel::load(*file, dims);
    ASSERT_FALSE(model.ok()) << c.expected;
    EXPECT_EQ(model.error(), c.expected);
  }
  // A tensor whose length is not a multiple of the scan's four lanes: the
  // last value is checked too.
  BertDims odd = dims;
  // 509 is 4 * 127 + 1, so element 508 stands alone after the last full group of four.
  odd.intermediate_size = 509;
  TensorMap odd_tensors = random_bert(odd, 3);
  odd_tensors.at("encoder.layer.1.intermediate.dense.bias").values.at(508) = nan;
  auto odd_file = SafetensorsFile::from_bytes(safetensors_image(odd_tensors));
  ASSERT_TRUE(odd_file.ok());
  auto odd_model = BertModel::load(*odd_file, odd);
  ASSERT_FALSE(odd_model.ok());
  EXPECT_EQ(odd_model.error(),
            "tensor encoder.layer.1.intermediate.dense.bias holds a non-finite value (NaN) at element 508");

  // The largest finite values load: only the pass can tell whether they overflow.
  TensorMap huge = good;
  // These are finite, so the scan has to tell them apart from infinity and must not refuse a value
  // for its size alone.
  for (float& value : huge.at("embeddings.LayerNorm.weight").values) value = std::numeric_limits<float>::max();
  auto file = SafetensorsFile::from_bytes(safetensors_image(huge));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(BertModel::load(*file, dims).ok());
}

TEST(BertModel, EmbeddingLookupsAreBoundsChecked) {
  BertDims dims = tiny_dims(1);
  // With only 4 positions, the five-token case has valid word ids but reaches position index 4, so
  // the position table is the one named.
  dims.max_position = 4;
  const BertModel model = load_or_die(random_bert(dims, 5), dims);
  struct Case {
    std::vector<std::uint32_t> ids;
    std::string expected;
  };
  // The id 4294967295 is the largest 32-bit unsigned value. It must be reported as such, and not
  // wrap to -1 and slip under an upper-bound check.
  const std::vector<Case> cases = {
      {{1, 50, 2}, "index-select invalid index 50 with dim size 50 (word_embeddings)"},
      {{1, 4294967295u}, "index-select invalid index 4294967295 with dim size 50 (word_embeddings)"},
      {{1, 2, 3, 4, 5}, "index-select invalid index 4 with dim size 4 (position_embeddings)"},
      {{}, "cannot run the encoder on zero tokens"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> mask(c.ids.size(), 1);
    auto result = model.forward(c.ids, mask, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }
  BertDims no_types = tiny_dims(1);
  // An empty type table still loads. The refusal comes at the first forward, which looks up type 0
  // for its token.
  no_types.type_vocab_size = 0;
  const BertModel typeless = load_or_die(random_bert(no_types, 5), no_types);
  std::vector<std::uint32_t> ids = {1}, mask = {1};
  auto result = typeless.forward(ids, mask, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "index-select invalid index 0 with dim size 0 (token_type_embeddings)");
}

}  // namespace
}  // namespace qel::embed
