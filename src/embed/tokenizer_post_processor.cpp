/*
 * Places an encoded sequence in a template of special tokens. from_json() reduces both spec types
 * to the same form, an ordered list of pieces and a table of specials looked up by name; process()
 * and added_tokens() then walk that list without knowing the type. A special piece must have its
 * name in the table, since both look it up with at(), which throws on a missing key. from_json()
 * ensures this before it returns.
 */
#include "embed/tokenizer_post_processor.h"

#include <nlohmann/json.hpp>

namespace qel::embed {

namespace {

// BertProcessing's "cls" and "sep": ["[CLS]", 101].
Result<std::pair<std::string, uint32_t>, std::string> token_pair(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  // The array and size tests come before the elements are read, so [0] and [1] exist by then.
  // ["[CLS]", 101] passes; swapped elements or a negative id do not.
  if (it == spec.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
      !(*it)[1].is_number_unsigned()) {
    return std::string("BertProcessing field \"") + key + "\" must be [token, id]";
  }
  return std::make_pair((*it)[0].get<std::string>(), (*it)[1].get<uint32_t>());
}

}  // namespace

Result<PostProcessor, std::string> PostProcessor::from_json(const nlohmann::json& spec) {
  PostProcessor processor;
  // Returned while still inactive, which makes process() hand its input back unchanged.
  if (spec.is_null()) return processor;
  if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string()) {
    return std::string("post-processor must be an object with a \"type\"");
  }
  const std::string type = spec["type"].get<std::string>();
  // Sets an empty template apart from no post-processor: an active processor with no pieces gives
  // an empty encoding.
  processor.active_ = true;
  if (type == "BertProcessing") {
    QEL_ASSIGN_OR_RETURN(auto cls, token_pair(spec, "cls"));
    QEL_ASSIGN_OR_RETURN(auto sep, token_pair(spec, "sep"));
    processor.specials_["cls"] = Special{{cls.second}, {cls.first}};
    processor.specials_["sep"] = Special{{sep.second}, {sep.first}};
    // With cls 101 and sep 102, a sequence of ids 7, 8 becomes 101, 7, 8, 102, with type id 0
    // throughout.
    processor.single_ = {Piece{false, "cls", 0}, Piece{true, "", 0}, Piece{false, "sep", 0}};
    return processor;
  }
  if (type == "TemplateProcessing") {
    auto specials = spec.find("special_tokens");
    if (specials != spec.end() && !specials->is_null()) {
      if (!specials->is_object()) return std::string("TemplateProcessing special_tokens must be an object");
      for (const auto& [name, entry] : specials->items()) {
        Special special;
        // One special may stand for several ids, but needs a token string for each. process()
        // appends the two lists side by side, and unequal lengths would put ids and tokens out of
        // step.
        if (!entry.is_object() || !entry.contains("ids") || !entry["ids"].is_array() || !entry.contains("tokens") ||
            !entry["tokens"].is_array() || entry["ids"].size() != entry["tokens"].size()) {
          return "TemplateProcessing special token \"" + name + "\" needs matching ids and tokens";
        }
        for (const auto& id : entry["ids"]) {
          if (!id.is_number_unsigned()) return "TemplateProcessing special token \"" + name + "\" has a bad id";
          special.ids.push_back(id.get<uint32_t>());
        }
        for (const auto& token : entry["tokens"]) {
          if (!token.is_string()) return "TemplateProcessing special token \"" + name + "\" has a bad token";
          special.tokens.push_back(token.get<std::string>());
        }
        processor.specials_[name] = std::move(special);
      }
    }
    // Read after special_tokens, because the pieces below are checked against that table.
    auto single = spec.find("single");
    if (single == spec.end() || !single->is_array()) {
      return std::string("TemplateProcessing needs a \"single\" template");
    }
    for (const auto& item : *single) {
      Piece piece;
      if (item.is_object() && item.contains("Sequence") && item["Sequence"].is_object()) {
        const auto& body = item["Sequence"];
        // A missing id counts as "A". Another name would mean a second sequence, and process()
        // takes just one.
        if (body.value("id", std::string("A")) != "A") {
          return std::string("TemplateProcessing single template may only hold sequence A");
        }
        piece.is_sequence = true;
        piece.type_id = body.value("type_id", 0u);
      } else if (item.is_object() && item.contains("SpecialToken") && item["SpecialToken"].is_object()) {
        const auto& body = item["SpecialToken"];
        if (!body.contains("id") || !body["id"].is_string()) {
          return std::string("TemplateProcessing special piece needs an \"id\"");
        }
        piece.special_id = body["id"].get<std::string>();
        // Keeps the at() calls in added_tokens() and process() from throwing on this name.
        if (!processor.specials_.contains(piece.special_id)) {
          return "TemplateProcessing: missing SpecialToken(s) with id(s) `" + piece.special_id + "`";
        }
        piece.type_id = body.value("type_id", 0u);
      } else {
        return "TemplateProcessing piece not understood: " + item.dump();
      }
      processor.single_.push_back(std::move(piece));
    }
    return processor;
  }
  return "unsupported post-processor type \"" + type + "\"";
}

// Counts ids, not pieces, so a special with three ids adds three. The BertProcessing template
// gives 2, and an inactive processor gives 0 because its template is empty. The figure assumes
// that process() is called with add_special_tokens on.
size_t PostProcessor::added_tokens() const {
  size_t count = 0;
  for (const Piece& piece : single_) {
    if (!piece.is_sequence) count += specials_.at(piece.special_id).ids.size();
  }
  return count;
}

// Builds the result column by column; each branch adds the same number of entries to every column
// as long as the columns of `sequence` match in length.
Encoding PostProcessor::process(Encoding sequence, bool add_special_tokens) const {
  if (!active_) return sequence;
  Encoding out;
  for (const Piece& piece : single_) {
    if (piece.is_sequence) {
      // Copied and not moved, since a template may name the sequence more than once.
      out.ids.insert(out.ids.end(), sequence.ids.begin(), sequence.ids.end());
      out.tokens.insert(out.tokens.end(), sequence.tokens.begin(), sequence.tokens.end());
      // The template's type id replaces those the sequence came with, even when no special tokens
      // are asked for; the two masks are carried over.
      out.type_ids.insert(out.type_ids.end(), sequence.ids.size(), piece.type_id);
      out.attention_mask.insert(out.attention_mask.end(), sequence.attention_mask.begin(),
                                sequence.attention_mask.end());
      out.special_tokens_mask.insert(out.special_tokens_mask.end(), sequence.special_tokens_mask.begin(),
                                     sequence.special_tokens_mask.end());
    } else if (add_special_tokens) {
      const Special& special = specials_.at(piece.special_id);
      out.ids.insert(out.ids.end(), special.ids.begin(), special.ids.end());
      out.tokens.insert(out.tokens.end(), special.tokens.begin(), special.tokens.end());
      out.type_ids.insert(out.type_ids.end(), special.ids.size(), piece.type_id);
      // Special tokens are attended to, and the mask below marks them as special.
      out.attention_mask.insert(out.attention_mask.end(), special.ids.size(), 1u);
      out.special_tokens_mask.insert(out.special_tokens_mask.end(), special.ids.size(), 1u);
    }
  }
  return out;
}

}  // namespace qel::embed
