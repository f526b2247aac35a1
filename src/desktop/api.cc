// The API routes: the endpoint table under "/api/", the request record, and
// the rule that turns an operation's failure into the page's code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "account/client.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/url.h"
#include "core/update.h"
#include "desktop/community.h"
#include "desktop/profiles.h"
#include "desktop/server.h"
#include "device/device.h"
#include "factory/factory.h"
#include "kestrel/build_config.h"
#include "library/library.h"
#include "platform/platform.h"
#include "syncer/manager.h"

namespace desktop {
namespace {

constexpr auto kPortsDeadline = std::chrono::seconds(20);
constexpr int64_t kMaxPicture = 40 << 20;

// Reads an optional boolean: a missing key or null keeps `out`.
base::Status ReadFlag(const base::Json& obj, const char* key, bool& out) {
  return base::ReadField(obj, key, out);
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void ReplyOK(Response& res) { Reply(res, 200, OK()); }

// Answers "ok" or the failure.
void Answer(Response& res, const base::Status& r) {
  if (r) {
    ReplyOK(res);
  } else {
    FailWith(res, r.error());
  }
}

// The chosen picture as the page receives it.
base::Result<base::Json> ReadPicture(const std::string& path) {
  base::Json out = base::Json::object();
  if (path.empty()) return out;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxPicture) {
    return base::Fail("the picture is too large");
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  out["name"] = base::BaseName(path);
  out["data"] = base::Base64Encode(data);
  return out;
}

bool AllowedUpdateURL(std::string_view url) {
  return url.starts_with(kestrel::kUpdatePrefixFiles) ||
         url.starts_with(kestrel::kUpdatePrefixReleases);
}

}  // namespace

void FailWith(Response& res, const base::Error& e) { Fail(res, core::PageCodeOf(e).name(), e.text()); }

base::Result<ApiRequest> DecodeApiRequest(std::string_view body) {
  ApiRequest r;
  if (Blank(body)) return r;
  auto doc = base::DecodeJSON(body);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return r;
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into the request", doc->type_name()));
  }
  const base::Json& j = *doc;
  for (auto s : {
           base::ReadField(j, "language", r.language),
           base::ReadField(j, "origin", r.origin),
           base::ReadField(j, "url", r.url),
           base::ReadField(j, "dir", r.dir),
           base::ReadField(j, "mode", r.mode),
           base::ReadField(j, "slug", r.slug),
           base::ReadField(j, "port", r.port),
           base::ReadField(j, "target", r.target),
           base::ReadField(j, "variant", r.variant),
           base::ReadField(j, "path", r.path),
           base::ReadField(j, "sn", r.sn),
           base::ReadField(j, "slugs", r.slugs),
           ReadFlag(j, "fullBackup", r.fullBackup),
           ReadFlag(j, "allowIdVault", r.allowIDVault),
           ReadFlag(j, "allowRelocatorV2", r.allowRelocatorV2),
       }) {
    if (!s) return base::Fail(s.error());
  }
  return r;
}

void Server::HandleRecord(const std::string& path, RecordRoute route) {
  HandlePost(path, [route = std::move(route)](const Request& req, Response& res) {
    auto rec = DecodeApiRequest(req.body);
    if (!rec) {
      Fail(res, "request", rec.error().text());
      return;
    }
    route(*rec, req, res);
  });
}

void Server::RegisterRoutes() {
  // ---- Reads ----
  HandleGet("/api/state", [this](const Request&, Response& res) { Reply(res, 200, State()); });
  HandleGet("/api/ports", [this](const Request& req, Response& res) {
    device::Runner* runner = core_.Runner();
    if (!runner) {
      Fail(res, "worker", "serial ports are not available");
      return;
    }
    auto op = base::Context::WithTimeout(req.ctx, kPortsDeadline);
    auto ports = runner->Ports(op.ctx);
    op.cancel();
    if (!ports) {
      Fail(res, "worker", ports.error().text());
      return;
    }
    base::Json list = base::Json::array();
    for (const auto& p : *ports) list.push_back(device::ToJson(p));
    Reply(res, 200, list);
  });
  HandleGet("/api/ready", [this](const Request&, Response& res) {
    auto ready = sync().Ready();
    base::Json j = base::Json::object();
    j["slugs"] = ready.slugs;
    j["version"] = ready.version;
    Reply(res, 200, j);
  });
  HandleGet("/api/backups", [this](const Request&, Response& res) {
    auto backups = core_.ListBackups();
    if (!backups) return FailWith(res, backups.error());
    base::Json list = base::Json::array();
    for (const auto& b : *backups) list.push_back(core::ToJson(b));
    Reply(res, 200, list);
  });
  HandleGet("/api/catalog", [this](const Request& req, Response& res) {
    auto catalog = core_.Catalog(req.ctx, base::QueryValue(req.query, "refresh") == "1");
    if (!catalog) {
      Fail(res, "network", catalog.error().text(), 502);
      return;
    }
    res.status = 200;
    res.Set("Content-Type", "application/json; charset=utf-8");
    res.body = *catalog->json;
  });
  HandleGet("/api/app-update", [this](const Request& req, Response& res) {
    const base::http::Client http(core::AppUpdateClientOptions(core().ExtraCAFile));
    auto update = core::CheckAppUpdate(req.ctx, &http, core().ReleaseManifestURL);
    if (!update) return FailWith(res, update.error());
    Reply(res, 200, core::ToJson(*update));
  });
  HandleGet("/api/library/usage", [this](const Request&, Response& res) {
    std::string dir = store_->Get().libraryDir;
    auto usage = library::Library{dir}.Usage();
    base::Json j = base::Json::object();
    j["bytes"] = usage.bytes;
    j["files"] = usage.files;
    uint64_t free = 0;
    if (!dir.empty() && sync().freeSpace) free = sync().freeSpace(dir).value_or(0);
    j["free"] = free;
    Reply(res, 200, j);
  });

  // ---- Community, profiles and the device edition ----
  HandlePost("/api/community", [this](const Request& req, Response& res) {
    auto client = account();
    ServeCommunity(client.get(), req, res);
  });
  HandlePost("/api/kestrel/save", [this](const Request& req, Response& res) {
    auto save = DecodeKestrelSave(req.body);
    if (!save) {
      Fail(res, "request", save.error().text());
      return;
    }
    auto r = ProfileStore(core_.StateDir).saveKestrel(*save);
    if (!r) {
      Fail(res, "other", r.error().text());
      return;
    }
    ReplyOK(res);
  });
  HandleRecord("/api/kestrel/load", [this](const ApiRequest& r, const Request&, Response& res) {
    auto loaded = ProfileStore(core_.StateDir).loadKestrel(r.sn);
    if (!loaded) {
      Fail(res, "other", loaded.error().text());
      return;
    }
    base::Json j = base::Json::object();
    j["record"] = *loaded ? ToJson(**loaded) : base::Json(nullptr);
    Reply(res, 200, j);
  });
  HandleRecord(
      "/api/kestrel/product", [this](const ApiRequest& r, const Request& req, Response& res) {
        if (!ValidSN(r.sn)) {
          Fail(res, "request", "invalid SN");
          return;
        }
        std::string origin = Origin();
        if (origin.empty()) origin = store_->edition().originDomestic;
        base::Json j = base::Json::object();
        j["product"] =
            factory::LookupProduct(req.ctx, nullptr, origin, kestrel::kDeviceApiOrigin, r.sn);
        Reply(res, 200, j);
      });

  // ---- Settings and folders ----
  HandleRecord("/api/settings", [this](const ApiRequest& r, const Request&, Response& res) {
    if (!r.language.empty()) {
      if (auto s = core_.SetLanguage(r.language); !s) return FailWith(res, s.error());
    }
    if (!r.origin.empty()) {
      if (auto s = SwitchOrigin(r.origin); !s) return FailWith(res, s.error());
    }
    ReplyOK(res);
  });
  HandleRecord("/api/library/set", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.SetLibrary(r.dir, r.mode));
  });
  HandleRecord("/api/library/choose", [this](const ApiRequest&, const Request&, Response& res) {
    if (!chooseDir) {
      Fail(res, "no_picker", "native folder picker unavailable");
      return;
    }
    auto dir = chooseDir("选择玩法存储目录 / Choose library folder", store_->Get().libraryDir);
    if (!dir) return FailWith(res, dir.error());
    base::Json j = base::Json::object();
    j["dir"] = *dir;
    Reply(res, 200, j);
  });
  HandleRecord("/api/backup/set", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.SetBackupDir(r.dir));
  });
  HandleRecord("/api/backup/choose", [this](const ApiRequest&, const Request&, Response& res) {
    if (!chooseDir) {
      Fail(res, "no_picker", "native folder picker unavailable");
      return;
    }
    auto dir = chooseDir("选择备份目录 / Choose backup folder", core_.BackupDir());
    if (!dir) return FailWith(res, dir.error());
    if (!dir->empty()) {
      if (auto s = core_.SetBackupDir(*dir); !s) return FailWith(res, s.error());
    }
    ReplyOK(res);
  });
  HandleRecord("/api/file/choose", [this](const ApiRequest&, const Request&, Response& res) {
    if (!chooseFile) {
      Fail(res, "no_picker", "native file picker unavailable");
      return;
    }
    auto path = chooseFile("选择固件文件 / Choose a firmware file");
    if (!path) return FailWith(res, path.error());
    base::Json j = base::Json::object();
    j["path"] = *path;
    Reply(res, 200, j);
  });
  HandleRecord("/api/image/choose", [this](const ApiRequest&, const Request&, Response& res) {
    if (!chooseImage) {
      Fail(res, "no_picker", "native file picker unavailable");
      return;
    }
    auto path = chooseImage("选择图片 / Choose a picture");
    if (!path) return FailWith(res, path.error());
    auto picture = ReadPicture(*path);
    if (!picture) return FailWith(res, picture.error());
    Reply(res, 200, *picture);
  });

  // ---- Library work ----
  HandleRecord("/api/sync/start", [this](const ApiRequest&, const Request&, Response& res) {
    Answer(res, core_.StartSync());
  });
  HandleRecord("/api/sync/cancel", [this](const ApiRequest&, const Request&, Response& res) {
    sync().Cancel();
    ReplyOK(res);
  });
  HandleRecord("/api/update/check", [this](const ApiRequest&, const Request&, Response& res) {
    core_.CheckUpdatesInBackground();
    ReplyOK(res);
  });
  HandleRecord("/api/batch/start", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.StartBatch(r.slugs));
  });
  HandleRecord("/api/batch/cancel", [this](const ApiRequest&, const Request&, Response& res) {
    sync().CancelBatch();
    ReplyOK(res);
  });
  HandleRecord("/api/firmware/fetch", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.FetchFirmware(r.slug));
  });

  // ---- Devices ----
  HandleRecord("/api/flash/start", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.StartFlash(r.slug, r.port));
  });
  HandleRecord("/api/flash/file", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.StartFlashFile(r.path, r.port));
  });
  HandleRecord("/api/restore/start", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.StartRestoreVariant(r.fullBackup, r.variant));
  });
  HandleRecord("/api/restore/cancel", [this](const ApiRequest&, const Request&, Response& res) {
    Answer(res, core_.CancelRestore());
  });
  HandleRecord("/api/firmware-backup/start",
               [this](const ApiRequest&, const Request&, Response& res) {
                 Answer(res, core_.StartBackup());
               });
  HandleRecord("/api/backups/delete", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.DeleteBackup(r.path));
  });
  HandleRecord("/api/backups/restore", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, core_.StartRestoreBackup(r.path, r.port));
  });
  HandleRecord("/api/backups/reveal", [this](const ApiRequest& r, const Request&, Response& res) {
    if (!reveal) return FailWith(res, base::Error("not available"));
    // Only the folder of a listed backup, never an arbitrary path.
    auto b = core_.findBackup(r.path);
    if (!b) return FailWith(res, b.error());
    Answer(res, reveal(std::filesystem::path(b->path).parent_path().string()));
  });
  HandleRecord("/api/wireless/plan", [this](const ApiRequest& r, const Request&, Response& res) {
    auto plan = core_.PlanWirelessWithCaps(r.slug, r.allowIDVault, r.allowRelocatorV2);
    if (!plan) return FailWith(res, plan.error());
    Reply(res, 200, core::ToJson(*plan));
  });

  // ---- Handing things to the desktop ----
  HandleRecord("/api/reveal", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, RevealTarget(r.target, r.slug));
  });
  HandleRecord("/api/open-web", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, OpenWeb(r.slug));
  });
  HandleRecord("/api/open-site", [this](const ApiRequest& r, const Request&, Response& res) {
    Answer(res, OpenSite(r.target));
  });
  HandleRecord("/api/open-update", [this](const ApiRequest& r, const Request&, Response& res) {
    if (!openURL || !AllowedUpdateURL(r.url)) return FailWith(res, base::Error("not available"));
    Answer(res, openURL(r.url));
  });
}

}  // namespace desktop
