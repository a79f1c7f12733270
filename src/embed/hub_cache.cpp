/*
 * Finds model files already in the local Hub cache, using only environment variables, the password
 * database and the file system. HubCache::get checks the names, turns the revision into a commit
 * id through its ref file and looks for the file in that commit's snapshot folder. Failing that,
 * it tries the revision itself as a commit id. Names are checked before they are joined into a
 * path, because a ".." component or an absolute name would lead out of the cache folder.
 */
#include "embed/hub_cache.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "common/io/whole_file.h"

namespace qel::embed {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = non_empty_env("HOME")) return std::filesystem::path(*home);
  struct passwd entry;
  struct passwd* found = nullptr;
  // The strings in entry point into this buffer, so it must outlive the copy of pw_dir into the
  // returned path.
  std::string buffer(16384, '\0');
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

// "~" and "~/x" name the home folder, as users write them in shell profiles.
std::optional<std::filesystem::path> expand_home(const std::string& value) {
  if (value == "~" || value.rfind("~/", 0) == 0) {
    auto home = home_folder();
    if (!home) return std::nullopt;
    // The slash is dropped along with the tilde: joining "/x" would replace the home folder
    // instead of extending it. "~user" does not get here and stays a literal path.
    return value.size() <= 2 ? *home : *home / value.substr(2);
  }
  return std::filesystem::path(value);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // status() follows links, so a dangling link reads as absent.
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

// File names follow the revision rule, so a nested name such as "a/b.json" is allowed.
bool is_safe_file_name(std::string_view name) { return is_safe_revision(name); }

// Accepts 40 lower-case hex digits, the text form of a SHA-1 commit id; upper-case digits are
// refused.
bool is_commit_like(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path, HubError> default_cache_root() {
  if (auto cache = non_empty_env("HF_HUB_CACHE")) {
    // A "~" value that cannot be expanded for want of a home folder is skipped like an unset one,
    // and the next variable is tried.
    if (auto path = expand_home(*cache)) return *path;
  }
  if (auto hf_home = non_empty_env("HF_HOME")) {
    if (auto path = expand_home(*hf_home)) return *path / "hub";
  }
  if (auto home = home_folder()) return *home / ".cache" / "huggingface" / "hub";
  return HubError::cache(
      "cannot determine the Hugging Face cache folder: no home folder found; set HF_HUB_CACHE or "
      "HF_HOME");
}

std::string repo_folder_name(std::string_view repo_id) {
  std::string name = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

bool is_safe_revision(std::string_view revision) {
  if (revision.empty() || revision.front() == '/') return false;
  if (revision.find('\0') != std::string_view::npos) return false;
  if (revision.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes size() so that a trailing slash yields an empty last component: for "a/",
  // start becomes 2, the component is empty and the text is refused. For "main", start becomes 5
  // and the loop ends.
  while (start <= revision.size()) {
    size_t slash = revision.find('/', start);
    if (slash == std::string_view::npos) slash = revision.size();
    std::string_view component = revision.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool is_safe_path_component(std::string_view text) {
  if (text.empty() || text.size() > 255 || text == "." || text == "..") return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path HubCache::repo_path(std::string_view repo_id) const { return root_ / repo_folder_name(repo_id); }

std::optional<std::string> HubCache::resolve_ref(std::string_view repo_id, std::string_view revision) const {
  // A NUL would cut the path short at the system call, naming a different file from the one asked
  // for.
  if (!is_safe_revision(revision) || repo_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto read = io::read_regular_file((repo_path(repo_id) / "refs" / std::string(revision)).string());
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // The ref's content becomes a folder name under snapshots, so it must pass the stricter check,
  // which allows no slash. Only the end was trimmed; a space or line break inside the text fails
  // here.
  if (!is_safe_path_component(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> HubCache::get(std::string_view repo_id, std::string_view revision,
                                                   std::string_view file_name) const {
  if (!is_safe_revision(revision) || !is_safe_file_name(file_name) || repo_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::filesystem::path snapshots = repo_path(repo_id) / "snapshots";
  if (auto commit = resolve_ref(repo_id, revision)) {
    std::filesystem::path candidate = snapshots / *commit / std::string(file_name);
    if (path_exists(candidate)) return candidate;
  }
  // Reached also when a ref was found but its snapshot lacks this file. A download by commit id
  // writes no ref, so this is the lookup that finds it again.
  if (is_commit_like(revision)) {
    std::filesystem::path candidate = snapshots / std::string(revision) / std::string(file_name);
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qel::embed
