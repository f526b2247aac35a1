/*
 * Tests for the layout planner and the inspection and USB-plan entry points that rest on it.
 * Helpers build synthetic play files from a layout string through imagegen, plan them the way
 * inspection chooses the app, and look up planned entries by label. The tests check refusals by
 * fit kind and exact text, in-place and vaulted layouts, moved and shrunk entries, the rewritten
 * sealed table, the gap sweep and repeated planning on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "firmware/internal.h"
#include "image/imagegen.h"

namespace firmware {
namespace {

constexpr int64_t MiB = 1024 * 1024;

// Most layouts include this entry because Pack refuses any play lacking a data entry labeled nvs
// of the nvs subtype, as the "no nvs" case shows.
const std::string kNvs = "nvs:data:nvs:0x9000:0x6000";
// Used where a test needs the play to own the identity entry, so the in-place attempts keep it
// preserved and no legacy_cardid entry is added.
const std::string kCardid = "cardid:data:nvs:0x356000:0x4000";

// Each field is passed straight into imagegen::PlayOptions; the default appLength of 0x40000 is
// what later expectations such as a trimmed main size of 0x40000 rely on.
struct PlaySpec {
  std::string layout;
  int64_t appLength = 0x40000;
  std::set<std::string> empty = {};
  imagegen::Seal seal = imagegen::Seal::kSealed;
  int64_t minSize = 0;
};

// A bad layout string or a failed build is reported with EXPECT, and an empty string is returned,
// so the calling test fails without crashing here.
std::string play(const PlaySpec& s) {
  auto layout = imagegen::ParseLayout(s.layout);
  EXPECT_TRUE(layout.has_value()) << s.layout;
  imagegen::PlayOptions o;
  o.layout = layout.value_or(std::vector<imagegen::Part>{});
  o.appLength = s.appLength;
  o.empty = s.empty;
  o.seal = s.seal;
  o.minSize = s.minSize;
  auto p = imagegen::Play(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p.value_or("");
}

// A bare app image with its digest appended and a fixed seed, so equal arguments give equal bytes;
// chip 2 is used to provoke the other-chip refusal.
std::string app(int64_t length, uint16_t chip = 5) {
  return imagegen::App({.length = length, .hash = true, .seed = 3, .chip = chip}).value_or("");
}

// The planned layout for `data` as InspectRecoveryWithCaps would plan it.
base::Result<PackResult> plan(const std::string& data, bool vault = true, bool reloc = true) {
  auto table = ParseTable(data);
  EXPECT_TRUE(table.has_value());
  // The app offset is the primary app's offset, else the last type 0 entry's offset, else 0x10000,
  // and the image length is measured there before PlanLayout runs.
  int64_t off = 0x10000;
  if (auto primary = FindPrimaryApp(table.value_or(std::vector<Partition>{}))) {
    off = primary->offset;
  } else {
    for (const auto& p : table.value_or(std::vector<Partition>{})) {
      if (p.typ == 0) off = p.offset;
    }
  }
  auto len = ImageLength(data, off);
  EXPECT_TRUE(len.has_value());
  // The table is dereferenced after only an EXPECT, so a parse failure here is already reported
  // above.
  return PlanLayout(data, *table, off, len.value_or(0), vault, reloc);
}

// The first entry with that label, or nullptr; tests use nullptr to show an entry was dropped or
// never added.
const PlanEntry* entry(const PackResult& r, std::string_view label) {
  for (const auto& e : r.parts) {
    if (e.p.label == label) return &e;
  }
  return nullptr;
}

// Reduces an error to its fit code name, or "none" when it carries none, so case tables compare
// plain strings.
std::string fitKind(const base::Error& e) {
  base::Code fit = FitCodeOf(e);
  return fit.empty() ? "none" : fit.name();
}

TEST(InspectRecovery, RefusesWithKindAndText) {
  std::string noTableBig = app(4 * MiB);
  std::string junkTail = app(0x1000) + std::string(100, '\0') + "x";
  std::string brokenApp = play({.layout = "factory"});
  // Zeroing the app's first byte leaves the table pointing at no usable image.
  brokenApp[0x10000] = 0;
  std::string noBootloaderNoApp = brokenApp;
  // Also zeroing the file's first byte removes the other route to an image, so inspection finds
  // none at all.
  noBootloaderNoApp[0] = 0;
  std::string noImage(0x100, 'x');
  std::string chip2 = app(0x1000, 2);
  std::string cut = app(0x1000).substr(0, 0x800);
  // The app plus kMaxAppInPlace zero bytes makes the file longer than the device's storage.
  std::string tooLongFile = app(0x1000) + std::string(kMaxAppInPlace, '\0');
  struct Case {
    std::string name;
    std::string data;
    bool vault;
    std::string sha;
    std::string kind;
    std::string text;
  } cases[] = {
      {"empty", "", true, "", "image", "the firmware file is empty"},
      {"no image", noImage, true, "", "image", "no ESP32 app image found in the firmware"},
      {"table without a usable app", brokenApp, true, "", "image",
       "the merged firmware has no valid bootable app partition"},
      {"neither", noBootloaderNoApp, true, "", "image", "no ESP32 app image found in the firmware"},
      {"other chip", chip2, true, "", "image", "the firmware isn't an ESP32-C3 app image"},
      {"cut image", cut, true, "", "image", "the firmware app image's data is incomplete"},
      {"7 MiB app",
       play({.layout = kNvs + ",factory:app:factory:0x10000:0x700000", .appLength = 7 * MiB}), true,
       "", "app_too_big", "the play app is over the 6.64 MiB limit"},
      {"7 MiB bare app", app(7 * MiB), false, "", "app_too_big",
       "the play app is over the 6.64 MiB limit"},
      {"4 MiB bare app without vault", noTableBig, false, "", "app_too_big",
       "the firmware app is larger than the partition it installs to"},
      {"4 MiB play without vault",
       play({.layout = kNvs + ",factory:app:factory:0x10000:0x500000", .appLength = 4 * MiB}),
       false, "", "app_too_big", "the firmware app is larger than the partition it installs to"},
      {"bare file longer than capacity", tooLongFile, false, "", "no_space",
       "the firmware file is larger than the device's storage"},
      {"bare app with data after it", junkTail, true, "", "image",
       "please use a full firmware that includes a resource partition table"},
      {"digest differs", app(0x1000), true, std::string(64, 'a'), "checksum",
       "firmware SHA-256 check failed"},
      {"unsealed table", play({.layout = "factory", .seal = imagegen::Seal::kUnsealed}), true, "",
       "image", "firmware partition table check failed"},
  };
  // Vault permission comes from each case and relocator v2 is always allowed; every case must fail
  // with both the kind and the exact text.
  for (const auto& c : cases) {
    auto r = InspectRecoveryWithCaps(c.data, c.sha, c.vault, true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(fitKind(r.error()), c.kind) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(InspectRecovery, ReportsTheApp) {
  std::string bare = app(0x1000) + std::string(0x300, '\xff') + std::string(0x300, '\0');
  std::string bareBig = app(4 * MiB);
  std::string factory = play({.layout = "factory"});
  std::string big =
      play({.layout = kNvs + ",factory:app:factory:0x10000:0x500000", .appLength = 4 * MiB});
  struct Case {
    std::string name;
    std::string data;
    int64_t offset, length;
    bool table, vault;
  } cases[] = {
      {"bare app with erased tail", bare, 0, 0x1000, false, false},
      {"bare app over the identity", bareBig, 0, 4 * MiB, false, true},
      {"factory play", factory, 0x10000, 0x40000, true, false},
      {"4 MiB play", big, 0x10000, 4 * MiB, true, true},
  };
  for (const auto& c : cases) {
    // The digest is passed in upper case while the report is compared with the lower-case form, so
    // the check ignores case and reports lower case.
    std::string sha = base::HexEncode(base::Sha256(c.data));
    std::string upper = base::AsciiUpper(sha);
    auto r = InspectRecoveryWithCaps(c.data, upper, true, true);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->appOffset, c.offset) << c.name;
    EXPECT_EQ(r->appLength, c.length) << c.name;
    EXPECT_EQ(r->hasTable, c.table) << c.name;
    EXPECT_EQ(r->vaultIdentity, c.vault) << c.name;
    EXPECT_EQ(r->sha256, sha) << c.name;
  }
}

TEST(PlanLayout, FactoryPlayStaysInPlace) {
  auto r = plan(play({.layout = "factory"}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->vaultIdentity);
  // The first attempt keeps the identity in place and takes the smaller of the in-place limit and
  // the factory entry's size.
  EXPECT_EQ(r->mainSize, 0x300000);
  // Nothing needs to leave its place, so the first attempt moves no entry.
  for (const auto& e : r->parts) EXPECT_EQ(e.target, e.p.offset) << e.p.label;
  const PlanEntry* id = entry(*r, "cardid");
  ASSERT_NE(id, nullptr);
  // The play's own identity entry is kept, marked preserve and never copied.
  EXPECT_TRUE(id->preserve);
  EXPECT_FALSE(id->copy);
  EXPECT_EQ(entry(*r, "legacy_cardid"), nullptr);
}

TEST(PlanLayout, PlayWithoutIdentityGetsLegacyEntry) {
  auto r = plan(play({.layout = "factory-noid"}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const PlanEntry* id = entry(*r, "legacy_cardid");
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(id->preserve);
  EXPECT_EQ(id->target, kIdentityOffset);
  EXPECT_EQ(id->size, kIdentitySize);
}

TEST(PlanLayout, PartitionTouchingIdentityMovesToFirstGap) {
  auto r = plan(play({.layout = kNvs + ",factory:app:factory:0x10000:0x200000,"
                                       "touch:data:spiffs:0x350000:0x8000"}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->mainSize, 0x200000);
  const PlanEntry* t = entry(*r, "touch");
  ASSERT_NE(t, nullptr);
  // touch overlaps the identity area, so it must leave; FindSlot starts at 0x10000, skips past the
  // main app ending at 0x10000 + 0x200000 and lands at 0x210000, while nvs ending at 0xF000 sits
  // below the region.
  EXPECT_EQ(t->target, 0x210000);
  EXPECT_EQ(t->source, 0x350000);
  EXPECT_TRUE(t->copy);
}

TEST(PlanLayout, BigAppVaultsTheIdentity) {
  std::string data = play({.layout = kNvs + ",factory:app:factory:0x10000:0x500000,"
                                            "store:data:spiffs:0x600000:0x10000",
                           .appLength = 4 * MiB});
  // A 4 MiB app exceeds the in-place limit, so only the vault attempts run; the first gives
  // mainSize min(kMaxAppVaulted, 0x500000) and moves every entry.
  auto r = plan(data);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->vaultIdentity);
  EXPECT_EQ(r->mainSize, 0x500000);
  EXPECT_EQ(entry(*r, "legacy_cardid"), nullptr);
  const PlanEntry* store = entry(*r, "store");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->target, 0x510000);  // every partition moves on the vaulting attempts
  EXPECT_EQ(store->source, 0x600000);
  // Without the vault the same play cannot be installed.
  auto refused = plan(data, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fitKind(refused.error()), "app_too_big");
}

TEST(PlanLayout, RefusesUnsupportedTables) {
  const std::string main = "factory:app:factory:0x10000:0x100000";
  std::string badMd5 = play({.layout = "factory", .seal = imagegen::Seal::kBadMD5});
  struct Case {
    std::string name;
    std::string data;
    bool reloc;
    std::string kind;
    std::string text;
  } cases[] = {
      {"bad checksum slot", badMd5, true, "image", "firmware partition table check failed"},
      {"same label twice", play({.layout = kNvs + "," + main + ",nvs:data:spiffs:0x200000:0x1000"}),
       true, "image", "the firmware's partition format isn't supported"},
      {"empty label", play({.layout = kNvs + "," + main + ",:data:spiffs:0x200000:0x1000"}), true,
       "image", "the firmware's partition format isn't supported"},
      {"16-character label",
       play({.layout = kNvs + "," + main + ",sixteen_chars_ab:data:spiffs:0x200000:0x1000"}), true,
       "image", "the firmware's partition format isn't supported"},
      {"type 5", play({.layout = kNvs + "," + main + ",t5:5:0:0x200000:0x1000"}), true, "image",
       "the firmware's partition format isn't supported"},
      {"offset off 4 KiB", play({.layout = kNvs + "," + main + ",x:data:spiffs:0x200800:0x1000"}),
       true, "image", "the firmware's partition format isn't supported"},
      {"app at 0x18000", play({.layout = kNvs + ",factory:app:factory:0x18000:0x100000"}), true,
       "image", "the firmware's partition format isn't supported"},
      {"flags 2 without relocator v2",
       play({.layout = kNvs + "," + main + ",x:data:spiffs:0x200000:0x1000:2"}), false, "image",
       "the firmware's partition format isn't supported"},
      {"flags 1", play({.layout = kNvs + "," + main + ",x:data:spiffs:0x200000:0x1000:1"}), true,
       "image", "the firmware's partition format isn't supported"},
      {"written Partition past 8 MiB",
       play({.layout = kNvs + "," + main + ",x:data:spiffs:0x7F0000:0x20000"}), true, "image",
       "the firmware's partition format isn't supported"},
      {"no nvs", play({.layout = main + ",x:data:spiffs:0x200000:0x1000"}), true, "image",
       "the firmware is missing the standard app or NVS partition"},
      {"recovery of the wrong type",
       play({.layout = kNvs + "," + main + ",recovery:data:spiffs:0x200000:0x1000"}), true, "image",
       "the firmware's Recovery partition is invalid"},
      {"netcfg of the wrong type",
       play({.layout = kNvs + "," + main + ",netcfg:data:spiffs:0x200000:0x1000"}), true, "image",
       "the firmware's Wi-Fi partition is invalid"},
      {"legacy_cardid elsewhere",
       play({.layout = kNvs + "," + main + ",legacy_cardid:data:nvs:0x200000:0x4000"}), true,
       "image", "the firmware's legacy_cardid partition offset is invalid"},
      {"boot-area partition without relocator v2",
       play({.layout = "nvs:data:nvs:0x9000:0x8000,factory:app:factory:0x20000:0x100000"}), false,
       "no_space", "not enough space to install resource partitions"},
  };
  // Relocator v2 permission comes from each case; vault is always allowed, so these refusals do
  // not depend on the identity staying in place.
  for (const auto& c : cases) {
    auto r = plan(c.data, true, c.reloc);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(fitKind(r.error()), c.kind) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(PlanLayout, AcceptsWhatRelocatorV2Handles) {
  // Flags 2 and a partition reaching from the boot area past 0x10000.
  auto r =
      plan(play({.layout = "nvs:data:nvs:0x9000:0x8000:2,factory:app:factory:0x20000:0x100000"}),
           true, true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const PlanEntry* nvs = entry(*r, "nvs");
  ASSERT_NE(nvs, nullptr);
  // nvs reaches from 0x9000 past 0x10000, so with relocator v2 it must move and FindSlot places it
  // after the main app.
  EXPECT_GE(nvs->target, 0x10000 + r->mainSize);
  // An empty partition beyond 8 MiB is dropped silently.
  auto d = plan(play({.layout = kNvs + ",factory:app:factory:0x10000:0x100000,"
                                       "far:data:spiffs:0x7F0000:0x20000",
                      .empty = {"far"}}));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  // far ends past flash but is empty and not an app, so AcceptEntries drops it instead of
  // refusing.
  EXPECT_EQ(entry(*d, "far"), nullptr);
}

TEST(PlanLayout, RefusesLayoutsOfThirtyEntries) {
  // 28 partitions of the play's (with its own identity) + 2 installer entries.
  std::string layout = kNvs + "," + kCardid + ",factory:app:factory:0x10000:0x100000";
  // 3 + 25 = 28 play entries plus the installer's 2 make 30, which reaches kMaxLayoutEntries, so
  // every attempt returns nothing and the result is no_space.
  for (int i = 0; i < 25; i++) {
    layout += fmt::format(",d{}:data:spiffs:{:#x}:0x1000", i, 0x200000 + i * 0x1000);
  }
  auto r = plan(play({.layout = layout}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fitKind(r.error()), "no_space");
  // One fewer fits.
  layout = layout.substr(0, layout.rfind(','));
  EXPECT_TRUE(plan(play({.layout = layout})).has_value());
}

TEST(PlanLayout, ShrinksEmptyPartitionToLargestGap) {
  auto r = plan(play({.layout = kNvs + "," + kCardid +
                                ",factory:app:factory:0x10000:0x300000,"
                                "big:data:spiffs:0x360000:0x400000",
                      .empty = {"big"}}),
                false, false);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->vaultIdentity);
  // Attempts 1 to 3 fail because big ends past 0x6B4000 and 0x400000 fits no slot; attempt 4 trims
  // main to RoundUp(0x40000) and allows shrinking.
  EXPECT_EQ(r->mainSize, 0x40000);  // attempt 4: main trimmed to the app
  const PlanEntry* big = entry(*r, "big");
  ASSERT_NE(big, nullptr);
  // Kept are main [0x10000,0x50000) and cardid [0x356000,0x35A000); gaps are 0x306000 at 0x50000
  // and 0x35A000 at 0x35A000, so ShrinkIntoGaps puts big in the larger one at that size.
  EXPECT_EQ(big->target, 0x35A000);
  EXPECT_EQ(big->size, 0x35A000);
  EXPECT_FALSE(big->copy);
}

TEST(PlanLayout, RelocatorV2SharesFreeSpace) {
  auto r = plan(play({.layout = kNvs + "," + kCardid +
                                ",factory:app:factory:0x10000:0x300000,"
                                "a:data:spiffs:0x360000:0x380000,"
                                "b:data:spiffs:0x6E0000:0x100000",
                      .empty = {"a", "b"}}),
                false, true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const PlanEntry* a = entry(*r, "a");
  const PlanEntry* b = entry(*r, "b");
  ASSERT_TRUE(a && b);
  // Sorted smallest first, b is shared first: free is 0x306000 + 0x35A000 = 0x660000, its share
  // rounds to 0x16A000, the cap is its full 0x100000, and the first slot is 0x50000.
  EXPECT_EQ(b->target, 0x50000);
  EXPECT_EQ(b->size, 0x100000);
  // Free is then 0x206000 + 0x35A000 = 0x560000, so a, as the last entry, could take all of it,
  // but its 0x380000 fits no slot and it shrinks into the largest gap.
  EXPECT_EQ(a->target, 0x35A000);
  EXPECT_EQ(a->size, 0x35A000);
}

TEST(BuildUSBPlan, FactoryPlayGainsTheInstaller) {
  std::string data = play({.layout = "factory"});
  auto plan = BuildUSBPlan(data);
  ASSERT_TRUE(plan.has_value());
  ASSERT_FALSE(plan->segments.empty());
  EXPECT_EQ(plan->segments[0].offset, 0x8000);
  // Segment 0 is the rewritten partition table of 3072 bytes at 0x8000.
  ASSERT_EQ(plan->segments[0].data.size(), 3072u);
  EXPECT_FALSE(plan->vaultIdentity);
  EXPECT_EQ(plan->appSize, 0x300000);
  // Order is checked from segment 2 on, so segments 0 and 1 are not compared with each other.
  for (size_t i = 2; i < plan->segments.size(); i++) {
    EXPECT_LT(plan->segments[i - 1].offset, plan->segments[i].offset);
  }
  for (const auto& s : plan->segments) {
    EXPECT_FALSE(TouchesIdentity(s.offset, s.offset + s.data.size())) << s.offset;
    EXPECT_LE(s.offset + static_cast<int64_t>(s.data.size()), kVaultOffset);
  }
  // The app is copied from the file.
  EXPECT_EQ(plan->segments[3].offset, 0x10000);
  EXPECT_EQ(plan->segments[3].data.substr(0, 0x40000), data.substr(0x10000, 0x40000));

  // Erased bytes placed before the table put it at 0x8000 again, where ParseTable reads it.
  std::string flash(0x8000, '\xff');
  flash += plan->segments[0].data;
  auto table = ParseTable(flash);
  ASSERT_TRUE(table.has_value());
  // The play's 9 entries are followed by the installer's netcfg and recovery, which
  // EncodeTableWithInstaller always writes last.
  ASSERT_EQ(table->size(), 11u);
  const Partition& netcfg = (*table)[9];
  const Partition& recovery = (*table)[10];
  EXPECT_EQ(netcfg.label, "netcfg");
  EXPECT_EQ(netcfg.offset, kNetcfgOffset);
  EXPECT_EQ(recovery.label, "recovery");
  EXPECT_EQ(recovery.subtype, 0x20);
  EXPECT_EQ(recovery.size, kRecoverySize);
  // The rewritten table is sealed.
  std::string_view slot = std::string_view(flash).substr(0x8000 + 11 * 32, 32);
  auto md5 = base::Md5(std::string_view(flash).substr(0x8000, 11 * 32));
  // The slot after the last entry holds 0xEB 0xEB and, from byte 16, the MD5 of all entries before
  // it.
  EXPECT_EQ(slot.substr(0, 2), "\xeb\xeb");
  EXPECT_EQ(slot.substr(16), std::string_view(reinterpret_cast<const char*>(md5.data()), 16));
}

TEST(BuildUSBPlan, WritesOtadataAndErasesEmptyPartitions) {
  auto plan = BuildUSBPlan(play({.layout = "nvs:data:nvs:0x9000:0x4000,"
                                           "otadata:data:ota:0xD000:0x2000,"
                                           "factory:app:factory:0x10000:0x100000,"
                                           "blank:data:spiffs:0x110000:0x10000",
                                 .empty = {"blank"},
                                 .minSize = 0x120000}));
  ASSERT_TRUE(plan.has_value());
  std::map<int64_t, std::string> byOffset;
  for (const auto& s : plan->segments) byOffset[s.offset] = s.data;
  ASSERT_TRUE(byOffset.contains(0xD000));
  // otadata is planned with copy false, so its segment is all erased bytes rather than file
  // contents.
  EXPECT_EQ(byOffset[0xD000], std::string(0x2000, '\xff'));
  ASSERT_TRUE(byOffset.contains(0x110000));
  // The empty partition's segment is 0x1000 erased bytes, not its whole 0x10000.
  EXPECT_EQ(byOffset[0x110000], std::string(0x1000, '\xff'));
}

// A play whose primary app is the factory partition away from 0x10000, with
// a different, valid app image in an ota_1 partition at 0x10000.
std::string playWithFactoryAway() {
  std::string data = play({.layout = kNvs + ",other:app:ota_1:0x10000:0x100000,"
                                            "factory:app:factory:0x110000:0x100000",
                           .minSize = 0x150000});
  // The real main app goes at 0x110000 and a different image with seed 77 at 0x10000, so copying
  // from the wrong offset would show.
  std::string main = app(0x40000);
  std::string other =
      imagegen::App({.length = 0x40000, .hash = true, .seed = 77, .chip = 5}).value_or("");
  data.replace(0x110000, main.size(), main);
  data.replace(0x10000, other.size(), other);
  return data;
}

TEST(BuildUSBPlan, MainAppIsThePrimaryAppWhereverItLies) {
  std::string data = playWithFactoryAway();
  auto inspected = InspectRecoveryWithCaps(data, "", true, true);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().text();
  // Inspection picks the primary factory entry, not the valid app image sitting at 0x10000.
  EXPECT_EQ(inspected->appOffset, 0x110000);
  auto plan = BuildUSBPlan(data);
  ASSERT_TRUE(plan.has_value());
  const USBSegment* main = nullptr;
  for (const auto& s : plan->segments) {
    if (s.offset == 0x10000) main = &s;
  }
  ASSERT_NE(main, nullptr);
  // The main app is installed at 0x10000 using bytes copied from its source at 0x110000.
  EXPECT_EQ(main->data.substr(0, 0x40000), data.substr(0x110000, 0x40000));
}

TEST(BuildUSBPlan, NoPlanForUnfitFiles) {
  std::string withRecovery = play({.layout = kNvs + ",factory:app:factory:0x10000:0x100000,"
                                                    "recovery:app:test:0x6C0000:0x140000"});
  std::string exact = play({.layout = "factory"}).substr(0, 0x10000);
  // One byte past the 0x800000 that still gets a plan below.
  std::string over = play({.layout = "factory", .minSize = 0x800001});
  EXPECT_FALSE(BuildUSBPlan(withRecovery).has_value());
  EXPECT_FALSE(BuildUSBPlan(exact).has_value());
  EXPECT_FALSE(BuildUSBPlan(over).has_value());
  EXPECT_FALSE(BuildUSBPlan(app(0x20000)).has_value());
  EXPECT_TRUE(BuildUSBPlan(play({.layout = "factory", .minSize = 0x800000})).has_value());
}

TEST(Gaps, SweepThePlacementRegion) {
  auto at = [](int64_t target, int64_t size) {
    PlanEntry e;
    e.target = target;
    e.size = size;
    return e;
  };
  // Gaps: [0x10000,0x20000) 0x10000, [0x30000,0x37000) 0x7000, [0x40000,0x6B4000).
  std::vector<PlanEntry> placed = {at(0x20000, 0x10000), at(0x37000, 0x9000)};
  Gap g = LargestFreeGap(placed);
  EXPECT_EQ(g.start, 0x40000);
  EXPECT_EQ(g.size, 0x6B4000 - 0x40000);
  // The 0x7000 gap is left out because TotalUsableFree counts only rounded gaps larger than
  // 0x7000.
  EXPECT_EQ(TotalUsableFree(placed), 0x10000 + (0x6B4000 - 0x40000));
  EXPECT_EQ(FindSlot(placed, 0x10000), 0x10000);
  // One byte over 0x10000 fits neither the first gap nor the 0x7000 one, so the slot is 0x40000.
  EXPECT_EQ(FindSlot(placed, 0x10001), 0x40000);
  EXPECT_EQ(FindSlot(placed, 0x6B4000 - 0x40000 + 1), std::nullopt);
  // An entry filling the whole region leaves no gap, so the default Gap with start 0 comes back,
  // which ShrinkIntoGaps and ShareFreeSpace read as no room.
  EXPECT_EQ(LargestFreeGap({at(0x10000, 0x6A4000)}).start, 0);
  // Ties go to the first gap.
  Gap tie = LargestFreeGap({at(0x20000, 0x6A4000 - 0x20000)});
  // Both gaps are 0x10000; only a strictly larger gap replaces the best, so the first one wins.
  EXPECT_EQ(tie.start, 0x10000);
}

// Four threads each build three plans and read an identity area; any failure or a segment count
// differing from the single-thread run is counted.
TEST(Planner, IsSafeOnManyThreads) {
  const std::string data = play({.layout = "factory"});
  const auto want = BuildUSBPlan(data);
  ASSERT_TRUE(want.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; i++) {
        auto got = BuildUSBPlan(data);
        if (!got || got->segments.size() != want->segments.size()) mismatches++;
        if (!ReadCardID(imagegen::IdentityArea({{"a", "b"}}))) mismatches++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace firmware
