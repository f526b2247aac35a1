// The Bluetooth bridge's paths under "/api/ble/": served by the bridge when
// there is one; without it the page learns that Bluetooth is unsupported.
#include "ble/bridge.h"
#include "desktop/server.h"

namespace desktop {

void Server::ServeBle(const Request& req, Response& res) {
  if (hooks_.ble) {
    hooks_.ble(req, res);
  } else if (req.path == "/api/ble/state") {
    base::Json j = base::Json::object();
    j["supported"] = false;
    Reply(res, 200, j);
  } else {
    ReplyFailure(res, ble::kCodeUnavailable, "bluetooth is not available");
  }
}

}  // namespace desktop
