/*
 * Writes a complete tiny model to a temporary folder, loads it through BertEmbedder::load and
 * checks the vectors and errors that come out. The fixture's write method makes weights, tokenizer
 * and config from shared sizes, so they agree unless a test damages them. One test sends the same
 * text through three call paths and demands identical floats. The other changes the position
 * count, the post-processor or the weight file's length, and checks which kind of error results.
 */
#include "embed/embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "embed/tiny_bert.h"

namespace qel::embed {
namespace {

namespace fs = std::filesystem;

// A small BERT: 384 wide as the checks demand, one layer, a WordPiece
// vocabulary of specials and a few words.
class EmbedderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test a folder of its own, also when tests run in
    // parallel processes.
    dir_ = fs::temp_directory_path() / ("qel_embedder_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites the same three files, so a test must load one set before it writes the
  // next. Without a post-processor nothing adds [CLS] and [SEP], which lets an empty text produce
  // no tokens at all.
  ModelFiles write(std::uint64_t max_position, bool post_processor = true) {
    const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "fox", "dog", "##s"};
    nlohmann::json vocab_json = nlohmann::json::object();
    // A token's id is its place in the list. The first four must stay in order, because the added
    // tokens and the post-processor refer to them by number: [CLS] is 2 and [SEP] is 3.
    for (std::size_t idx = 0; idx < vocab.size(); ++idx) vocab_json[vocab[idx]] = idx;
    nlohmann::json added = nlohmann::json::array();
    for (int idx = 0; idx < 4; ++idx) {
      added.push_back({{"id", idx},
                       {"content", vocab[idx]},
                       {"single_word", false},
                       {"lstrip", false},
                       {"rstrip", false},
                       {"normalized", false},
                       {"special", true}});
    }
    nlohmann::json tokenizer = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer",
         {{"type", "BertNormalizer"},
          {"clean_text", true},
          {"handle_chinese_chars", true},
          {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor",
         post_processor ? nlohmann::json{{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}
                        : nlohmann::json(nullptr)},
        {"decoder", nullptr},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab", vocab_json}}},
    };
    // The random weights are shaped from dims_ and the config below repeats the same numbers, so
    // the two have to be changed together. Six heads split 384 into 64 values each.
    dims_.vocab_size = vocab.size();
    dims_.hidden_size = 384;
    dims_.num_hidden_layers = 1;
    dims_.num_attention_heads = 6;
    dims_.intermediate_size = 128;
    dims_.max_position = max_position;
    dims_.type_vocab_size = 2;
    nlohmann::json config = {{"model_type", "bert"},
                             {"vocab_size", dims_.vocab_size},
                             {"hidden_size", 384},
                             {"num_hidden_layers", 1},
                             {"num_attention_heads", 6},
                             {"intermediate_size", 128},
                             {"max_position_embeddings", max_position},
                             {"type_vocab_size", 2}};
    ModelFiles files{dir_ / "model.safetensors", dir_ / "tokenizer.json", dir_ / "config.json"};
    // Each stream is a temporary that closes at the end of its statement, so the contents are
    // flushed before write returns.
    std::ofstream(files.tokenizer) << tokenizer.dump();
    std::ofstream(files.config) << config.dump();
    auto image = testing::safetensors_image(testing::random_bert(dims_, 9));
    std::ofstream(files.weights, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return files;
  }

  fs::path dir_;
  BertDims dims_;
};

TEST_F(EmbedderFiles, EncodeInsideItsOwnPoolRunsInlineAndAgreesWithEveryOtherPath) {
  auto embedder = BertEmbedder::load(write(16), "qel-tests/tiny", PoolingMode::Mean);
  ASSERT_TRUE(embedder.ok()) << embedder.error().display();
  const BertEmbedder& e = **embedder;
  // With its special tokens the text becomes five: [CLS], the, dog, ##s and [SEP], well within 16
  // positions. This result is the yardstick for the other two paths.
  auto outside = e.encode_in_pool("the dogs");
  ASSERT_TRUE(outside.ok()) << outside.error().display();
  ASSERT_EQ(outside->size(), 384u);
  double squares = 0;
  for (float value : *outside) squares += double(value) * value;
  // Squares summing to 1 show that the vector was scaled to unit length.
  EXPECT_NEAR(squares, 1.0, 1e-5);

  // From a job already on one of the embedder's workers: inline, same thread.
  std::optional<Result<std::vector<float>, EmbedError>> nested;
  std::thread::id job_thread, pass_thread;
  // The lambda fills locals by reference and they are read straight afterwards, so this relies on
  // run returning only once the job is done. If the nested call queued its work and waited, a
  // worker could end up waiting for itself.
  e.pool().run([&] {
    job_thread = std::this_thread::get_id();
    nested.emplace(e.encode_in_pool("the dogs"));
    pass_thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(nested.has_value() && nested->ok());
  EXPECT_EQ(job_thread, pass_thread);
  EXPECT_EQ(**nested, *outside);       // the split of the work never changes the sums
  auto direct = e.encode("the dogs");  // on this thread alone, no pool
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, *outside);
}

TEST_F(EmbedderFiles, ConstructionAndEncodeErrorsCarryTheirVariantPrefix) {
  // One position cannot even hold the two special tokens: the truncation
  // setting is refused at construction.
  auto cramped = BertEmbedder::load(write(1), "qel-tests/tiny", std::nullopt);
  ASSERT_FALSE(cramped.ok());
  EXPECT_EQ(cramped.error().kind(), EmbedError::Kind::Tokenizer);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest.
  EXPECT_EQ(cramped.error().display().rfind("tokenizer error: ", 0), 0u) << cramped.error().display();

  auto bare = BertEmbedder::load(write(16, /*post_processor=*/false), "qel-tests/tiny", std::nullopt);
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  // No pooling mode was passed to load, and Cls is what it settles on for this model.
  EXPECT_EQ((*bare)->pooling(), PoolingMode::Cls);
  auto nothing = (*bare)->encode_in_pool("");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().display(), "tokenizer error: tokenizer produced no tokens");
  // The failed call before it must leave the embedder usable.
  EXPECT_TRUE((*bare)->encode_in_pool("the fox").ok());

  // A weight file cut short: a tensor error, not a crash.
  ModelFiles files = write(16);
  // A safetensors file starts with its header and the tensor data follows. Half the file still
  // holds the whole header, so the error concerns an entry whose data runs past the end.
  fs::resize_file(files.weights, fs::file_size(files.weights) / 2);
  auto cut = BertEmbedder::load(files, "qel-tests/tiny", std::nullopt);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), EmbedError::Kind::Tensor);
  EXPECT_EQ(cut.error().display().rfind("eigen tensor error: safetensors entry ", 0), 0u) << cut.error().display();
}

}  // namespace
}  // namespace qel::embed
