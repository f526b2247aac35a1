// The one HTTP handler behind the window and the loopback listener: the page
// with its per-run token, the static files, library pictures and the API.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "settings/settings.h"

namespace desktop {

using base::http::Request;
using base::http::Response;

// Writes a JSON reply: the value, then a newline.
void Reply(Response& res, int status, const base::Json& value);
void Reply(Response& res, int status, const base::JsonMap& value);
// Writes an apiError {code, error} with status 400 (or `status`).
void Fail(Response& res, std::string_view code, std::string_view message, int status = 400);
base::Json OK();

class Server {
 public:
  // Creates the per-run token from the secure random source (aborting the
  // process if that fails) and reads the system language.
  Server(std::string version, settings::Store* store);
  virtual ~Server() = default;

  void ServeHTTP(const Request& req, Response& res);

  const std::string& token() const { return token_; }
  const std::string& version() const { return version_; }
  const std::string& systemLanguage() const { return systemLanguage_; }
  settings::Store* settings() const { return store_; }

  // Native hooks; each may be empty. Set before serving starts.
  std::function<base::Result<std::string>(const std::string& title, const std::string& current)>
      chooseDir;
  std::function<base::Result<std::string>(const std::string& title)> chooseFile;
  std::function<base::Result<std::string>(const std::string& title)> chooseImage;
  std::function<base::Status(const std::string& path)> reveal;
  std::function<base::Status(const std::string& url)> openURL;
  // The Bluetooth bridge's handler, when there is one.
  base::http::Handler ble;

  // API routes by exact path. Later packages register their endpoints here
  // before serving starts.
  using Route = std::function<void(const Request&, Response&)>;
  void HandleGet(const std::string& path, Route route) { gets_[path] = std::move(route); }
  void HandlePost(const std::string& path, Route route) { posts_[path] = std::move(route); }

  // The body limit of API posts.
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  void Api(const Request& req, Response& res);
  void Page(Response& res);
  void Static(const Request& req, Response& res);
  void Media(const Request& req, Response& res);

  std::string version_;
  settings::Store* store_;
  std::string token_;
  std::string systemLanguage_;
  std::map<std::string, Route> gets_;
  std::map<std::string, Route> posts_;
};

// The content-security policy sent with every answer.
std::string ContentSecurityPolicy();

// Serves `data` as a file: content type from `name`, conditional requests
// against `etag` and `modified` (either may be empty / zero), and a single
// byte range. Sets status, headers and body of `res`.
void ServeContent(const Request& req, Response& res, std::string_view name, std::string_view data,
                  const std::string& etag, int64_t modifiedUnix);

// The content type for a file name by its extension.
std::string ContentType(std::string_view name);

}  // namespace desktop
