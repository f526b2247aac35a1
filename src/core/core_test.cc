// The library side of the Core against the substitute community site.
#include "core/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"
#include "devsite/image.h"
#include "devsite/site.h"
#include "flasher/manager.h"
#include "support/process.h"
#include "syncer/manager.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The substitute site generates 12 plays; one carries a slug that can never
// name a folder and is left out of every index.
constexpr size_t kListed = 11;

// Within the test's own time limit, so a wait that fails says where.
constexpr auto kWaitLimit = 20s;

// Creates missing parent folders. The default content is one byte, so the file is never empty
// unless data is "".
void Touch(const std::string& path, const std::string& data = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

// Two substitute sites stand in for the domestic and the international
// origin of a "global" build.
class CoreTest : public ::testing::Test {
 protected:
  // Both substitute sites generate the same 12 plays.
  CoreTest() : domestic_(Small()), intl_(Small()) {}

  static devsite::SiteOptions Small() {
    devsite::SiteOptions o;
    o.plays = 12;
    return o;
  }

  void SetUp() override {
    // Redirecting HOME and the config folder puts the default library and backup folders under the
    // test's temp folder; the default-folder expectations depend on it.
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_ / "home/.config").c_str(), 1);
    auto a = domestic_.Start();
    auto b = intl_.Start();
    ASSERT_TRUE(a && b);
    // The catalog client below starts at the domestic site, so the default sync reads from
    // `domestic_`.
    edition_ = {"global", *b, *a};
    auto store = settings::Store::Open(tmp_ / "state", edition_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    syncer::CatalogClientOptions options;
    options.origin = *a;
    options.userAgent = "KestrelPlays/test (offline desktop)";
    options.timeout = 10s;
    // Retry pauses are scaled down so that the 503 fault later does not stall the test.
    options.retryScale = 0.001;
    sync_ = std::make_unique<syncer::Manager>(
        std::make_shared<syncer::CatalogClient>(options),
        syncer::ManagerOptions{.catalogWorkers = 4, .firmwareWorkers = 2});
    // Library-only: no job manager and no runner.
    core_ = std::make_unique<Core>("0.10.3", store_.get(), sync_.get(), nullptr, nullptr);
  }

  void TearDown() override {
    // The Core goes first because its destructor calls into the sync manager.
    core_.reset();
    sync_.reset();
  }

  std::string Lib() const { return tmp_ / "lib"; }

  // Points the library at a folder and syncs it.
  void Synced(const std::string& dir) {
    // Mode "" only switches the folder.
    ASSERT_TRUE(core_->SetLibrary(dir, ""));
    ASSERT_TRUE(core_->StartSync());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Running(); }, kWaitLimit));
    // On failure, the sync's error text is printed.
    ASSERT_EQ(sync_->Snapshot().phase, "done") << sync_->Snapshot().error;
  }

  // A listed play whose firmware can be installed, with a URL relative to
  // the site.
  std::string InstallablePlay() {
    auto idx = core_->Index();
    if (!idx) return "";
    for (const auto& p : idx->index->plays) {
      // Returns the first match in index order, or "" when there is no index or no match.
      if (p.downloadable && !p.removed && p.firmware.format == "esp-merged-0x0") return p.slug;
    }
    return "";
  }

  static std::string CodeOfStatus(const base::Status& s) {
    // Success maps to "", so cases can compare codes directly.
    return s ? "" : std::string(PageCodeOf(s.error()).name());
  }

  testsupport::TempDir tmpDir_;
  fs::path tmp_{tmpDir_.path()};
  devsite::Site domestic_, intl_;
  settings::Edition edition_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<Core> core_;
};

TEST(CoreError, PageCodeSkipsCodesOnlyProgramsRead) {
  static constexpr base::Code kCause{"test.cause"};
  base::Error cause = base::Error::Wrap("read", base::Error(kCause, "gone"));
  // WithCode adds a page code and leaves the text and the chain unchanged.
  base::Error e = cause.WithCode(kBackupDir);
  EXPECT_EQ(e.text(), "read: gone");
  // The cause's own code still matches through the outer error.
  EXPECT_TRUE(e.Is(kCause));
  EXPECT_EQ(PageCodeOf(e), kBackupDir);
  // A wrapper without a code lets the inner page code through.
  EXPECT_EQ(PageCodeOf(base::Error::Wrap("context", e)), kBackupDir);
  // A chain carrying only the cause's code has no page code, so it gives "other".
  EXPECT_EQ(PageCodeOf(cause), kOther);
  EXPECT_EQ(PageCodeOf(base::Error("plain")), kOther);
}

TEST_F(CoreTest, WithoutLibraryASyncMakesTheDefaultFolder) {
  // An unset library has no index to load.
  EXPECT_FALSE(core_->Index());
  auto info = core_->LibraryInfo();
  EXPECT_FALSE(info.configured);
  EXPECT_EQ(info.dir, "");
  // The default folder follows the redirected HOME.
  EXPECT_EQ(info.defaultDir, (tmp_ / "home/Documents/Kestrel Global").string());
  EXPECT_FALSE(info.hasIndex);

  ASSERT_TRUE(core_->StartSync());
  // The default folder is stored as soon as the sync starts, before it ends.
  EXPECT_EQ(store_->Get().libraryDir, info.defaultDir);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Running(); }, kWaitLimit));
  info = core_->LibraryInfo();
  EXPECT_TRUE(info.configured);
  EXPECT_TRUE(info.hasIndex);
  EXPECT_TRUE(info.complete);
  // 11, not 12: the play whose slug cannot name a folder is left out.
  EXPECT_EQ(info.plays, kListed);
  EXPECT_FALSE(base::IsZero(info.syncedAt));
  // Free space is measured at the real volume, so it is positive.
  EXPECT_GT(info.free, 0u);
  EXPECT_TRUE(core_->HasLibraryData());
}

TEST_F(CoreTest, CatalogPrefersLibraryAndFallsBackWhenSiteIsDown) {
  // No library: the site's catalog, cached until the next invalidation.
  auto online = core_->Catalog(base::Context::Background(), false);
  ASSERT_TRUE(online) << online.error().text();
  EXPECT_EQ(online->index->plays.size(), kListed);
  domestic_.ResetStats();
  ASSERT_TRUE(core_->Catalog(base::Context::Background(), false));
  // The second call is served from the online cache: no request reaches the site.
  EXPECT_EQ(domestic_.GetStats().requests, 0);
  // Invalidate drops that cache, so the next call goes back to the site.
  core_->Invalidate();
  ASSERT_TRUE(core_->Catalog(base::Context::Background(), false));
  EXPECT_GT(domestic_.GetStats().requests, 0);

  Synced(Lib());
  // The site gains 2 plays, but the cached library index does not show them.
  domestic_.WithCatalog([](devsite::Catalog& c) { c.Add(2); });
  domestic_.ResetStats();
  auto local = core_->Catalog(base::Context::Background(), false);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->index->plays.size(), kListed);
  EXPECT_EQ(domestic_.GetStats().requests, 0) << "a cached library index needs no network";
  // The cached text is exactly the encoding of the cached index.
  EXPECT_EQ(*local->json, base::EncodeJSON(library::ToJson(*local->index)));

  // A refresh skips the library and sees the 2 new plays.
  auto fresh = core_->Catalog(base::Context::Background(), true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->index->plays.size(), kListed + 2);

  devsite::Fault down;
  down.pattern = "/api/";
  down.status = 503;
  down.times = 0;
  // Every /api/ request now fails with 503, so the refreshed fetch fails and the library index is
  // returned.
  domestic_.AddFault(down);
  auto fallback = core_->Catalog(base::Context::Background(), true);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->index->plays.size(), kListed);

  // Neither a library nor the site: the site's failure.
  ASSERT_TRUE(core_->SetLibrary((tmp_ / "empty").string(), ""));
  EXPECT_FALSE(core_->Catalog(base::Context::Background(), true));
}

TEST_F(CoreTest, InvalidateTellsListenersInOrder) {
  std::vector<int> calls;
  core_->OnIndexChange([&] { calls.push_back(1); });
  core_->OnIndexChange([&] { calls.push_back(2); });
  // The sync's index write reaches the listeners through Invalidate.
  Synced(Lib());
  // At least two calls: a sync may write the index more than once.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 2);
  // The sync's index write dropped the cache: the index on disk is served.
  auto idx = core_->Index();
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->index->plays.size(), kListed);
}

TEST_F(CoreTest, RemovedPlaysAreNotCounted) {
  Synced(Lib());
  domestic_.WithCatalog([](devsite::Catalog& c) {
    auto ids = c.Ids();
    c.Remove({ids[0], ids[1], ids[2]});
  });
  ASSERT_TRUE(core_->StartSync());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Running(); }, kWaitLimit));
  // The second sync marks 3 plays removed instead of deleting them.
  EXPECT_EQ(sync_->Snapshot().removed, 3);
  auto info = core_->LibraryInfo();
  EXPECT_EQ(info.plays, static_cast<int64_t>(kListed) - 3);
  // Removed plays stay in the index; only the count in LibraryInfo drops.
  EXPECT_EQ(core_->Index()->index->plays.size(), kListed);
}

TEST_F(CoreTest, SetOriginSwitchesSiteAndDropsCaches) {
  struct Case {
    std::string given;
    std::string code;
    std::string stored;  // settings' origin after the call
  } cases[] = {
      {"https://elsewhere.example", "request", ""},
      {edition_.originDomestic + "/", "", edition_.originDomestic},
      {"  " + edition_.originIntl + "//  ", "", ""},  // the edition's default is stored as ""
      {"", "", edition_.originDomestic},              // empty means the domestic site
  };
  for (const auto& c : cases) {
    std::string before = store_->Get().origin;
    auto r = core_->SetOrigin(c.given);
    EXPECT_EQ(CodeOfStatus(r), c.code) << c.given;
    // A refused origin leaves the stored value as it was.
    EXPECT_EQ(store_->Get().origin, c.code.empty() ? c.stored : before) << c.given;
  }

  ASSERT_TRUE(core_->SetOrigin(edition_.originIntl));
  // The catalog source has switched to the international site.
  EXPECT_EQ(sync_->Source().Origin(), edition_.originIntl);
  intl_.WithCatalog([](devsite::Catalog& c) { c.Add(1); });
  auto cat = core_->Catalog(base::Context::Background(), false);
  ASSERT_TRUE(cat);
  // The cache dropped on the switch is refilled from the new site, which has one more play.
  EXPECT_EQ(cat->index->plays.size(), kListed + 1) << "the new site's catalog";
  auto url = core_->PlayURL(cat->index->plays.front().slug);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, fmt::format("{}/plays/{}/", edition_.originIntl, cat->index->plays.front().id));
  // Unknown slugs fail with Play's plain text.
  EXPECT_EQ(core_->PlayURL("no-such-play").error().text(), "play not found");
}

TEST_F(CoreTest, BusyWhileSyncRuns) {
  ASSERT_TRUE(core_->SetLibrary(Lib(), ""));
  // The latency keeps the sync running while the refusals are checked.
  domestic_.SetLatency(300ms);
  ASSERT_TRUE(core_->StartSync());
  EXPECT_EQ(CodeOfStatus(core_->SetOrigin(edition_.originIntl)), "busy");
  EXPECT_EQ(CodeOfStatus(core_->SetLibrary((tmp_ / "other").string(), "")), "busy");
  EXPECT_EQ(CodeOfStatus(core_->StartSync()), "busy");
  EXPECT_EQ(store_->Get().libraryDir, Lib());
  // The refused switch created no folder.
  EXPECT_FALSE(fs::exists(tmp_ / "other"));
  // Cancelling and removing the latency let the sync end before teardown.
  sync_->Cancel();
  domestic_.SetLatency(0ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Running(); }, kWaitLimit));
}

TEST_F(CoreTest, SetLibraryMovesOrSwitches) {
  Synced(Lib());
  std::string full = (tmp_ / "full").string();
  // A non-empty folder, to refuse a move into it.
  Touch(full + "/keep.txt");
  struct Case {
    std::string dir, mode, code;
  } refusals[] = {
      {"relative/lib", "", "path"},
      {"   ", "move", "path"},
      {full, "move", "not_empty"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(CodeOfStatus(core_->SetLibrary(c.dir, c.mode)), c.code) << c.dir;
    // Each refusal leaves the stored library as it was.
    EXPECT_EQ(store_->Get().libraryDir, Lib());
  }

  // Any other mode only switches; the old library stays.
  std::string plain = (tmp_ / "plain").string();
  // "switch" is not "move", and the trailing slash is cleaned away before storing.
  ASSERT_TRUE(core_->SetLibrary(plain + "/", "switch"));
  EXPECT_EQ(store_->Get().libraryDir, plain);
  // The old library stays on disk, while the new folder has neither an index nor data.
  EXPECT_TRUE(fs::exists(Lib() + "/index.json"));
  EXPECT_FALSE(core_->Index());
  EXPECT_FALSE(core_->HasLibraryData());

  // Moving: back to the synced library, then into a missing folder.
  ASSERT_TRUE(core_->SetLibrary(Lib(), ""));
  std::string moved = (tmp_ / "moved/lib").string();
  // Lib holds a library and the target differs, so the files move; "moved" does not exist yet.
  ASSERT_TRUE(core_->SetLibrary(moved, "move"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Running(); }, kWaitLimit));
  EXPECT_EQ(sync_->Snapshot().phase, "done") << sync_->Snapshot().error;
  EXPECT_EQ(store_->Get().libraryDir, moved);
  // After the move, the old folder is gone and the new folder is stored.
  EXPECT_FALSE(fs::exists(Lib()));
  auto idx = core_->Index();
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->index->plays.size(), kListed);
}

TEST_F(CoreTest, FetchFirmwareAndPlay) {
  Synced(Lib());
  std::string slug = InstallablePlay();
  ASSERT_FALSE(slug.empty());
  struct Case {
    std::string slug, code;
  } refusals[] = {
      {"Upper-Case", "invalid play"},
      {"../escape", "invalid play"},
      {"no-such-play", "play not found"},
  };
  for (const auto& c : refusals) {
    // Malformed slugs fail before the sync manager is reached; a well-formed unknown slug gets the
    // manager's "play not found" code.
    EXPECT_EQ(CodeOfStatus(core_->FetchFirmware(c.slug)), c.code) << c.slug;
  }
  // Play's failure is plain text, not a code.
  EXPECT_EQ(core_->Play("Upper").error().text(), "invalid play");
  auto play = core_->Play(slug);
  ASSERT_TRUE(play);
  EXPECT_EQ((*play)->slug, slug);

  EXPECT_FALSE(core_->FirmwareReady(slug));
  ASSERT_TRUE(core_->FetchFirmware(slug));
  // The download runs in the background; the test waits until it has stopped.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Fetch().running; }, kWaitLimit));
  EXPECT_TRUE(sync_->Fetch().done) << sync_->Fetch().error;
  EXPECT_TRUE(core_->FirmwareReady(slug));
  // The ready list's version moved when the firmware landed.
  EXPECT_GT(core_->ReadyVersion(), 0);
}

TEST_F(CoreTest, SyncFailuresGetCodesNotSentences) {
  Synced(Lib());
  std::string slug = InstallablePlay();
  ASSERT_FALSE(slug.empty());
  // An unreadable record fails with a decoder's sentence; the code stays short.
  ASSERT_TRUE(base::WriteFileAtomic(library::Library{Lib()}.MetaPath(slug), "{\"remote\":"));
  auto r = core_->FetchFirmware(slug);
  ASSERT_FALSE(r);
  EXPECT_STREQ(PageCodeOf(r.error()).name(), "other") << r.error().text();
  // Only the code is reduced to "other"; the text keeps the decoder's sentence.
  EXPECT_NE(r.error().text(), "other");
}

TEST_F(CoreTest, FetchWithoutFirmwareIsNoFirmware) {
  Synced(Lib());
  auto idx = core_->Index();
  ASSERT_TRUE(idx);
  std::string slug;
  for (const auto& p : idx->index->plays) {
    if (!p.downloadable) slug = p.slug;
  }
  // The generated catalog may contain no play without firmware; the test is skipped then.
  if (slug.empty()) GTEST_SKIP() << "the generated catalog has no play without firmware";
  EXPECT_EQ(CodeOfStatus(core_->FetchFirmware(slug)), "no_firmware");
}

TEST_F(CoreTest, SetLanguageStoresOnlyKnownLanguages) {
  EXPECT_TRUE(core_->SetLanguage("zh"));
  EXPECT_EQ(store_->Get().language, "zh");
  // The settings store refuses "fr", and the refusal reaches the page as "other".
  auto r = core_->SetLanguage("fr");
  ASSERT_FALSE(r);
  EXPECT_STREQ(PageCodeOf(r.error()).name(), "other");
  EXPECT_EQ(store_->Get().language, "zh");
}

TEST_F(CoreTest, WirelessPlan) {
  Synced(Lib());
  std::string slug = InstallablePlay();
  ASSERT_FALSE(slug.empty());
  auto code = [&](bool vault, bool relocator) {
    auto r = core_->PlanWirelessWithCaps(slug, vault, relocator);
    return std::string(r ? "" : PageCodeOf(r.error()).name());
  };
  // No firmware on disk yet, so the plan is "not_ready".
  EXPECT_EQ(code(true, true), "not_ready");
  // An unknown play fails with Play's plain failure, which the page sees as "other".
  EXPECT_STREQ(PageCodeOf(core_->PlanWireless("no-such-play").error()).name(), "other");
  ASSERT_TRUE(core_->FetchFirmware(slug));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync_->Fetch().running; }, kWaitLimit));
  ASSERT_TRUE(core_->FirmwareReady(slug));

  // The site here speaks plain HTTP, which a device never downloads from.
  auto plain = core_->PlanWireless(slug);
  ASSERT_FALSE(plain);
  EXPECT_STREQ(PageCodeOf(plain.error()).name(), "wireless_image");
  EXPECT_EQ(plain.error().text(), "the firmware URL is not HTTPS");

  // Under an https origin the site-relative URL passes and the file itself
  // is inspected.
  std::string https = "https://" + edition_.originDomestic.substr(7);
  sync_->Source().SetOrigin(https);
  auto plan = core_->PlanWireless(slug);
  ASSERT_TRUE(plan) << plan.error().text();
  auto fw = sync_->LocalFirmware(Lib(), slug);
  // rfind at 0 checks the prefix: the URL is under the https origin's firmware files.
  EXPECT_EQ(plan->url.rfind(https + "/files/firmware/", 0), 0u) << plan->url;
  EXPECT_EQ(plan->size, fw.size);
  EXPECT_EQ(plan->sha256, fw.sha256);
  EXPECT_GT(plan->appOffset, 0);
  base::Json j = ToJson(*plan);
  // vaultIdentity appears in the JSON only when it is true.
  EXPECT_EQ(j.contains("vaultIdentity"), plan->vaultIdentity);

  // The same size with other bytes no longer matches the meta record.
  std::string path = library::Library{Lib()}.FirmwarePath(slug);
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  (*data)[data->size() / 2] ^= 0x5a;
  ASSERT_TRUE(base::WriteFileAtomic(path, *data));
  EXPECT_EQ(code(true, true), "checksum");
}

// ---- Backups ----

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    auto store =
        settings::Store::Open(tmp_ / "state", {"global", "https://a.example", "https://b.example"});
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    sync_ = std::make_unique<syncer::Manager>(
        std::make_shared<syncer::CatalogClient>(
            syncer::CatalogClientOptions{.origin = "https://b.example", .userAgent = "test"}),
        syncer::ManagerOptions{.catalogWorkers = 1, .firmwareWorkers = 1});
    core_ = std::make_unique<Core>("0.10.3", store_.get(), sync_.get(), nullptr, nullptr);
    // The backup folder does not exist yet.
    ASSERT_TRUE(core_->SetBackupDir(Backups()));
  }
  std::string Backups() const { return tmp_ / "backups"; }

  testsupport::TempDir tmpDir_;
  fs::path tmp_{tmpDir_.path()};
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<Core> core_;
};

TEST_F(BackupTest, ListsSessionFilesNewestFirst) {
  auto empty = core_->ListBackups();
  // A missing folder lists nothing rather than failing.
  ASSERT_TRUE(empty) << "a missing backup folder lists nothing";
  EXPECT_TRUE(empty->empty());

  std::string older = Backups() + "/20240301-101500-a1b2c3d4e5f6";
  std::string newer = Backups() + "/20240302-090000-0011223344ff-firmware-backup";
  // Of the eight files below, only the four flash files of non-empty size in well-formed session
  // folders are listed. The impossible date is listed too, with the zero time.
  Touch(older + "/20240301-101500-a1b2c3d4e5f6-full-flash.bin", "backup");
  Touch(older + "/full-flash-before-restore.bin", "restore");
  Touch(older + "/empty-full-flash.bin", "");  // zero bytes
  Touch(older + "/report.txt");                // not a flash file
  Touch(newer + "/x-full-flash.bin", "newer");
  Touch(Backups() + "/backup-1/x-full-flash.bin");                      // not a session folder
  Touch(Backups() + "/20240301-101500-A1B2C3D4E5F6/x-full-flash.bin");  // upper-case MAC
  Touch(Backups() + "/20241341-101500-a1b2c3d4e5f6/x-full-flash.bin");  // no such date

  auto list = core_->ListBackups();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  // Newest first. The "-firmware-backup" suffix stays in the session name, and the MAC is parsed
  // out of it.
  EXPECT_EQ((*list)[0].session, "20240302-090000-0011223344ff-firmware-backup");
  EXPECT_EQ((*list)[0].mac, "0011223344ff");
  EXPECT_EQ((*list)[1].name, "20240301-101500-a1b2c3d4e5f6-full-flash.bin");
  // The "before-restore" name makes a restore; the other name in that session is a backup.
  EXPECT_EQ((*list)[1].kind, "backup");
  // 6 is the length of "backup".
  EXPECT_EQ((*list)[1].size, 6);
  EXPECT_EQ((*list)[2].name, "full-flash-before-restore.bin");
  EXPECT_EQ((*list)[2].kind, "restore");
  // Files of one session share the time parsed from the folder name.
  EXPECT_EQ((*list)[1].time, (*list)[2].time);
  EXPECT_EQ((*list)[2].path, older + "/full-flash-before-restore.bin");
  // The impossible date sorts last, with the zero time.
  EXPECT_TRUE(base::IsZero((*list)[3].time)) << "an impossible date has the zero time";

  struct tm tm {};
  time_t t = base::Clock::to_time_t((*list)[1].time);
  // The time is local, so it is checked through localtime.
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2024);
  EXPECT_EQ(tm.tm_hour, 10);
  EXPECT_EQ(tm.tm_min, 15);
}

TEST_F(BackupTest, DeleteOnlyListedBackups) {
  std::string session = Backups() + "/20240301-101500-a1b2c3d4e5f6";
  std::string file = session + "/a-full-flash.bin";
  Touch(file, "data");
  Touch(file + ".sha256", "abc  a-full-flash.bin\n");
  std::string outside = (tmp_ / "outside-full-flash.bin").string();
  Touch(outside, "data");
  // A file outside the folder, a path that climbs out through "..", a non-flash file and an empty
  // path all get the same "not found".
  for (const std::string& path : {outside, session + "/../../outside-full-flash.bin",
                                  session + "/report.txt", std::string()}) {
    auto r = core_->DeleteBackup(path);
    ASSERT_FALSE(r) << path;
    EXPECT_STREQ(PageCodeOf(r.error()).name(), "not_found");
    EXPECT_EQ(r.error().text(), "backup not found");
  }
  EXPECT_TRUE(fs::exists(outside));
  // An uncleaned path to a listed file is accepted, and its .sha256 companion is deleted with it.
  ASSERT_TRUE(core_->DeleteBackup(session + "//./a-full-flash.bin"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".sha256"));
}

TEST_F(BackupTest, SetBackupDir) {
  std::string def = settings::DefaultBackupDir(store_->edition());
  struct Case {
    std::string given, code, stored;
  } cases[] = {
      {"relative", "path", "keep"},
      {"", "path", "keep"},
      {def + "/", "", ""},  // the default follows the default
      {" /tmp/x/../backups ", "", "/tmp/backups"},
  };
  for (const auto& c : cases) {
    std::string before = store_->Get().backupDir;
    auto r = core_->SetBackupDir(c.given);
    EXPECT_EQ(r ? "" : PageCodeOf(r.error()).name(), c.code) << c.given;
    EXPECT_EQ(store_->Get().backupDir, c.stored == "keep" ? before : c.stored) << c.given;
  }
  ASSERT_TRUE(core_->SetBackupDir(def));
  EXPECT_EQ(core_->BackupDir(), def);
}

TEST_F(BackupTest, BatchNeedsLibrary) {
  auto r = core_->StartBatch({"a"});
  ASSERT_FALSE(r);
  // No library folder is set, so the batch is refused with "target".
  EXPECT_STREQ(PageCodeOf(r.error()).name(), "target");
  EXPECT_EQ(r.error().text(), "no library folder");
}

// ---- Devices ----

// Stands in for the USB device: records the request of each job and holds
// the job until the test releases it.
class HeldRunner : public flasher::JobRunner {
 public:
  base::Status Flash(const base::Context& ctx, const device::JobRequest& req,
                     const device::EventFunc&) override {
    // An install has no cancel signal: only Release or the end of the context frees it.
    return hold(ctx, req, nullptr);
  }
  base::Status Restore(const base::Context& ctx, const device::JobRequest& req,
                       const device::EventFunc&,
                       std::shared_ptr<const device::CancelSignal> cancel) override {
    return hold(ctx, req, std::move(cancel));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  std::optional<device::JobRequest> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  base::Status hold(const base::Context& ctx, const device::JobRequest& req,
                    std::shared_ptr<const device::CancelSignal> cancel) {
    std::unique_lock lock(mu_);
    last_ = req;
    // Waits in 5 ms slices, because the end of the context and a closed cancel signal do not
    // notify cv_.
    while (!released_ && !ctx.Done() && !(cancel && cancel->Closed())) {
      cv_.wait_for(lock, 5ms);
    }
    // A cancelled job reports cancellation; a released one succeeds.
    if (cancel && cancel->Closed()) return base::Fail(base::Error(device::kCancelled, "cancelled"));
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;                   // guarded by mu_
  std::optional<device::JobRequest> last_;  // guarded by mu_
};

class DeviceTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Shared, so the job manager and the test both reach the same runner.
    runner_ = std::make_shared<HeldRunner>();
    flash_ = std::make_unique<flasher::JobManager>(runner_);
    CoreOptions options;
    options.stateDir = (tmp_ / "state").string();
    // The library-only Core goes first: on its way out it stops following
    // the sync manager.
    core_.reset();
    // This Core has a job manager and a state folder but no runner.
    core_ =
        std::make_unique<Core>("0.10.3", store_.get(), sync_.get(), flash_.get(), nullptr, options);
    ASSERT_TRUE(core_->SetBackupDir((tmp_ / "backups").string()));
  }
  void TearDown() override {
    // Releasing first lets a held job end before the Core and the manager go.
    runner_->Release();
    core_.reset();
    flash_.reset();
    CoreTest::TearDown();
  }
  void WaitIdle() {
    runner_->Release();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !flash_->Active(); }, kWaitLimit));
    // Holds again so the next job waits for the test.
    runner_->Hold();
  }

  std::shared_ptr<HeldRunner> runner_;
  std::unique_ptr<flasher::JobManager> flash_;
};

TEST_F(DeviceTest, InstallChecksInOrderThenFillsTheJob) {
  Synced(Lib());
  std::string slug = InstallablePlay();
  ASSERT_FALSE(slug.empty());
  struct Case {
    std::string slug, port, code;
  } refusals[] = {
      {"no-such-play", "/dev/x", "not_found"},
      {"Bad", "/dev/x", "not_found"},
      {slug, "", "not_ready"},  // the firmware check comes before the port
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(CodeOfStatus(core_->StartFlash(c.slug, c.port)), c.code) << c.slug;
  }
  ASSERT_TRUE(core_->FetchFirmware(slug));
  ASSERT_TRUE(testsupport::WaitFor([&] { return core_->FirmwareReady(slug); }, kWaitLimit));
  // With the firmware on disk, the missing port is the next refusal.
  EXPECT_EQ(CodeOfStatus(core_->StartFlash(slug, "")), "port");
  // The refusals started no job.
  EXPECT_FALSE(flash_->Active());

  ASSERT_TRUE(core_->StartFlash(slug, "/dev/ttyACM0"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return runner_->last().has_value(); }, kWaitLimit));
  device::JobRequest req = *runner_->last();
  auto fw = sync_->LocalFirmware(Lib(), slug);
  EXPECT_EQ(req.port, "/dev/ttyACM0");
  EXPECT_EQ(req.image, library::Library{Lib()}.FirmwarePath(slug));
  EXPECT_EQ(req.sha256, fw.sha256);
  EXPECT_EQ(req.size, fw.size);
  EXPECT_EQ(req.baud, kBaud);
  EXPECT_EQ(req.backupDir, (tmp_ / "backups").string());
  // A play install expects no particular device.
  EXPECT_EQ(req.expectMac, "");

  // While the job runs, everything that would pull the ground from under it
  // is refused, and an install cannot be stopped.
  EXPECT_EQ(CodeOfStatus(core_->StartFlash(slug, "/dev/ttyACM0")), "busy");
  EXPECT_EQ(CodeOfStatus(core_->StartBackup()), "busy");
  EXPECT_EQ(CodeOfStatus(core_->StartSync()), "busy");
  EXPECT_EQ(core_->StartSync().error().text(), "flashing in progress");
  EXPECT_EQ(CodeOfStatus(core_->SetLibrary((tmp_ / "x").string(), "")), "busy");
  EXPECT_EQ(CodeOfStatus(core_->SetOrigin(edition_.originIntl)), "busy");
  EXPECT_EQ(CodeOfStatus(core_->SetBackupDir((tmp_ / "y").string())), "busy");
  // An install cannot be stopped.
  EXPECT_EQ(CodeOfStatus(core_->CancelRestore()), "not_cancellable");
  // The refused SetBackupDir left the setting as it was.
  EXPECT_EQ(store_->Get().backupDir, (tmp_ / "backups").string());
  WaitIdle();
}

TEST_F(DeviceTest, FileInstallAndBackupRestore) {
  std::string file = (tmp_ / "image.bin").string();
  ASSERT_TRUE(base::WriteFileAtomic(file, "image bytes"));
  // An empty or missing image path is "image"; the missing port is checked after the file.
  EXPECT_EQ(CodeOfStatus(core_->StartFlashFile("", "/dev/x")), "image");
  EXPECT_EQ(CodeOfStatus(core_->StartFlashFile(file, "")), "port");
  EXPECT_EQ(CodeOfStatus(core_->StartFlashFile((tmp_ / "missing").string(), "/dev/x")), "image");
  EXPECT_FALSE(flash_->Active());
  std::string image = devsite::MakeMergedImage(3, 4096);
  ASSERT_TRUE(base::WriteFileAtomic(file, image));
  ASSERT_TRUE(core_->StartFlashFile(file, "/dev/x"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return runner_->last().has_value(); }, kWaitLimit));
  EXPECT_EQ(runner_->last()->image, file);
  // The digest is computed from the file's bytes.
  EXPECT_EQ(runner_->last()->sha256, base::HexEncode(base::Sha256(image)));
  EXPECT_EQ(runner_->last()->expectMac, "");
  WaitIdle();

  // A backup and its companion: the digest in upper case with a file name
  // after two spaces still matches.
  std::string session = (tmp_ / "backups/20240301-101500-a1b2c3d4e5f6").string();
  std::string backup = session + "/20240301-101500-a1b2c3d4e5f6-full-flash.bin";
  std::string contents = devsite::MakeMergedImage(7, 4096);
  Touch(backup, contents);
  std::string hex = base::HexEncode(base::Sha256(contents));
  struct Case {
    std::optional<std::string> companion;
    std::string port, code;
  } cases[] = {
      {"0000  x.bin\n", "/dev/x", "checksum"},
      {"", "/dev/x", "checksum"},  // an empty companion never matches
      {hex, "", "port"},
  };
  for (const auto& c : cases) {
    // Every case sets a companion, so the dereference holds.
    ASSERT_TRUE(base::WriteFileAtomic(backup + ".sha256", *c.companion));
    EXPECT_EQ(CodeOfStatus(core_->StartRestoreBackup(backup, c.port)), c.code);
  }
  EXPECT_FALSE(flash_->Active());
  std::string upper = base::AsciiUpper(hex);
  // An upper-case digest followed by two spaces and another file name still matches.
  ASSERT_TRUE(base::WriteFileAtomic(backup + ".sha256", upper + "  backup.bin\n"));
  ASSERT_TRUE(core_->StartRestoreBackup(backup, "/dev/x"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return runner_->last()->image == backup; }, kWaitLimit));
  // The expected MAC comes from the session folder name.
  EXPECT_EQ(runner_->last()->expectMac, "a1b2c3d4e5f6");
  EXPECT_EQ(runner_->last()->sha256, hex);
  EXPECT_EQ(runner_->last()->size, static_cast<int64_t>(contents.size()));
  WaitIdle();

  // Without a companion the check is skipped.
  fs::remove(backup + ".sha256");
  // With no companion file, the restore starts without a digest check.
  ASSERT_TRUE(core_->StartRestoreBackup(backup, "/dev/x"));
  WaitIdle();
}

TEST_F(DeviceTest, RestoreAndBackupJobs) {
  ASSERT_TRUE(core_->StartRestore(true));
  ASSERT_TRUE(testsupport::WaitFor([&] { return runner_->last().has_value(); }, kWaitLimit));
  device::JobRequest req = *runner_->last();
  // A restore has an empty command; a backup has "backup".
  EXPECT_EQ(req.command, "");
  EXPECT_TRUE(req.fullBackup);
  EXPECT_EQ(req.variant, "");
  EXPECT_EQ(req.onlineOrigin, edition_.originDomestic);
  // The factory cache lives under the state folder.
  EXPECT_EQ(req.cacheDir, (tmp_ / "state/factory-cache").string());
  EXPECT_TRUE(fs::is_directory(req.firmwareDir)) << req.firmwareDir;
  // Starting the restore created the backup folder.
  EXPECT_TRUE(fs::is_directory(tmp_ / "backups"));
  // A restore can be stopped before it writes.
  ASSERT_TRUE(core_->CancelRestore());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !flash_->Active(); }, kWaitLimit));

  ASSERT_TRUE(core_->StartBackup());
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return runner_->last()->command == "backup"; }, kWaitLimit));
  EXPECT_FALSE(runner_->last()->fullBackup);
  // A backup needs no firmware folder.
  EXPECT_EQ(runner_->last()->firmwareDir, "");
  WaitIdle();

  // Without a state folder there is nowhere to unpack the factory firmware.
  Core stateless("0.10.3", store_.get(), sync_.get(), flash_.get(), nullptr);
  EXPECT_EQ(CodeOfStatus(stateless.StartRestoreVariant(false, "intl")), "firmware");
}

TEST_F(DeviceTest, RevealPath) {
  auto backup = core_->RevealPath("backup", "");
  EXPECT_FALSE(backup.error);
  EXPECT_EQ(backup.path, (tmp_ / "backups").string());
  // The backup folder is created when revealed.
  EXPECT_TRUE(fs::is_directory(backup.path));
  EXPECT_EQ(core_->RevealPath("restore-session", "").error->text(), "no restore backup yet");
  EXPECT_EQ(core_->RevealPath("library", "").error->text(), "no library");
  ASSERT_TRUE(core_->SetLibrary(Lib(), ""));
  EXPECT_EQ(core_->RevealPath("library", "").path, Lib());
  EXPECT_EQ(core_->RevealPath("play", "pixel-1").path, Lib() + "/plays/pixel-1");
  // A slug that climbs out of the library is refused as "invalid play".
  EXPECT_EQ(core_->RevealPath("play", "../../etc").error->text(), "invalid play");
  // The default backup folder is stored as "", and still revealed.
  ASSERT_TRUE(core_->SetBackupDir(settings::DefaultBackupDir(edition_)));
  EXPECT_EQ(store_->Get().backupDir, "");
  // The stored "" reveals the default folder.
  EXPECT_EQ(core_->RevealPath("backup", "").path, settings::DefaultBackupDir(edition_));
}

}  // namespace
}  // namespace core
