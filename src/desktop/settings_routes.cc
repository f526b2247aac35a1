// The application's own routes: its settings, and the check for a newer
// release with the opening of its announced links.
#include "core/update.h"
#include "desktop/server.h"
#include "kestrel/build_config.h"

namespace desktop {
namespace {

// Accepts a URL only when it starts with one of the two build-configured prefixes, for files or
// for releases.
bool AllowedUpdateURL(std::string_view url) {
  return url.starts_with(kestrel::kUpdatePrefixFiles) ||
         url.starts_with(kestrel::kUpdatePrefixReleases);
}

}  // namespace

void Server::RegisterSettingsRoutes() {
  HandleRecord("/api/settings", [this](const ApiRequest& r, const Request&, Response& res) {
    // The language is applied before the origin, so a failed language answers its error and leaves
    // the origin unchanged; an empty field leaves that setting as it is.
    if (!r.language.empty()) {
      if (auto s = core_.SetLanguage(r.language); !s) return ReplyError(res, s.error());
    }
    if (!r.origin.empty()) {
      if (auto s = SwitchOrigin(r.origin); !s) return ReplyError(res, s.error());
    }
    ReplyOk(res);
  });
  HandleGet("/api/app-update", [this](const Request& req, Response& res) {
    // A new client is built on each check, trusting the extra certificate file the Core reports.
    const base::http::Client http(core::AppUpdateClientOptions(core_.ExtraCaFile()));
    auto update = core::CheckAppUpdate(req.ctx, &http, core_.ReleaseManifestUrl());
    if (!update) return ReplyError(res, update.error());
    Reply(res, 200, core::ToJson(*update));
  });
  HandleRecord("/api/open-update", [this](const ApiRequest& r, const Request&, Response& res) {
    // Refused both when there is no window browser hook and for any URL outside the allowed
    // prefixes.
    if (!hooks_.openURL || !AllowedUpdateURL(r.url)) {
      return ReplyError(res, base::Error("not available"));
    }
    ReplyStatus(res, hooks_.openURL(r.url));
  });
}

}  // namespace desktop
