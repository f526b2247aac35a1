// Flash contents the device jobs look for on a simulated Kestrel: the
// resident wireless installer, identity areas and the identity vault.
#pragma once

#include <cstdint>
#include <string>

#include "sim.h"

namespace sim {

// Flash contents.
inline constexpr uint32_t kIdentityAddr = 0x356000;
inline constexpr uint32_t kVaultAddr = 0x6B4000;
inline constexpr uint32_t kInstallerAddr = 0x6C0000;

// The resident wireless installer's app image, whose header names the
// installer's project ("Kestrel-Play-Installer").
std::string InstallerImage();
// Writes the installer at 0x6C0000.
void PutInstaller(Chip& chip);
// A valid identity area with keys for the device with `serial`.
std::string IdentityArea(const std::string& serial = "KST0001");
// An area that holds the three key names but no valid identity record.
std::string BrokenKeysArea();
// Writes `area` at 0x356000 (identity) or 0x6B4000 (vault).
void PutIdentity(Chip& chip, const std::string& area);
void PutVault(Chip& chip, const std::string& area);
// Erases the identity area (0xFF).
void EraseIdentity(Chip& chip);

}  // namespace sim
