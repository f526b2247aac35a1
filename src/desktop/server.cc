// The server itself: the token check, the dispatch of API routes, the page
// with its token, the embedded files and the library's pictures.
#include "desktop/server.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/embedded.h"
#include "base/file.h"
#include "base/log.h"
#include "library/library.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace web {
// Looks up an embedded file by name without a leading slash, as Page and Static call it; null
// means no such file.
const base::EmbeddedFile* Find(std::string_view name);
}

namespace desktop {
namespace {

bool TokenMatches(const std::string& got, const std::string& want) {
  // The lengths are compared first. CRYPTO_memcmp then takes the same time wherever the bytes
  // differ, so the timing does not show how much of the token matched.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Scans left to right. At each position the first matching key is replaced, and scanning resumes
// after it, so a value is never scanned again even if it contains another key.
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
    // Characters outside any key are copied one at a time.
    if (!replaced) out += page[i++];
  }
  return out;
}

// True when `path` lies inside the folder `root` once every link on the
// way is followed.
bool Inside(const std::string& path, const std::string& root) {
  std::error_code ec;
  // canonical fails for a path that does not exist, and that counts as outside.
  std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return false;
  std::string realRoot = std::filesystem::canonical(root, ec).string();
  // The added "/" keeps a sibling such as "/lib2" from passing for root "/lib", and it excludes
  // the root itself.
  return !ec && real.starts_with(realRoot + "/");
}

}  // namespace

void Reply(Response& res, int status, const base::Json& value) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  // Every JSON reply ends with a newline.
  res.body = base::EncodeJSON(value) + "\n";
}

void Reply(Response& res, int status, const base::JsonMap& value) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = base::EncodeJSON(value) + "\n";
}

void ReplyFailure(Response& res, base::Code code, std::string_view message, int status) {
  base::Json e = base::Json::object();
  e["code"] = code.name();
  e["error"] = message;
  Reply(res, status, e);
}

void ReplyOk(Response& res) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  Reply(res, 200, j);
}

Server::Server(std::string version, settings::Store* store, syncer::Manager* sync,
               flasher::JobManager* flash, device::Runner* runner, core::CoreOptions options,
               NativeHooks hooks)
    : version_(std::move(version)),
      store_(store),
      hooks_(std::move(hooks)),
      systemLanguage_(platform::UILanguage()),
      core_(version_, store, sync, flash, runner, std::move(options)),
      profiles_(core_.StateDir()) {
  // 24 random bytes give a 48-character hex token.
  auto random = base::RandomBytes(24);
  if (!random) {
    base::Log("secure random source failed");
    // The process stops rather than serve the API without a random token.
    std::abort();
  }
  token_ = base::HexEncode(*random);
  RegisterRoutes();
}

void Server::ServeHTTP(const Request& req, Response& res) {
  // Admits sets the shared headers on every answer, refusals included, before any routing.
  if (!Admits(req, res)) return;
  const std::string& path = req.path;
  if (path.starts_with("/api/")) {
    Api(req, res);
    return;
  }
  if (path.starts_with("/media/")) {
    Media(req, res);
    return;
  }
  if (path == "/" || path == "/index.html") {
    Page(res);
    return;
  }
  // no-cache lets the browser keep static files but revalidate them against the ETag each time.
  res.Set("Cache-Control", "no-cache");
  Static(req, res);
}

bool Server::Admits(const Request& head, Response& res) {
  res.Set("X-Content-Type-Options", "nosniff");
  // Policy rebuilds the header only when the site in force changes.
  res.Set("Content-Security-Policy", Policy());
  const std::string& path = head.path;
  if (path.starts_with("/api/")) {
    res.Set("Cache-Control", "no-store");
    // A missing header reads as "", which fails the length check.
    if (TokenMatches(head.Header("X-Plays-Token"), token_)) return true;
    res.Text(403, "Forbidden");
    return false;
  }
  // Library pictures are served without the token (image tags cannot send
  // one), whatever the method.
  if (path.starts_with("/media/") || head.method == "GET" || head.method == "HEAD") return true;
  res.Text(405, "Method not allowed");
  return false;
}

std::string Server::Policy() {
  // Origin is read before policyMu_ is taken, so the account lock and the policy lock are never
  // held together.
  std::string origin = Origin();
  std::lock_guard lock(policyMu_);
  // An empty policy_ marks the first call.
  if (policy_.empty() || origin != policyOrigin_) {
    policy_ = ContentSecurityPolicy(origin);
    policyOrigin_ = origin;
  }
  return policy_;
}

void Server::Api(const Request& req, Response& res) {
  // BLE paths go to their own handler before the method tables, whatever the method.
  if (req.path.starts_with("/api/ble/")) {
    ServeBle(req, res);
    return;
  }
  if (req.method == "GET") {
    auto it = gets_.find(req.path);
    if (it == gets_.end()) {
      res.Text(404, "404 page not found");
      return;
    }
    // A path registered for GET runs with the raw request.
    it->second(req, res);
    return;
  }
  if (req.method == "POST") {
    // The listener delivers at most one byte past the limit, so a longer
    // body was cut and cannot be decoded.
    if (req.body.size() > kMaxBody) {
      ReplyFailure(res, core::kRequest, "http: request body too large");
      return;
    }
    auto it = posts_.find(req.path);
    if (it != posts_.end()) {
      it->second(req, res);
      return;
    }
    // Every other path reads the request record before the table decides.
    if (auto rec = DecodeApiRequest(req.body); !rec) {
      ReplyFailure(res, core::kRequest, rec.error().text());
      return;
    }
    res.Text(404, "404 page not found");
    return;
  }
  // Any method other than GET or POST gets 405, even with a valid token.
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
  // no-store because the page carries the token, which is drawn anew each time a Server is built.
  res.Set("Cache-Control", "no-store");
  // __NATIVE__ becomes the text true or false, whichever native() reports.
  res.body = ReplacePlaceholders(page->data, {{"__TOKEN__", token_},
                                              {"__NATIVE__", native() ? "true" : "false"},
                                              {"__VERSION__", version_}});
}

void Server::Static(const Request& req, Response& res) {
  std::string name = base::CleanPath(req.path);
  if (name.starts_with("/")) name.erase(0, 1);
  // After the leading slash is removed, an empty name or "." maps to no file.
  const base::EmbeddedFile* f = name.empty() || name == "." ? nullptr : web::Find(name);
  if (!f) {
    res.Text(404, "404 page not found");
    return;
  }
  // Embedded files change only with the binary: a digest of the bytes is a
  // stable validator.
  std::string etag;
  {
    std::lock_guard lock(etagMu_);
    auto& e = etags_[name];
    // The quoted first 16 hex digits of the SHA-256 digest are computed once per name and cached
    // under etagMu_.
    if (e.empty()) e = "\"" + base::HexEncode(base::Sha256(f->data)).substr(0, 16) + "\"";
    etag = e;
  }
  // Embedded files pass 0 as their time, so only the ETag validates them.
  ServeContent(req, res, name, f->data, etag, 0);
}

void Server::Media(const Request& req, Response& res) {
  // Without a settings store or a library folder, every media request gets 404.
  std::string root = store_ ? store_->Get().libraryDir : "";
  auto notFound = [&] { res.Text(404, "404 page not found"); };
  if (root.empty()) return notFound();
  library::Library lib{root};
  // substr(7) removes "/media/", which is seven characters, and the library resolves the rest.
  auto resolved = lib.Resolve(std::string_view(req.path).substr(7));
  if (!resolved) return notFound();
  // Never follow a link: open the last element without following it, and
  // refuse a file whose real location lies outside the library.
  if (!Inside(*resolved, root)) return notFound();
  auto file = platform::ReadRegularFile(*resolved, {.followLink = false});
  if (!file) return notFound();
  res.Set("Cache-Control", "no-cache");
  // Media answers carry the file's modification time and no ETag.
  ServeContent(req, res, base::BaseName(*resolved), file->data, "", file->modifiedUnix);
}

}  // namespace desktop
