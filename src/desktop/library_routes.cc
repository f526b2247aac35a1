// The library's routes: the catalog, the library folder and its usage,
// syncs, batches and single firmware downloads.
#include "base/url.h"
#include "desktop/server.h"
#include "library/library.h"
#include "platform/platform.h"

namespace desktop {
namespace {

// The catalog as the Core caches it: its compact JSON text is sent as is.
void ServeCatalog(core::Core& core, const Request& req, Response& res) {
  // Only the exact query value "1" asks for a refresh; any other value, or none, does not.
  auto catalog = core.Catalog(req.ctx, base::QueryValue(req.query, "refresh") == "1");
  if (!catalog) {
    // A catalog failure answers with status 502 rather than ReplyFailure's default.
    ReplyFailure(res, core::kNetwork, catalog.error().text(), 502);
    return;
  }
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  // The body is the cached JSON text itself, not re-encoded, so unlike Reply it carries no
  // trailing newline.
  res.body = *catalog->json;
}

// The bytes and files the library holds and the free space beside them.
void ServeUsage(const std::string& dir, Response& res) {
  auto usage = library::Library{dir}.Usage();
  base::Json j = base::Json::object();
  j["bytes"] = usage.bytes;
  j["files"] = usage.files;
  uint64_t free = 0;
  // With no library folder set, free space is not asked for and is reported as 0. A failed query
  // also gives 0, so 0 can mean either.
  if (!dir.empty()) free = platform::FreeSpace(dir).value_or(0);
  j["free"] = free;
  Reply(res, 200, j);
}

}  // namespace

void Server::RegisterLibraryRoutes() {
  HandleGet("/api/ready", [this](const Request&, Response& res) {
    Reply(res, 200, core::ToJson(core_.Ready()));
  });
  HandleGet("/api/catalog",
            [this](const Request& req, Response& res) { ServeCatalog(core_, req, res); });
  HandleGet("/api/library/usage",
            [this](const Request&, Response& res) { ServeUsage(store_->Get().libraryDir, res); });
  HandleRecord("/api/library/set", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.SetLibrary(r.dir, r.mode));
  });
  HandleRecord("/api/library/choose", [this](const ApiRequest&, const Request&, Response& res) {
    // The current library folder is passed to the picker along with the title.
    auto dir = Pick(hooks_.chooseDir, "folder", res, "选择玩法存储目录 / Choose library folder",
                    store_->Get().libraryDir);
    if (!dir) return;
    base::Json j = base::Json::object();
    j["dir"] = *dir;
    Reply(res, 200, j);
  });
  HandleRecord("/api/sync/start", [this](const ApiRequest&, const Request&, Response& res) {
    ReplyStatus(res, core_.StartSync());
  });
  HandleRecord("/api/sync/cancel", [this](const ApiRequest&, const Request&, Response& res) {
    // Cancel returns nothing, so the reply is ok whether or not a sync was running.
    core_.CancelSync();
    ReplyOk(res);
  });
  HandleRecord("/api/update/check", [this](const ApiRequest&, const Request&, Response& res) {
    // The reply does not carry the check's outcome; it is ok in every case.
    core_.CheckUpdatesInBackground();
    ReplyOk(res);
  });
  HandleRecord("/api/batch/start", [this](const ApiRequest& r, const Request&, Response& res) {
    // The list of slugs comes straight from the request record; the Core's status is the reply.
    ReplyStatus(res, core_.StartBatch(r.slugs));
  });
  HandleRecord("/api/batch/cancel", [this](const ApiRequest&, const Request&, Response& res) {
    // As with sync, the reply is ok whatever the batch's state was.
    core_.CancelBatch();
    ReplyOk(res);
  });
  HandleRecord("/api/firmware/fetch", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.FetchFirmware(r.slug));
  });
}

}  // namespace desktop
