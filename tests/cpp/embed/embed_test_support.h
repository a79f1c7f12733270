// Helpers shared by the embedder's tests: scoped environment variables and
// temporary folders.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qel::embed::testing {

// Sets (or unsets) variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would hold the same saved values and restore them a second time, at a moment of its
  // own.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Going backwards matters when a name was changed twice: set to "/hf" and then "/cache", it
    // returns to "/hf" first and to its original value last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Must run before the change. The old value is copied because a later setenv may invalidate the
  // pointer from getenv, and nullopt keeps "was not set" apart from "was empty".
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device device;
    // The process id and a random number keep tests that run at the same time out of each other's
    // folders.
    path_ = std::filesystem::temp_directory_path() /
            ("qel-embed-test-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Clears every variable that steers model resolution and the Hub client.
inline void clear_embed_env(ScopedEnv& env) {
  // HOME is not in the list, so a test that depends on it has to set it. The old values come back
  // when env is destroyed.
  for (const char* name : {"QEL_MCP_EMBED_MODEL_ID", "QEL_MCP_EMBED_REVISION", "QEL_MCP_EMBED_OFFLINE", "HF_HUB_CACHE",
                           "HF_HOME", "HF_ENDPOINT", "HF_TOKEN", "HF_TOKEN_PATH", "ALL_PROXY", "all_proxy",
                           "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    env.unset(name);
  }
}

}  // namespace qel::embed::testing
