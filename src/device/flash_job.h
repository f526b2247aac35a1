// The play install job and the pieces the restore job shares with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "device/device.h"
#include "esp/segment.h"

namespace device {

// Flash addresses the jobs work with.
inline constexpr uint32_t kIdentityAddr = 0x356000;
inline constexpr uint32_t kIdentityLen = 0x4000;
inline constexpr uint32_t kVaultAddr = 0x6B4000;
inline constexpr uint32_t kInstallerAddr = 0x6C0000;
inline constexpr int64_t kMaxImage = 8388608;
inline constexpr int kDefaultBaud = 460800;

// Reads and checks the image of an install request; failures are coded.
base::Result<std::string> validateImage(const Request& req);

// Checks the second-stage bootloader image at the start of `data`.
base::Status checkBootloader(std::string_view data);

// Reads `size` bytes at `offset`, trying again after a failure or a short
// reply; fails only when every attempt failed.
base::Result<std::string> readArea(Device& dev, uint32_t offset, uint32_t size);

// Whether the device holds the resident wireless installer at 0x6C0000.
// Fails when the region cannot be read.
base::Result<bool> hasResidentInstaller(Device& dev);

// Compares the device's MD5 of every segment with the segment's bytes.
base::Status verify(Device& dev, const std::vector<esp::Segment>& segments);

// Before a plain install: examines the identity area and the identity vault
// the image would overwrite and saves a verified copy of each under the
// backup folder. Fails with code "backup" when either cannot be read, or
// when keys would be overwritten without such a copy.
base::Status backupCardID(Device& dev, std::string_view image, const std::string& mac,
                          const std::string& backupDir, const EventFunc& emit);

// Saves `area` as backupDir/cardid/<mac>/<sha256 prefix>.bin, owner-only,
// and reads it back; keeps an identical earlier copy. Returns the path.
base::Result<std::string> saveIdentityCopy(std::string_view area, const std::string& mac,
                                           const std::string& backupDir);

// The install job proper: connect, identify, write, verify and restart.
base::Status flashImage(const base::Context& ctx, const Connector& connect, const EventFunc& emit,
                        const Request& req);

// A write/read progress callback sending "progress" events with the
// rounded-down percent, only when it changes.
esp::Progress percentProgress(const EventFunc& emit);

}  // namespace device
