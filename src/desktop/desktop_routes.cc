// The routes that hand a folder, a play's page or a site page to the
// desktop.
#include "desktop/server.h"

namespace desktop {

void Server::RegisterDesktopRoutes() {
  HandleRecord("/api/reveal", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, RevealTarget(r.target, r.slug));
  });
  HandleRecord("/api/open-web", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, OpenWeb(r.slug));
  });
  HandleRecord("/api/open-site", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, OpenSite(r.target));
  });
}

}  // namespace desktop
