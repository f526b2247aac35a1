// Layout planning: fitting a play's partitions into [0x10000, 0x6B4000) so
// that its app starts at 0x10000, the identity survives (in place or in the
// vault) and the resident installer at the top of flash stays untouched.
#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "firmware/internal.h"

namespace firmware {

namespace {

constexpr int64_t kRegionEnd = kVaultOffset;  // placements end below the vault
constexpr int kMaxTableEntries = 30;
constexpr int kMaxLayoutEntries = 30;  // including the installer's two

constexpr char kUnsupported[] = "the firmware's partition format isn't supported";
constexpr char kMissingAppOrNvs[] = "the firmware is missing the standard app or NVS partition";
constexpr char kAppTooBig[] = "the firmware app is larger than the partition it installs to";

int64_t roundDown(int64_t v) { return v / 0x1000 * 0x1000; }
int64_t roundUp(int64_t v) { return (v + 0xFFF) / 0x1000 * 0x1000; }
int64_t end(const partition& p) { return p.offset + p.size; }

bool isApp(const partition& p) { return p.typ == 0; }
bool isOtadata(const partition& p) { return p.typ == 1 && p.subtype == 0; }

// The table is sealed by a checksum slot holding the MD5 of its entries.
bool tableSealed(std::string_view data, size_t entries) {
  const int64_t slot = kTableOffset + 32 * static_cast<int64_t>(entries);
  if (static_cast<int64_t>(data.size()) < slot + 32) return false;
  if (u8(data, slot) != 0xEB || u8(data, slot + 1) != 0xEB) return false;
  auto md5 = base::Md5(data.substr(kTableOffset, slot - kTableOffset));
  return data.substr(slot + 16, 16) ==
         std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size());
}

bool acceptable(const partition& p, const std::set<std::string>& seen, bool allowRelocatorV2) {
  if (p.label.empty() || seen.contains(p.label) || !p.labelHasNul) return false;
  if (p.flags != 0 && !(allowRelocatorV2 && p.flags == 2)) return false;
  if (!validPartType(p.typ)) return false;
  if (p.offset % 0x1000 != 0 || p.size % 0x1000 != 0) return false;
  return !isApp(p) || p.offset % 0x10000 == 0;
}

planEntry inPlace(const partition& p, bool copy) {
  return planEntry{.p = p, .source = p.offset, .target = p.offset, .size = p.size, .copy = copy};
}

std::vector<planEntry> joined(const std::vector<planEntry>& a, const std::vector<planEntry>& b) {
  std::vector<planEntry> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The free stretches of the placement region between placed entries.
template <typename Fn>
void sweepGaps(const std::vector<planEntry>& placed, Fn onGap) {
  int64_t cursor = kAppOffset;
  while (cursor < kRegionEnd) {
    int64_t inside = -1;
    for (const auto& e : placed) {
      if (e.target <= cursor && cursor < e.target + e.size)
        inside = std::max(inside, e.target + e.size);
    }
    if (inside >= 0) {
      cursor = inside;
      continue;
    }
    int64_t next = kRegionEnd;
    for (const auto& e : placed) {
      if (e.target > cursor) next = std::min(next, e.target);
    }
    onGap(gap{cursor, next - cursor});
    cursor = next;
  }
}

// Places the trimmable entries (empty resource partitions) after the first
// full-size pass failed: shrunk to the largest gap, or with relocator v2
// sharing the free space in proportion to their sizes.
bool placeTrimmed(std::vector<planEntry>& kept, std::vector<planEntry> trim,
                  bool allowRelocatorV2) {
  std::stable_sort(trim.begin(), trim.end(),
                   [](const planEntry& a, const planEntry& b) { return a.size < b.size; });
  std::vector<planEntry> placed;
  if (!allowRelocatorV2) {
    for (auto e : trim) {
      auto all = joined(kept, placed);
      if (auto slot = findSlot(all, e.size)) {
        e.target = *slot;
      } else {
        gap g = largestFreeGap(all);
        int64_t rounded = roundDown(g.size);
        int64_t floor = std::max<int64_t>(0x8000, std::min<int64_t>(e.size / 4, 0x10000));
        if (g.start == 0 || rounded < floor || rounded >= e.size) return false;
        e.size = rounded;
        e.target = g.start;
      }
      placed.push_back(e);
    }
  } else {
    int64_t free = totalUsableFree(kept);
    int64_t remaining = 0, minTotal = 0;
    for (const auto& e : trim) {
      remaining += e.size;
      minTotal += minKeepSize(e.size);
    }
    if (free < minTotal) return false;
    for (size_t i = 0; i < trim.size(); i++) {
      planEntry e = trim[i];
      const int64_t full = e.size;
      int64_t reserve = 0;
      for (size_t k = i + 1; k < trim.size(); k++) reserve += minKeepSize(trim[k].size);
      const int64_t floor = minKeepSize(full);
      if (free < floor + reserve) return false;
      int64_t share = i + 1 == trim.size() ? free : roundDown(free * full / remaining);
      int64_t cap = std::min(roundDown(free - reserve), full);
      int64_t size = std::min(cap, std::max(share, floor));
      if (size < floor) return false;
      auto all = joined(kept, placed);
      if (auto slot = findSlot(all, size)) {
        e.target = *slot;
      } else {
        gap g = largestFreeGap(all);
        if (g.start == 0 || roundDown(g.size) < floor) return false;
        size = std::min(size, roundDown(g.size));
        e.target = g.start;
      }
      e.size = size;
      placed.push_back(e);
      free = totalUsableFree(joined(kept, placed));
      remaining -= full;
    }
  }
  kept.insert(kept.end(), placed.begin(), placed.end());
  return true;
}

}  // namespace

bool overlaps(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd) {
  return aStart < bEnd && bStart < aEnd;
}

bool touchesIdentity(int64_t start, int64_t end) {
  return overlaps(start, end, kIdentityOffset, kIdentityOffset + kIdentitySize);
}

int64_t minKeepSize(int64_t size) { return std::min<int64_t>(size, 0x8000); }

bool validPartType(int typ) { return typ == 0 || typ == 1 || typ >= 0x40; }

bool isTrimmableEmpty(const partition& p, bool allowRelocatorV2) {
  if (!p.empty) return false;
  if (p.typ >= 0x40) return true;
  if (p.typ != 1) return false;
  return (p.subtype >= 0x40 && p.subtype <= 0x4F) || p.subtype == 0x82 || p.subtype == 0x83 ||
         (allowRelocatorV2 && p.subtype == 0x81);
}

bool isPartitionEmpty(std::string_view data, const partition& p, bool allowRelocatorV2) {
  const auto n = static_cast<int64_t>(data.size());
  if (p.offset >= n) return true;
  if (!allowRelocatorV2) return false;
  std::string_view inFile = data.substr(p.offset, std::min(end(p), n) - p.offset);
  return inFile.find_first_not_of('\xff') == std::string_view::npos;
}

std::optional<int64_t> findSlot(const std::vector<planEntry>& placed, int64_t size) {
  int64_t start = kAppOffset;
  for (;;) {
    int64_t furthest = -1;
    for (const auto& e : placed) {
      if (overlaps(start, start + size, e.target, e.target + e.size)) {
        furthest = std::max(furthest, e.target + e.size);
      }
    }
    if (furthest < 0) {
      if (start + size > kRegionEnd) return std::nullopt;
      return start;
    }
    if (furthest > kRegionEnd) return std::nullopt;
    start = furthest;
  }
}

gap largestFreeGap(const std::vector<planEntry>& placed) {
  gap best;
  sweepGaps(placed, [&](gap g) {
    if (g.size > best.size) best = g;
  });
  return best;
}

int64_t totalUsableFree(const std::vector<planEntry>& placed) {
  int64_t total = 0;
  sweepGaps(placed, [&](gap g) {
    if (int64_t r = roundDown(g.size); r > 0x7000) total += r;
  });
  return total;
}

base::Result<std::optional<packResult>> pack(const std::vector<partition>& accepted, int mainIndex,
                                             int64_t mainLimit, int64_t appLength,
                                             [[maybe_unused]] int64_t fileLength, bool moveAll,
                                             bool trimEmpty, bool vault, bool allowRelocatorV2) {
  const partition& mainApp = accepted[mainIndex];
  const int64_t mainSize =
      std::min({vault ? kMaxAppVaulted : kMaxAppInPlace, mainLimit, mainApp.size});
  if (appLength > mainSize) return std::nullopt;
  const int64_t mainEnd = kAppOffset + mainSize;
  auto mustLeave = [&](int64_t start, int64_t stop) {
    return stop > kRegionEnd || overlaps(start, stop, kAppOffset, mainEnd) ||
           (!vault && touchesIdentity(start, stop));
  };

  std::vector<planEntry> kept, moved, trim;
  bool hasNvs = false, ownIdentity = false;
  for (int i = 0; i < static_cast<int>(accepted.size()); i++) {
    const partition& p = accepted[i];
    if (p.label == "recovery") {
      if (p.typ != 0 || p.subtype != 0x20) {
        return base::Fail(fit(kFitImage, "the firmware's Recovery partition is invalid"));
      }
      continue;
    }
    if (p.label == "netcfg") {
      if (p.typ != 1 || p.subtype != 2) {
        return base::Fail(fit(kFitImage, "the firmware's Wi-Fi partition is invalid"));
      }
      continue;
    }
    if (i == mainIndex) {
      planEntry e = inPlace(p, true);
      e.p.subtype = 0x00;
      e.target = kAppOffset;
      e.size = mainSize;
      kept.push_back(e);
      continue;
    }
    if (isApp(p)) {
      bool ota = p.subtype >= 0x10 && p.subtype <= 0x1F;
      if (!moveAll && ota && !mustLeave(p.offset, end(p))) kept.push_back(inPlace(p, true));
      continue;
    }
    if (p.label == "nvs" && p.typ == 1 && p.subtype == 2) hasNvs = true;
    if (p.typ == 1 && p.offset == kIdentityOffset && p.size == kIdentitySize) {
      ownIdentity = true;
      if (!vault) {
        planEntry e = inPlace(p, false);
        e.preserve = true;
        kept.push_back(e);
      } else if (p.label != "legacy_cardid") {
        moved.push_back(inPlace(p, false));
      }
      continue;
    }
    if (p.label == "legacy_cardid") {
      return base::Fail(fit(kFitImage, "the firmware's legacy_cardid partition offset is invalid"));
    }
    planEntry e = inPlace(p, !isOtadata(p) && !p.empty);
    bool move;
    if (end(p) <= kAppOffset) {
      move = false;
    } else if (p.offset < kAppOffset) {
      if (!allowRelocatorV2) return std::nullopt;
      move = true;
    } else {
      move = moveAll || mustLeave(p.offset, end(p));
    }
    if (!move) {
      kept.push_back(e);
    } else if (trimEmpty && isTrimmableEmpty(p, allowRelocatorV2)) {
      e.copy = false;
      trim.push_back(e);
    } else {
      moved.push_back(e);
    }
  }
  if (!hasNvs) return base::Fail(fit(kFitImage, kMissingAppOrNvs));

  const bool addLegacy = !vault && !ownIdentity;
  size_t count = kept.size() + moved.size() + trim.size() + 2 + (addLegacy ? 1 : 0);
  if (count >= kMaxLayoutEntries) return std::nullopt;
  if (addLegacy) {
    partition legacy{.typ = 1,
                     .subtype = 2,
                     .offset = kIdentityOffset,
                     .size = kIdentitySize,
                     .label = "legacy_cardid",
                     .index = -1,
                     .labelHasNul = true};
    planEntry e = inPlace(legacy, false);
    e.preserve = true;
    kept.push_back(e);
  }

  std::stable_sort(moved.begin(), moved.end(), [](const planEntry& a, const planEntry& b) {
    if (a.p.empty != b.p.empty) return !a.p.empty;
    return a.size > b.size;
  });
  for (auto e : moved) {
    auto slot = findSlot(kept, e.size);
    if (!slot) return std::nullopt;
    e.target = *slot;
    kept.push_back(e);
  }

  if (!trim.empty()) {
    std::stable_sort(trim.begin(), trim.end(),
                     [](const planEntry& a, const planEntry& b) { return a.size > b.size; });
    std::vector<planEntry> placed;
    for (auto e : trim) {
      auto slot = findSlot(joined(kept, placed), e.size);
      if (!slot) break;
      e.target = *slot;
      placed.push_back(e);
    }
    if (placed.size() == trim.size()) {
      kept.insert(kept.end(), placed.begin(), placed.end());
    } else if (!placeTrimmed(kept, trim, allowRelocatorV2)) {
      return std::nullopt;
    }
  }
  return packResult{.mainSize = mainSize, .vaultIdentity = vault, .parts = std::move(kept)};
}

base::Result<packResult> planLayoutResult(std::string_view data,
                                          const std::vector<partition>& table, int64_t appOffset,
                                          int64_t appLength, int64_t fileLength, bool allowIdVault,
                                          bool allowRelocatorV2) {
  if (table.size() > kMaxTableEntries) {
    return base::Fail(fit(kFitImage, "the firmware partition table is invalid"));
  }
  if (!tableSealed(data, table.size())) {
    return base::Fail(fit(kFitImage, "firmware partition table check failed"));
  }
  std::vector<partition> accepted;
  std::set<std::string> seen;
  for (const auto& p : table) {
    if (!acceptable(p, seen, allowRelocatorV2)) return base::Fail(fit(kFitImage, kUnsupported));
    seen.insert(p.label);
    partition q = p;
    q.empty = isPartitionEmpty(data, q, allowRelocatorV2);
    if (end(q) <= kFlashSize) {
      accepted.push_back(q);
    } else if (!q.empty || isApp(q)) {
      return base::Fail(fit(kFitImage, kUnsupported));
    }
  }

  int mainIndex = -1;
  for (int i = 0; i < static_cast<int>(accepted.size()) && mainIndex < 0; i++) {
    const partition& p = accepted[i];
    if (isApp(p) && p.offset == appOffset &&
        (p.subtype == 0x00 || (p.subtype >= 0x10 && p.subtype <= 0x1F))) {
      mainIndex = i;
    }
  }
  if (mainIndex < 0) {
    if (auto primary = findPrimaryApp(accepted)) {
      for (int i = 0; i < static_cast<int>(accepted.size()); i++) {
        if (accepted[i].index == primary->index) mainIndex = i;
      }
    }
  }
  if (mainIndex < 0) return base::Fail(fit(kFitImage, kMissingAppOrNvs));
  if (appLength > (allowIdVault ? kMaxAppVaulted : kMaxAppInPlace)) {
    return base::Fail(fit(kFitAppTooBig, kAppTooBig));
  }

  struct Attempt {
    bool vault;
    int64_t limit;
    bool moveAll;
    bool trim;
  };
  const int64_t r = roundUp(appLength);
  std::vector<Attempt> attempts;
  if (appLength <= kMaxAppInPlace) {
    attempts.push_back({false, kMaxAppInPlace, false, false});
    attempts.push_back({false, kMaxAppInPlace, true, false});
    attempts.push_back({false, r, true, false});
    attempts.push_back({false, r, true, true});
  }
  if (allowIdVault) {
    attempts.push_back({true, kMaxAppVaulted, true, false});
    attempts.push_back({true, r, true, false});
    attempts.push_back({true, r, true, true});
  }
  for (const auto& a : attempts) {
    auto res = pack(accepted, mainIndex, a.limit, appLength, fileLength, a.moveAll, a.trim, a.vault,
                    allowRelocatorV2);
    if (!res) return base::Fail(res.error());
    if (*res) return std::move(**res);
  }
  return base::Fail(fit(kFitNoSpace, "not enough space to install resource partitions"));
}

std::string encodeTableWithInstaller(const std::vector<planEntry>& parts) {
  std::string table(kTableSize, '\xff');
  size_t slot = 0;
  auto put32 = [&](size_t at, int64_t v) {
    for (int k = 0; k < 4; k++) table[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  auto write = [&](int typ, int subtype, int64_t offset, int64_t size, std::string_view label,
                   uint32_t flags) {
    size_t at = slot * 32;
    table[at] = '\xaa';
    table[at + 1] = 0x50;
    table[at + 2] = static_cast<char>(typ);
    table[at + 3] = static_cast<char>(subtype);
    put32(at + 4, offset);
    put32(at + 8, size);
    std::fill_n(table.begin() + at + 12, 16, '\0');
    label = label.substr(0, 15);
    std::copy(label.begin(), label.end(), table.begin() + at + 12);
    put32(at + 28, flags);
    slot++;
  };
  for (const auto& e : parts) write(e.p.typ, e.p.subtype, e.target, e.size, e.p.label, e.p.flags);
  write(1, 2, kNetcfgOffset, kNetcfgSize, "netcfg", 0);
  write(0, 0x20, kRecoveryOffset, kRecoverySize, "recovery", 0);
  size_t at = slot * 32;
  table[at] = '\xeb';
  table[at + 1] = '\xeb';
  auto md5 = base::Md5(std::string_view(table).substr(0, at));
  std::copy(md5.begin(), md5.end(), table.begin() + at + 16);
  return table;
}

// ---- Callers ----

base::Result<RecoveryImage> InspectRecoveryWithCaps(std::string_view data,
                                                    std::string_view expectedSHA256,
                                                    bool allowIdVault, bool allowRelocatorV2) {
  if (data.empty()) return base::Fail(fit(kFitImage, "the firmware file is empty"));
  const auto n = static_cast<int64_t>(data.size());
  std::optional<std::vector<partition>> table;
  if (n > 0x10000) table = parseTable(data);
  int64_t appOffset = 0;
  bool primaryUsable = false;
  if (table) {
    if (auto p = findPrimaryApp(*table); p && p->offset < n && u8(data, p->offset) == 0xE9) {
      appOffset = p->offset;
      primaryUsable = true;
    }
  }
  if (u8(data, appOffset) != 0xE9) {
    return base::Fail(fit(kFitImage, "no ESP32 app image found in the firmware"));
  }
  if (table && !primaryUsable) {
    return base::Fail(fit(kFitImage, "the merged firmware has no valid bootable app partition"));
  }
  if (u8(data, appOffset + 12) != 5 || u8(data, appOffset + 13) != 0) {
    return base::Fail(fit(kFitImage, "the firmware isn't an ESP32-C3 app image"));
  }
  auto length = imageLength(data, appOffset);
  if (!length) return base::Fail(length.error());
  const int64_t appLength = *length;
  if (appLength > kMaxAppVaulted) {
    return base::Fail(fit(kFitAppTooBig, "the play app is over the 6.64 MiB limit"));
  }
  const int64_t capacity = allowIdVault ? kMaxAppVaulted : kMaxAppInPlace;
  if (!table && appLength > capacity) return base::Fail(fit(kFitAppTooBig, kAppTooBig));
  if ((table && n > kFlashSize) || (!table && n > capacity)) {
    return base::Fail(fit(kFitNoSpace, "the firmware file is larger than the device's storage"));
  }

  RecoveryImage out;
  out.appOffset = appOffset;
  out.appLength = appLength;
  out.hasTable = table.has_value();
  if (table) {
    auto plan =
        planLayoutResult(data, *table, appOffset, appLength, n, allowIdVault, allowRelocatorV2);
    if (!plan) return base::Fail(plan.error());
    if (plan->mainSize < appLength) return base::Fail(fit(kFitNoSpace, kAppTooBig));
    out.vaultIdentity = plan->vaultIdentity;
  } else {
    std::string_view rest = data.substr(appOffset + appLength);
    for (char c : rest) {
      if (c != '\0' && c != '\xff') {
        return base::Fail(
            fit(kFitImage, "please use a full firmware that includes a resource partition table"));
      }
    }
    out.vaultIdentity = appLength > kMaxAppInPlace;
  }
  out.sha256 = base::HexEncode(base::Sha256(data));
  if (!expectedSHA256.empty() && !base::HexEqualFold(out.sha256, expectedSHA256)) {
    return base::Fail(fit(kFitChecksum, "firmware SHA-256 check failed"));
  }
  return out;
}

namespace {

// The planned layout stays inside the placement region, leaves the identity
// alone unless it is vaulted, and never overlaps itself.
bool layoutSound(const packResult& plan) {
  for (const auto& e : plan.parts) {
    if (e.preserve) continue;
    const int64_t stop = e.target + e.size;
    if (e.target < kMinPartitionOffset || stop > kRegionEnd) return false;
    if (!plan.vaultIdentity && touchesIdentity(e.target, stop)) return false;
  }
  for (size_t i = 0; i < plan.parts.size(); i++) {
    for (size_t k = i + 1; k < plan.parts.size(); k++) {
      const auto &a = plan.parts[i], &b = plan.parts[k];
      if (overlaps(a.target, a.target + a.size, b.target, b.target + b.size)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<USBPlan> BuildUSBPlan(std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  if (n <= 0x10000 || n > kFlashSize) return std::nullopt;
  auto table = parseTable(data);
  if (!table) return std::nullopt;
  for (const auto& p : *table) {
    if (p.label == "recovery") return std::nullopt;
  }
  auto primary = findPrimaryApp(*table);
  if (!primary || primary->offset >= n || u8(data, primary->offset) != 0xE9) return std::nullopt;
  auto length = imageLength(data, primary->offset);
  if (!length || *length > kMaxAppVaulted) return std::nullopt;
  auto plan = planLayoutResult(data, *table, primary->offset, *length, n, true, true);
  if (!plan || !layoutSound(*plan)) return std::nullopt;

  USBPlan out;
  out.vaultIdentity = plan->vaultIdentity;
  out.appSize = plan->mainSize;
  out.segments.push_back({kTableOffset, encodeTableWithInstaller(plan->parts)});
  std::vector<planEntry> byTarget = plan->parts;
  std::stable_sort(byTarget.begin(), byTarget.end(),
                   [](const planEntry& a, const planEntry& b) { return a.target < b.target; });
  for (const auto& e : byTarget) {
    if (e.preserve) continue;
    if (isOtadata(e.p)) {
      out.segments.push_back({e.target, std::string(e.size, '\xff')});
    } else if (e.copy && e.source < n) {
      out.segments.push_back(
          {e.target, std::string(data.substr(e.source, std::min(e.size, n - e.source)))});
    } else if (e.size >= 0x1000) {
      out.segments.push_back({e.target, std::string(0x1000, '\xff')});
    }
  }
  return out;
}

}  // namespace firmware
