// Download protocol (one file):
//
//   1. Create blobs/ and a temporary file in it (O_EXCL, unique name ending
//      in ".incomplete"); the body is written only there.
//   2. Request <endpoint>/<repo>/resolve/<revision>/<file> without automatic
//      redirects. For each hop: a 3xx answer contributes its headers and its
//      Location; a 2xx answer's body streams into the temporary file; a 4xx
//      or 5xx answer ends the download with an error. The token is sent only
//      to the endpoint's own origin, never to a CDN the Hub redirects to.
//   3. The commit id is the first X-Repo-Commit seen; the ETag is the
//      X-Linked-Etag (else ETag) of the hop that carried the commit. Both
//      must pass is_safe_path_component before anything is named after them.
//   4. fsync the temporary file, rename it to blobs/<etag>.
//   5. Publish snapshots/<commit>/<file> as a relative link to the blob
//      (made under a temporary name, then renamed over).
//   6. Unless the revision is the commit itself, write refs/<revision>
//      (temporary file, then rename).
// A failure at any step removes the temporary file: a partial download never
// appears under a final name. Steps 4-6 are each atomic, so a crash between
// them leaves at worst an unreferenced blob, which a later download reuses.
#include "embed/hub_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io/io_error.h"
#include "common/io/whole_file.h"

namespace qel::embed {

namespace {

std::string trim_ascii(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> token_from_env() {
  if (auto token = non_empty_env("HF_TOKEN")) {
    std::string trimmed = trim_ascii(*token);
    if (!trimmed.empty()) return trimmed;
  }
  std::optional<std::filesystem::path> token_path;
  if (auto path = non_empty_env("HF_TOKEN_PATH")) {
    token_path = *path;
  } else if (auto hf_home = non_empty_env("HF_HOME")) {
    token_path = std::filesystem::path(*hf_home) / "token";
  } else if (auto home = home_folder()) {
    token_path = *home / ".cache" / "huggingface" / "token";
  }
  if (!token_path) return std::nullopt;
  auto text = io::read_whole_file(token_path->string());
  if (!text) return std::nullopt;
  std::string trimmed = trim_ascii(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes everything but unreserved characters (and '/' when asked).
std::string url_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// scheme://host[:port] of a URL, lower-cased, for same-origin checks.
std::string origin_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  if (host_end == std::string_view::npos) host_end = url.size();
  return lower_ascii(url.substr(0, host_end));
}

std::string scheme_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? std::string() : lower_ascii(url.substr(0, scheme_end));
}

std::optional<std::string> proxy_env(const char* lower, const char* upper) {
  if (auto value = non_empty_env(lower)) return value;
  return non_empty_env(upper);
}

// "W/\"abc\"" -> "abc".
std::string normalize_etag(std::string_view raw) {
  std::string etag = trim_ascii(raw);
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device device;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%ld-%llu-%08x", static_cast<long>(getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)), device());
  return buffer;
}

// One HTTP response as the transfer callbacks see it.
struct Hop {
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  long status = 0;
  int fd = -1;  // body destination for a 2xx answer
  int write_errno = 0;
  std::string error_body;  // first bytes of a non-2xx body, for messages
  CURL* curl = nullptr;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

size_t take_header(Hop* hop, std::string_view line) {
  const size_t length = line.size();
  // A new status line starts a new response (a proxy's CONNECT answer, or an
  // interim 100 Continue): only the last response's headers count.
  if (line.rfind("HTTP/", 0) == 0) {
    hop->headers.clear();
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  hop->headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))), trim_ascii(line.substr(colon + 1)));
  return length;
}

// libcurl calls the two callbacks below from C: an exception must not unwind
// through it. A failed allocation aborts the transfer instead (returning a
// count other than the one given), reported as out of memory.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * count;
  try {
    return take_header(hop, std::string_view(data, length));
  } catch (...) {
    hop->write_errno = ENOMEM;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    try {
      if (hop->error_body.size() < 1024) {
        hop->error_body.append(data, std::min(length, 1024 - hop->error_body.size()));
      }
    } catch (...) {
      hop->write_errno = ENOMEM;
      return 0;
    }
    return length;
  }
  size_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(hop->fd, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      hop->write_errno = errno;
      return 0;  // aborts the transfer
    }
    written += static_cast<size_t>(n);
  }
  return length;
}

class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  Result<void, HubError> create(const std::filesystem::path& folder) {
    path_ = folder / (".tmp-" + unique_suffix() + ".incomplete");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int code = errno;
      std::string message = "cannot create " + path_.string() + ": " + io::os_error_text(code);
      path_.clear();
      return HubError::cache(message);
    }
    return {};
  }

  int fd() const { return fd_; }

  Result<void, HubError> truncate() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      return HubError::cache("cannot write " + path_.string() + ": " + io::os_error_text(errno));
    }
    return {};
  }

  // fsync, close and rename into place; afterwards nothing is left to clean.
  Result<void, HubError> commit_as(const std::filesystem::path& final_path) {
    if (::fsync(fd_) != 0) {
      return HubError::cache("cannot write " + path_.string() + ": " + io::os_error_text(errno));
    }
    ::close(fd_);
    fd_ = -1;
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
      return HubError::cache("cannot rename " + path_.string() + " to " + final_path.string() + ": " +
                             io::os_error_text(errno));
    }
    path_.clear();
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

Result<void, HubError> make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return HubError::cache("cannot create " + folder.string() + ": " + ec.message());
  return {};
}

// Writes `text` to `final_path` through a temporary file and a rename.
Result<void, HubError> write_file_atomically(const std::filesystem::path& final_path, std::string_view text) {
  QEL_TRY(make_folders(final_path.parent_path()));
  TempFile temp;
  QEL_TRY(temp.create(final_path.parent_path()));
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(temp.fd(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HubError::cache("cannot write " + final_path.string() + ": " + io::os_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  return temp.commit_as(final_path);
}

Result<void, HubError> link_atomically(const std::filesystem::path& target, const std::filesystem::path& link_path) {
  QEL_TRY(make_folders(link_path.parent_path()));
  const std::filesystem::path temp = link_path.parent_path() / (".tmp-" + unique_suffix() + ".link");
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    return HubError::cache("cannot link " + link_path.string() + ": " + io::os_error_text(errno));
  }
  if (::rename(temp.c_str(), link_path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return HubError::cache("cannot link " + link_path.string() + ": " + io::os_error_text(code));
  }
  return {};
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

}  // namespace

Result<HubClient, HubError> HubClient::from_env() {
  HubClientOptions options;
  QEL_ASSIGN_OR_RETURN(options.cache_root, default_cache_root());
  if (auto endpoint = non_empty_env("HF_ENDPOINT")) options.endpoint = *endpoint;
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  options.token = token_from_env();
  return HubClient(std::move(options));
}

HubClient::HubClient(HubClientOptions options) : options_(std::move(options)), cache_(options_.cache_root) {}

Result<std::filesystem::path, HubError> HubClient::get(std::string_view repo_id, std::string_view revision,
                                                       std::string_view file_name) const {
  if (auto cached = cache_.get(repo_id, revision, file_name)) return *cached;
  return download(repo_id, revision, file_name);
}

Result<std::filesystem::path, HubError> HubClient::download(std::string_view repo_id, std::string_view revision,
                                                            std::string_view file_name) const {
  if (repo_id.empty() || repo_id.find('\0') != std::string_view::npos) {
    return HubError::invalid_name("invalid model id \"" + std::string(repo_id) + "\"");
  }
  if (!is_safe_revision(revision)) {
    return HubError::invalid_name("invalid revision \"" + std::string(revision) +
                                  "\": it must not be empty, start with \"/\", or hold \"..\", \"\\\" or NUL");
  }
  if (!is_safe_revision(file_name)) {
    return HubError::invalid_name("invalid file name \"" + std::string(file_name) + "\"");
  }
  init_curl_once();

  const std::filesystem::path repo = cache_.repo_path(repo_id);
  const std::filesystem::path blobs = repo / "blobs";
  QEL_TRY(make_folders(blobs));
  TempFile body;
  QEL_TRY(body.create(blobs));

  const std::string origin = origin_of(options_.endpoint);
  std::string url = options_.endpoint + "/" + url_encode(repo_id, true) + "/resolve/" + url_encode(revision, false) +
                    "/" + url_encode(file_name, true);
  const std::string first_url = url;

  std::optional<std::string> commit;
  std::optional<std::string> etag;
  bool finished = false;
  for (int64_t hop_index = 0; hop_index <= options_.max_redirects; ++hop_index) {
    CurlHandle handle;
    if (handle.curl == nullptr) return HubError::request("cannot initialise libcurl");
    CURL* curl = handle.curl;
    Hop hop;
    hop.fd = body.fd();
    hop.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer fails instead of hanging a constructor forever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "qel_mcp_native; hf-hub");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

    // Proxies are chosen here rather than by libcurl so that every variable
    // (upper-case HTTP_PROXY included) is honoured the same way.
    const std::string scheme = scheme_of(url);
    std::optional<std::string> proxy =
        scheme == "https" ? proxy_env("https_proxy", "HTTPS_PROXY") : proxy_env("http_proxy", "HTTP_PROXY");
    if (!proxy) proxy = proxy_env("all_proxy", "ALL_PROXY");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (auto no_proxy = proxy_env("no_proxy", "NO_PROXY")) {
      curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy->c_str());
    }

    if (options_.token && origin_of(url) == origin) {
      const std::string authorization = "Authorization: Bearer " + *options_.token;
      handle.headers = curl_slist_append(handle.headers, authorization.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
    }

    QEL_TRY(body.truncate());
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      if (hop.write_errno != 0) {
        return HubError::cache("cannot write the download of " + first_url + ": " + io::os_error_text(hop.write_errno));
      }
      std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      return HubError::request("request error: " + url + ": " + detail);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);

    if (!commit) {
      if (auto repo_commit = hop.header("x-repo-commit")) {
        commit = *repo_commit;
        if (auto linked = hop.header("x-linked-etag")) {
          etag = normalize_etag(*linked);
        } else if (auto plain = hop.header("etag")) {
          etag = normalize_etag(*plain);
        }
      }
    }

    if (hop.status >= 300 && hop.status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr || location[0] == '\0') {
        return HubError::request("request error: " + url + ": status code " + std::to_string(hop.status) +
                                 " without a Location header");
      }
      url = location;
      continue;
    }
    if (hop.status < 200 || hop.status >= 300) {
      std::string message = "request error: " + url + ": status code " + std::to_string(hop.status);
      if (auto reason = hop.header("x-error-message")) message += " (" + *reason + ")";
      return HubError::request(message);
    }
    finished = true;
    break;
  }
  if (!finished) {
    return HubError::request("request error: " + first_url + ": more than " + std::to_string(options_.max_redirects) +
                             " redirects");
  }
  if (!commit) {
    return HubError::request("request error: " + first_url +
                             ": the answer carries no X-Repo-Commit header (is HF_ENDPOINT a Hub?)");
  }
  if (!is_safe_path_component(*commit)) {
    return HubError::request("request error: " + first_url + ": unusable commit id \"" + *commit + "\"");
  }
  if (!etag || etag->empty()) {
    return HubError::request("request error: " + first_url + ": the answer carries no ETag header");
  }
  if (!is_safe_path_component(*etag)) {
    return HubError::request("request error: " + first_url + ": unusable ETag \"" + *etag + "\"");
  }

  const std::filesystem::path blob = blobs / *etag;
  QEL_TRY(body.commit_as(blob));

  std::filesystem::path snapshot = repo / "snapshots" / *commit / std::string(file_name);
  // The link is relative so the cache folder can be moved as a whole.
  std::filesystem::path target = "..";
  const size_t depth = static_cast<size_t>(std::count(file_name.begin(), file_name.end(), '/'));
  for (size_t level = 0; level < depth; ++level) target /= "..";
  target = target / ".." / "blobs" / *etag;
  QEL_TRY(link_atomically(target, snapshot));

  if (revision != *commit) {
    QEL_TRY(write_file_atomically(repo / "refs" / std::string(revision), *commit));
  }
  return snapshot;
}

}  // namespace qel::embed
