// EmbedError: the one error value of the sentence embedder.
//
// Seven variants in a fixed order; each carries a message and displays as a
// fixed prefix followed by that message. The display text is what Python
// sees as the exception message, so the prefixes are part of the interface:
//
//   Io          "io error: "
//   Tensor      kTensorLibraryName + " tensor error: "
//   Safetensors "safetensors error: "
//   Tokenizer   "tokenizer error: "
//   Hub         kHubClientName + " error: "
//   Config      "config error: "
//   ThreadPool  "thread pool error: "
//
// Model resolution and every configuration check report Hub errors; the
// weight file and the forward pass report Tensor errors; Io, Safetensors and
// Config exist for completeness and are produced by nothing today.
//
// An error may also be marked as an allocation failure (the memory for a
// step could not be had): its display text is unchanged, and the Python
// layer raises MemoryError for it instead of RuntimeError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel::embed {

// Names that open two of the display prefixes: the Hub client is our own
// layer over libcurl, the tensor code our own layer over Eigen.
inline constexpr std::string_view kHubClientName = "hf-hub";
inline constexpr std::string_view kTensorLibraryName = "eigen";

class EmbedError {
 public:
  enum class Kind : uint8_t { Io, Tensor, Safetensors, Tokenizer, Hub, Config, ThreadPool };

  EmbedError() = default;
  EmbedError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static EmbedError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static EmbedError tensor(std::string m) { return {Kind::Tensor, std::move(m)}; }
  static EmbedError safetensors(std::string m) { return {Kind::Safetensors, std::move(m)}; }
  static EmbedError tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
  static EmbedError hub(std::string m) { return {Kind::Hub, std::move(m)}; }
  static EmbedError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static EmbedError thread_pool(std::string m) { return {Kind::ThreadPool, std::move(m)}; }
  static EmbedError out_of_memory(Kind kind, std::string m) {
    EmbedError error(kind, std::move(m));
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The payload's text, without the variant's prefix.
  const std::string& message() const { return message_; }
  // Prefix + message: the text users see.
  std::string display() const;
  bool is_out_of_memory() const { return out_of_memory_; }

 private:
  Kind kind_ = Kind::Io;
  std::string message_;
  bool out_of_memory_ = false;
};

}  // namespace qel::embed
