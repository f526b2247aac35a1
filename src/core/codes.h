// The codes of the Core's failures.
#pragma once

#include "base/error.h"
#include "firmware/firmware.h"

namespace core {

// Codes of the Core's failures, as the page reads them. A Core failure is
// usually the cause with one of these codes put on it (`WithCode`), so its
// text stays the cause's text and the cause's own codes stay testable.
inline constexpr base::Code kBackupDir{"backup_dir"};
inline constexpr base::Code kNoFirmware{"no_firmware"};
inline constexpr base::Code kNoLibrary{"no_library"};
inline constexpr base::Code kNotCancellable{"not_cancellable"};
inline constexpr base::Code kNotEmpty{"not_empty"};
inline constexpr base::Code kNotReady{"not_ready"};
inline constexpr base::Code kPath{"path"};
inline constexpr base::Code kPort{"port"};
inline constexpr base::Code kWirelessImage{"wireless_image"};
inline constexpr base::Code kWirelessSpace{"wireless_space"};
inline constexpr base::Code kWirelessAppBig{"wireless_app_big"};

// Codes the Core shares with the packages below, which declare them; the
// Core also passes on the sync manager's "invalid play" and "target"
// (syncer::kInvalidPlay, syncer::kNoTarget) and the device's "firmware"
// (device::kFirmware).
using base::kBusy;
using base::kNetwork;
using base::kNotFound;
using base::kOther;
using base::kRequest;
using firmware::kChecksum;
using firmware::kImage;

}  // namespace core
