// Internals of the firmware package, exposed for its tests, fuzzers and the
// image tool. Other packages use firmware.h.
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
base::Error fit(base::Code code, fmt::format_string<Args...> f, Args&&... args) {
  return base::Error(code, fmt::format(f, std::forward<Args>(args)...));
}

// One parsed partition-table entry.
struct partition {
  int typ = 0;
  int subtype = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string label;
  uint32_t flags = 0;
  int index = 0;             // position in the table, from 0
  bool labelHasNul = false;  // the 16 label bytes contain a 0x00
  bool empty = false;        // set by the planner only
};

// The byte at `i`, or -1 outside the slice.
inline int u8(std::string_view b, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(b.size())) return -1;
  return static_cast<uint8_t>(b[i]);
}
uint32_t le32(std::string_view b, int64_t i);

// Length of the app image starting at `pos`, including an appended digest.
base::Result<int64_t> imageLength(std::string_view data, int64_t pos);

// The partition table a merged file carries at 0x8000, in table order.
std::optional<std::vector<partition>> parseTable(std::string_view data);

// The partition the device boots from.
std::optional<partition> findPrimaryApp(const std::vector<partition>& parts);

// NVS CRC-32 (reflected, 0xEDB88320; register from 0, complement stored).
uint32_t nvsCRC(std::string_view data);
uint32_t nvsEntryCRC(std::string_view entry);
int nvsEntryState(std::string_view page, int index);

// ---- Layout planning ----

struct planEntry {
  partition p;
  int64_t source = 0;  // where the bytes start in the play file
  int64_t target = 0;  // flash offset in the new layout
  int64_t size = 0;    // bytes reserved in the new layout
  bool copy = false;
  bool preserve = false;
};

struct packResult {
  int64_t mainSize = 0;
  bool vaultIdentity = false;
  std::vector<planEntry> parts;
};

struct gap {
  int64_t start = 0;
  int64_t size = 0;
};

base::Result<packResult> planLayoutResult(std::string_view data,
                                          const std::vector<partition>& table, int64_t appOffset,
                                          int64_t appLength, int64_t fileLength, bool allowIdVault,
                                          bool allowRelocatorV2);

// One packing attempt: a result, nothing when this attempt does not fit, or
// a failure when the play is unsuitable whatever the attempt.
base::Result<std::optional<packResult>> pack(const std::vector<partition>& accepted, int mainIndex,
                                             int64_t mainLimit, int64_t appLength,
                                             int64_t fileLength, bool moveAll, bool trimEmpty,
                                             bool vault, bool allowRelocatorV2);

std::string encodeTableWithInstaller(const std::vector<planEntry>& parts);

bool overlaps(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd);
bool touchesIdentity(int64_t start, int64_t end);
std::optional<int64_t> findSlot(const std::vector<planEntry>& placed, int64_t size);
gap largestFreeGap(const std::vector<planEntry>& placed);
int64_t totalUsableFree(const std::vector<planEntry>& placed);
int64_t minKeepSize(int64_t size);
bool isTrimmableEmpty(const partition& p, bool allowRelocatorV2);
bool validPartType(int typ);
bool isPartitionEmpty(std::string_view data, const partition& p, bool allowRelocatorV2);

}  // namespace firmware
