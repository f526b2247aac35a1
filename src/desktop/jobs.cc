// The routes that read or reset the device job manager itself.
#include "desktop/server.h"
#include "flasher/manager.h"

namespace desktop {

base::Json Server::flashState() {
  if (flasher::JobManager* m = flash()) return m->Snapshot().ToJson();
  return flasher::JobState{}.ToJson();
}

void Server::RegisterDeviceRoutes() {
  HandleRecord("/api/flash/reset", [this](const ApiRequest&, const Request&, Response& res) {
    if (flasher::JobManager* m = flash()) m->Reset();
    Reply(res, 200, OK());
  });
}

}  // namespace desktop
