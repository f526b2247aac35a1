#include "device/restore_job.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "device/flash_job.h"
#include "device/job_files.h"
#include "esp/loader.h"
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "platform/platform.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr uint32_t kTableAddr = 0x8000;
constexpr uint32_t kTableBackup = 4096;
constexpr int64_t kFactoryFlash = 8388608;
constexpr uint64_t kReserve = 33554432;  // 32 MB kept free beside a backup
constexpr uint32_t kProgressAbove = 16384;

std::string rtrim(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) {
    n--;
  }
  return std::string(s.substr(0, n));
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string formatTime(std::chrono::system_clock::time_point t, const char* format) {
  std::tm tm = localTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A double-quoted text with backslash escapes.
std::string quote(std::string_view s) {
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

std::string sizeText(int64_t size) {
  std::string name = esp::SizeName(size);
  return name.empty() ? "unknown" : name;
}

std::string sha256Hex(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

std::string joinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

Event stageEvent(const std::string& stage) {
  Event ev;
  ev.type = "stage";
  ev.stage = stage;
  return ev;
}

Event hintEvent(const std::string& code, const std::string& port = "") {
  Event ev;
  ev.type = "hint";
  ev.code = code;
  ev.port = port;
  return ev;
}

}  // namespace

base::Result<std::vector<esp::Segment>> loadFactory(const std::string& dir) {
  const auto& files = factory::BuiltinFiles();
  if (auto st = factory::CheckLayout(files); !st) {
    return base::Fail(base::Error(kFirmware, st.error().text()));
  }
  std::vector<esp::Segment> out;
  for (const auto& f : files) {
    auto data = readAtMost(joinPath(dir, f.name), static_cast<size_t>(f.size) + 1);
    if (!data) return base::Fail(base::Error(kFirmware, "Factory firmware file missing: " + f.name));
    if (static_cast<int64_t>(data->size()) != f.size || sha256Hex(*data) != f.sha256) {
      return base::Fail(base::Error(kFirmware, "Factory firmware failed its check: " + f.name));
    }
    out.push_back({static_cast<uint32_t>(f.offset), std::move(*data)});
  }
  return out;
}

// ---- Logging ----

void restoreJob::raw(std::string_view text) {
  std::string line = rtrim(text);
  if (line.empty()) return;
  lines.push_back(line);
  if (emit) emit(LogEvent(line));
  if (!logPath.empty()) (void)appendLine(logPath, line);
}

void restoreJob::log(std::string_view text) {
  raw("[" + formatTime(now(), "%H:%M:%S") + "] " + std::string(text));
}

void restoreJob::stage(const std::string& name) {
  if (emit) emit(stageEvent(name));
}

std::string restoreJob::stamp() const { return formatTime(now(), "%Y%m%d-%H%M%S"); }

std::string restoreJob::reportTime() const { return formatTime(now(), "%Y-%m-%dT%H:%M:%S"); }

uint64_t restoreJob::free(const std::string& dir) const {
  auto bytes = freeSpace ? freeSpace(dir) : platform::FreeSpace(dir);
  return bytes ? *bytes : UINT64_MAX;
}

// ---- Failures and cancellation ----

base::Status restoreJob::checkStandIn() {
  if (!builtinIsStandIn || allowStandIn) return {};
  log("The built-in factory firmware of this build is a development stand-in that does not run "
      "on a Kestrel; it is written only when KESTREL_ALLOW_STANDIN_FACTORY=1");
  return base::Fail(
      base::Error(kFirmware, "This build carries no real factory firmware; nothing was written"));
}

base::Error restoreJob::fail(const std::string& step, const base::Error& err) const {
  if (!JobCodeOf(err).empty()) return err;
  return base::Error(writeStarted ? kWrite : kConnect, fmt::format("{} failed: {}", step, err.text()));
}

base::Status restoreJob::checkCancel() {
  if (writeStarted) return {};
  if ((cancel && cancel->Closed()) || ctx.Done()) {
    return base::Fail(base::Error(kCancelled, "Stopped before anything was written"));
  }
  return {};
}

// ---- Finding the device ----

base::Result<std::unique_ptr<Device>> restoreJob::open(const std::string& name,
                                                       const std::string& resetMode, int attempts) {
  auto dev = connect(ctx, name, resetMode, attempts, [this](const std::string& l) { raw(l); });
  if (dev) return dev;
  if (!JobCodeOf(dev.error()).empty()) return base::Fail(dev.error());
  if (permissionDenied(dev.error())) return base::Fail(PermissionError(name));
  return base::Fail(base::Error(kConnect, dev.error().text()));
}

base::Result<std::unique_ptr<Device>> restoreJob::catchStep(Clock::time_point searchEnd,
                                                            std::string& lastError) {
  auto until = std::min(Clock::now() + timings.catchWindow, searchEnd);
  while (Clock::now() < until) {
    if (auto st = checkCancel(); !st) return base::Fail(st.error());
    auto listed = candidates();
    std::vector<Candidate> found = listed ? espressif(*listed) : std::vector<Candidate>{};
    if (found.size() == 1) {
      const Candidate& c = found[0];
      auto dev = connect(ctx, c.Device, kNoReset, 10, [this](const std::string& l) { raw(l); });
      if (!dev) {
        lastError = "ROM handshake: " + dev.error().text();
        return std::unique_ptr<Device>();
      }
      port = c.Device;
      stage("connecting");
      log(fmt::format("Caught {} ({})", c.Device, c.Description));
      return std::move(*dev);
    }
    std::this_thread::sleep_for(interval);
  }
  return std::unique_ptr<Device>();
}

base::Result<std::unique_ptr<Device>> restoreJob::autoConnect() {
  stage("waiting");
  log("Scanning for an Espressif USB device; a port that appears for only a few hundred ms is "
      "still caught");
  const auto start = Clock::now();
  const auto end = start + timeout;
  bool seen = false;
  bool code43Told = false;
  bool multipleTold = false;
  bool prevLone = false;
  std::optional<Clock::time_point> lastHint, lastCapture, lastRefresh;
  std::vector<std::string> code43;
  std::string lastError;

  auto tryCatch = [&](const Candidate& c) -> base::Result<std::unique_ptr<Device>> {
    lastCapture = Clock::now();
    if (!capture(c)) return std::unique_ptr<Device>();
    return catchStep(end, lastError);
  };

  while (Clock::now() < end) {
    if (auto st = checkCancel(); !st) return base::Fail(st.error());
    auto now = Clock::now();
    if (hints && (!lastRefresh || now - *lastRefresh >= timings.codeRefresh)) {
      lastRefresh = now;
      code43 = hints();
      if (code43.size() == 1 && !code43Told) {
        code43Told = true;
        if (emit) emit(hintEvent("code43", code43[0]));
        log(
            fmt::format("USB Code 43 seen; watching the last known port {}. Unplug and replug the "
                        "device.",
                        code43[0]));
      }
    }
    auto listed = candidates();
    std::vector<Candidate> found = listed ? espressif(*listed) : std::vector<Candidate>{};
    if (!found.empty() || !code43.empty()) seen = true;

    if (found.size() == 1) {
      bool recent = prevLone && lastCapture && now - *lastCapture < timings.captureGap;
      if (!recent) {
        auto dev = tryCatch(found[0]);
        if (!dev) return dev;
        if (*dev) return dev;
      }
    } else if (found.empty() && code43.size() == 1) {
      Candidate made{code43[0], "Espressif USB (Code 43)", 0x303A, 0x1001, ""};
      if (!lastCapture || now - *lastCapture >= timings.captureGap) {
        auto dev = tryCatch(made);
        if (!dev) return dev;
        if (*dev) return dev;
      }
    }
    prevLone = found.size() == 1;

    now = Clock::now();
    if (found.size() <= 1) {
      if (!lastHint || now - *lastHint >= timings.hintGap) {
        std::string code = "replug";
        std::string line = "Still waiting for the device";
        if (!seen && now - start >= timings.notSeenAfter) {
          code = "not_seen";
          line = "No Kestrel has appeared on USB yet";
        }
        if (!lastError.empty()) line += " (last error: " + lastError + ")";
        if (emit) emit(hintEvent(code));
        log(line);
        lastHint = now;
      }
    } else if (!multipleTold || !lastHint || now - *lastHint >= timings.multipleGap) {
      multipleTold = true;
      if (emit) emit(hintEvent("multiple"));
      log("More than one Espressif device is connected; keep only the one to restore");
      lastHint = now;
    }
    std::this_thread::sleep_for(interval);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string msg = fmt::format(
      "No device was caught within {} s. Close any serial monitor, then hold BOOT while plugging "
      "in USB.",
      seconds);
  if (!lastError.empty()) msg += " Last error: " + lastError;
  return base::Fail(base::Error(kNotFound, msg));
}

// ---- Steps shared by both jobs ----

base::Result<restoreJob::Identity> restoreJob::identify(Device& dev) {
  if (auto st = checkCancel(); !st) return base::Fail(st.error());
  auto chip = dev.Chip();
  if (!chip) return base::Fail(fail("identify", chip.error()));
  if (!isESP32C3(*chip)) {
    return base::Fail(base::Error(kWrongChip, fmt::format("Detected {}; Kestrel uses ESP32-C3", *chip)));
  }
  auto mac = dev.MAC();
  if (!mac) return base::Fail(fail("read MAC", mac.error()));
  log(fmt::format("ESP32-C3 locked on {}, MAC {}", port, *mac));
  return Identity{*chip, *mac};
}

base::Result<std::string> restoreJob::session(const std::string& name, const std::string& logName) {
  std::string dir = joinPath(backupRoot, name);
  if (auto st = makeNewPrivateDir(dir); !st) return base::Fail(base::Error(kBackup, st.error().text()));
  logPath = joinPath(dir, logName);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  (void)writePrivateFile(logPath, text);
  log("Backup folder: " + dir);
  return dir;
}

base::Result<std::string> restoreJob::readTo(Device& dev, uint32_t offset, uint32_t size,
                                             const std::string& path) {
  esp::Progress progress;
  if (size > kProgressAbove && emit) progress = percentProgress(emit);
  auto data = dev.Read(offset, size, progress);
  if (!data) return base::Fail(fail("read", data.error()));
  if (data->size() < size) {
    return base::Fail(base::Error(kBackup, fmt::format("Backup {} has {} of {} bytes",
                                                 base::BaseName(path), data->size(), size)));
  }
  if (auto st = writePrivateFile(path, *data); !st) {
    return base::Fail(base::Error(kBackup, st.error().text()));
  }
  return std::move(*data);
}

// ---- Factory restore ----

base::Status restoreJob::keepVault(Device& dev, const std::vector<esp::Segment>& segments,
                                   const std::string& dir) {
  bool covers = std::any_of(segments.begin(), segments.end(), [](const esp::Segment& s) {
    return s.offset < kVaultAddr + kIdentityLen && s.offset + s.data.size() > kVaultAddr;
  });
  if (!covers) return {};
  // The firmware replaces the identity vault: keys there are kept first.
  auto vault = readArea(dev, kVaultAddr, kIdentityLen);
  if (!vault) {
    return base::Fail(base::Error(
        kBackup, "Could not read the identity vault before writing: " + vault.error().text()));
  }
  if (cardIDStatus(*vault) != "keys" && !firmware::ReadCardID(*vault)) return {};
  std::string path = joinPath(dir, "cardid-vault-before.bin");
  auto written = writePrivateFile(path, *vault);
  auto back =
      written ? base::ReadFile(path) : base::Result<std::string>(base::Fail(written.error()));
  if (!back || *back != *vault) {
    return base::Fail(base::Error(kBackup,
                            "The identity keys in the vault could not be backed up, so "
                            "nothing was written"));
  }
  log("Identity vault at 0x6B4000 backed up to " + path);
  return {};
}

base::Result<restoreJob::Firmware> restoreJob::resolveRestoreFirmware(
    const std::string& mac, const std::vector<esp::Segment>& offline) {
  if (onlineOrigin.empty()) return Firmware{offline, factory::kBuiltinLabel};
  std::string want(rtrim(variant));
  want.erase(0, std::min(want.find_first_not_of(" \t\r\n"), want.size()));
  factory::Variant chosen;
  if (want.empty() || want == "auto") {
    std::string edition =
        factory::LookupProduct(ctx, httpClient, onlineOrigin, lookupOrigin, compactMAC(mac));
    if (edition == "rk") {
      return base::Fail(base::Error(
          kRK,
          "RK edition Kestrel requires the dedicated RK restore page on the community website"));
    }
    chosen = factory::ResolveVariant(edition, factory::IsIntlOrigin(onlineOrigin));
    log(fmt::format("Detected device edition {} -> firmware variant {}", quote(edition),
                    chosen.str()));
  } else {
    chosen = factory::Variant(want);
    if (!chosen.Valid()) {
      return base::Fail(base::Error(kFirmware, "Unsupported firmware edition: " + want));
    }
    log("Selected default firmware edition: " + want);
  }
  if (auto st = checkCancel(); !st) return base::Fail(st.error());

  stage("downloading");
  Event zero;
  zero.type = "progress";
  if (emit) emit(zero);
  auto image = factory::Download(ctx, httpClient, onlineOrigin, chosen, cacheDir,
                                 [this](int64_t done, int64_t total) {
                                   if (total <= 0 || !emit) return;
                                   Event ev;
                                   ev.type = "progress";
                                   ev.percent = static_cast<int>(done * 100 / total);
                                   emit(ev);
                                 });
  if (!image) {
    const base::Error& err = image.error();
    if (err.Is(factory::kNetwork)) {
      if (chosen == factory::kKestrelDefault && !offline.empty()) {
        log(
            fmt::format("Online firmware download unavailable ({}); falling back to bundled "
                        "offline {}",
                        err.text(), factory::kBuiltinLabel));
        return Firmware{offline, factory::kBuiltinLabel};
      }
      return base::Fail(base::Error(kNetwork, fmt::format("Could not download {} default firmware: {}",
                                                    chosen.str(), err.text())));
    }
    return base::Fail(base::Error(kFirmware, err.text()));
  }
  log(fmt::format("Downloaded and verified official default firmware {} {} ({} segments)",
                  image->variant.str(), image->version, image->segments.size()));
  return Firmware{std::move(image->segments), image->variant.str() + " " + image->version};
}

base::Result<JobOutcome> restoreJob::restore(Device& dev,
                                             const std::vector<esp::Segment>& offline) {
  auto id = identify(dev);
  if (!id) return base::Fail(id.error());
  const std::string& mac = id->mac;
  auto dir = session(stamp() + "-" + compactMAC(mac), "factory-restore.log");
  if (!dir) return base::Fail(dir.error());

  stage("checking");
  auto sec = dev.Security();
  if (!sec) {
    return base::Fail(base::Error(
        kSecure, fmt::format("Could not confirm the security settings: {}", sec.error().text())));
  }
  if (sec->secureBoot || sec->flashEncryption) {
    return base::Fail(
        base::Error(kSecure, "Secure Boot or Flash Encryption is enabled; refusing to write"));
  }
  log("Secure Boot and Flash Encryption are both disabled");
  auto size = dev.Prepare(kDefaultBaud);
  if (!size) return base::Fail(fail("prepare", size.error()));
  if (*size != kFactoryFlash) {
    return base::Fail(base::Error(
        kFlashSize, "The factory firmware needs exactly 8 MB flash, found " + sizeText(*size)));
  }
  Event ided;
  ided.type = "identified";
  ided.chip = id->chip;
  ided.mac = mac;
  ided.flash = "8MB";
  if (emit) emit(ided);
  log("8 MB flash confirmed");

  auto fw = resolveRestoreFirmware(mac, offline);
  if (!fw) return base::Fail(fw.error());
  if (fw->label == factory::kBuiltinLabel) {
    if (auto st = checkStandIn(); !st) return base::Fail(st.error());
  }
  if (auto st = checkCancel(); !st) return base::Fail(st.error());

  stage("backup");
  log("Backing up the partition table");
  if (auto t = readTo(dev, kTableAddr, kTableBackup, joinPath(*dir, "partition-table-before.bin"));
      !t) {
    return base::Fail(t.error());
  }
  log("Backing up the cardid identity area");
  auto before = readTo(dev, kIdentityAddr, kIdentityLen, joinPath(*dir, "cardid-before.bin"));
  if (!before) return base::Fail(before.error());
  std::string expected = *before;
  std::string status = cardIDStatus(expected);
  log(fmt::format("cardid SHA-256 {}, status {}", sha256Hex(expected), status));

  std::optional<std::string> vaulted;
  if (status != "keys" && !firmware::ReadCardID(expected)) {
    auto vault = dev.Read(kVaultAddr, kIdentityLen, {});
    if (vault && vault->size() == kIdentityLen && firmware::ReadCardID(*vault)) {
      (void)writePrivateFile(joinPath(*dir, "cardid-vault-before.bin"), *vault);
      log("Found valid vaulted device identity at 0x6B4000; will restore to 0x356000");
      vaulted = std::move(*vault);
    }
  }
  if (auto st = keepVault(dev, fw->segments, *dir); !st) return base::Fail(st.error());

  if (fullBackup) {
    if (free(*dir) < kReserve) {
      return base::Fail(base::Error(kDiskSpace, "Less than 32 MB free in the backup folder"));
    }
    log("Backing up the whole 8 MB flash; this takes a few minutes");
    auto whole = readTo(dev, 0, kFactoryFlash, joinPath(*dir, "full-flash-before-restore.bin"));
    if (!whole) return base::Fail(whole.error());
    log("Full backup SHA-256 " + sha256Hex(*whole));
  }

  if (auto st = checkCancel(); !st) return base::Fail(st.error());
  if (cancel && !cancel->BeginWriting()) {
    return base::Fail(base::Error(kCancelled, "Stopped before anything was written"));
  }
  writeStarted = true;

  stage("writing");
  log(fmt::format("Writing {} default firmware segments (no erase_flash, cardid untouched)",
                  fw->segments.size()));
  if (auto st = dev.Write(fw->segments, emit ? percentProgress(emit) : esp::Progress{}); !st) {
    return base::Fail(fail("write", st.error()));
  }
  stage("verifying");
  log("Verifying every segment");
  if (auto st = verify(dev, fw->segments); !st) return base::Fail(fail("verify", st.error()));

  stage("cardid");
  if (vaulted) {
    log("Restoring vaulted device identity from 0x6B4000 to 0x356000");
    std::vector<esp::Segment> seg{{kIdentityAddr, *vaulted}};
    if (auto st = dev.Write(seg, {}); !st) return base::Fail(fail("restore cardid", st.error()));
    if (auto st = verify(dev, seg); !st) return base::Fail(fail("verify cardid", st.error()));
    expected = *vaulted;
    status = cardIDStatus(expected);
  }
  auto after = readTo(dev, kIdentityAddr, kIdentityLen, joinPath(*dir, "cardid-after.bin"));
  if (!after) return base::Fail(after.error());
  if (*after != expected) {
    return base::Fail(base::Error(kCardIDChanged,
                            "cardid changed during the restore; stop using this device and "
                            "contact Tavrin"));
  }
  log("cardid verified");

  std::string report;
  report += "tool=Kestrel factory restore\n";
  report += "factory_firmware=" + fw->label + "\n";
  report += "time=" + reportTime() + "\n";
  report += "port=" + port + "\n";
  report += "chip=esp32c3\n";
  report += "mac=" + mac + "\n";
  report += "flash_size=8MB\n";
  report += "secure_boot=disabled\n";
  report += "flash_encryption=disabled\n";
  report += "cardid_sha256=" + sha256Hex(expected) + "\n";
  report += "cardid_status=" + status + "\n";
  report += std::string("full_backup=") + (fullBackup ? "yes" : "no") + "\n";
  report += "erase_flash=no\n";
  report += "verify_flash=passed\n";
  report += "cardid_unchanged=yes\n";
  report += "result=success\n";
  if (auto st = writePrivateFile(joinPath(*dir, "factory-restore-report.txt"), report); !st) {
    return base::Fail(base::Error(kBackup, st.error().text()));
  }

  stage("resetting");
  bool restarted = true;
  if (auto st = dev.Reset(); !st) {
    restarted = false;
    log("Firmware verified, but the device did not restart by itself; unplug and replug USB");
  }
  log("Factory restore finished: firmware verified, cardid intact");
  return JobOutcome{mac, *dir, status, "", restarted};
}

// ---- Firmware backup ----

base::Result<JobOutcome> restoreJob::backup(Device& dev) {
  auto id = identify(dev);
  if (!id) return base::Fail(id.error());
  const std::string& mac = id->mac;
  const std::string when = stamp();
  auto dir = session(when + "-" + compactMAC(mac) + "-firmware-backup", "firmware-backup.log");
  if (!dir) return base::Fail(dir.error());

  stage("checking");
  std::string security;
  if (auto sec = dev.Security(); !sec) {
    security = "unknown (" + sec.error().text() + ")";
  } else {
    security =
        fmt::format("secure_boot={}, flash_encryption={}", sec->secureBoot ? "enabled" : "disabled",
                    sec->flashEncryption ? "enabled" : "disabled");
    if (sec->flashEncryption) {
      log("Flash Encryption is enabled; the backup holds encrypted data and only fits this device");
    }
  }
  auto size = dev.Prepare(kDefaultBaud);
  if (!size) return base::Fail(fail("prepare", size.error()));
  if (*size == 0) return base::Fail(base::Error(kFlashSize, "Could not detect the flash size"));
  Event ided;
  ided.type = "identified";
  ided.chip = id->chip;
  ided.mac = mac;
  ided.flash = esp::SizeName(*size);
  if (emit) emit(ided);
  if (auto st = checkCancel(); !st) return base::Fail(st.error());

  stage("backup");
  std::string name = fmt::format("Kestrel-{}-{}-full-flash.bin", compactMAC(mac), when);
  std::string file = joinPath(*dir, name);
  log(fmt::format("Reading the whole {} flash; this takes a few minutes", sizeText(*size)));
  if (free(*dir) < static_cast<uint64_t>(*size) + kReserve) {
    return base::Fail(base::Error(kDiskSpace, "Not enough free space in the backup folder"));
  }
  auto data = readTo(dev, 0, static_cast<uint32_t>(*size), file);
  if (!data) return base::Fail(data.error());

  stage("verifying");
  auto md5 = dev.MD5(0, static_cast<uint32_t>(*size));
  if (!md5) {
    return base::Fail(base::Error(
        kBackup,
        fmt::format("Could not check the backup against the device: {}", md5.error().text())));
  }
  if (!base::HexEqualFold(*md5, base::HexEncode(base::Md5(*data)))) {
    return base::Fail(base::Error(kBackup, "The saved backup does not match the device; try again"));
  }
  std::string sha = sha256Hex(*data);
  std::string status =
      data->size() >= kIdentityAddr + kIdentityLen
          ? cardIDStatus(std::string_view(*data).substr(kIdentityAddr, kIdentityLen))
          : "bad_length";
  (void)writePrivateFile(file + ".sha256", sha + "  " + name + "\n");
  std::string report;
  report += "tool=Kestrel firmware backup\n";
  report += "time=" + reportTime() + "\n";
  report += "port=" + port + "\n";
  report += "chip=esp32c3\n";
  report += "mac=" + mac + "\n";
  report += "flash_size=" + esp::SizeName(*size) + "\n";
  report += "security=" + security + "\n";
  report += "file=" + name + "\n";
  report += "sha256=" + sha + "\n";
  report += "md5_device_match=yes\n";
  report += "cardid_status=" + status + "\n";
  report += "written_to_device=no\n";
  report += "result=success\n";
  if (auto st = writePrivateFile(joinPath(*dir, "firmware-backup-report.txt"), report); !st) {
    return base::Fail(base::Error(kBackup, st.error().text()));
  }
  log("Backup saved and checked against the device: " + file);

  stage("resetting");
  bool restarted = true;
  if (auto st = dev.Reset(); !st) {
    restarted = false;
    log("Backup finished, but the device did not restart by itself; unplug and replug USB");
  }
  return JobOutcome{mac, *dir, status, file, restarted};
}

// ---- The frame ----

base::Result<JobOutcome> restoreJob::run() {
  if (auto st = base::MakeDirs(backupRoot); !st)
    return base::Fail(base::Error(kBackup, st.error().text()));
  logPath = joinPath(backupRoot, "last-connection.log");
  (void)writePrivateFile(logPath, "");
  stage("preparing");

  std::vector<esp::Segment> offline;
  if (mode == "backup") {
    log("Firmware backup (read only; nothing is written to the device)");
  } else if (firmwareDir.empty() && onlineOrigin.empty()) {
    return base::Fail(base::Error(kFirmware, "Factory firmware directory not set"));
  } else if (!firmwareDir.empty()) {
    auto loaded = loadFactory(firmwareDir);
    if (!loaded) {
      if (onlineOrigin.empty()) return base::Fail(loaded.error());
      log("Offline fallback firmware unavailable: " + loaded.error().text());
    } else {
      offline = std::move(*loaded);
      if (onlineOrigin.empty()) {
        if (auto st = checkStandIn(); !st) return base::Fail(st.error());
        log(fmt::format("Factory firmware {}", factory::kBuiltinLabel));
        log("Factory firmware size, SHA-256 and cardid layout checked");
      }
    }
  }

  base::Result<std::unique_ptr<Device>> dev;
  if (!port.empty()) {
    stage("connecting");
    dev = open(port, kDefaultReset, 10);
  } else {
    dev = autoConnect();
  }
  if (!dev) return base::Fail(dev.error());
  std::unique_ptr<Device> device = std::move(*dev);
  DeviceHold hold(ctx, *device);
  return mode == "backup" ? backup(*device) : restore(*device, offline);
}

restoreJob newRestoreJob(const Runner& runner, const base::Context& ctx, const Request& req,
                         const EventFunc& emit, std::shared_ptr<const CancelSignal> cancel) {
  restoreJob job;
  job.mode = req.command == "backup" ? "backup" : "restore";
  job.firmwareDir = req.firmwareDir;
  job.onlineOrigin = req.onlineOrigin;
  job.cacheDir = req.cacheDir;
  job.variant = req.variant;
  job.backupRoot = req.backupDir;
  job.fullBackup = req.fullBackup;
  job.port = req.port;
  job.emit = emit;
  job.cancel = std::move(cancel);
  job.ctx = ctx;
  job.connect = runner.connector();
  job.candidates = [&runner] { return runner.Candidates(); };
  job.capture = [](const Candidate& c) { return quickBootloaderReset(c); };
  job.hints = problemPortHints;
  job.builtinIsStandIn = factory::BuiltinIsStandIn();
  job.allowStandIn = runner.AllowStandInFactory;
  if (runner.WaitTimeout.count() > 0) job.timeout = runner.WaitTimeout;
  return job;
}

base::Status runRestoreJob(restoreJob& job) {
  JobOutcome out;
  auto st = guard([&]() -> base::Status {
    auto r = job.run();
    if (!r) return base::Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return st;
  Event done;
  done.type = "complete";
  done.mac = out.mac;
  done.session = out.session;
  done.cardid = out.cardid;
  done.file = out.file;
  done.restarted = out.restarted;
  if (job.emit) job.emit(done);
  return {};
}

base::Status Restore(const Runner& runner, const base::Context& ctx, const Request& req,
                     const EventFunc& emit, std::shared_ptr<const CancelSignal> cancel) {
  restoreJob job = newRestoreJob(runner, ctx, req, emit, std::move(cancel));
  return runRestoreJob(job);
}

}  // namespace device
