// Placeholder for the device job routes until the device job manager is
// built in.
#include "desktop/server.h"

namespace desktop {

base::Json Server::flashState() {
  base::Json j = base::Json::object();
  j["active"] = false;
  j["stage"] = "idle";
  j["percent"] = 0;
  j["logs"] = base::Json::array();
  return j;
}

void Server::RegisterDeviceRoutes() {
  HandleRecord("/api/flash/reset",
               [](const ApiRequest&, const Request&, Response& res) { Reply(res, 200, OK()); });
}

}  // namespace desktop
