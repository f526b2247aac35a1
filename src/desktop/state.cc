// The state snapshot the page polls: build facts, the settings it shows and
// copies of every manager's progress record.
#include "desktop/server.h"
#include "factory/factory.h"
#include "kestrel/build_config.h"
#include "platform/platform.h"

namespace desktop {
namespace {

// The catalog slug of the wireless installer play.
constexpr const char* kInstallerSlug = "community-bc6850b5";

}  // namespace

base::Json Server::StateSnapshot() {
  settings::Settings s = store_->Get();
  core::Progress progress = core_.Progress();
  base::Json j = base::Json::object();
  j["version"] = version_;
  j["edition"] = store_->edition().name;
  // The system this build runs on: a Linux build that called itself Windows
  // would be offered the wrong installer.
  j["platform"] = platform::OS();
  j["worker"] = true;
  j["native"] = native();
  j["language"] = s.language;
  j["batch"] = std::move(progress.batch);
  j["installer"] = kInstallerSlug;
  j["origin"] = Origin();
  j["systemLanguage"] = systemLanguage_;
  j["library"] = core::ToJson(core_.LibraryInfo());
  j["sync"] = std::move(progress.sync);
  j["update"] = std::move(progress.update);
  j["fetch"] = std::move(progress.fetch);
  j["ready"] = progress.ready;
  j["flash"] = std::move(progress.flash);
  std::string defaultBackups = settings::DefaultBackupDir(store_->edition());
  base::Json restore = base::Json::object();
  restore["backupDir"] = s.backupDir.empty() ? defaultBackups : s.backupDir;
  restore["defaultBackupDir"] = defaultBackups;
  restore["firmware"] = factory::kBuiltinLabel;
  j["restore"] = restore;
  j["ble"] = static_cast<bool>(hooks_.ble);
  // A map for the page: keys in byte order, nested records in field order.
  return base::SortedKeys(j);
}

}  // namespace desktop
