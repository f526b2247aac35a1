/*
 * Validates firmware images and installs them on a Kestrel ESP32-C3 over the serial loader,
 * keeping the device's identity areas on the way. FlashImage checks the image before connecting.
 * IdentifyTarget then refuses wrong chips, secured devices and unaccepted flash sizes, and
 * ChoosePlan picks either a plain write of the whole image at offset 0 or a play written beside a
 * resident installer. Both paths save the identity areas the write would change (BackupCardID or
 * KeepIdentity) before WriteImage runs, and each write is checked by comparing device-computed MD5
 * digests with local ones. Stages, progress, logs and the final result reach the caller only as
 * JobEvents through emit.
 */
#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "base/file.h"
#include "device/internal.h"
#include "device/jobs.h"
#include "esp/loader.h"
#include "firmware/firmware.h"

namespace device {
namespace {

// Compared with the first byte of an uploaded image and of the installer probe.
constexpr uint8_t kImageMagic = 0xE9;
constexpr uint16_t kChipC3 = 5;
// ValidateImage hands CheckBootloader at most this many leading bytes (32 KiB).
constexpr size_t kBootloaderWindow = 32768;
// Number of bytes read at kInstallerAddr to look for the magic byte and the installer's marker
// text.
constexpr uint32_t kInstallerProbe = 512;
// ReadArea tries a read this many times before giving up.
constexpr int kReadAttempts = 3;

// Assembles a little-endian 32-bit value from four bytes starting at `at`; for example, bytes 10
// 27 00 00 give 10000. The caller must make sure `at + 3` lies inside `b`.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// LogEvent can yield an empty message; such lines are dropped rather than sent as blank log
// events.
void LogLine(const EventFunc& emit, std::string_view line) {
  JobEvent ev = LogEvent(line);
  if (!ev.message.empty()) emit(ev);
}

std::vector<esp::Segment> ToSegments(const std::vector<firmware::USBSegment>& plan) {
  std::vector<esp::Segment> out;
  out.reserve(plan.size());
  // Offsets are narrowed to fit esp::Segment's 32-bit offset.
  for (const auto& s : plan) out.push_back({static_cast<uint32_t>(s.offset), s.data});
  return out;
}

// True when the plan vaults the identity or any segment overlaps the half-open range
// [kIdentityAddr, kIdentityAddr + kIdentityLen). A segment whose end equals kIdentityAddr does not
// count.
bool CoversIdentity(const firmware::USBPlan& plan) {
  if (plan.vaultIdentity) return true;
  for (const auto& s : plan.segments) {
    int64_t end = s.offset + static_cast<int64_t>(s.data.size());
    if (s.offset < kIdentityAddr + kIdentityLen && end > kIdentityAddr) return true;
  }
  return false;
}

// An install's failures: both steps are "write" failures; a failed write
// says `writeFailure` first.
WriteSteps InstallSteps(std::string writeFailure) {
  WriteSteps steps;
  // The prefix is captured by move so the returned steps own it. Both branches use kWrite, so
  // callers see one code for any install failure.
  steps.fail = [writeFailure = std::move(writeFailure)](std::string_view step,
                                                        const base::Error& cause) {
    if (step == "write") {
      return base::Error(kWrite, fmt::format("{}: {}", writeFailure, cause.text()));
    }
    return base::Error(kWrite, cause.text());
  };
  return steps;
}

// The install's main write, with its stages and progress.
base::Status WriteImage(Device& dev, const std::vector<esp::Segment>& segments,
                        const EventFunc& emit) {
  WriteSteps steps = InstallSteps("Write failed");
  // WriteAndVerify calls this with "writing" and then "verifying", so the caller sees both stages.
  steps.begin = [&emit](std::string_view stage) { emit(StageEvent(std::string(stage))); };
  steps.progress = PercentProgress(emit);
  return WriteAndVerify(dev, segments, steps);
}

}  // namespace

// Classifies an identity area in a fixed order: wrong length first, then all 0xFF, then all zero,
// then keys when all three key names appear anywhere, otherwise unknown. An area of the right
// length holding only two of the names is unknown.
std::string CardIDStatus(std::string_view area) {
  if (area.size() != kIdentityLen) return "bad_length";
  if (std::all_of(area.begin(), area.end(), [](char c) { return c == '\xff'; })) return "blank_ff";
  if (std::all_of(area.begin(), area.end(), [](char c) { return c == 0; })) return "blank_00";
  if (area.find("ProductKey") != std::string_view::npos &&
      area.find("DeviceKey") != std::string_view::npos &&
      area.find("DeviceSecret") != std::string_view::npos) {
    return "keys";
  }
  return "unknown";
}

// The event builders set only the fields their type uses; every other JobEvent field keeps its
// default.
JobEvent StageEvent(std::string stage) {
  JobEvent ev;
  ev.type = "stage";
  ev.stage = std::move(stage);
  return ev;
}

JobEvent ProgressEvent(int percent) {
  JobEvent ev;
  ev.type = "progress";
  ev.percent = percent;
  return ev;
}

JobEvent HintEvent(std::string code, std::string port) {
  JobEvent ev;
  ev.type = "hint";
  ev.code = std::move(code);
  ev.port = std::move(port);
  return ev;
}

JobEvent IdentifiedEvent(std::string chip, std::string mac, std::string flash) {
  JobEvent ev;
  ev.type = "identified";
  ev.chip = std::move(chip);
  ev.mac = std::move(mac);
  ev.flash = std::move(flash);
  return ev;
}

// Falls back to "unknown" when esp::SizeName returns an empty name, so messages never show a blank
// size.
std::string SizeText(int64_t size) {
  std::string name = esp::SizeName(size);
  return name.empty() ? "unknown" : name;
}

std::string Sha256Hex(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

esp::Progress PercentProgress(const EventFunc& emit) {
  // Held by shared_ptr so every copy of the returned callback shares one last-sent value. Starting
  // at -1 makes the first call always emit.
  auto last = std::make_shared<int>(-1);
  return [emit, last](int64_t done, int64_t total) {
    // Integer percent: done 3 of 8 gives 300 / 8 = 37, and a later call that still comes to 37
    // sends nothing. A zero or negative total reports 0.
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    if (percent == *last) return;
    *last = percent;
    emit(ProgressEvent(percent));
  };
}

// Walks the bootloader image: the segment count is byte 1, and segments start after a 24-byte
// header, each with an 8-byte header whose length sits at offset 4. The XOR of all segment data
// bytes, seeded with 0xEF, must equal the last byte of the 16-byte block where the segments end.
base::Status CheckBootloader(std::string_view data) {
  if (data.size() < 24) return base::Fail("bootloader image is truncated");
  int segments = static_cast<uint8_t>(data[1]);
  size_t pos = 24;
  uint8_t checksum = 0xEF;
  for (int i = 0; i < segments; i++) {
    // pos never passes data.size(), since each earlier segment was checked to fit, so these
    // subtractions cannot wrap.
    if (data.size() - pos < 8)
      return base::Fail(base::Errorf("bootloader segment {} is truncated", i));
    size_t len = Le32(data, pos + 4);
    if (data.size() - pos - 8 < len) {
      return base::Fail(base::Errorf("bootloader segment {} is truncated", i));
    }
    for (size_t k = pos + 8; k < pos + 8 + len; k++) checksum ^= static_cast<uint8_t>(data[k]);
    pos += 8 + len;
  }
  // Rounds pos down to its 16-byte block and takes that block's last byte: pos 100 gives 96 + 15 =
  // 111, and pos 96 also gives 111.
  size_t at = pos / 16 * 16 + 15;
  if (at >= data.size()) return base::Fail("bootloader checksum is missing");
  if (static_cast<uint8_t>(data[at]) != checksum) return base::Fail("bootloader checksum mismatch");
  return {};
}

base::Result<std::string> ValidateImage(const JobRequest& req) {
  // Reading at most one byte past the limit is enough to tell an oversized file from one exactly
  // at the limit, without loading the whole file.
  auto read = ReadAtMost(req.image, kMaxImage + 1);
  if (!read) return base::Fail(base::Error(kImage, read.error().text()));
  std::string data = std::move(*read);
  if (data.empty()) return base::Fail(base::Error(kImage, "Firmware file is empty"));
  if (static_cast<int64_t>(data.size()) > kMaxImage) {
    return base::Fail(base::Error(kImage, "Firmware is larger than the 8 MB Kestrel flash"));
  }
  // A catalog size of 0 skips the size check. The SHA-256 check below is never skipped, and an
  // empty expected digest fails.
  if (req.size != 0 && req.size != static_cast<int64_t>(data.size())) {
    return base::Fail(base::Error(kChecksum, "Firmware size does not match the catalog"));
  }
  if (req.sha256.empty() || !base::HexEqualFold(base::HexEncode(base::Sha256(data)), req.sha256)) {
    return base::Fail(base::Error(kChecksum, "Firmware SHA-256 mismatch"));
  }
  if (data.size() < 16 || static_cast<uint8_t>(data[0]) != kImageMagic) {
    return base::Fail(base::Error(kImage, "Not an ESP firmware image"));
  }
  // The chip id, little-endian in bytes 12 and 13, must equal kChipC3.
  uint16_t chip =
      static_cast<uint16_t>(static_cast<uint8_t>(data[12]) | static_cast<uint8_t>(data[13]) << 8);
  if (chip != kChipC3) {
    return base::Fail(base::Error(
        kImageChip, fmt::format("Firmware is not built for ESP32-C3 (chip id 0x{:04x})", chip)));
  }
  // CheckBootloader sees only the first 32 KiB, or the whole image if shorter, and reports
  // truncation if the segments run past that.
  std::string_view head(data.data(), std::min(data.size(), kBootloaderWindow));
  if (auto st = CheckBootloader(head); !st)
    return base::Fail(base::Error(kImage, st.error().text()));
  return data;
}

// Retries failed and short reads up to kReadAttempts times and returns the last failure. A read of
// fewer than `size` bytes counts as a failure, so a success always holds exactly `size` bytes.
base::Result<std::string> ReadArea(Device& dev, uint32_t offset, uint32_t size) {
  base::Error last("no attempt");
  for (int attempt = 0; attempt < kReadAttempts; attempt++) {
    auto data = dev.Read(offset, size, {});
    if (data && data->size() == size) return std::move(*data);
    last = data ? base::Errorf("read {} of {} bytes", data->size(), size) : data.error();
  }
  return base::Fail(last);
}

// True only if the probed bytes start with the image magic byte and contain the installer's marker
// text. A read failure comes back as an error, not as false.
base::Result<bool> HasResidentInstaller(Device& dev) {
  ASSIGN_OR_RETURN(auto head, ReadArea(dev, kInstallerAddr, kInstallerProbe));
  return static_cast<uint8_t>(head[0]) == kImageMagic &&
         head.find("Kestrel-Play-Installer") != std::string::npos;
}

// Has the device hash each written range and compares that, case-insensitively, with the MD5 of
// the bytes sent. It stops at the first error or mismatch and names its offset.
base::Status VerifySegments(Device& dev, const std::vector<esp::Segment>& segments) {
  for (const auto& s : segments) {
    auto md5 = dev.MD5(s.offset, static_cast<uint32_t>(s.data.size()));
    if (!md5) return base::Fail(base::Errorf("verify at 0x{:x}: {}", s.offset, md5.error().text()));
    if (!base::HexEqualFold(*md5, base::HexEncode(base::Md5(s.data)))) {
      return base::Fail(
          base::Errorf("verify at 0x{:x} failed: the flash does not match", s.offset));
    }
  }
  return {};
}

base::Status WriteAndVerify(Device& dev, const std::vector<esp::Segment>& segments,
                            const WriteSteps& steps) {
  // Without a fail hook the device error passes through unchanged; the begin and progress hooks
  // are optional too.
  auto failure = [&steps](std::string_view step, const base::Error& cause) {
    return steps.fail ? steps.fail(step, cause) : cause;
  };
  if (steps.begin) steps.begin("writing");
  if (auto st = dev.Write(segments, steps.progress); !st) {
    return base::Fail(failure("write", st.error()));
  }
  if (steps.begin) steps.begin("verifying");
  if (auto st = VerifySegments(dev, segments); !st)
    return base::Fail(failure("verify", st.error()));
  return {};
}

namespace {

// Identity copies for one device live in <backupDir>/cardid/<compact MAC>.
std::string IdentityCopyFolder(const std::string& mac, const std::string& backupDir) {
  return (std::filesystem::path(backupDir) / "cardid" / CompactMAC(mac)).string();
}

// Named by the first 16 hex digits of the area's SHA-256, so saving the same bytes twice reaches
// the same file, and SavedIdentities can spot an edited file by its name.
std::string IdentityCopyName(std::string_view area) {
  return base::HexEncode(base::Sha256(area)).substr(0, 16) + ".bin";
}

}  // namespace

base::Result<std::string> SaveIdentityCopy(std::string_view area, const std::string& mac,
                                           const std::string& backupDir) {
  // With no backup folder there is nowhere to keep the copy, and the caller gets a failure.
  if (backupDir.empty()) return base::Fail("no backup folder is set");
  std::string folder = IdentityCopyFolder(mac, backupDir);
  // The backup folder itself is the user's; what this job adds is private.
  RETURN_IF_FAILED(base::MakeDirs(backupDir));
  RETURN_IF_FAILED(MakePrivateDirs(folder));
  std::string path = (std::filesystem::path(folder) / IdentityCopyName(area)).string();
  std::error_code ec;
  // An existing file is not rewritten. A failed existence check counts as missing, so the write is
  // attempted.
  if (!std::filesystem::exists(path, ec)) {
    RETURN_IF_FAILED(WritePrivateFile(path, area));
  }
  // Reading back confirms a fresh write, and also that an existing file of this name holds exactly
  // these bytes.
  ASSIGN_OR_RETURN(auto back, base::ReadFile(path));
  if (back != area) return base::Fail(base::Errorf("{} does not hold this identity area", path));
  return path;
}

// Lists the verified copies for one device, sorted by path because directory order is unspecified.
// A missing folder or an iteration error ends the listing quietly with what was gathered. Files of
// the wrong size, files whose name no longer matches their digest, and areas ReadCardID rejects
// are skipped.
std::vector<SavedIdentity> SavedIdentities(const std::string& mac, const std::string& backupDir) {
  std::vector<SavedIdentity> out;
  if (backupDir.empty()) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(IdentityCopyFolder(mac, backupDir), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->file_size(fec) != kIdentityLen) continue;
    std::string path = it->path().string();
    auto area = ReadAtMost(path, kIdentityLen);
    // A file whose name is not its own digest was changed after it was saved.
    if (!area || it->path().filename() != IdentityCopyName(*area) || !firmware::ReadCardID(*area)) {
      continue;
    }
    out.push_back({std::move(path), std::move(*area)});
  }
  std::sort(out.begin(), out.end(),
            [](const SavedIdentity& a, const SavedIdentity& b) { return a.path < b.path; });
  return out;
}

namespace {

bool IsBlank(std::string_view status) { return status == "blank_ff" || status == "blank_00"; }

// True when the area names all three keys or parses as a card identity.
bool HoldsKeys(std::string_view area) {
  return CardIDStatus(area) == "keys" || firmware::ReadCardID(area).has_value();
}

base::Error KeysNotSaved(const base::Error& why) {
  return base::Error(
      kBackup,
      "The device identity keys could not be backed up, so nothing was written: " + why.text());
}

// Saves a verified copy of `area`, named by `what` in the log. Keys that
// cannot be copied fail the job; other contents are only logged.
base::Status CopyArea(std::string_view area, std::string_view what, const std::string& mac,
                      const std::string& backupDir, const EventFunc& emit) {
  auto saved = SaveIdentityCopy(area, mac, backupDir);
  if (!saved) {
    LogLine(emit, fmt::format("Could not back up {}: {}", what, saved.error().text()));
    // A failed copy stops the job only when the area holds keys; otherwise it is just logged.
    if (HoldsKeys(area)) return base::Fail(KeysNotSaved(saved.error()));
    return {};
  }
  LogLine(emit, fmt::format("{} backed up to {}", what, *saved));
  return {};
}

}  // namespace

// Before a plain whole-image write, checks the identity area and then the vault area. An area at
// or past the image's end is not written, so it is skipped. An area is copied unless it is blank
// or the image holds the same bytes there; an image that reaches an area but ends inside it counts
// as changing it. Only the main identity area emits the cardid event, with its status and whether
// it will be overwritten.
base::Status BackupCardID(Device& dev, std::string_view image, const std::string& mac,
                          const std::string& backupDir, const EventFunc& emit) {
  struct Area {
    uint32_t addr;
    const char* what;
  };
  for (const Area& a : {Area{kIdentityAddr, "cardid"}, Area{kVaultAddr, "vaulted cardid"}}) {
    if (image.size() <= a.addr) continue;
    auto area = ReadArea(dev, a.addr, kIdentityLen);
    if (!area) {
      // Without the area nobody can tell whether keys would be lost.
      return base::Fail(
          base::Error(kBackup, fmt::format("Could not read the {} area before writing: {}", a.what,
                                           area.error().text())));
    }
    std::string status = CardIDStatus(*area);
    bool unchanged =
        image.size() >= a.addr + kIdentityLen && image.substr(a.addr, kIdentityLen) == *area;
    if (a.addr == kIdentityAddr) {
      JobEvent ev;
      ev.type = "cardid";
      ev.status = status;
      ev.overwrite = !unchanged;
      emit(ev);
    }
    if (IsBlank(status) || unchanged) continue;
    RETURN_IF_FAILED(CopyArea(*area, a.what, mac, backupDir, emit));
  }
  return {};
}

namespace {

// Before an install beside the resident installer: reads the identity area
// and, when the plan or a later restore from the vault overwrites it, keeps
// it in the vault (a valid identity) and in a verified file copy (keys).
// Returns the area as read.
base::Result<std::string> KeepIdentity(Device& dev, const firmware::USBPlan& plan,
                                       const std::string& mac, const std::string& backupDir,
                                       const EventFunc& emit) {
  auto area = ReadArea(dev, kIdentityAddr, kIdentityLen);
  if (!area) {
    return base::Fail(base::Error(
        kBackup,
        fmt::format("Could not read the cardid area before writing: {}", area.error().text())));
  }
  // A blank area has nothing to keep.
  if (IsBlank(CardIDStatus(*area))) return area;
  bool valid = firmware::ReadCardID(*area).has_value();
  // The plan leaves the area in place, so a valid identity needs nothing. Otherwise a copy is
  // needed only when WriteBesideInstaller will restore a valid vaulted identity over the area.
  if (!CoversIdentity(plan)) {
    // After the play, a valid identity in the vault replaces an area that is
    // not one; what that area holds is kept first.
    if (valid) return area;
    auto vault = ReadArea(dev, kVaultAddr, kIdentityLen);
    if (!vault) {
      return base::Fail(base::Error(kBackup, fmt::format("Could not read the identity vault before "
                                                         "writing: {}",
                                                         vault.error().text())));
    }
    if (!firmware::ReadCardID(*vault)) return area;
    if (auto st = CopyArea(*area, "cardid", mac, backupDir, emit); !st)
      return base::Fail(st.error());
    return area;
  }
  // The plan writes this area into the vault, so the vault's current contents are read first to
  // see what would be lost.
  if (plan.vaultIdentity && valid) {
    auto vault = ReadArea(dev, kVaultAddr, kIdentityLen);
    if (!vault) {
      return base::Fail(base::Error(kBackup, fmt::format("Could not read the identity vault before "
                                                         "writing: {}",
                                                         vault.error().text())));
    }
    // Another identity in the vault is replaced: keep a copy of it first.
    if (*vault != *area && HoldsKeys(*vault)) {
      if (auto st = CopyArea(*vault, "vaulted cardid", mac, backupDir, emit); !st) {
        return base::Fail(st.error());
      }
    }
  }
  if (HoldsKeys(*area) || !valid) {
    if (auto st = CopyArea(*area, "cardid", mac, backupDir, emit); !st) {
      return base::Fail(st.error());
    }
  }
  // The vault is written before the play's main write and verified like any install write, with
  // its own failure prefix.
  if (plan.vaultIdentity && valid) {
    LogLine(emit, "Vaulting device identity to 0x6B4000…");
    RETURN_IF_FAILED(
        WriteAndVerify(dev, {{kVaultAddr, *area}}, InstallSteps("Vault write failed")));
  }
  return area;
}

// The device an install writes to, as identified.
struct InstallTarget {
  std::string chip;
  std::string mac;
  int64_t flashSize = 0;
};

// Checks the chip, its security settings and its flash, and attaches the
// flash at the request's baud rate.
base::Result<InstallTarget> IdentifyTarget(Device& dev, const JobRequest& req,
                                           const EventFunc& emit) {
  auto chip = dev.Chip();
  if (!chip) return base::Fail(base::Error(kConnect, chip.error().text()));
  if (!IsESP32C3(*chip)) {
    return base::Fail(
        base::Error(kWrongChip, fmt::format("Detected {}; Kestrel uses ESP32-C3", *chip)));
  }
  RETURN_IF_FAILED(RefuseSecured(dev, "Secure Boot or Flash Encryption is enabled on this device"));
  auto mac = dev.MAC();
  if (!mac) return base::Fail(base::Error(kConnect, mac.error().text()));
  // A request baud of 0 means kDefaultBaud; Prepare returns the detected flash size.
  auto size = dev.Prepare(req.baud != 0 ? req.baud : kDefaultBaud);
  if (!size) return base::Fail(base::Error(kConnect, size.error().text()));
  // Only 8, 16 and 32 MiB flashes are accepted; any other detected size fails here.
  if (*size != 8388608 && *size != 16777216 && *size != 33554432) {
    return base::Fail(base::Error(
        kFlashSize,
        fmt::format("Flash size {} is smaller than the 8 MB Kestrel flash", SizeText(*size))));
  }
  emit(IdentifiedEvent(*chip, *mac, esp::SizeName(*size)));
  return InstallTarget{*chip, *mac, *size};
}

// The installer plan for a play beside the resident installer, or none for
// a plain write of the whole image (a backup of this very device, or a
// device without the installer).
base::Result<std::optional<firmware::USBPlan>> ChoosePlan(Device& dev, const JobRequest& req,
                                                          const std::string& data,
                                                          const InstallTarget& target) {
  // A request that names an expected MAC restores a backup. The device must match by compact MAC,
  // the backup must be exactly its flash size, and the backup is then written whole.
  if (!req.expectMac.empty()) {
    if (CompactMAC(target.mac) != CompactMAC(req.expectMac)) {
      return base::Fail(
          base::Error(kWrongDevice, fmt::format("This backup belongs to {}, but the connected "
                                                "device is {}",
                                                req.expectMac, target.mac)));
    }
    if (static_cast<int64_t>(data.size()) != target.flashSize) {
      return base::Fail(
          base::Error(kImage, fmt::format("The backup is {} bytes but the device flash is {} bytes",
                                          data.size(), target.flashSize)));
    }
    return std::optional<firmware::USBPlan>();
  }
  std::optional<firmware::USBPlan> plan = firmware::BuildUSBPlan(data);
  // An image BuildUSBPlan cannot plan for is written whole.
  if (!plan) return plan;
  auto resident = HasResidentInstaller(dev);
  if (!resident) {
    // Choosing the plain path here could overwrite a vaulted identity.
    return base::Fail(base::Error(kBackup, fmt::format("Could not read the installer region "
                                                       "before writing: {}",
                                                       resident.error().text())));
  }
  // Without a resident installer the plan is dropped and the whole image is written.
  if (!*resident) plan.reset();
  return plan;
}

// Writes the play beside the resident installer, keeping the identity; a
// valid identity in the vault replaces an area that is not one.
base::Status WriteBesideInstaller(Device& dev, const firmware::USBPlan& plan,
                                  const std::string& mac, const JobRequest& req,
                                  const EventFunc& emit) {
  // KeepIdentity runs before the play is written, because its copies and vault write need the area
  // as it was.
  ASSIGN_OR_RETURN(auto area, KeepIdentity(dev, plan, mac, req.backupDir, emit));
  bool validIdentity = firmware::ReadCardID(area).has_value();
  auto segments = ToSegments(plan.segments);
  LogLine(emit, fmt::format("Resident wireless installer detected — preserving installer while "
                            "writing play ({} segments)",
                            segments.size()));
  RETURN_IF_FAILED(WriteImage(dev, segments, emit));
  // If the identity was vaulted or the area was already valid, there is nothing to restore.
  // Otherwise a valid vaulted identity is written into the identity area; this is a single read,
  // and a failed or short read skips the restore.
  if (plan.vaultIdentity || validIdentity) return {};
  auto vault = dev.Read(kVaultAddr, kIdentityLen, {});
  if (vault && vault->size() == kIdentityLen && firmware::ReadCardID(*vault)) {
    LogLine(emit, "Restoring device identity from 0x6B4000 to 0x356000…");
    RETURN_IF_FAILED(
        WriteAndVerify(dev, {{kIdentityAddr, *vault}}, InstallSteps("Identity restore failed")));
  }
  return {};
}

}  // namespace

// An unreadable security state refuses the job with kSecure, as does either setting being enabled.
base::Status RefuseSecured(Device& dev, std::string_view refusal) {
  auto sec = dev.Security();
  if (!sec) {
    return base::Fail(base::Error(
        kSecure, fmt::format("Could not confirm the security settings: {}", sec.error().text())));
  }
  if (sec->secureBoot || sec->flashEncryption)
    return base::Fail(base::Error(kSecure, std::string(refusal)));
  return {};
}

base::Error ConnectFailure(const base::Error& err, const std::string& port) {
  // Errors that already carry a job code pass through unchanged, permission errors get the
  // port-specific message, and anything else becomes kConnect.
  if (!JobCodeOf(err).empty()) return err;
  if (PermissionDenied(err)) return PermissionError(port);
  return base::Error(kConnect, err.text());
}

base::Status FlashImage(const base::Context& ctx, const Connector& connect, const EventFunc& emit,
                        const JobRequest& req) {
  // The image is checked in full before any connection is made, so a bad file never reaches the
  // device.
  ASSIGN_OR_RETURN(const std::string data, ValidateImage(req));

  emit(StageEvent("connecting"));
  auto log = [emit](const std::string& line) { LogLine(emit, line); };
  auto connected = connect(ctx, req.port, kDefaultReset, 4, log);
  if (!connected) return base::Fail(ConnectFailure(connected.error(), req.port));
  std::unique_ptr<Device> dev = std::move(*connected);
  // Kept until return, spanning every device step below.
  DeviceHold hold(ctx, *dev);

  ASSIGN_OR_RETURN(InstallTarget target, IdentifyTarget(*dev, req, emit));
  ASSIGN_OR_RETURN(auto plan, ChoosePlan(*dev, req, data, target));
  if (plan) {
    RETURN_IF_FAILED(WriteBesideInstaller(*dev, *plan, target.mac, req, emit));
  } else {
    // The plain path saves changed identity areas before the whole image is written at offset 0.
    RETURN_IF_FAILED(BackupCardID(*dev, data, target.mac, req.backupDir, emit));
    RETURN_IF_FAILED(WriteImage(*dev, {{0, data}}, emit));
  }

  emit(ProgressEvent(100));
  emit(StageEvent("resetting"));
  bool restarted = true;
  // A failed reset is only logged: the job still succeeds, with restarted false in the complete
  // event.
  if (!dev->Reset()) {
    restarted = false;
    LogLine(emit, "The device did not restart by itself; unplug and replug USB");
  }
  JobEvent done;
  done.type = "complete";
  done.mac = target.mac;
  done.restarted = restarted;
  emit(done);
  return {};
}

base::Status Flash(const Runner& runner, const base::Context& ctx, const JobRequest& req,
                   const EventFunc& emit) {
  // The port is checked before anything connects; the whole flash then runs inside Guard.
  RETURN_IF_FAILED(runner.CheckPort(req.port));
  Connector connect = runner.JobConnector();
  return Guard([&] { return FlashImage(ctx, connect, emit, req); });
}

}  // namespace device
