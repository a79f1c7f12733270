/*
 * Builds the text shown to users by putting a prefix chosen from the error's kind in front of its
 * stored message; the allocation-failure mark plays no part in it.
 */
#include "embed/embed_error.h"

namespace qel::embed {

std::string EmbedError::display() const {
  std::string prefix;
  switch (kind_) {
    case Kind::Io: prefix = "io error: "; break;
    case Kind::Tensor: prefix = std::string(kTensorLibraryName) + " tensor error: "; break;
    case Kind::Safetensors: prefix = "safetensors error: "; break;
    case Kind::Tokenizer: prefix = "tokenizer error: "; break;
    case Kind::Hub: prefix = std::string(kHubClientName) + " error: "; break;
    case Kind::Config: prefix = "config error: "; break;
    case Kind::ThreadPool: prefix = "thread pool error: "; break;
  }
  return prefix + message_;
}

}  // namespace qel::embed
