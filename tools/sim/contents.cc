#include "contents.h"

#include <algorithm>

#include "image/imagegen.h"

namespace sim {
std::string InstallerImage() {
  imagegen::AppOptions opt;
  opt.length = 0x40000;
  opt.seed = 0x1457;
  return *imagegen::NamedApp(opt, "Kestrel-Play-Installer");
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
