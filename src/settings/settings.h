// The private state folder, the settings file and the default folders.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace settings {

struct Settings {
  std::string libraryDir;         // "" means not configured
  std::string language = "auto";  // "auto", "zh" or "en"
  std::string backupDir;          // "" means the default backup folder
  std::string origin;             // "" means the edition's default

  base::Json ToJson() const;
  // The community site origin in force for these settings.
  std::string EffectiveOrigin() const;
  // The backup folder in force.
  std::string Backups() const;
};

// Folder rules; `edition` and the origins come from the build values, and are
// parameters so that both editions can be tested in one binary.
struct Edition {
  std::string name;  // "global" selects the international edition
  std::string originIntl;
  std::string originDomestic;

  bool Global() const { return name == "global"; }
  static Edition Built();
};

// The state folder of this edition. In the domestic edition a legacy folder
// is moved first; on a move failure the path is still returned beside it.
struct StateDirResult {
  std::string path;
  std::optional<base::Error> error;
};
StateDirResult StateDir(const Edition& edition = Edition::Built());

std::string DefaultBackupDir(const Edition& edition = Edition::Built());
// documents folder + "/" + name, or "" without a home folder.
std::string Documents(const std::string& name);
// The default library folder of the edition.
std::string DefaultLibraryDir(const Edition& edition = Edition::Built());

class Store {
 public:
  // Creates the folder (mode 700) and loads settings.json from it.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& stateDir,
                                                   const Edition& edition = Edition::Built());

  Settings Get() const;
  // Applies `change` to a copy, validates, writes the file, then makes the
  // copy current. On failure the current value and the file stay as they were.
  base::Result<Settings> Update(const std::function<void(Settings&)>& change);
  // Moves the legacy default library folder once (domestic edition only).
  base::Status MigrateLibrary();

  const std::string& path() const { return path_; }
  const Edition& edition() const { return edition_; }

 private:
  Store(std::string path, Edition edition) : path_(std::move(path)), edition_(std::move(edition)) {}
  void Normalize(Settings& s) const;
  bool KnownOrigin(const std::string& origin) const;

  std::string path_;
  Edition edition_;
  mutable std::mutex mu_;
  Settings current_;  // guarded by mu_, which Update holds while it writes the file
};

// The effective-origin rule for a stored origin.
std::string EffectiveOrigin(const std::string& stored, const Edition& edition = Edition::Built());

}  // namespace settings
