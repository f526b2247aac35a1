// The factory restore: checks the device, chooses the firmware, backs up
// what it replaces, writes and verifies it, puts the identity back and
// leaves a report.
#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "device/internal.h"
#include "device/restore_job.h"
#include "factory/factory.h"
#include "firmware/firmware.h"

namespace device {
namespace {

// Flash offset and byte length read for the partition-table backup, and the one flash size, 8 ×
// 1024 × 1024 bytes, that CheckRestorable accepts.
constexpr uint32_t kTableAddr = 0x8000;
constexpr uint32_t kTableBackup = 4096;
constexpr int64_t kFactoryFlash = 8388608;
// The identity status reported for an area that holds no valid identity
// record when no valid copy was found to put back.
constexpr char kDamaged[] = "damaged";
// Where an identity restored from the vault comes from, in the report.
constexpr char kFromVault[] = "vault 0x6B4000";

// A double-quoted text with backslash escapes.
std::string Quote(std::string_view s) {
  // Escapes the quote, backslash, \n, \r and \t, and writes other control bytes and DEL as \xNN.
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. For example, a"b followed by
  // a tab becomes "a\"b\t".
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Does nothing unless some segment overlaps the range [kVaultAddr, kVaultAddr + kIdentityLen); a
// segment ending exactly at kVaultAddr, or starting at the range's end, does not count. Otherwise
// the vault is read, saved to the session folder and read back for a byte compare. Any failure
// returns kBackup, which stops RunRestore before WriteFirmware.
base::Status KeepVaultKeys(Device& dev, const std::vector<esp::Segment>& segments,
                           const std::string& dir, JobLog& log) {
  bool covers = std::any_of(segments.begin(), segments.end(), [](const esp::Segment& s) {
    return s.offset < kVaultAddr + kIdentityLen && s.offset + s.data.size() > kVaultAddr;
  });
  if (!covers) return {};
  // The firmware replaces the identity vault: keys there are kept first.
  auto vault = ReadArea(dev, kVaultAddr, kIdentityLen);
  if (!vault) {
    return base::Fail(base::Error(
        kBackup, "Could not read the identity vault before writing: " + vault.error().text()));
  }
  // A vault that neither reports keys nor holds a readable identity record has nothing to keep, so
  // writing proceeds.
  if (CardIDStatus(*vault) != "keys" && !firmware::ReadCardID(*vault)) return {};
  std::string path = JoinPath(dir, "cardid-vault-before.bin");
  auto written = WritePrivateFile(path, *vault);
  // The read-back runs only after a successful write; a write error is carried into back, so one
  // check covers both.
  auto back =
      written ? base::ReadFile(path) : base::Result<std::string>(base::Fail(written.error()));
  if (!back || *back != *vault) {
    return base::Fail(base::Error(kBackup,
                                  "The identity keys in the vault could not be backed up, so "
                                  "nothing was written"));
  }
  log.Line("Identity vault at 0x6B4000 backed up to " + path);
  return {};
}

// Steps run in a fixed order: identify, open the session, check the chip, choose firmware, back
// up, write and verify, put the identity back, write the report, then restart. A failed restart
// does not fail the job; it only shows as restarted being false in the outcome.
base::Result<JobOutcome> RestoreJob::RunRestore(Device& dev,
                                                const std::vector<esp::Segment>& offline) {
  ASSIGN_OR_RETURN(Identity id, Identify(dev));
  const std::string& mac = id.mac;
  ASSIGN_OR_RETURN(Session session, StartSession(mac, "", "factory-restore.log"));
  const std::string& dir = session.dir;
  RETURN_IF_FAILED(CheckRestorable(dev, id));

  ASSIGN_OR_RETURN(Firmware fw, ChooseFirmware(mac, offline));
  if (fw.label == factory::kBuiltinLabel) RETURN_IF_FAILED(CheckStandIn());
  RETURN_IF_FAILED(CheckCancel());

  ASSIGN_OR_RETURN(IdentityBefore before, BackupBefore(dev, fw, mac, dir));
  RETURN_IF_FAILED(WriteFirmware(dev, fw));
  RETURN_IF_FAILED(RestoreIdentity(dev, before, dir));
  RETURN_IF_FAILED(WriteRestoreReport(dir, fw, mac, before));

  bool restarted =
      Restart(dev,
              "Firmware verified, but the device did not restart by itself; unplug and "
              "replug USB");
  // A damaged identity still ends in success, but the outcome carries kDamaged instead of the
  // status that was read.
  if (before.damaged) {
    log_.Line(
        "Factory restore finished: firmware verified, but the cardid identity is damaged and no "
        "valid copy of it was found");
    return JobOutcome{mac, dir, kDamaged, "", restarted};
  }
  log_.Line("Factory restore finished: firmware verified, cardid intact");
  return JobOutcome{mac, dir, before.status, "", restarted};
}

// Refuses a secured chip first, then prepares the link at kDefaultBaud and demands exactly
// kFactoryFlash. For example, a 4194304-byte flash fails with kFlashSize, as does the 0 that
// Prepare gives for an unknown flash ID. The identified event goes out only after both checks
// pass.
base::Status RestoreJob::CheckRestorable(Device& dev, const Identity& id) {
  log_.Stage("checking");
  RETURN_IF_FAILED(
      RefuseSecured(dev, "Secure Boot or Flash Encryption is enabled; refusing to write"));
  log_.Line("Secure Boot and Flash Encryption are both disabled");
  auto size = dev.Prepare(kDefaultBaud);
  if (!size) return base::Fail(StepFailure("prepare", size.error()));
  if (*size != kFactoryFlash) {
    return base::Fail(base::Error(
        kFlashSize, "The factory firmware needs exactly 8 MB flash, found " + SizeText(*size)));
  }
  log_.Emit(IdentifiedEvent(id.chip, id.mac, "8MB"));
  log_.Line("8 MB flash confirmed");
  return {};
}

// ---- The firmware ----

base::Result<RestoreJob::Firmware> RestoreJob::ChooseFirmware(
    const std::string& mac, const std::vector<esp::Segment>& offline) {
  // Without an online origin, the bundled offline segments are used and nothing is looked up or
  // downloaded.
  if (req_.onlineOrigin.empty()) return Firmware{offline, factory::kBuiltinLabel};
  std::string want(base::Trim(req_.variant, " \t\r\n"));
  factory::Variant chosen;
  // An empty or "auto" variant is resolved from the edition looked up by compact MAC and origin;
  // an explicit variant must be a valid Variant.
  if (want.empty() || want == "auto") {
    std::string edition = factory::LookupProduct(deps_.ctx, *deps_.siteClient, req_.onlineOrigin,
                                                 deps_.lookupOrigin, CompactMAC(mac));
    if (edition == "rk") {
      return base::Fail(base::Error(
          kRK,
          "RK edition Kestrel requires the dedicated RK restore page on the community website"));
    }
    chosen = factory::ResolveVariant(edition, factory::IsIntlOrigin(req_.onlineOrigin));
    log_.Line(fmt::format("Detected device edition {} -> firmware variant {}", Quote(edition),
                          chosen.str()));
  } else {
    chosen = factory::Variant(want);
    if (!chosen.Valid()) {
      return base::Fail(base::Error(kFirmware, "Unsupported firmware edition: " + want));
    }
    log_.Line("Selected default firmware edition: " + want);
  }
  // Checked again after the online lookup and before the download starts.
  RETURN_IF_FAILED(CheckCancel());
  return Download(chosen, offline);
}

base::Result<RestoreJob::Firmware> RestoreJob::Download(const factory::Variant& chosen,
                                                        const std::vector<esp::Segment>& offline) {
  log_.Stage("downloading");
  log_.Emit(ProgressEvent(0));
  auto image = factory::Download(deps_.ctx, *deps_.siteClient, req_.onlineOrigin, chosen,
                                 req_.cacheDir, [this](int64_t done, int64_t total) {
                                   // A total of 0 or less sends no percent and avoids dividing by
                                   // zero. The percent rounds down, so 1 of 3 bytes gives 33.
                                   if (total > 0) {
                                     log_.Emit(ProgressEvent(static_cast<int>(done * 100 / total)));
                                   }
                                 });
  if (!image) {
    const base::Error& err = image.error();
    // Only network errors may fall back, and only for the default variant when bundled segments
    // exist. Other errors become kFirmware, and a network error with no fallback becomes kNetwork.
    if (!err.Is(factory::kNetwork)) return base::Fail(base::Error(kFirmware, err.text()));
    if (chosen == factory::kKestrelDefault && !offline.empty()) {
      log_.Line(
          fmt::format("Online firmware download unavailable ({}); falling back to bundled "
                      "offline {}",
                      err.text(), factory::kBuiltinLabel));
      return Firmware{offline, factory::kBuiltinLabel};
    }
    return base::Fail(base::Error(
        kNetwork,
        fmt::format("Could not download {} default firmware: {}", chosen.str(), err.text())));
  }
  log_.Line(fmt::format("Downloaded and verified official default firmware {} {} ({} segments)",
                        image->variant.str(), image->version, image->segments.size()));
  // The label, "<variant> <version>", is what the report shows as factory_firmware.
  return Firmware{std::move(image->segments), image->variant.str() + " " + image->version};
}

// ---- Backup before writing ----

base::Result<RestoreJob::IdentityBefore> RestoreJob::BackupBefore(Device& dev, const Firmware& fw,
                                                                  const std::string& mac,
                                                                  const std::string& dir) {
  // Reads the partition table and the identity area into the session folder before anything is
  // written. before.expected keeps the identity bytes for the later compare.
  log_.Stage("backup");
  log_.Line("Backing up the partition table");
  RETURN_IF_FAILED(
      ReadTo(dev, kTableAddr, kTableBackup, JoinPath(dir, "partition-table-before.bin")));
  log_.Line("Backing up the cardid identity area");
  IdentityBefore before;
  ASSIGN_OR_RETURN(before.expected,
                   ReadTo(dev, kIdentityAddr, kIdentityLen, JoinPath(dir, "cardid-before.bin")));
  before.status = CardIDStatus(before.expected);
  log_.Line(fmt::format("cardid SHA-256 {}, status {}", Sha256Hex(before.expected), before.status));

  // The status word only says which names occur: an area cut off half way
  // through its rewrite still names every key.
  if (!firmware::ReadCardID(before.expected)) {
    // Only a non-blank area with no copy is marked damaged; an area with status blank_ff or
    // blank_00 and no copy is left as it is, without that mark.
    ASSIGN_OR_RETURN(before.restore, FindIdentityCopy(dev, mac, dir));
    bool blank = before.status == "blank_ff" || before.status == "blank_00";
    if (!before.restore && !blank) {
      before.damaged = true;
      log_.Line(
          "The cardid area holds no valid identity record, and neither the vault nor a saved "
          "copy holds one; it is left as it is");
    }
  }
  // Runs after FindIdentityCopy, and both may write cardid-vault-before.bin from the same vault
  // read before writing.
  RETURN_IF_FAILED(KeepVaultKeys(dev, fw.segments, dir, log_));

  if (req_.fullBackup) {
    // Free space is checked before the long whole-flash read, against kBackupReserve.
    if (FreeBytes(dir) < kBackupReserve) {
      return base::Fail(base::Error(kDiskSpace, "Less than 32 MB free in the backup folder"));
    }
    log_.Line("Backing up the whole 8 MB flash; this takes a few minutes");
    ASSIGN_OR_RETURN(auto whole,
                     ReadTo(dev, 0, kFactoryFlash, JoinPath(dir, "full-flash-before-restore.bin")));
    log_.Line("Full backup SHA-256 " + Sha256Hex(whole));
  }
  return before;
}

// Looks first in the vault, then in saved copies for this MAC. An empty optional means no copy was
// found; only a failed vault read is an error. A valid vault record is kept in the session folder
// before it is returned.
base::Result<std::optional<RestoreJob::IdentityCopy>> RestoreJob::FindIdentityCopy(
    Device& dev, const std::string& mac, const std::string& dir) {
  auto vault = ReadArea(dev, kVaultAddr, kIdentityLen);
  if (!vault) return base::Fail(StepFailure("read the identity vault", vault.error()));
  if (firmware::ReadCardID(*vault)) {
    RETURN_IF_FAILED(Keep(JoinPath(dir, "cardid-vault-before.bin"), *vault));
    log_.Line("Found valid vaulted device identity at 0x6B4000; will restore to 0x356000");
    return IdentityCopy{std::move(*vault), kFromVault};
  }
  std::vector<SavedIdentity> saved = SavedIdentities(mac, req_.backupDir);
  // Exactly one saved copy is used; with none, the optional stays empty.
  if (saved.size() == 1) {
    log_.Line("Found a saved copy of the device identity, " + saved[0].path +
              "; will restore it to 0x356000");
    return IdentityCopy{std::move(saved[0].area), std::move(saved[0].path)};
  }
  if (saved.size() > 1) {
    // Which of them is this device's own cannot be told from here.
    std::string paths;
    for (const auto& s : saved) paths += (paths.empty() ? "" : ", ") + s.path;
    log_.Line("Several different saved identities of this device were found (" + paths +
              "); none is restored");
  }
  return std::optional<IdentityCopy>();
}

// ---- Write and verify ----

base::Status RestoreJob::WriteFirmware(Device& dev, const Firmware& fw) {
  // A stop is checked first, and then BeginWriting must succeed before anything is written. If it
  // returns false, the stop has won and kCancelled is returned; once it returns true,
  // writeStarted_ is set.
  RETURN_IF_FAILED(CheckCancel());
  if (deps_.cancel && !deps_.cancel->BeginWriting()) {
    return base::Fail(base::Error(kCancelled, "Stopped before anything was written"));
  }
  writeStarted_ = true;

  WriteSteps steps;
  // WriteAndVerify calls begin with each stage name; any stage other than "writing" gets the
  // verifying line.
  steps.begin = [&](std::string_view stage) {
    log_.Stage(std::string(stage));
    if (stage == "writing") {
      log_.Line(
          fmt::format("Writing {} default firmware segments (no erase_flash, cardid untouched)",
                      fw.segments.size()));
    } else {
      log_.Line("Verifying every segment");
    }
  };
  // Percent progress is wired up only when the log has an emit function.
  if (log_.emit()) steps.progress = PercentProgress(log_.emit());
  steps.fail = [this](std::string_view step, const base::Error& cause) {
    return StepFailure(step, cause);
  };
  return WriteAndVerify(dev, fw.segments, steps);
}

// ---- Restore identity ----

base::Status RestoreJob::RestoreIdentity(Device& dev, IdentityBefore& before,
                                         const std::string& dir) {
  log_.Stage("cardid");
  // The found copy is written to kIdentityAddr and verified. expected and status then switch to
  // the copy, so the read-back and the report describe what was written.
  if (before.restore) {
    log_.Line(before.restore->from == kFromVault
                  ? std::string("Restoring vaulted device identity from 0x6B4000 to 0x356000")
                  : "Restoring the saved device identity from " + before.restore->from +
                        " to 0x356000");
    WriteSteps steps;
    steps.fail = [this](std::string_view step, const base::Error& cause) {
      // A failure in the "write" step is named restore cardid; a failure in any other step is
      // named verify cardid.
      return StepFailure(step == "write" ? "restore cardid" : "verify cardid", cause);
    };
    RETURN_IF_FAILED(WriteAndVerify(dev, {{kIdentityAddr, before.restore->area}}, steps));
    before.expected = before.restore->area;
    before.status = CardIDStatus(before.expected);
  }
  // The area is read again in every case and must equal expected: the bytes found before when
  // nothing was restored, or the copy otherwise. Any difference gives kCardIDChanged.
  ASSIGN_OR_RETURN(auto after,
                   ReadTo(dev, kIdentityAddr, kIdentityLen, JoinPath(dir, "cardid-after.bin")));
  if (after != before.expected) {
    return base::Fail(base::Error(kCardIDChanged,
                                  "cardid changed during the restore; stop using this device and "
                                  "contact Tavrin"));
  }
  log_.Line("cardid verified");
  return {};
}

// ---- Report ----

base::Status RestoreJob::WriteRestoreReport(const std::string& dir, const Firmware& fw,
                                            const std::string& mac, const IdentityBefore& before) {
  // Exactly one of the three identity lines below is added, and a damaged identity reports
  // kDamaged as its status whatever CardIDStatus said.
  JobReport report("Kestrel factory restore");
  report.Add("factory_firmware", fw.label);
  AddDeviceLines(report, mac, "8MB");
  report.Add("secure_boot", "disabled")
      .Add("flash_encryption", "disabled")
      .Add("cardid_sha256", Sha256Hex(before.expected))
      .Add("cardid_status", before.damaged ? kDamaged : before.status)
      .Add("full_backup", req_.fullBackup ? "yes" : "no")
      .Add("erase_flash", "no")
      .Add("verify_flash", "passed");
  // What became of the identity: kept as found, written back from a copy,
  // or found damaged with nothing to put back.
  if (before.restore) {
    report.Add("cardid_restored_from", before.restore->from);
  } else if (before.damaged) {
    report.Add("cardid_damaged", "yes");
  } else {
    report.Add("cardid_unchanged", "yes");
  }
  return report.Write(JoinPath(dir, "factory-restore-report.txt"));
}

}  // namespace device
