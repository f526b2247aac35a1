// What lies in the Kestrel's 8 MB flash and in the files written there:
// app image and partition-table readers, the identity record, and the layout
// planner that fits a play beside the device's identity and its resident
// wireless installer.
//
// Everything here except Verify is a pure computation over bytes and may run
// on any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace firmware {

// ---- Flash map ----

inline constexpr int64_t kFlashSize = 0x800000;
inline constexpr int64_t kTableOffset = 0x8000;
inline constexpr int64_t kTableSize = 3072;
inline constexpr int64_t kMinPartitionOffset = 0x9000;
inline constexpr int64_t kAppOffset = 0x10000;
inline constexpr int64_t kIdentityOffset = 0x356000;
inline constexpr int64_t kIdentitySize = 0x4000;
inline constexpr int64_t kVaultOffset = 0x6B4000;
inline constexpr int64_t kVaultSize = 0x4000;
inline constexpr int64_t kNetcfgOffset = 0x6BC000;
inline constexpr int64_t kNetcfgSize = 0x4000;
inline constexpr int64_t kRecoveryOffset = 0x6C0000;
inline constexpr int64_t kRecoverySize = 0x140000;

// Largest app in any layout ("6.64 MiB"), and with the identity kept in place.
inline constexpr int64_t kMaxAppVaulted = 0x6A4000;
inline constexpr int64_t kMaxAppInPlace = 0x346000;

// ---- Fixed failures, recognised through any wrapping with Error::Is ----

inline constexpr base::ErrorKind kEmpty{"firmware file is empty"};
inline constexpr base::ErrorKind kNotImage{"not an ESP firmware image"};
inline constexpr base::ErrorKind kNotBuilt{"firmware is not built for ESP32-C3 (Kestrel)"};
inline constexpr base::ErrorKind kTooLarge{"firmware is larger than the 8 MB Kestrel flash"};
inline constexpr base::ErrorKind kSizeMismatch{"firmware size mismatch"};
inline constexpr base::ErrorKind kSHA256Mismatch{"firmware SHA-256 mismatch"};

// The failure value of `kind`, with the kind's name as its text.
base::Error FixedError(const base::ErrorKind& kind);

// Checks the first 16 bytes of a firmware file: magic and chip id.
base::Status CheckHeader(std::string_view data);

// Checks a firmware file on disk. `expectedSize` <= 0 or an empty
// `expectedSHA256` switches that check off.
base::Status Verify(const std::filesystem::path& path, int64_t expectedSize,
                    std::string_view expectedSHA256);

// The identity record of a 16 KiB identity area: its "tavrin-key" strings,
// or nothing when the area is blank, corrupt or holds no identity.
std::optional<std::map<std::string, std::string>> ReadCardID(std::string_view area);

// ---- Refusals of the image and layout checks ----

// Kinds of FitError.
using FitKind = std::string;
inline constexpr std::string_view kFitImage = "image";
inline constexpr std::string_view kFitAppTooBig = "app_too_big";
inline constexpr std::string_view kFitNoSpace = "no_space";
inline constexpr std::string_view kFitChecksum = "checksum";

// Why a file cannot be installed. Carried as the typed detail of a
// base::Error whose text is `detail` alone; read it back with AsFitError.
struct FitError {
  FitKind kind;
  std::string detail;
};

// The FitError inside `e` (through any wrapping), or nullptr.
inline const FitError* AsFitError(const base::Error& e) { return e.As<FitError>(); }

// ---- Wireless install check ----

struct RecoveryImage {
  int64_t appOffset = 0;
  int64_t appLength = 0;
  bool hasTable = false;
  std::string sha256;  // of the whole file, lower-case hexadecimal
  bool vaultIdentity = false;
};

// Proves that a device's resident installer can lay out the play in `data`.
// Failures carry a FitError.
base::Result<RecoveryImage> InspectRecoveryWithCaps(std::string_view data,
                                                    std::string_view expectedSHA256,
                                                    bool allowIdVault, bool allowRelocatorV2);

// ---- USB install beside a resident installer ----

struct USBSegment {
  int64_t offset = 0;
  std::string data;
};

struct USBPlan {
  std::vector<USBSegment> segments;  // the table at 0x8000 first, then by flash offset
  bool vaultIdentity = false;
  int64_t appSize = 0;
};

// The segments that install the play in `data` beside a resident installer,
// or nothing when it cannot be installed that way.
std::optional<USBPlan> BuildUSBPlan(std::string_view data);

}  // namespace firmware
