// The backup folder's routes: where backups go, the list of backups, and
// what may be done with a listed one.
#include <filesystem>

#include "desktop/server.h"

namespace desktop {
namespace {

// The folder picker for the backup folder; a choice is stored at once.
void ChooseBackupDir(Server& server, Response& res) {
  core::Core& core = server.core();
  auto dir = Pick(server.hooks().chooseDir, "folder", res, "选择备份目录 / Choose backup folder",
                  core.BackupDir());
  if (!dir) return;
  if (!dir->empty()) {
    if (auto s = core.SetBackupDir(*dir); !s) return ReplyError(res, s.error());
  }
  ReplyOk(res);
}

}  // namespace

void Server::RegisterBackupRoutes() {
  HandleGet("/api/backups", [this](const Request&, Response& res) {
    auto backups = core_.ListBackups();
    if (!backups) return ReplyError(res, backups.error());
    base::Json list = base::Json::array();
    for (const auto& b : *backups) list.push_back(core::ToJson(b));
    Reply(res, 200, list);
  });
  HandleRecord("/api/backup/set", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.SetBackupDir(r.dir));
  });
  HandleRecord("/api/backup/choose", [this](const ApiRequest&, const Request&, Response& res) {
    ChooseBackupDir(*this, res);
  });
  HandleRecord("/api/backups/delete", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.DeleteBackup(r.path));
  });
  HandleRecord("/api/backups/restore", [this](const ApiRequest& r, const Request&, Response& res) {
    ReplyStatus(res, core_.StartRestoreBackup(r.path, r.port));
  });
  HandleRecord("/api/backups/reveal", [this](const ApiRequest& r, const Request&, Response& res) {
    if (!hooks_.reveal) return ReplyError(res, base::Error("not available"));
    // Only the folder of a listed backup, never an arbitrary path.
    auto b = core_.FindBackup(r.path);
    if (!b) return ReplyError(res, b.error());
    ReplyStatus(res, hooks_.reveal(std::filesystem::path(b->path).parent_path().string()));
  });
}

}  // namespace desktop
