// Layout planning: fitting a play's partitions into [0x10000, 0x6B4000) so
// that its app starts at 0x10000, the identity survives (in place or in the
// vault) and the resident installer at the top of flash stays untouched.
#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "firmware/internal.h"

namespace firmware {

namespace {

constexpr int kMaxTableEntries = 30;
constexpr int kMaxLayoutEntries = 30;  // including the installer's two

constexpr char kUnsupported[] = "the firmware's partition format isn't supported";
constexpr char kMissingAppOrNvs[] = "the firmware is missing the standard app or NVS partition";

int64_t RoundDown(int64_t v) { return v / 0x1000 * 0x1000; }
int64_t RoundUp(int64_t v) { return (v + 0xFFF) / 0x1000 * 0x1000; }
int64_t End(const Partition& p) { return p.offset + p.size; }

bool IsApp(const Partition& p) { return p.typ == 0; }
bool IsOta(const Partition& p) { return IsApp(p) && p.subtype >= 0x10 && p.subtype <= 0x1F; }
bool IsIdentity(const Partition& p) {
  return p.typ == 1 && p.offset == kIdentityOffset && p.size == kIdentitySize;
}

// The table is sealed by a checksum slot holding the MD5 of its entries.
bool TableSealed(std::string_view data, size_t entries) {
  const int64_t slot = kTableOffset + 32 * static_cast<int64_t>(entries);
  if (static_cast<int64_t>(data.size()) < slot + 32) return false;
  if (ByteAt(data, slot) != 0xEB || ByteAt(data, slot + 1) != 0xEB) return false;
  auto md5 = base::Md5(data.substr(kTableOffset, slot - kTableOffset));
  return data.substr(slot + 16, 16) ==
         std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size());
}

bool Acceptable(const Partition& p, const std::set<std::string>& seen, bool allowRelocatorV2) {
  if (p.label.empty() || seen.contains(p.label) || !p.labelHasNul) return false;
  if (p.flags != 0 && !(allowRelocatorV2 && p.flags == 2)) return false;
  if (!ValidPartType(p.typ)) return false;
  if (p.offset % 0x1000 != 0 || p.size % 0x1000 != 0) return false;
  return !IsApp(p) || p.offset % 0x10000 == 0;
}

PlanEntry InPlace(const Partition& p, bool copy) {
  return PlanEntry{.p = p, .source = p.offset, .target = p.offset, .size = p.size, .copy = copy};
}

std::vector<PlanEntry> Joined(const std::vector<PlanEntry>& a, const std::vector<PlanEntry>& b) {
  std::vector<PlanEntry> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The free stretches of the placement region between placed entries.
template <typename Fn>
void SweepGaps(const std::vector<PlanEntry>& placed, Fn onGap) {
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
    onGap(Gap{cursor, next - cursor});
    cursor = next;
  }
}

// Without relocator v2, each trimmable entry goes into the first slot that
// holds it whole, or shrinks into the largest gap when none does.
bool ShrinkIntoGaps(const std::vector<PlanEntry>& kept, const std::vector<PlanEntry>& trim,
                    std::vector<PlanEntry>& placed) {
  for (auto e : trim) {
    auto all = Joined(kept, placed);
    if (auto slot = FindSlot(all, e.size)) {
      e.target = *slot;
    } else {
      Gap g = LargestFreeGap(all);
      int64_t rounded = RoundDown(g.size);
      int64_t floor = std::max<int64_t>(0x8000, std::min<int64_t>(e.size / 4, 0x10000));
      if (g.start == 0 || rounded < floor || rounded >= e.size) return false;
      e.size = rounded;
      e.target = g.start;
    }
    placed.push_back(e);
  }
  return true;
}

// With relocator v2, the trimmable entries share the free space in
// proportion to their sizes, each keeping at least MinKeepSize.
bool ShareFreeSpace(const std::vector<PlanEntry>& kept, const std::vector<PlanEntry>& trim,
                    std::vector<PlanEntry>& placed) {
  int64_t free = TotalUsableFree(kept);
  int64_t remaining = 0, minTotal = 0;
  for (const auto& e : trim) {
    remaining += e.size;
    minTotal += MinKeepSize(e.size);
  }
  if (free < minTotal) return false;
  for (size_t i = 0; i < trim.size(); i++) {
    PlanEntry e = trim[i];
    const int64_t full = e.size;
    int64_t reserve = 0;
    for (size_t k = i + 1; k < trim.size(); k++) reserve += MinKeepSize(trim[k].size);
    const int64_t floor = MinKeepSize(full);
    if (free < floor + reserve) return false;
    int64_t share = i + 1 == trim.size() ? free : RoundDown(free * full / remaining);
    int64_t cap = std::min(RoundDown(free - reserve), full);
    int64_t size = std::min(cap, std::max(share, floor));
    if (size < floor) return false;
    auto all = Joined(kept, placed);
    if (auto slot = FindSlot(all, size)) {
      e.target = *slot;
    } else {
      Gap g = LargestFreeGap(all);
      if (g.start == 0 || RoundDown(g.size) < floor) return false;
      size = std::min(size, RoundDown(g.size));
      e.target = g.start;
    }
    e.size = size;
    placed.push_back(e);
    free = TotalUsableFree(Joined(kept, placed));
    remaining -= full;
  }
  return true;
}

// Places the trimmable entries (empty resource partitions) after the first
// full-size pass failed.
bool PlaceTrimmed(std::vector<PlanEntry>& kept, std::vector<PlanEntry> trim,
                  bool allowRelocatorV2) {
  std::stable_sort(trim.begin(), trim.end(),
                   [](const PlanEntry& a, const PlanEntry& b) { return a.size < b.size; });
  std::vector<PlanEntry> placed;
  bool fits =
      allowRelocatorV2 ? ShareFreeSpace(kept, trim, placed) : ShrinkIntoGaps(kept, trim, placed);
  if (!fits) return false;
  kept.insert(kept.end(), placed.begin(), placed.end());
  return true;
}

// ---- One packing attempt ----

// The main app's room in one attempt, and what must leave its place for it.
struct Room {
  int64_t mainSize = 0;
  bool vault = false;

  // True when [start, stop) cannot stay: past the placement region, over
  // the main app, or over the identity when it stays in place.
  bool MustLeave(int64_t start, int64_t stop) const {
    return stop > kRegionEnd || Overlaps(start, stop, kAppOffset, kAppOffset + mainSize) ||
           (!vault && TouchesIdentity(start, stop));
  }
};

// The accepted entries sorted by what one attempt does with them.
struct Sorted {
  std::vector<PlanEntry> kept;   // stay where they are (or are fixed, like the main app)
  std::vector<PlanEntry> moved;  // move whole into a free slot
  std::vector<PlanEntry> trim;   // empty, may shrink to fit
  bool hasNvs = false;
  bool ownIdentity = false;  // the play has an entry over the identity area
};

// The play's own recovery and Wi-Fi entries give way to the installer's,
// provided they are what their labels say.
base::Result<bool> IsInstallerEntry(const Partition& p) {
  if (p.label == "recovery") {
    if (p.typ != 0 || p.subtype != 0x20) {
      return base::Fail(FitError(kImage, "the firmware's Recovery partition is invalid"));
    }
    return true;
  }
  if (p.label == "netcfg") {
    if (p.typ != 1 || p.subtype != 2) {
      return base::Fail(FitError(kImage, "the firmware's Wi-Fi partition is invalid"));
    }
    return true;
  }
  return false;
}

// The play's entry over the identity area: kept in place (never written)
// when the identity stays, otherwise moved like data unless it is the
// legacy entry, which the vaulted layout no longer needs.
void SortIdentity(const Partition& p, bool vault, Sorted& s) {
  if (!vault) {
    PlanEntry e = InPlace(p, false);
    e.preserve = true;
    s.kept.push_back(e);
  } else if (p.label != "legacy_cardid") {
    s.moved.push_back(InPlace(p, false));
  }
}

// A data entry: kept below the app or where nothing needs its place, else
// moved whole or, when empty and allowed, set aside for trimming. False when
// it sits below the app region and cannot move.
bool SortData(const Partition& p, const PackInput& in, const PackAttempt& a, const Room& room,
              Sorted& s) {
  PlanEntry e = InPlace(p, !IsOtadata(p) && !p.empty);
  bool move;
  if (End(p) <= kAppOffset) {
    move = false;
  } else if (p.offset < kAppOffset) {
    if (!in.allowRelocatorV2) return false;
    move = true;
  } else {
    move = a.moveAll || room.MustLeave(p.offset, End(p));
  }
  if (!move) {
    s.kept.push_back(e);
  } else if (a.trimEmpty && IsTrimmableEmpty(p, in.allowRelocatorV2)) {
    e.copy = false;
    s.trim.push_back(e);
  } else {
    s.moved.push_back(e);
  }
  return true;
}

base::Result<std::optional<Sorted>> SortEntries(const PackInput& in, const PackAttempt& a,
                                                const Room& room) {
  Sorted s;
  for (int i = 0; i < static_cast<int>(in.accepted.size()); i++) {
    const Partition& p = in.accepted[i];
    ASSIGN_OR_RETURN(bool installers, IsInstallerEntry(p));
    if (installers) continue;
    if (i == in.mainIndex) {
      PlanEntry e = InPlace(p, true);
      e.p.subtype = 0x00;
      e.target = kAppOffset;
      e.size = room.mainSize;
      s.kept.push_back(e);
      continue;
    }
    if (IsApp(p)) {
      if (!a.moveAll && IsOta(p) && !room.MustLeave(p.offset, End(p))) {
        s.kept.push_back(InPlace(p, true));
      }
      continue;
    }
    if (p.label == "nvs" && p.typ == 1 && p.subtype == 2) s.hasNvs = true;
    if (IsIdentity(p)) {
      s.ownIdentity = true;
      SortIdentity(p, a.vault, s);
      continue;
    }
    if (p.label == "legacy_cardid") {
      return base::Fail(
          FitError(kImage, "the firmware's legacy_cardid partition offset is invalid"));
    }
    if (!SortData(p, in, a, room, s)) return std::nullopt;
  }
  return s;
}

// A play without its own identity entry gets one over the identity area
// while the identity stays in place, so nothing else lands there.
PlanEntry LegacyIdentityEntry() {
  Partition legacy{.typ = 1,
                   .subtype = 2,
                   .offset = kIdentityOffset,
                   .size = kIdentitySize,
                   .label = "legacy_cardid",
                   .index = -1,
                   .labelHasNul = true};
  PlanEntry e = InPlace(legacy, false);
  e.preserve = true;
  return e;
}

// Moves whole entries into the first free slot, non-empty ones first and
// larger before smaller.
bool PlaceMoved(std::vector<PlanEntry>& kept, std::vector<PlanEntry> moved) {
  std::stable_sort(moved.begin(), moved.end(), [](const PlanEntry& a, const PlanEntry& b) {
    if (a.p.empty != b.p.empty) return !a.p.empty;
    return a.size > b.size;
  });
  for (auto e : moved) {
    auto slot = FindSlot(kept, e.size);
    if (!slot) return false;
    e.target = *slot;
    kept.push_back(e);
  }
  return true;
}

// Places the trimmable entries at full size when they all fit, else shrunk.
bool PlaceTrim(std::vector<PlanEntry>& kept, std::vector<PlanEntry> trim, bool allowRelocatorV2) {
  if (trim.empty()) return true;
  std::stable_sort(trim.begin(), trim.end(),
                   [](const PlanEntry& a, const PlanEntry& b) { return a.size > b.size; });
  std::vector<PlanEntry> placed;
  for (auto e : trim) {
    auto slot = FindSlot(Joined(kept, placed), e.size);
    if (!slot) break;
    e.target = *slot;
    placed.push_back(e);
  }
  if (placed.size() == trim.size()) {
    kept.insert(kept.end(), placed.begin(), placed.end());
    return true;
  }
  return PlaceTrimmed(kept, trim, allowRelocatorV2);
}

}  // namespace

bool Overlaps(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd) {
  return aStart < bEnd && bStart < aEnd;
}

bool TouchesIdentity(int64_t start, int64_t end) {
  return Overlaps(start, end, kIdentityOffset, kIdentityOffset + kIdentitySize);
}

int64_t MinKeepSize(int64_t size) { return std::min<int64_t>(size, 0x8000); }

bool ValidPartType(int typ) { return typ == 0 || typ == 1 || typ >= 0x40; }

bool IsTrimmableEmpty(const Partition& p, bool allowRelocatorV2) {
  if (!p.empty) return false;
  if (p.typ >= 0x40) return true;
  if (p.typ != 1) return false;
  return (p.subtype >= 0x40 && p.subtype <= 0x4F) || p.subtype == 0x82 || p.subtype == 0x83 ||
         (allowRelocatorV2 && p.subtype == 0x81);
}

bool IsPartitionEmpty(std::string_view data, const Partition& p, bool allowRelocatorV2) {
  const auto n = static_cast<int64_t>(data.size());
  if (p.offset >= n) return true;
  if (!allowRelocatorV2) return false;
  std::string_view inFile = data.substr(p.offset, std::min(End(p), n) - p.offset);
  return inFile.find_first_not_of('\xff') == std::string_view::npos;
}

std::optional<int64_t> FindSlot(const std::vector<PlanEntry>& placed, int64_t size) {
  int64_t start = kAppOffset;
  for (;;) {
    int64_t furthest = -1;
    for (const auto& e : placed) {
      if (Overlaps(start, start + size, e.target, e.target + e.size)) {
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

Gap LargestFreeGap(const std::vector<PlanEntry>& placed) {
  Gap best;
  SweepGaps(placed, [&](Gap g) {
    if (g.size > best.size) best = g;
  });
  return best;
}

int64_t TotalUsableFree(const std::vector<PlanEntry>& placed) {
  int64_t total = 0;
  SweepGaps(placed, [&](Gap g) {
    if (int64_t r = RoundDown(g.size); r > 0x7000) total += r;
  });
  return total;
}

base::Result<std::optional<PackResult>> Pack(const PackInput& in, const PackAttempt& a) {
  const Partition& mainApp = in.accepted[in.mainIndex];
  const Room room{
      .mainSize = std::min({a.vault ? kMaxAppVaulted : kMaxAppInPlace, a.mainLimit, mainApp.size}),
      .vault = a.vault};
  if (in.appLength > room.mainSize) return std::nullopt;

  ASSIGN_OR_RETURN(std::optional<Sorted> sorted, SortEntries(in, a, room));
  if (!sorted) return std::nullopt;
  if (!sorted->hasNvs) return base::Fail(FitError(kImage, kMissingAppOrNvs));

  const bool addLegacy = !a.vault && !sorted->ownIdentity;
  size_t count =
      sorted->kept.size() + sorted->moved.size() + sorted->trim.size() + 2 + (addLegacy ? 1 : 0);
  if (count >= kMaxLayoutEntries) return std::nullopt;
  std::vector<PlanEntry> kept = std::move(sorted->kept);
  if (addLegacy) kept.push_back(LegacyIdentityEntry());

  if (!PlaceMoved(kept, std::move(sorted->moved))) return std::nullopt;
  if (!PlaceTrim(kept, std::move(sorted->trim), in.allowRelocatorV2)) return std::nullopt;
  return PackResult{.mainSize = room.mainSize, .vaultIdentity = a.vault, .parts = std::move(kept)};
}

namespace {

// The table entries the planner works with, each marked empty or not;
// entries past the end of flash are dropped when nothing would be lost.
base::Result<std::vector<Partition>> AcceptEntries(std::string_view data,
                                                   const std::vector<Partition>& table,
                                                   bool allowRelocatorV2) {
  if (table.size() > kMaxTableEntries) {
    return base::Fail(FitError(kImage, "the firmware partition table is invalid"));
  }
  if (!TableSealed(data, table.size())) {
    return base::Fail(FitError(kImage, "firmware partition table check failed"));
  }
  std::vector<Partition> accepted;
  std::set<std::string> seen;
  for (const auto& p : table) {
    if (!Acceptable(p, seen, allowRelocatorV2)) {
      return base::Fail(FitError(kImage, kUnsupported));
    }
    seen.insert(p.label);
    Partition q = p;
    q.empty = IsPartitionEmpty(data, q, allowRelocatorV2);
    if (End(q) <= kFlashSize) {
      accepted.push_back(q);
    } else if (!q.empty || IsApp(q)) {
      return base::Fail(FitError(kImage, kUnsupported));
    }
  }
  return accepted;
}

// The index in `accepted` of the entry the app installs to: the factory or
// OTA entry at the app's offset, else the primary app; -1 when neither.
int FindMainIndex(const std::vector<Partition>& accepted, int64_t appOffset) {
  for (int i = 0; i < static_cast<int>(accepted.size()); i++) {
    const Partition& p = accepted[i];
    if (IsApp(p) && p.offset == appOffset && (p.subtype == 0x00 || IsOta(p))) return i;
  }
  if (auto primary = FindPrimaryApp(accepted)) {
    int mainIndex = -1;
    for (int i = 0; i < static_cast<int>(accepted.size()); i++) {
      if (accepted[i].index == primary->index) mainIndex = i;
    }
    return mainIndex;
  }
  return -1;
}

// The attempts in the order they are tried: the identity in place before
// the vault, and within each, the least change to the play's layout first.
std::vector<PackAttempt> Attempts(int64_t appLength, bool allowIdVault) {
  const int64_t r = RoundUp(appLength);
  std::vector<PackAttempt> attempts;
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
  return attempts;
}

}  // namespace

base::Result<PackResult> PlanLayout(std::string_view data, const std::vector<Partition>& table,
                                    int64_t appOffset, int64_t appLength, bool allowIdVault,
                                    bool allowRelocatorV2) {
  ASSIGN_OR_RETURN(std::vector<Partition> accepted, AcceptEntries(data, table, allowRelocatorV2));
  const int mainIndex = FindMainIndex(accepted, appOffset);
  if (mainIndex < 0) return base::Fail(FitError(kImage, kMissingAppOrNvs));
  if (appLength > (allowIdVault ? kMaxAppVaulted : kMaxAppInPlace)) {
    return base::Fail(FitError(kFitAppTooBig, kAppTooBig));
  }
  const PackInput in{.accepted = std::move(accepted),
                     .mainIndex = mainIndex,
                     .appLength = appLength,
                     .allowRelocatorV2 = allowRelocatorV2};
  for (const auto& attempt : Attempts(appLength, allowIdVault)) {
    ASSIGN_OR_RETURN(std::optional<PackResult> packed, Pack(in, attempt));
    if (packed) return std::move(*packed);
  }
  return base::Fail(FitError(kFitNoSpace, "not enough space to install resource partitions"));
}

std::string EncodeTableWithInstaller(const std::vector<PlanEntry>& parts) {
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

}  // namespace firmware
