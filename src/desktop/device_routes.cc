// The device routes: serial ports, installs, the factory restore and the
// firmware backup, the wireless install's plan, and the job manager itself.
#include <chrono>

#include "desktop/server.h"

namespace desktop {
namespace {

// Caps how long the port listing may run. The deadline is layered on the request's own context, so
// whichever ends first stops the listing.
constexpr auto kPortsDeadline = std::chrono::seconds(20);

// The serial ports the device runner finds, within a deadline.
void ServePorts(const core::Core& core, const Request& req, Response& res) {
  // The derived context is released with cancel as soon as the listing returns, whether it
  // succeeded or not.
  auto op = base::Context::WithTimeout(req.ctx, kPortsDeadline);
  auto ports = core.Ports(op.ctx);
  op.cancel();
  // A failed listing is answered with the worker error code and the error's text, at
  // ReplyFailure's default status.
  if (!ports) {
    ReplyFailure(res, kWorker, ports.error().text());
    return;
  }
  Reply(res, 200, *ports);
}

}  // namespace

void Server::RegisterDeviceRoutes() {
  HandleGet("/api/ports",
            [this](const Request& req, Response& res) { ServePorts(core_, req, res); });
  HandleRecord("/api/file/choose", [this](const ApiRequest&, const Request&, Response& res) {
    // An empty result ends the handler without writing anything further here; otherwise the chosen
    // path goes back under "path".
    auto path = Pick(hooks_.chooseFile, "file", res, "选择固件文件 / Choose a firmware file");
    if (!path) return;
    base::Json j = base::Json::object();
    j["path"] = *path;
    Reply(res, 200, j);
  });
  HandleRecord("/api/flash/start", [this](const ApiRequest& r, const Request&, Response& res) {
    // The play named by slug goes to the given serial port, and the Core's status becomes the
    // reply.
    ReplyStatus(res, core_.StartFlash(r.slug, r.port));
  });
  HandleRecord("/api/flash/file", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.StartFlashFile(r.path, r.port));
  });
  HandleRecord("/api/flash/reset", [this](const ApiRequest&, const Request&, Response& res) {
    // The reply is ok whatever state the job was in, because the reset returns nothing to check.
    core_.ResetDeviceJob();
    ReplyOk(res);
  });
  HandleRecord("/api/restore/start", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.StartRestoreVariant(r.fullBackup, r.variant));
  });
  HandleRecord("/api/restore/cancel", [this](const ApiRequest&, const Request&, Response& res) {
    ReplyStatus(res, core_.CancelRestore());
  });
  HandleRecord("/api/firmware-backup/start",
               [this](const ApiRequest&, const Request&, Response& res) {
                 ReplyStatus(res, core_.StartBackup());
               });
  HandleRecord("/api/wireless/plan", [this](const ApiRequest& r, const Request&, Response& res) {
    // The two flags from the request are passed to the planner as they stand. A planning failure
    // is passed through as its error; otherwise the plan goes out as JSON.
    auto plan = core_.PlanWirelessWithCaps(r.slug, r.allowIdVault, r.allowRelocatorV2);
    if (!plan) return ReplyError(res, plan.error());
    Reply(res, 200, core::ToJson(*plan));
  });
}

}  // namespace desktop
