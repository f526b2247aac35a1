#include "contents.h"

#include <algorithm>

#include "image/imagegen.h"

namespace sim {
namespace {

// Where an app image's description carries the project name: after the
// 24-byte image header, the first segment's 8-byte header and the
// description's magic, versions and version text.
constexpr size_t kProjectNameAt = 24 + 8 + 48;

}  // namespace

std::string InstallerImage() {
  imagegen::AppOptions opt;
  opt.length = 0x40000;
  opt.seed = 0x1457;
  std::string app = *imagegen::App(opt);
  std::string name = "Kestrel-Play-Installer";
  std::copy(name.begin(), name.end(), app.begin() + kProjectNameAt);
  app[kProjectNameAt + name.size()] = '\0';
  return app;
}

void PutInstaller(Chip& chip) { chip.WriteFlash(kInstallerAddr, InstallerImage()); }

std::string IdentityArea(const std::string& serial) {
  return imagegen::IdentityArea(
      {{"ProductKey", "pk-kestrel"}, {"DeviceKey", serial}, {"DeviceSecret", "secret-" + serial}});
}

std::string BrokenKeysArea() {
  return imagegen::CorruptIdentityArea(
      {{"ProductKey", "pk-kestrel"}, {"DeviceKey", "KST-broken"}, {"DeviceSecret", "s"}});
}

void PutIdentity(Chip& chip, const std::string& area) { chip.WriteFlash(kIdentityAddr, area); }
void PutVault(Chip& chip, const std::string& area) { chip.WriteFlash(kVaultAddr, area); }
void EraseIdentity(Chip& chip) { chip.WriteFlash(kIdentityAddr, std::string(0x4000, '\xff')); }

}  // namespace sim
