// The device side of the Core: turns the page's requests into checked jobs
// for the device job manager. Every check runs before a job starts, so a
// refusal leaves the device and the files as they were.
#include <filesystem>

#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"
#include "core/core.h"
#include "factory/factory.h"
#include "flasher/manager.h"
#include "syncer/manager.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Turns the page's device requests into jobs for the job manager `flash_`. Each public method
// checks its inputs first, such as library state, slug, port, image digest or backup folder, then
// builds a flasher request and maps each failure to an error code. `Digest` hashes a whole file,
// `CompanionDigest` reads a ".sha256" sidecar, and `InstallOf` fills the fields shared by the
// three install paths. The null check on `flash_` comes after the input checks, so input errors
// are reported even when there is no job manager.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};

// The SHA-256 and size of a whole file, read in pieces.
base::Result<FileDigest> Digest(const std::string& path) {
  // Binary mode makes the hashed and counted bytes exactly the file's bytes.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail(base::SysError("open", path, errno));
  base::Sha256Hasher hasher;
  FileDigest out;
  // One 65536-byte buffer is reused, and only the first n bytes of each read are hashed, so a
  // final short read of 100 bytes adds just those 100.
  std::string buf(1 << 16, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    hasher.Update(std::string_view(buf.data(), n));
    out.size += static_cast<int64_t>(n);
  }
  // fread returns 0 both at end of file and on error, and ferror tells the two apart. errno is
  // saved here because fclose may overwrite it.
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return base::Fail(base::SysError("read", path, err));
  out.sha256 = base::HexEncode(hasher.Finish());
  return out;
}

// The first white-space-separated word of a ".sha256" companion file, or
// nothing when the file cannot be read.
std::optional<std::string> CompanionDigest(const std::string& path) {
  // For "b.bin" this reads "b.bin.sha256".
  auto text = base::ReadFile(path + ".sha256");
  if (!text) return std::nullopt;
  std::string_view rest = base::Trim(*text);
  // With no space, find_first_of gives npos and substr keeps the whole trimmed text. For example,
  // "ABC12  b.bin\n" becomes "abc12", lowercased before it is compared with the computed digest.
  return base::AsciiLower(rest.substr(0, rest.find_first_of(base::kAsciiSpace)));
}

// Shared by every method that finds `flash_` null.
base::Error NoDeviceJobs() { return base::Error(kOther, "device jobs are not available"); }

// What every USB install asks: `image` (of `size` bytes and digest
// `sha256`) onto the chip on `port`, with the identity copies in `backupDir`.
flasher::InstallRequest InstallOf(const std::string& port, const std::string& image,
                                  const std::string& sha256, int64_t size, std::string backupDir) {
  // Baud is always `kBaud`. Callers set `slug` and `expectMac` themselves.
  flasher::InstallRequest job;
  job.port = port;
  job.image = image;
  job.sha256 = sha256;
  job.size = size;
  job.baud = kBaud;
  job.backupDir = std::move(backupDir);
  return job;
}

}  // namespace

// False when no job manager exists.
bool Core::DeviceActive() const { return flash_ && flash_->Active(); }

base::Status Core::StartFlash(const std::string& slug, const std::string& port) {
  if (Moving()) return base::Fail(base::Error(kBusy, "library is being moved"));
  // A failed play lookup is recoded as `kNotFound`.
  if (auto p = Play(slug); !p) return base::Fail(p.error().WithCode(kNotFound));
  std::string dir = EffectiveLibraryDir();
  // The recorded digest and size from `LocalFirmware` go into the job, so the image is not
  // rehashed. The firmware path is built from the same `dir`.
  auto local = sync_->LocalFirmware(dir, slug);
  if (!local.found) return base::Fail(base::Error(kNotReady, "firmware not downloaded"));
  if (port.empty()) return base::Fail(base::Error(kPort, "choose a serial port"));
  if (!flash_) return base::Fail(NoDeviceJobs());
  auto job = InstallOf(port, library::Library{dir}.FirmwarePath(slug), local.sha256, local.size,
                       BackupDir());
  job.slug = slug;
  // Any refusal from `Start` is reported as `kBusy`, whatever its cause.
  if (auto r = flash_->Start(job); !r) return base::Fail(r.error().WithCode(kBusy));
  return {};
}

base::Status Core::StartFlashFile(const std::string& image, const std::string& port) {
  if (image.empty()) return base::Fail(base::Error(kImage, "choose a firmware file"));
  if (port.empty()) return base::Fail(base::Error(kPort, "choose a serial port"));
  // Hashing happens up front, so a missing or unreadable file fails with `kImage` before any job
  // exists.
  auto digest = Digest(image);
  if (!digest) return base::Fail(digest.error().WithCode(kImage));
  if (!flash_) return base::Fail(NoDeviceJobs());
  auto job = InstallOf(port, image, digest->sha256, digest->size, BackupDir());
  if (auto r = flash_->Start(job); !r) return base::Fail(r.error().WithCode(kBusy));
  return {};
}

base::Status Core::StartRestoreVariant(bool fullBackup, const std::string& variant) {
  // With no state folder there is nowhere to extract the firmware or keep its cache.
  if (StateDir().empty()) {
    return base::Fail(base::Error(device::kFirmware, "no folder for the factory firmware"));
  }
  // Extraction and the backup folder creation below both run before the `flash_` check, so they
  // happen even when no job manager exists.
  auto extracted = factory::Extract(fs::path(StateDir()) / "factory-firmware");
  if (!extracted) return base::Fail(extracted.error().WithCode(device::kFirmware));
  std::string backups = BackupDir();
  if (auto r = base::MakeDirs(backups, 0755); !r) return base::Fail(r.error().WithCode(kBackupDir));
  if (!flash_) return base::Fail(NoDeviceJobs());
  flasher::RestoreRequest job;
  job.firmwareDir = extracted->string();
  job.onlineOrigin = SyncOrigin();
  job.cacheDir = (fs::path(StateDir()) / "factory-cache").string();
  job.variant = variant;
  job.backupDir = backups;
  job.fullBackup = fullBackup;
  if (auto r = flash_->StartRestore(job); !r) return base::Fail(r.error().WithCode(kBusy));
  return {};
}

base::Status Core::StartBackup() {
  std::string backups = BackupDir();
  if (auto r = base::MakeDirs(backups, 0755); !r) return base::Fail(r.error().WithCode(kBackupDir));
  if (!flash_) return base::Fail(NoDeviceJobs());
  // A backup-only request sets just `backupDir` and `backup` and leaves every other field at its
  // default.
  flasher::RestoreRequest job;
  job.backupDir = backups;
  job.backup = true;
  if (auto r = flash_->StartRestore(job); !r) return base::Fail(r.error().WithCode(kBusy));
  return {};
}

base::Status Core::CancelRestore() {
  // Fails the same way with no manager and when `Cancel` returns false.
  if (!flash_ || !flash_->Cancel()) {
    return base::Fail(base::Error(kNotCancellable, "the restore can no longer be stopped"));
  }
  return {};
}

base::Status Core::StartRestoreBackup(const std::string& path, const std::string& port) {
  auto backup = FindBackup(path);
  // Errors from `FindBackup` pass through with their own code.
  if (!backup) return base::Fail(backup.error());
  if (port.empty()) return base::Fail(base::Error(kPort, "choose a serial port"));
  auto digest = Digest(backup->path);
  if (!digest) return base::Fail(digest.error().WithCode(kImage));
  // A missing companion skips the check; an empty one never matches.
  if (auto want = CompanionDigest(backup->path); want && *want != digest->sha256) {
    return base::Fail(base::Error(kChecksum, "the backup no longer matches its .sha256 file"));
  }
  if (!flash_) return base::Fail(NoDeviceJobs());
  auto job = InstallOf(port, backup->path, digest->sha256, digest->size, BackupDir());
  // Carries the MAC recorded with the backup onto the job.
  job.expectMac = backup->mac;
  if (auto r = flash_->Start(job); !r) return base::Fail(r.error().WithCode(kBusy));
  return {};
}

Core::RevealResult Core::RevealPath(const std::string& kind, const std::string& slug) {
  if (kind == "backup") {
    std::string dir = BackupDir();
    // The folder path is returned alongside the error, even when creating it fails.
    if (auto r = base::MakeDirs(dir, 0755); !r) return {dir, r.error()};
    return {dir, std::nullopt};
  }
  if (kind == "restore-session") {
    // Empty when there is no manager or the snapshot has no session yet.
    std::string session = flash_ ? flash_->Snapshot().session : "";
    if (session.empty()) return {"", base::Error("no restore backup yet")};
    return {session, std::nullopt};
  }
  // The saved library setting is used here, not `EffectiveLibraryDir`. Any kind other than "play"
  // returns this folder.
  std::string dir = settings_->Get().libraryDir;
  if (dir.empty()) return {"", base::Error("no library")};
  if (kind != "play") return {dir, std::nullopt};
  // The slug is validated before it is joined into a path.
  if (!library::ValidSlug(slug)) return {"", base::Error("invalid play")};
  return {library::Library{dir}.PlayDir(slug), std::nullopt};
}

base::Result<base::Json> Core::Ports(const base::Context& ctx) const {
  if (!runner_) return base::Fail("serial ports are not available");
  // Errors from the runner are returned unchanged.
  ASSIGN_OR_RETURN(auto ports, runner_->Ports(ctx));
  base::Json list = base::Json::array();
  for (const auto& p : ports) list.push_back(device::ToJson(p));
  return list;
}

void Core::ResetDeviceJob() {
  // Does nothing without a manager.
  if (flash_) flash_->Reset();
}

}  // namespace core
