#include "desktop/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/crypto.h"
#include "base/embedded.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "kestrel/build_config.h"
#include "library/library.h"
#include "platform/platform.h"
#include "syncer/manager.h"

namespace web {
const base::EmbeddedFile* Find(std::string_view name);
}

namespace desktop {
namespace {

bool TokenMatches(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string ReplacePlaceholders(std::string_view page,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < page.size()) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (page.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += page[i++];
  }
  return out;
}

std::string HTTPDate(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Parses a single "bytes=" range against `size`. Returns false when the
// header is malformed or unsatisfiable; sets `multi` when it lists more
// than one range (those are answered with the whole content).
bool ParseRange(std::string_view h, int64_t size, int64_t& start, int64_t& end, bool& multi) {
  multi = false;
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) {
    multi = true;
    return true;
  }
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  std::string a(h.substr(0, dash)), b(h.substr(dash + 1));
  auto num = [](const std::string& s, int64_t& out) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoll(s);
    return true;
  };
  if (a.empty()) {
    int64_t n;
    if (!num(b, n) || n == 0 || size == 0) return false;
    start = n >= size ? 0 : size - n;
    end = size - 1;
    return true;
  }
  if (!num(a, start) || start >= size) return false;
  if (b.empty()) {
    end = size - 1;
  } else {
    if (!num(b, end) || end < start) return false;
    if (end >= size) end = size - 1;
  }
  return true;
}

}  // namespace

void Reply(Response& res, int status, const base::Json& value) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = base::EncodeJSON(value) + "\n";
}

void Reply(Response& res, int status, const base::JsonMap& value) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = base::EncodeJSON(value) + "\n";
}

void Fail(Response& res, std::string_view code, std::string_view message, int status) {
  base::Json e = base::Json::object();
  e["code"] = code;
  e["error"] = message;
  Reply(res, status, e);
}

base::Json OK() {
  base::Json j = base::Json::object();
  j["ok"] = true;
  return j;
}

std::string PolicySource(std::string_view origin) {
  auto u = base::ParseUrl(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  std::string host = base::AsciiLower(u->host);
  // Only characters a host name or an IPv6 address can hold, so the value
  // can never end the directive or add another.
  bool ipv6 = host.find(':') != std::string::npos;
  auto allowed = ipv6 ? "0123456789abcdef:." : "abcdefghijklmnopqrstuvwxyz0123456789.-";
  if (host.find_first_not_of(allowed) != std::string::npos) return "";
  if (u->port.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string source = u->scheme + "://" + (ipv6 ? "[" + host + "]" : host);
  bool defaultPort = u->port.empty() || (u->scheme == "https" && u->port == "443") ||
                     (u->scheme == "http" && u->port == "80");
  if (!defaultPort) source += ":" + u->port;
  return source;
}

std::string ContentSecurityPolicy(std::string_view origin) {
  std::string images = fmt::format("'self' data: blob: {} {} {} {} {}", kestrel::kOriginDomestic,
                                   kestrel::kOriginIntl, kestrel::kFilesOrigin,
                                   kestrel::kCdnDomestic, kestrel::kCdnIntl);
  std::string extra = PolicySource(origin);
  bool configured = false;
  for (const char* known : {kestrel::kOriginDomestic, kestrel::kOriginIntl, kestrel::kFilesOrigin,
                            kestrel::kCdnDomestic, kestrel::kCdnIntl}) {
    configured = configured || extra == PolicySource(known);
  }
  if (!extra.empty() && !configured) images += " " + extra;
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "img-src {}; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      images);
}

std::string ContentType(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::AsciiLower(name.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

void ServeContent(const Request& req, Response& res, std::string_view name, std::string_view data,
                  const std::string& etag, int64_t modified) {
  int64_t size = static_cast<int64_t>(data.size());
  res.Set("Accept-Ranges", "bytes");
  if (!etag.empty()) res.Set("ETag", etag);
  if (modified > 0) res.Set("Last-Modified", HTTPDate(modified));
  std::string inm = req.Header("If-None-Match");
  bool notModified = false;
  if (!inm.empty()) {
    notModified = !etag.empty() && (inm == "*" || inm.find(etag) != std::string::npos);
  } else if (modified > 0) {
    auto since = base::ParseHTTPDate(req.Header("If-Modified-Since"));
    notModified = since && base::Clock::to_time_t(*since) >= modified;
  }
  if (notModified) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.Set("Content-Type", ContentType(name));
  std::string range = req.Header("Range");
  std::string ifRange = req.Header("If-Range");
  if (!range.empty() && !ifRange.empty() && ifRange != etag &&
      !(modified > 0 && ifRange == HTTPDate(modified))) {
    range.clear();  // the client's copy is stale: send everything
  }
  if (!range.empty()) {
    int64_t start = 0, end = 0;
    bool multi = false;
    if (!ParseRange(range, size, start, end, multi)) {
      res.status = 416;
      res.Set("Content-Range", fmt::format("bytes */{}", size));
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "invalid range: failed to overlap\n";
      return;
    }
    if (!multi) {
      res.status = 206;
      res.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
      res.body.assign(
          data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
      return;
    }
  }
  res.status = 200;
  res.body.assign(data);
}

Server::Server(std::string version, settings::Store* store, syncer::Manager* sync,
               flasher::JobManager* flash, device::Runner* runner)
    : version_(std::move(version)),
      store_(store),
      systemLanguage_(platform::UILanguage()),
      core_(version_, store, sync, flash, runner) {
  auto random = base::RandomBytes(24);
  if (!random) {
    base::Log("secure random source failed");
    std::abort();
  }
  token_ = base::HexEncode(*random);
  sync->OnIndex = [this] { core_.Invalidate(); };
  RegisterRoutes();
  RegisterDeviceRoutes();
}

Server::~Server() {
  core_.StopSync();
  sync().OnIndex = nullptr;
}

void Server::ServeHTTP(const Request& req, Response& res) {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Content-Security-Policy", Policy());
  const std::string& path = req.path;
  if (path.starts_with("/api/")) {
    res.Set("Cache-Control", "no-store");
    if (!TokenMatches(req.Header("X-Plays-Token"), token_)) {
      res.Text(403, "Forbidden");
      return;
    }
    Api(req, res);
    return;
  }
  if (path.starts_with("/media/")) {
    Media(req, res);
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.Text(405, "Method not allowed");
    return;
  }
  if (path == "/" || path == "/index.html") {
    Page(res);
    return;
  }
  res.Set("Cache-Control", "no-cache");
  Static(req, res);
}

std::string Server::Policy() {
  std::string origin = Origin();
  std::lock_guard lock(policyMu_);
  if (policy_.empty() || origin != policyOrigin_) {
    policy_ = ContentSecurityPolicy(origin);
    policyOrigin_ = origin;
  }
  return policy_;
}

void Server::Api(const Request& req, Response& res) {
  if (req.path.starts_with("/api/ble/")) {
    if (ble) {
      ble(req, res);
    } else if (req.path == "/api/ble/state") {
      base::Json j = base::Json::object();
      j["supported"] = false;
      Reply(res, 200, j);
    } else {
      Fail(res, "ble_unavailable", "bluetooth is not available");
    }
    return;
  }
  if (req.method == "GET") {
    auto it = gets_.find(req.path);
    if (it == gets_.end()) {
      res.Text(404, "404 page not found");
      return;
    }
    it->second(req, res);
    return;
  }
  if (req.method == "POST") {
    // The listener delivers at most one byte past the limit, so a longer
    // body was cut and cannot be decoded.
    if (req.body.size() > kMaxBody) {
      Fail(res, "request", "http: request body too large");
      return;
    }
    auto it = posts_.find(req.path);
    if (it != posts_.end()) {
      it->second(req, res);
      return;
    }
    // Every other path reads the request record before the table decides.
    if (auto rec = DecodeApiRequest(req.body); !rec) {
      Fail(res, "request", rec.error().text());
      return;
    }
    res.Text(404, "404 page not found");
    return;
  }
  res.Text(405, "Method not allowed");
}

void Server::Page(Response& res) {
  const base::EmbeddedFile* page = web::Find("index.html");
  if (!page) {
    res.Text(404, "404 page not found");
    return;
  }
  res.status = 200;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.Set("Cache-Control", "no-store");
  res.body = ReplacePlaceholders(page->data, {{"__TOKEN__", token_},
                                              {"__NATIVE__", chooseDir ? "true" : "false"},
                                              {"__VERSION__", version_}});
}

void Server::Static(const Request& req, Response& res) {
  std::string name = base::CleanPath(req.path);
  if (name.starts_with("/")) name.erase(0, 1);
  const base::EmbeddedFile* f = name.empty() || name == "." ? nullptr : web::Find(name);
  if (!f) {
    res.Text(404, "404 page not found");
    return;
  }
  // Embedded files change only with the binary: a digest of the bytes is a
  // stable validator.
  static std::mutex mu;
  static std::map<std::string, std::string> etags;
  std::string etag;
  {
    std::lock_guard lock(mu);
    auto& e = etags[name];
    if (e.empty()) e = "\"" + base::HexEncode(base::Sha256(f->data)).substr(0, 16) + "\"";
    etag = e;
  }
  ServeContent(req, res, name, f->data, etag, 0);
}

void Server::Media(const Request& req, Response& res) {
  std::string root = store_ ? store_->Get().libraryDir : "";
  auto notFound = [&] { res.Text(404, "404 page not found"); };
  if (root.empty()) return notFound();
  library::Library lib{root};
  auto resolved = lib.Resolve(std::string_view(req.path).substr(7));
  if (!resolved) return notFound();
  // Never follow a link: open the last element without following it, and
  // refuse a file whose real location lies outside the library.
  platform::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return notFound();
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  char real[PATH_MAX], realRoot[PATH_MAX];
  if (!::realpath(resolved->c_str(), real) || !::realpath(root.c_str(), realRoot) ||
      !std::string_view(real).starts_with(std::string(realRoot) + "/")) {
    return notFound();
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pread(fd.Get(), data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  data.resize(off);
  res.Set("Cache-Control", "no-cache");
  ServeContent(req, res, base::BaseName(*resolved), data, "", st.st_mtime);
}

}  // namespace desktop
