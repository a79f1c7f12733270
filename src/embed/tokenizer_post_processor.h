// Post-processors of tokenizer.json: wrap one encoded sequence in the
// model's special tokens. Supported "type"s: BertProcessing and
// TemplateProcessing (single-sequence template); null means none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "embed/tokenizer.h"

namespace qel::embed {

class PostProcessor {
 public:
  static Result<PostProcessor, std::string> from_json(const nlohmann::json& spec);

  // How many tokens process() adds to a single sequence.
  size_t added_tokens() const;

  // Adds the special tokens (when asked) and sets the type ids the template
  // gives the sequence.
  Encoding process(Encoding sequence, bool add_special_tokens) const;

 private:
  struct Piece {
    bool is_sequence = false;
    std::string special_id;  // key into specials_ when !is_sequence
    uint32_t type_id = 0;
  };
  struct Special {
    std::vector<uint32_t> ids;
    std::vector<std::string> tokens;
  };
  bool active_ = false;
  std::vector<Piece> single_;
  std::map<std::string, Special> specials_;
};

}  // namespace qel::embed
