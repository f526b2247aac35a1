/*
 * Resolves the per-edition state, library and backup folders and keeps the user settings in a JSON
 * file behind a mutex-guarded Store. Open creates the state folder, reads the file and repairs bad
 * values; Update validates a changed copy and replaces the file before the copy becomes current.
 * In the domestic edition, StateDir and MigrateLibrary move a legacy folder only when the new one
 * is absent and the old one exists.
 */
#include "settings/settings.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "instance/instance.h"
#include "kestrel/build_config.h"
#include "platform/platform.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& p) {
  // The error_code overloads make an unreadable path count as absent instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

base::Status MoveFolder(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("move {} to {}: rename {} {}: {}", from, to, from, to, ec.message()));
  }
  return {};
}

std::string StateFolderName(const Edition& e) {
  return e.Global() ? "Tavrin/Kestrel Global" : "Tavrin/Kestrel";
}

bool ValidLanguage(const std::string& l) { return l == "auto" || l == "zh" || l == "en"; }

}  // namespace

Edition Edition::Built() {
  return {kestrel::kEdition, kestrel::kOriginIntl, kestrel::kOriginDomestic};
}

base::Json Settings::ToJson() const {
  base::Json j = base::Json::object();
  j["libraryDir"] = libraryDir;
  j["language"] = language;
  // Empty backupDir and origin are left out; libraryDir and language are always written.
  if (!backupDir.empty()) j["backupDir"] = backupDir;
  if (!origin.empty()) j["origin"] = origin;
  return j;
}

// A stored international origin always wins; anything but the domestic origin, including empty or
// unknown, follows the edition. Global: empty gives international and domestic stays domestic;
// domestic edition: empty or unknown gives domestic.
std::string EffectiveOrigin(const std::string& stored, const Edition& e) {
  if (stored == e.originIntl) return e.originIntl;
  if (stored != e.originDomestic && e.Global()) return e.originIntl;
  return e.originDomestic;
}

std::string Settings::EffectiveOrigin() const { return settings::EffectiveOrigin(origin); }

std::string Settings::Backups() const { return backupDir.empty() ? DefaultBackupDir() : backupDir; }

StateDirResult StateDir(const Edition& e) {
  auto config = platform::ConfigDir();
  if (!config) return {"", config.error()};
  std::string dir = *config + "/" + StateFolderName(e);
  if (e.Global()) return {dir, std::nullopt};
  std::string legacy = *config + "/Tavrin/Kestrel Plays";
  if (Exists(dir) || !Exists(legacy)) return {dir, std::nullopt};
  // An older copy still running from the legacy folder holds its lock.
  auto release = instance::Acquire(legacy);
  // On failure the new path is still returned beside the error.
  if (!release) return {dir, release.error()};
  (*release)();
  if (auto r = MoveFolder(legacy, dir); !r) return {dir, r.error()};
  return {dir, std::nullopt};
}

std::string Documents(const std::string& name) {
  std::string docs = platform::DocumentsDir();
  if (docs.empty()) return "";
  return docs + "/" + name;
}

std::string DefaultLibraryDir(const Edition& e) {
  return Documents(e.Global() ? "Kestrel Global" : "Kestrel");
}

std::string DefaultBackupDir(const Edition& e) {
  std::string home = platform::HomeDir();
  if (home.empty()) return "";
  std::string docs = platform::DocumentsDir();
  // Documents is used only when it exists as a directory; otherwise backups go straight under
  // home.
  std::string base = IsDir(docs) ? docs : home;
  return base + "/" + (e.Global() ? "Tavrin Factory Backups" : "Tavrin恢复出厂备份");
}

bool Store::KnownOrigin(const std::string& o) const {
  return o == edition_.originIntl || o == edition_.originDomestic;
}

void Store::Normalize(Settings& s) const {
  if (!ValidLanguage(s.language)) s.language = "auto";
  // Loading repairs instead of failing: a bad language becomes auto and an unknown origin is
  // dropped, where Update rejects the same values.
  if (!s.origin.empty() && !KnownOrigin(s.origin)) s.origin.clear();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& stateDir, const Edition& e) {
  RETURN_IF_FAILED(base::MakeDirs(stateDir, 0700));
  std::unique_ptr<Store> store(new Store(stateDir + "/settings.json", e));
  if (!Exists(store->path_)) return store;  // a missing file is normal
  ASSIGN_OR_RETURN(std::string data, base::ReadFile(store->path_));
  auto doc = base::DecodeJSON(data);
  // Non-object JSON, or any field of the wrong type, leaves every setting at its default; only a
  // read failure fails Open.
  if (doc && doc->is_object()) {
    Settings s;
    s.language.clear();
    bool ok = base::ReadField(*doc, "libraryDir", s.libraryDir) &&
              base::ReadField(*doc, "language", s.language) &&
              base::ReadField(*doc, "backupDir", s.backupDir) &&
              base::ReadField(*doc, "origin", s.origin);
    if (ok) store->current_ = s;
  }
  store->Normalize(store->current_);
  return store;
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Result<Settings> Store::Update(const std::function<void(Settings&)>& change) {
  // The lock spans the callback and the file write, so updates never interleave; a callback that
  // calls Get or Update here would deadlock on the non-recursive mutex.
  std::lock_guard lock(mu_);
  Settings next = current_;
  change(next);
  if (!ValidLanguage(next.language)) return base::Fail("invalid language");
  if (!next.origin.empty() && !KnownOrigin(next.origin)) return base::Fail("invalid origin");
  RETURN_IF_FAILED(base::WriteJSONAtomic(path_, next.ToJson()));
  current_ = next;
  return current_;
}

base::Status Store::MigrateLibrary() {
  if (edition_.Global()) return {};
  std::string legacy = Documents("Kestrel Plays");
  std::string next = Documents("Kestrel");
  std::string stored = Get().libraryDir;
  if (stored.empty() || legacy.empty()) return {};
  // Cleaning lets a stored path with a trailing slash still match the legacy default.
  if (base::CleanPath(stored) != legacy) return {};
  if (Exists(next) || !Exists(legacy)) return {};
  RETURN_IF_FAILED(MoveFolder(legacy, next));
  RETURN_IF_FAILED(Update([&](Settings& s) { s.libraryDir = next; }));
  return {};
}

}  // namespace settings
