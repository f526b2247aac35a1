// The community routes: the proxy to the community site, the device
// profiles the editor saves, the product of a device and the picture the
// editor sends.
#include "base/crypto.h"
#include "base/file.h"
#include "desktop/community.h"
#include "desktop/profiles.h"
#include "desktop/server.h"
#include "factory/factory.h"
#include "kestrel/build_config.h"
#include "platform/files.h"

namespace desktop {
namespace {

// 40 << 20 is 41,943,040 bytes (40 MiB), the largest picture file that will be read.
constexpr int64_t kMaxPicture = 40 << 20;

// The chosen picture as the page receives it.
base::Result<base::Json> ReadPicture(const std::string& path) {
  base::Json out = base::Json::object();
  // An empty path gives an empty object with no name or data, and the disk is not touched.
  if (path.empty()) return out;
  auto file = platform::ReadRegularFile(path, {.maxSize = kMaxPicture});
  // A path that is not a regular file and one over kMaxPicture both report "the picture is too
  // large", while any other read error is passed on as it is.
  if (!file && (file.error().Is(platform::kNotRegular) || file.error().Is(platform::kTooLarge))) {
    return base::Fail("the picture is too large");
  }
  if (!file) return base::Fail(file.error());
  // The page receives {"name": base name of the path, "data": Base64 of the file's bytes}.
  out["name"] = base::BaseName(path);
  out["data"] = base::Base64Encode(file->data);
  return out;
}

// A body that DecodeKestrelSave rejects is a "request" failure and a store failure is "other", so
// the page can tell a bad save from a storage problem.
void SaveProfile(ProfileStore& profiles, const Request& req, Response& res) {
  auto save = DecodeKestrelSave(req.body);
  if (!save) {
    ReplyFailure(res, core::kRequest, save.error().text());
    return;
  }
  auto r = profiles.SaveKestrel(*save);
  if (!r) {
    ReplyFailure(res, core::kOther, r.error().text());
    return;
  }
  ReplyOk(res);
}

void LoadProfile(const ProfileStore& profiles, const std::string& sn, Response& res) {
  auto loaded = profiles.LoadKestrel(sn);
  if (!loaded) {
    ReplyFailure(res, core::kOther, loaded.error().text());
    return;
  }
  base::Json j = base::Json::object();
  // Three outcomes: a load error answers "other", no stored record gives {"record": null}, and a
  // found record is converted with ToJson.
  j["record"] = *loaded ? ToJson(**loaded) : base::Json(nullptr);
  Reply(res, 200, j);
}

}  // namespace

void Server::RegisterCommunityRoutes() {
  HandlePost("/api/community", [this](const Request& req, Response& res) {
    // The client is held in a local for the whole call; a null one reaches ServeCommunity, which
    // answers "community account unavailable".
    auto client = Account();
    ServeCommunity(client.get(), req, res);
  });
  HandlePost("/api/kestrel/save",
             [this](const Request& req, Response& res) { SaveProfile(profiles_, req, res); });
  HandleRecord("/api/kestrel/load", [this](const ApiRequest& r, const Request&, Response& res) {
    LoadProfile(profiles_, r.sn, res);
  });
  HandleRecord("/api/kestrel/product",
               [this](const ApiRequest& r, const Request& req, Response& res) {
                 // The serial number is checked before any lookup, and a rejected one answers with
                 // a "request" failure.
                 if (!ValidSN(r.sn)) {
                   ReplyFailure(res, core::kRequest, "invalid SN");
                   return;
                 }
                 std::string origin = Origin();
                 // When no origin is set, the edition's domestic origin is used for the product
                 // lookup.
                 if (origin.empty()) origin = store_->edition().originDomestic;
                 base::Json j = base::Json::object();
                 // The lookup is given the request's context, the core's site client, both origins
                 // and the serial number, and its result is placed under "product" with a 200.
                 j["product"] = factory::LookupProduct(req.ctx, core_.SiteClient(), origin,
                                                       kestrel::kDeviceApiOrigin, r.sn);
                 Reply(res, 200, j);
               });
  HandleRecord("/api/image/choose", [this](const ApiRequest&, const Request&, Response& res) {
    // Pick is handed res; when it yields no path, nothing more is written here.
    auto path = Pick(hooks_.chooseImage, "file", res, "选择图片 / Choose a picture");
    if (!path) return;
    auto picture = ReadPicture(*path);
    if (!picture) return ReplyError(res, picture.error());
    Reply(res, 200, *picture);
  });
}

}  // namespace desktop
