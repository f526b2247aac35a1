// The two installs that use a layout plan: the wireless check that a
// device's resident installer can lay out a play, and the segments a USB
// install writes beside that installer.
#include <algorithm>

#include "base/crypto.h"
#include "firmware/internal.h"

namespace firmware {

namespace {

// Where the app of a play file starts: at its primary app entry when the
// file carries a table, else at 0.
base::Result<int64_t> LocateApp(std::string_view data,
                                const std::optional<std::vector<Partition>>& table) {
  const auto n = static_cast<int64_t>(data.size());
  int64_t appOffset = 0;
  bool primaryUsable = false;
  if (table) {
    if (auto p = FindPrimaryApp(*table); p && p->offset < n && ByteAt(data, p->offset) == 0xE9) {
      appOffset = p->offset;
      primaryUsable = true;
    }
  }
  if (ByteAt(data, appOffset) != 0xE9) {
    return base::Fail(FitError(kImage, "no ESP32 app image found in the firmware"));
  }
  if (table && !primaryUsable) {
    return base::Fail(FitError(kImage, "the merged firmware has no valid bootable app partition"));
  }
  if (ByteAt(data, appOffset + 12) != 5 || ByteAt(data, appOffset + 13) != 0) {
    return base::Fail(FitError(kImage, "the firmware isn't an ESP32-C3 app image"));
  }
  return appOffset;
}

// The app and the whole file against the installer's limits.
base::Status CheckSizes(int64_t fileLength, int64_t appLength, bool hasTable, bool allowIdVault) {
  if (appLength > kMaxAppVaulted) {
    return base::Fail(FitError(kFitAppTooBig, "the play app is over the 6.64 MiB limit"));
  }
  const int64_t capacity = allowIdVault ? kMaxAppVaulted : kMaxAppInPlace;
  if (!hasTable && appLength > capacity) return base::Fail(FitError(kFitAppTooBig, kAppTooBig));
  if ((hasTable && fileLength > kFlashSize) || (!hasTable && fileLength > capacity)) {
    return base::Fail(
        FitError(kFitNoSpace, "the firmware file is larger than the device's storage"));
  }
  return {};
}

// A bare app file may only be padded after the app: anything else there
// would be resource data the installer has no table for.
base::Status CheckOnlyPadding(std::string_view rest) {
  for (char c : rest) {
    if (c != '\0' && c != '\xff') {
      return base::Fail(
          FitError(kImage, "please use a full firmware that includes a resource partition table"));
    }
  }
  return {};
}

}  // namespace

base::Result<RecoveryImage> InspectRecoveryWithCaps(std::string_view data,
                                                    std::string_view expectedSHA256,
                                                    bool allowIdVault, bool allowRelocatorV2) {
  if (data.empty()) return base::Fail(FitError(kImage, "the firmware file is empty"));
  const auto n = static_cast<int64_t>(data.size());
  std::optional<std::vector<Partition>> table;
  if (n > 0x10000) table = ParseTable(data);
  ASSIGN_OR_RETURN(const int64_t appOffset, LocateApp(data, table));
  ASSIGN_OR_RETURN(const int64_t appLength, ImageLength(data, appOffset));
  RETURN_IF_FAILED(CheckSizes(n, appLength, table.has_value(), allowIdVault));

  RecoveryImage out;
  out.appOffset = appOffset;
  out.appLength = appLength;
  out.hasTable = table.has_value();
  if (table) {
    ASSIGN_OR_RETURN(PackResult plan, PlanLayout(data, *table, appOffset, appLength, allowIdVault,
                                                 allowRelocatorV2));
    if (plan.mainSize < appLength) return base::Fail(FitError(kFitNoSpace, kAppTooBig));
    out.vaultIdentity = plan.vaultIdentity;
  } else {
    RETURN_IF_FAILED(CheckOnlyPadding(data.substr(appOffset + appLength)));
    out.vaultIdentity = appLength > kMaxAppInPlace;
  }
  out.sha256 = base::HexEncode(base::Sha256(data));
  if (!expectedSHA256.empty() && !base::HexEqualFold(out.sha256, expectedSHA256)) {
    return base::Fail(FitError(kChecksum, "firmware SHA-256 check failed"));
  }
  return out;
}

namespace {

// The planned layout stays inside the placement region, leaves the identity
// alone unless it is vaulted, and never overlaps itself.
bool LayoutSound(const PackResult& plan) {
  for (const auto& e : plan.parts) {
    if (e.preserve) continue;
    const int64_t stop = e.target + e.size;
    if (e.target < kMinPartitionOffset || stop > kRegionEnd) return false;
    if (!plan.vaultIdentity && TouchesIdentity(e.target, stop)) return false;
  }
  for (size_t i = 0; i < plan.parts.size(); i++) {
    for (size_t k = i + 1; k < plan.parts.size(); k++) {
      const auto &a = plan.parts[i], &b = plan.parts[k];
      if (Overlaps(a.target, a.target + a.size, b.target, b.target + b.size)) return false;
    }
  }
  return true;
}

// What to write for each planned entry, by flash offset: otadata blank,
// copied entries from the file, the first sector of the rest erased.
void AppendEntrySegments(std::string_view data, const PackResult& plan, USBPlan& out) {
  const auto n = static_cast<int64_t>(data.size());
  std::vector<PlanEntry> byTarget = plan.parts;
  std::stable_sort(byTarget.begin(), byTarget.end(),
                   [](const PlanEntry& a, const PlanEntry& b) { return a.target < b.target; });
  for (const auto& e : byTarget) {
    if (e.preserve) continue;
    if (IsOtadata(e.p)) {
      out.segments.push_back({e.target, std::string(e.size, '\xff')});
    } else if (e.copy && e.source < n) {
      out.segments.push_back(
          {e.target, std::string(data.substr(e.source, std::min(e.size, n - e.source)))});
    } else if (e.size >= 0x1000) {
      out.segments.push_back({e.target, std::string(0x1000, '\xff')});
    }
  }
}

}  // namespace

std::optional<USBPlan> BuildUSBPlan(std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  if (n <= 0x10000 || n > kFlashSize) return std::nullopt;
  auto table = ParseTable(data);
  if (!table) return std::nullopt;
  for (const auto& p : *table) {
    if (p.label == "recovery") return std::nullopt;
  }
  auto primary = FindPrimaryApp(*table);
  if (!primary || primary->offset >= n || ByteAt(data, primary->offset) != 0xE9) {
    return std::nullopt;
  }
  auto length = ImageLength(data, primary->offset);
  if (!length || *length > kMaxAppVaulted) return std::nullopt;
  auto plan = PlanLayout(data, *table, primary->offset, *length, true, true);
  if (!plan || !LayoutSound(*plan)) return std::nullopt;

  USBPlan out;
  out.vaultIdentity = plan->vaultIdentity;
  out.appSize = plan->mainSize;
  out.segments.push_back({kTableOffset, EncodeTableWithInstaller(plan->parts)});
  AppendEntrySegments(data, *plan, out);
  return out;
}

}  // namespace firmware
