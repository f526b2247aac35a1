// The backup folder as the Core reads it back: session folders written by
// the restore and backup jobs, the full-flash files inside them, and the
// operations that may only touch files this listing shows.
#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/file.h"
#include "base/strings.h"
#include "core/core.h"
#include "platform/local_time.h"
#include "syncer/manager.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The kind of a file of a session folder, or "" for any other file.
std::string KindOf(std::string_view name) {
  // Only this exact name is a restore file; any name ending in "-full-flash.bin" is a backup.
  if (name == "full-flash-before-restore.bin") return "restore";
  if (name.ends_with("-full-flash.bin")) return "backup";
  return "";
}

// The entries of a folder in name order; a read failure gives none.
std::vector<fs::directory_entry> Entries(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  // The iterator stops at the first error and leaves it in `ec` for the caller.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(*it);
  }
  // Directory iteration order is unspecified, so entries are sorted by file name to give a stable
  // listing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

}  // namespace

bool ParseSessionName(std::string_view name, base::Time& time, std::string& mac) {
  // The pattern is eight date digits, six time digits and twelve lower-case hex digits, with an
  // optional "-firmware-backup" suffix.
  static const std::regex kSession("^(\\d{8})-(\\d{6})-([0-9a-f]{12})(-firmware-backup)?$");
  std::cmatch m;
  // A string_view need not end in NUL, so the match runs over an explicit pointer range.
  if (!std::regex_match(name.data(), name.data() + name.size(), m, kSession)) return false;
  mac = m[3].str();
  std::string d = m[1].str(), t = m[2].str();
  // The regex guarantees digits here, so each stoi gets a valid number.
  platform::CivilTime civil{std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)),
                            std::stoi(d.substr(6, 2)), std::stoi(t.substr(0, 2)),
                            std::stoi(t.substr(2, 2)), std::stoi(t.substr(4, 2))};
  // A name that holds no real date still names a session, without a time.
  time = platform::FromLocalTime(civil).value_or(base::Time{});
  return true;
}

base::Json ToJson(const Backup& b) {
  base::Json j = base::Json::object();
  j["path"] = b.path;
  j["name"] = b.name;
  j["session"] = b.session;
  j["mac"] = b.mac;
  j["size"] = b.size;
  j["time"] = base::FormatRFC3339(b.time);
  j["kind"] = b.kind;
  return j;
}

std::string Core::BackupDir() const {
  std::string dir = settings_->Get().backupDir;
  // An empty setting stands for the edition's default folder.
  return dir.empty() ? settings::DefaultBackupDir(settings_->edition()) : dir;
}

base::Status Core::SetBackupDir(const std::string& folder) {
  // The folder cannot change while a device job runs, so a running job keeps writing to one place.
  if (DeviceActive()) return base::Fail(base::Error(kBusy, "a device job is running"));
  std::string dir(base::Trim(folder));
  // The trimmed path must be absolute; empty or relative input is refused with kPath.
  if (dir.empty() || dir.front() != '/') {
    return base::Fail(base::Error(kPath, "choose an absolute folder path"));
  }
  dir = base::CleanPath(dir);
  // The default is stored as "", so the setting keeps following it.
  if (dir == base::CleanPath(settings::DefaultBackupDir(settings_->edition()))) dir.clear();
  auto r = settings_->Update([&](settings::Settings& s) { s.backupDir = dir; });
  // Any failure to save the setting is reported as kOther.
  if (!r) return base::Fail(r.error().WithCode(kOther));
  return {};
}

base::Result<std::vector<Backup>> Core::ListBackups() const {
  std::string dir = BackupDir();
  std::vector<Backup> out;
  std::error_code ec;
  // A missing or unset folder lists as empty rather than failing; only an error from the existence
  // check itself fails.
  if (dir.empty() || !fs::exists(dir, ec)) {
    if (ec) return base::Fail(base::FsError("read", dir, ec).WithCode(kBackupDir));
    return out;
  }
  auto sessions = Entries(dir, ec);
  if (ec) return base::Fail(base::FsError("read", dir, ec).WithCode(kBackupDir));
  for (const auto& session : sessions) {
    std::string name = session.path().filename().string();
    base::Time time;
    std::string mac;
    std::error_code sec;
    // Entries that are not folders, or whose names do not parse as sessions, are skipped; a failed
    // type check counts as not a folder.
    if (!session.is_directory(sec) || !ParseSessionName(name, time, mac)) continue;
    for (const auto& file : Entries(session.path(), sec)) {
      std::string fileName = file.path().filename().string();
      std::string kind = KindOf(fileName);
      std::error_code fec;
      if (kind.empty() || !file.is_regular_file(fec)) continue;
      auto size = fs::file_size(file.path(), fec);
      // Files that are empty, or whose size cannot be read, are left out.
      if (fec || size == 0) continue;
      // The path is cleaned so that FindBackup can compare it with a cleaned request.
      out.push_back({base::CleanPath(file.path().string()), fileName, name, mac,
                     static_cast<int64_t>(size), time, kind});
    }
  }
  // Newest first. Files of one session share its time and keep name order, and sessions without a
  // real date sort last with a zero time.
  std::stable_sort(out.begin(), out.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return out;
}

base::Result<Backup> Core::FindBackup(const std::string& path) const {
  // The folder is listed afresh on every call, so only files it currently shows can be found.
  ASSIGN_OR_RETURN(std::vector<Backup> backups, ListBackups());
  std::string want = base::CleanPath(path);
  for (const auto& b : backups) {
    if (b.path == want) return b;
  }
  return base::Fail(base::Error(kNotFound, "backup not found"));
}

base::Status Core::DeleteBackup(const std::string& path) {
  ASSIGN_OR_RETURN(Backup b, FindBackup(path));
  std::error_code ec;
  // remove returns false without an error when nothing was removed; a missing-file error code is
  // supplied so the failure still carries one.
  if (!fs::remove(b.path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::Fail(base::FsError("remove", b.path, ec).WithCode(kBackupDir));
  }
  // The checksum file beside the backup is removed too; a failure there does not fail the delete.
  fs::remove(b.path + ".sha256", ec);
  return {};
}

base::Status Core::StartBatch(const std::vector<std::string>& slugs) {
  std::string dir = settings_->Get().libraryDir;
  // A batch needs a library folder; any failure to start the sync is reported as kBusy.
  if (dir.empty()) return base::Fail(base::Error(syncer::kNoTarget, "no library folder"));
  if (auto r = sync_->StartBatch(dir, slugs); !r) return base::Fail(r.error().WithCode(kBusy));
  return {};
}

}  // namespace core
