// The firmware backup: reads the whole flash into the session folder,
// checks the copy against the device and leaves a report. Nothing is
// written to the device.
#include <filesystem>

#include "base/crypto.h"
#include "device/internal.h"
#include "device/restore_job.h"

namespace device {
std::string RestoreJob::SecurityText(Device& dev) {
  auto sec = dev.Security();
  if (!sec) return "unknown (" + sec.error().text() + ")";
  if (sec->flashEncryption) {
    log_.Line(
        "Flash Encryption is enabled; the backup holds encrypted data and only fits this device");
  }
  return fmt::format("secure_boot={}, flash_encryption={}",
                     sec->secureBoot ? "enabled" : "disabled",
                     sec->flashEncryption ? "enabled" : "disabled");
}

base::Result<JobOutcome> RestoreJob::RunBackup(Device& dev) {
  ASSIGN_OR_RETURN(Identity id, Identify(dev));
  const std::string& mac = id.mac;
  ASSIGN_OR_RETURN(Session session, StartSession(mac, "-firmware-backup", "firmware-backup.log"));
  const std::string& dir = session.dir;

  log_.Stage("checking");
  std::string security = SecurityText(dev);
  auto size = dev.Prepare(kDefaultBaud);
  if (!size) return base::Fail(StepFailure("prepare", size.error()));
  if (*size == 0) return base::Fail(base::Error(kFlashSize, "Could not detect the flash size"));
  log_.Emit(IdentifiedEvent(id.chip, mac, esp::SizeName(*size)));
  RETURN_IF_FAILED(CheckCancel());

  log_.Stage("backup");
  std::string name = fmt::format("Kestrel-{}-{}-full-flash.bin", CompactMAC(mac), session.stamp);
  std::string file = JoinPath(dir, name);
  log_.Line(fmt::format("Reading the whole {} flash; this takes a few minutes", SizeText(*size)));
  if (FreeBytes(dir) < static_cast<uint64_t>(*size) + kBackupReserve) {
    return base::Fail(base::Error(kDiskSpace, "Not enough free space in the backup folder"));
  }
  ASSIGN_OR_RETURN(std::string data, ReadFlash(dev, 0, static_cast<uint32_t>(*size), name));

  // The file takes its name only once the device confirmed the bytes: a
  // backup cut short leaves nothing the backup list would offer.
  log_.Stage("verifying");
  auto md5 = dev.MD5(0, static_cast<uint32_t>(*size));
  if (!md5) {
    return base::Fail(base::Error(
        kBackup,
        fmt::format("Could not check the backup against the device: {}", md5.error().text())));
  }
  if (!base::HexEqualFold(*md5, base::HexEncode(base::Md5(data)))) {
    return base::Fail(
        base::Error(kBackup, "The saved backup does not match the device; try again"));
  }
  RETURN_IF_FAILED(Keep(file, data));
  std::string sha = Sha256Hex(data);
  std::string status =
      data.size() >= kIdentityAddr + kIdentityLen
          ? CardIDStatus(std::string_view(data).substr(kIdentityAddr, kIdentityLen))
          : "bad_length";
  // The checksum file is a convenience beside the checked backup; the
  // report below carries the same digest.
  (void)WritePrivateFile(file + ".sha256", sha + "  " + name + "\n");
  JobReport report("Kestrel firmware backup");
  AddDeviceLines(report, mac, esp::SizeName(*size));
  report.Add("security", security)
      .Add("file", name)
      .Add("sha256", sha)
      .Add("md5_device_match", "yes")
      .Add("cardid_status", status)
      .Add("written_to_device", "no");
  RETURN_IF_FAILED(report.Write(JoinPath(dir, "firmware-backup-report.txt")));
  log_.Line("Backup saved and checked against the device: " + file);

  bool restarted = Restart(
      dev, "Backup finished, but the device did not restart by itself; unplug and replug USB");
  return JobOutcome{mac, dir, status, file, restarted};
}

}  // namespace device
