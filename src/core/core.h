// The Core: the one object through which the API server reaches the
// settings, the plays library, the sync manager and the device job manager.
// It validates every request before acting, so that a refusal changes
// nothing, and reports failures with a machine code the page reacts to.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/time.h"
#include "core/codes.h"
#include "kestrel/build_config.h"
#include "library/index.h"
#include "library/library.h"
#include "settings/settings.h"

namespace syncer {
class Manager;
}
namespace flasher {
class JobManager;
}
namespace device {
struct Runner;
}

namespace core {

// ---- Failures ----

// The code the page receives for a failure: the outermost code it carries
// that the page reads, "other" when it carries none.
base::Code PageCodeOf(const base::Error& e);

// ---- Records ----

struct LibraryInfo {
  std::string dir;         // the library folder as stored (may be empty)
  std::string defaultDir;  // the edition's default library folder
  bool configured = false;
  bool hasIndex = false;
  base::Time syncedAt{};  // left out when zero
  bool complete = false;
  int64_t plays = 0;  // listed plays (not removed)
  int64_t ready = 0;  // of those, the ones with firmware on disk
  uint64_t free = 0;  // free bytes on the library's volume; left out when 0
};
base::Json ToJson(const LibraryInfo& info);

// One full-flash file of the backup folder.
struct Backup {
  std::string path;
  std::string name;
  std::string session;
  std::string mac;
  int64_t size = 0;
  base::Time time{};  // from the session folder name, local time
  std::string kind;   // "backup" or "restore"
};
base::Json ToJson(const Backup& b);

// What the device's wireless installer needs to fetch and place a play.
struct WirelessPlan {
  std::string url;
  int64_t size = 0;
  std::string sha256;
  int64_t appOffset = 0;
  bool vaultIdentity = false;  // left out when false
};
base::Json ToJson(const WirelessPlan& p);

// The plays whose firmware is on disk, and the version of that list.
struct ReadyPlays {
  std::vector<std::string> slugs;
  int64_t version = 0;
};
base::Json ToJson(const ReadyPlays& r);

// Copies of the managers' progress records, as the page receives them.
struct Progress {
  base::Json sync;    // the sync or library move
  base::Json update;  // the check of the library against the site
  base::Json fetch;   // single firmware downloads
  base::Json batch;   // the batch download
  base::Json flash;   // the device job
  int64_t ready = 0;  // the version of the ready list
};

// An index with its compact JSON text, shared with every caller that asked
// while it was cached.
struct CachedIndex {
  std::shared_ptr<const library::Index> index;
  std::shared_ptr<const std::string> json;
};

// The install baud rate of every job the Core starts.
inline constexpr int kBaud = 460800;

// The session folder name of a restore or backup job:
// date-time, MAC, and an optional "-firmware-backup".
bool ParseSessionName(std::string_view name, base::Time& time, std::string& mac);

// Where the Core keeps its files and which sites it trusts; start-up sets
// them from its flags and development switches.
struct CoreOptions {
  // The private state folder; "" for none (profiles and the factory
  // restore then fail).
  std::string stateDir;
  // Where the application's releases are announced.
  std::string releaseManifestUrl = kestrel::kReleaseManifestUrl;
  // A PEM file of certificate authorities every site client trusts beside
  // the system's; "" for none.
  std::string extraCaFile;
};

class Core {
 public:
  // `flash` and `runner` may be null for a Core that only serves the library
  // (device operations then fail). Every index write of `sync` drops the
  // Core's caches (Invalidate) until the Core goes.
  Core(std::string version, settings::Store* settings, syncer::Manager* sync,
       flasher::JobManager* flash, device::Runner* runner, CoreOptions options = {});
  // Stops a running sync or move (whose callbacks reach this object) and
  // waits for the background tasks it started.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& Version() const { return version_; }
  settings::Store& Settings() const { return *settings_; }

  // Cancels a running sync or move and waits until it has ended, so that
  // none of its callbacks is still to come.
  void StopSync();

  const std::string& StateDir() const { return options_.stateDir; }
  const std::string& ReleaseManifestUrl() const { return options_.releaseManifestUrl; }
  const std::string& ExtraCaFile() const { return options_.extraCaFile; }
  // The client of the community site and its file hosts, trusting the
  // extra authorities.
  const base::http::Client& SiteClient() const { return siteClient_; }

  // ---- Library ----

  // The library as stored in the settings (root may be empty).
  library::Library Library() const;
  // The trimmed stored folder, or the default library folder when empty.
  std::string EffectiveLibraryDir() const;
  library::Library EffectiveLibrary() const { return {EffectiveLibraryDir()}; }
  std::string DefaultLibraryDir() const;

  // The library index of the stored folder, cached until Invalidate.
  base::Result<CachedIndex> Index();
  // The catalog for the page: the library index when there is one (unless
  // `refresh`), else the site's catalog, cached per origin; a refresh that
  // cannot reach the site falls back to the library index.
  base::Result<CachedIndex> Catalog(const base::Context& ctx, bool refresh);
  // Drops both caches and the sync manager's online cache, then tells the
  // listeners.
  void Invalidate();
  void OnIndexChange(std::function<void()> listener);
  // Checks the library against the site on a background task (30 s limit).
  void CheckUpdatesInBackground();

  core::LibraryInfo LibraryInfo();
  base::Status StartSync();
  base::Status FetchFirmware(const std::string& slug);
  // Switches the library folder; mode "move" moves the current library's
  // files there first (on a background task).
  base::Status SetLibrary(const std::string& dir, const std::string& mode);
  bool HasLibraryData() const;
  // The play of the library index, else of the cached online catalog.
  // Plain failures "invalid play" and "play not found".
  base::Result<std::shared_ptr<const library::Play>> Play(const std::string& slug);
  bool FirmwareReady(const std::string& slug) const;
  base::Status SetOrigin(const std::string& origin);
  base::Status SetLanguage(const std::string& language);
  // The play's page on the community site.
  base::Result<std::string> PlayURL(const std::string& slug);
  int64_t ReadyVersion() const;
  ReadyPlays Ready() const;
  // The site the catalog client talks to; "" when it has none.
  std::string CatalogOrigin() const;
  void CancelSync();
  void CancelBatch();
  core::Progress Progress() const;

  // ---- Devices ----

  std::string BackupDir() const;  // the backup folder in force
  base::Status StartFlash(const std::string& slug, const std::string& port);
  base::Status StartFlashFile(const std::string& image, const std::string& port);
  base::Status StartRestore(bool fullBackup) { return StartRestoreVariant(fullBackup, ""); }
  base::Status StartRestoreVariant(bool fullBackup, const std::string& variant);
  base::Status StartBackup();
  base::Status CancelRestore();
  base::Status SetBackupDir(const std::string& dir);
  base::Result<std::vector<Backup>> ListBackups() const;
  base::Result<Backup> FindBackup(const std::string& path) const;
  base::Status StartRestoreBackup(const std::string& path, const std::string& port);
  base::Status DeleteBackup(const std::string& path);
  // A folder for the file manager; the failure is plain. A "backup" folder
  // that cannot be created comes back together with its failure.
  struct RevealResult {
    std::string path;
    std::optional<base::Error> error;
  };
  RevealResult RevealPath(const std::string& kind, const std::string& slug);
  base::Status StartBatch(const std::vector<std::string>& slugs);
  base::Result<WirelessPlan> PlanWireless(const std::string& slug) {
    return PlanWirelessWithCaps(slug, true, true);
  }
  base::Result<WirelessPlan> PlanWirelessWithCaps(const std::string& slug, bool allowIdVault,
                                                  bool allowRelocatorV2);
  // The serial ports the device runner finds, as the page lists them.
  base::Result<base::Json> Ports(const base::Context& ctx) const;
  // Forgets the device job manager's finished job.
  void ResetDeviceJob();

 private:
  std::string SyncOrigin() const;
  bool DeviceActive() const;
  bool Moving() const;
  base::Status StoreLibrary(const std::string& dir);
  void Go(std::function<void()> task);

  const std::string version_;
  const CoreOptions options_;
  settings::Store* const settings_;
  syncer::Manager* const sync_;
  flasher::JobManager* const flash_;
  device::Runner* const runner_;
  const base::http::Client siteClient_;

  // State below is protected by mu_, which is never held across I/O.
  std::mutex mu_;
  std::optional<CachedIndex> index_;
  std::string indexDir_;
  std::optional<CachedIndex> online_;
  std::string onlineOrigin_;
  std::vector<std::function<void()>> onIndex_;
  uint64_t generation_ = 0;  // counts invalidations, so a load that raced one is not kept

  // The background tasks' context: cancelled when the Core goes.
  base::Context life_;
  std::function<void()> endLife_;
  base::TaskGroup tasks_;
};

}  // namespace core
