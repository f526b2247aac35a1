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

// ---- Codes of the file checks, recognised through any wrapping with Error::Is ----

inline constexpr base::Code kEmpty{"firmware.empty"};
inline constexpr base::Code kNotImage{"firmware.not_image"};
inline constexpr base::Code kNotBuilt{"firmware.not_built"};
inline constexpr base::Code kTooLarge{"firmware.too_large"};
inline constexpr base::Code kSizeMismatch{"firmware.size_mismatch"};
inline constexpr base::Code kSHA256Mismatch{"firmware.sha256_mismatch"};

// The failure with one of the codes above and its usual text.
base::Error CheckError(base::Code code);

// Checks the first 16 bytes of a firmware file: magic and chip id.
base::Status CheckHeader(std::string_view data);

// Checks a firmware file on disk. `expectedSize` <= 0 or an empty
// `expectedSHA256` switches that check off.
base::Status Verify(const std::filesystem::path& path, int64_t expectedSize,
                    std::string_view expectedSHA256);

// One entry of a partition table.
struct Partition {
  int typ = 0;
  int subtype = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string label;
  uint32_t flags = 0;
  int index = 0;             // position in the table, from 0
  bool labelHasNul = false;  // the 16 label bytes contain a 0x00
  bool empty = false;        // set by the layout planner only
};

// The partition table a merged file carries at 0x8000, in table order, or
// nothing when there is none or it is malformed.
std::optional<std::vector<Partition>> ParseTable(std::string_view data);

// The partition the device boots from.
std::optional<Partition> FindPrimaryApp(const std::vector<Partition>& parts);

// The identity record of a 16 KiB identity area: its "tavrin-key" strings,
// or nothing when the area is blank, corrupt or holds no identity.
std::optional<std::map<std::string, std::string>> ReadCardID(std::string_view area);

// ---- Refusals of the image and layout checks ----

// Why a file cannot be installed; the failure's text says what is wrong in
// the file. The names are the ones the page and the image tool show; the
// device jobs and the Core answer with "image" and "checksum" too.
inline constexpr base::Code kImage{"image"};
inline constexpr base::Code kFitAppTooBig{"app_too_big"};
inline constexpr base::Code kFitNoSpace{"no_space"};
inline constexpr base::Code kChecksum{"checksum"};

// The refusal code of `e` (one of the four above), or an empty Code.
base::Code FitCodeOf(const base::Error& e);

// ---- Wireless install check ----

struct RecoveryImage {
  int64_t appOffset = 0;
  int64_t appLength = 0;
  bool hasTable = false;
  std::string sha256;  // of the whole file, lower-case hexadecimal
  bool vaultIdentity = false;
};

// Proves that a device's resident installer can lay out the play in `data`.
// Failures carry one of the four refusal codes.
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
