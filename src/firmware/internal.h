// Internals of the firmware package, exposed for its tests and fuzzers.
// Other packages and tools use firmware.h.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firmware/firmware.h"

namespace firmware {

// Builds every refusal of a file: a kFit* code and the formatted text.
template <typename... Args>
base::Error FitError(base::Code code, fmt::format_string<Args...> f, Args&&... args) {
  return base::Error(code, fmt::format(f, std::forward<Args>(args)...));
}

// The byte at `i`, or -1 outside the slice.
inline int ByteAt(std::string_view b, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(b.size())) return -1;
  return static_cast<uint8_t>(b[i]);
}
uint32_t Le32(std::string_view b, int64_t i);

// Length of the app image starting at `pos`, including an appended digest.
base::Result<int64_t> ImageLength(std::string_view data, int64_t pos);

// NVS CRC-32 (reflected, 0xEDB88320; register from 0, complement stored).
uint32_t NvsCrc(std::string_view data);
uint32_t NvsEntryCrc(std::string_view entry);
int NvsEntryState(std::string_view page, int index);

// ---- Layout planning ----

inline constexpr int64_t kRegionEnd = kVaultOffset;  // placements end below the vault
inline constexpr char kAppTooBig[] = "the firmware app is larger than the partition it installs to";

inline bool IsOtadata(const Partition& p) { return p.typ == 1 && p.subtype == 0; }

struct PlanEntry {
  Partition p;
  int64_t source = 0;  // where the bytes start in the play file
  int64_t target = 0;  // flash offset in the new layout
  int64_t size = 0;    // bytes reserved in the new layout
  bool copy = false;
  bool preserve = false;
};

struct PackResult {
  int64_t mainSize = 0;
  bool vaultIdentity = false;
  std::vector<PlanEntry> parts;
};

struct Gap {
  int64_t start = 0;
  int64_t size = 0;
};

// The layout that installs a play whose app (at `appOffset` in the file,
// `appLength` bytes) boots from `table`'s main app entry.
base::Result<PackResult> PlanLayout(std::string_view data, const std::vector<Partition>& table,
                                    int64_t appOffset, int64_t appLength, bool allowIdVault,
                                    bool allowRelocatorV2);

// What every packing attempt shares.
struct PackInput {
  std::vector<Partition> accepted;  // the entries that passed the table checks, in table order
  int mainIndex = 0;                // the entry in `accepted` the app installs to
  int64_t appLength = 0;
  bool allowRelocatorV2 = false;
};

// What one attempt tries: the identity vaulted or kept in place, the main
// app's size limit, moving every entry that can move, shrinking empty ones.
struct PackAttempt {
  bool vault = false;
  int64_t mainLimit = 0;
  bool moveAll = false;
  bool trimEmpty = false;
};

// One packing attempt: a result, nothing when this attempt does not fit, or
// a failure when the play is unsuitable whatever the attempt.
base::Result<std::optional<PackResult>> Pack(const PackInput& in, const PackAttempt& attempt);

std::string EncodeTableWithInstaller(const std::vector<PlanEntry>& parts);

bool Overlaps(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd);
bool TouchesIdentity(int64_t start, int64_t end);
std::optional<int64_t> FindSlot(const std::vector<PlanEntry>& placed, int64_t size);
Gap LargestFreeGap(const std::vector<PlanEntry>& placed);
int64_t TotalUsableFree(const std::vector<PlanEntry>& placed);
int64_t MinKeepSize(int64_t size);
bool IsTrimmableEmpty(const Partition& p, bool allowRelocatorV2);
bool ValidPartType(int typ);
bool IsPartitionEmpty(std::string_view data, const Partition& p, bool allowRelocatorV2);

}  // namespace firmware
