// embed_tool: a small command-line door into the embedder's native pieces,
// so Python tests can compare them with reference libraries and drive them
// against a fake Hub in separate processes.
//
//   embed_tool tokenize <tokenizer.json> [--max-length N] [--no-special]
//       reads a JSON list of texts on stdin, prints one JSON object per text
//       (ids, type_ids, attention_mask, tokens) as a JSON list, or
//       {"error": "..."} when loading or encoding fails;
//   embed_tool locate [model_id [revision]]
//       resolves the model and its three files, reads and checks
//       config.json, prints {"model_id", "revision", "weights", "tokenizer",
//       "config"} or {"error": "<display text>"};
//   embed_tool hub-get <repo> <revision> <file>
//       one Hub client download, prints {"path"} or {"error"}.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "embed/hub_client.h"
#include "embed/model_config.h"
#include "embed/model_resolution.h"
#include "embed/tokenizer.h"

namespace {

using qel::embed::Tokenizer;

int print(const nlohmann::json& value) {
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

int tokenize(int argc, char** argv) {
  if (argc < 3) return 2;
  std::optional<size_t> max_length;
  bool add_special = true;
  for (int index = 3; index < argc; ++index) {
    if (std::strcmp(argv[index], "--max-length") == 0 && index + 1 < argc) {
      max_length = std::stoul(argv[++index]);
    } else if (std::strcmp(argv[index], "--no-special") == 0) {
      add_special = false;
    } else {
      return 2;
    }
  }
  auto tokenizer = Tokenizer::from_file(argv[2]);
  if (!tokenizer) return print({{"error", tokenizer.error().message()}});
  if (max_length) {
    auto set = tokenizer->set_truncation(*max_length);
    if (!set) return print({{"error", set.error().message()}});
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json texts = nlohmann::json::parse(input);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& text : texts) {
    auto encoding = tokenizer->encode(text.get<std::string>(), add_special);
    if (!encoding) {
      results.push_back({{"error", encoding.error().message()}});
      continue;
    }
    results.push_back({{"ids", encoding->ids},
                       {"type_ids", encoding->type_ids},
                       {"attention_mask", encoding->attention_mask},
                       {"tokens", encoding->tokens}});
  }
  return print(results);
}

int locate(int argc, char** argv) {
  std::optional<std::string> model_id;
  std::optional<std::string> revision;
  if (argc > 2) model_id = argv[2];
  if (argc > 3) revision = argv[3];
  const auto model = qel::embed::resolve_model(model_id, revision);
  auto files = qel::embed::locate_model_files(model);
  if (!files) return print({{"error", files.error().display()}});
  auto geometry = qel::embed::read_model_config(files->config, model.model_id);
  if (!geometry) return print({{"error", geometry.error().display()}});
  return print({{"model_id", model.model_id},
                {"revision", model.revision},
                {"weights", files->weights.string()},
                {"tokenizer", files->tokenizer.string()},
                {"config", files->config.string()}});
}

int hub_get(int argc, char** argv) {
  if (argc != 5) return 2;
  auto client = qel::embed::HubClient::from_env();
  if (!client) return print({{"error", client.error().message()}});
  auto path = client->get(argv[2], argv[3], argv[4]);
  if (!path) return print({{"error", path.error().message()}});
  return print({{"path", path->string()}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: embed_tool tokenize|locate|hub-get ...\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "tokenize") return tokenize(argc, argv);
  if (command == "locate") return locate(argc, argv);
  if (command == "hub-get") return hub_get(argc, argv);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
