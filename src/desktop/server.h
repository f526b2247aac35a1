// The one HTTP handler behind the window and the loopback listener: the page
// with its per-run token, the static files, library pictures and the API.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "core/core.h"
#include "desktop/profiles.h"
#include "settings/settings.h"

namespace account {
class AccountClient;
}

namespace desktop {

using base::http::Request;
using base::http::Response;

// Writes a JSON reply: the value, then a newline.
void Reply(Response& res, int status, const base::Json& value);
void Reply(Response& res, int status, const base::JsonMap& value);
// Writes {"ok": true} with status 200.
void ReplyOk(Response& res);
// Codes of the server's own refusals, beside those of the packages it
// answers for (core, device, syncer, ble). Every code the page receives is a
// declared base::Code: the page keeps a text for each.
inline constexpr base::Code kWorker{"worker"};       // serial ports cannot be listed
inline constexpr base::Code kNoPicker{"no_picker"};  // no native picker in this mode

// Writes an apiError {code, error} with status 400 (or `status`).
void ReplyFailure(Response& res, base::Code code, std::string_view message, int status = 400);
// The code and status the page receives for a failure of an operation:
// 400 with the failure's code, "other" when it has none.
void ReplyError(Response& res, const base::Error& e);
// Answers "ok" or the failure.
void ReplyStatus(Response& res, const base::Status& status);

// Runs the native picker `hook` with `args` for a route. Without the picker
// ("folder" or "file" names its kind), or when it fails, the failure is
// answered and nothing comes back; a cancelled picker gives "".
template <typename Hook, typename... Args>
std::optional<std::string> Pick(const Hook& hook, std::string_view kind, Response& res,
                                const Args&... args) {
  if (!hook) {
    ReplyFailure(res, kNoPicker, fmt::format("native {} picker unavailable", kind));
    return std::nullopt;
  }
  auto chosen = hook(args...);
  if (!chosen) {
    ReplyError(res, chosen.error());
    return std::nullopt;
  }
  return *chosen;
}

// What the server reaches on the desktop, given when it is made. Each may be
// empty: the pickers exist only in the window ("native" mode).
struct NativeHooks {
  // The pickers answer "" when cancelled.
  std::function<base::Result<std::string>(const std::string& title, const std::string& current)>
      chooseDir;
  std::function<base::Result<std::string>(const std::string& title)> chooseFile;
  std::function<base::Result<std::string>(const std::string& title)> chooseImage;
  // Shows a folder in the file manager.
  std::function<base::Status(const std::string& path)> reveal;
  // Opens a URL in the system browser.
  std::function<base::Status(const std::string& url)> openURL;
  // The Bluetooth bridge's handler, when there is one.
  base::http::Handler ble;
};

// The request record: the JSON body of most API posts. Every key is
// optional; the three flags are true when absent.
struct ApiRequest {
  std::string language, origin, url, dir, mode, slug, port, target, variant, path, sn;
  std::vector<std::string> slugs;
  bool fullBackup = true;
  bool allowIdVault = true;
  bool allowRelocatorV2 = true;
};
// Decodes the first JSON value of `body`; an empty body is an empty record.
base::Result<ApiRequest> DecodeApiRequest(std::string_view body);

class Server {
 public:
  // Creates the per-run token from the secure random source (aborting the
  // process if that fails), reads the system language and builds the Core.
  Server(std::string version, settings::Store* store, syncer::Manager* sync,
         flasher::JobManager* flash, device::Runner* runner, core::CoreOptions options = {},
         NativeHooks hooks = {});
  virtual ~Server() = default;

  void ServeHTTP(const Request& req, Response& res);
  // The refusals that the head decides (an API call without the token, a
  // page or file asked for with a method other than GET or HEAD), with the
  // headers every answer carries. ServeHTTP applies them first; a listener
  // asks before it reads a body, so a refused body is never read.
  bool Admits(const Request& head, Response& res);

  const std::string& token() const { return token_; }
  const std::string& version() const { return version_; }
  const std::string& systemLanguage() const { return systemLanguage_; }
  settings::Store* settings() const { return store_; }
  core::Core& core() { return core_; }
  // The window's pickers are there: the page offers them.
  bool native() const { return static_cast<bool>(hooks_.chooseDir); }
  const NativeHooks& hooks() const { return hooks_; }

  // The community account client; replaced by the origin switch while
  // requests are served, so callers keep the pointer they got.
  std::shared_ptr<account::AccountClient> Account() const;
  void SetAccount(std::shared_ptr<account::AccountClient> client);

  // The community site origin in force: the account client's, else the
  // catalog client's, else the one the settings give.
  std::string Origin() const;
  // Switches the site and the account client with it.
  base::Status SwitchOrigin(const std::string& origin);
  // Hand a named site page, a play's page or a folder to the desktop.
  base::Status OpenSite(const std::string& target);
  base::Status OpenWeb(const std::string& slug);
  base::Status RevealTarget(const std::string& target, const std::string& slug);
  // The state snapshot the page polls: its keys in byte order.
  base::Json StateSnapshot();

  // API routes by exact path. Later packages register their endpoints here
  // before serving starts.
  using Route = std::function<void(const Request&, Response&)>;
  void HandleGet(const std::string& path, Route route) { gets_[path] = std::move(route); }
  void HandlePost(const std::string& path, Route route) { posts_[path] = std::move(route); }
  // A post route that reads the request record; an undecodable body is
  // answered with code "request" before `route` runs.
  using RecordRoute = std::function<void(const ApiRequest&, const Request&, Response&)>;
  void HandleRecord(const std::string& path, RecordRoute route);

  // The body limit of API posts.
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  void Api(const Request& req, Response& res);
  // The route table, one section per file (*_routes.cc).
  void RegisterRoutes();
  void RegisterLibraryRoutes();
  void RegisterDeviceRoutes();
  void RegisterBackupRoutes();
  void RegisterCommunityRoutes();
  void RegisterSettingsRoutes();
  void RegisterDesktopRoutes();
  // "/api/ble/...": the bridge's own paths, served by its handler.
  void ServeBle(const Request& req, Response& res);
  void Page(Response& res);
  void Static(const Request& req, Response& res);
  void Media(const Request& req, Response& res);

  std::string version_;
  settings::Store* store_;
  const NativeHooks hooks_;
  std::string token_;
  std::string systemLanguage_;
  std::map<std::string, Route> gets_;
  std::map<std::string, Route> posts_;
  core::Core core_;
  ProfileStore profiles_;  // in the Core's state folder
  mutable std::mutex accountMu_;
  std::shared_ptr<account::AccountClient> account_;  // guarded by accountMu_
  // The policy follows the origin in force; rebuilt only when it changes.
  std::string Policy();
  std::mutex policyMu_;
  std::string policyOrigin_;  // guarded by policyMu_
  std::string policy_;        // guarded by policyMu_
  // The validators of the embedded files, made on first use.
  std::mutex etagMu_;
  std::map<std::string, std::string> etags_;  // guarded by etagMu_
};

// The content-security policy sent with every answer. Pictures may also
// come from `origin`, the community site in force, when it is an http or
// https origin that is not one of the configured ones.
std::string ContentSecurityPolicy(std::string_view origin = "");

// `origin` as a policy source ("https://host:8443"), or "" when it is not
// an http or https URL with a plain host.
std::string PolicySource(std::string_view origin);

// Serves `data` as a file: content type from `name`, conditional requests
// against `etag` and `modified` (either may be empty / zero), and a single
// byte range. Sets status, headers and body of `res`.
void ServeContent(const Request& req, Response& res, std::string_view name, std::string_view data,
                  const std::string& etag, int64_t modifiedUnix);

// The content type for a file name by its extension.
std::string ContentType(std::string_view name);

}  // namespace desktop
