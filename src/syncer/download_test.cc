// Firmware downloads, single and in batches, and the online catalog, against
// the substitute community site.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "devsite/site.h"
#include "library/library.h"
#include "support/process.h"
#include "syncer/manager.h"
#include "syncer/sync_test_fixture.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::WaitFor;

TEST_F(SyncTest, SingleDownloads) {
  Open(20);
  ASSERT_EQ(Sync().phase, "done");
  std::string slug = Installable(0)["slug"];
  auto version = manager_->Ready().version;
  ASSERT_TRUE(manager_->FetchOne(root_, slug));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Fetch().running; }));
  FetchState f = manager_->Fetch();
  EXPECT_TRUE(f.done) << f.error;
  EXPECT_EQ(f.slug, slug);
  auto local = manager_->LocalFirmware(root_, slug);
  EXPECT_TRUE(local.found);
  EXPECT_EQ(local.size, Installable(0)["firmware"]["size"]);
  auto ready = manager_->Ready();
  EXPECT_EQ(ready.slugs, std::vector<std::string>{slug});
  EXPECT_GT(ready.version, version);

  // Already current: done at once, no traffic.
  site_->ResetStats();
  ASSERT_TRUE(manager_->FetchOne(root_, slug));
  EXPECT_TRUE(manager_->Fetch().done);
  EXPECT_EQ(site_->GetStats().requests, 0);

  // Asking for a current play while another download runs keeps the running
  // record, so nothing else starts beside that download.
  std::string slow = Installable(2)["slug"];
  Fault(PathOf(Installable(2)["firmware"]["url"]), "slow", 0, 1, "", 400);
  ASSERT_TRUE(manager_->FetchOne(root_, slow));
  ASSERT_TRUE(manager_->FetchOne(root_, slug));
  f = manager_->Fetch();
  EXPECT_TRUE(f.running);
  EXPECT_EQ(f.slug, slow);
  EXPECT_TRUE(manager_->Start(root_).error().Is(kBusy));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Fetch().running; }));
  EXPECT_TRUE(manager_->Fetch().done);
  site_->ClearFaults();
  site_->ResetStats();

  // A digest mismatch is tried three times and leaves no firmware.
  std::string bad = Installable(1)["slug"];
  Fault(PathOf(Installable(1)["firmware"]["url"]), "digest", 0, 0);
  ASSERT_TRUE(manager_->FetchOne(root_, bad));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Fetch().running; }));
  f = manager_->Fetch();
  EXPECT_EQ(f.errorCode, "network");
  EXPECT_EQ(f.error, "firmware SHA-256 mismatch");
  EXPECT_EQ(site_->GetStats().byKind["firmware"], 3);
  EXPECT_FALSE(fs::exists(library::Library{root_}.FirmwarePath(bad)));
  // Nor a temporary file: only the record stays in the play's folder.
  for (const auto& e : fs::directory_iterator(library::Library{root_}.PlayDir(bad))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
  fs::path temp = library::Library{root_}.TempDir();
  EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));

  // A 429 moves the throttle; while it lasts nothing is fetched.
  site_->ClearFaults();
  manager_->throttle().SetDelays(milliseconds(40), milliseconds(200));
  Fault("^/files/firmware/", "status", 429, 1, "5");
  ASSERT_TRUE(manager_->FetchOne(root_, bad));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Fetch().running; }));
  f = manager_->Fetch();
  EXPECT_EQ(f.errorCode, "rate_limited");
  EXPECT_GT(f.throttledUntil, base::Clock::now() + std::chrono::seconds(4));
  site_->ResetStats();
  ASSERT_TRUE(manager_->FetchOne(root_, bad));
  f = manager_->Fetch();
  EXPECT_FALSE(f.running);
  EXPECT_EQ(f.errorCode, "rate_limited");
  EXPECT_EQ(site_->GetStats().requests, 0);

  // Refusals.
  EXPECT_EQ(manager_->FetchOne(root_, "Bad Slug").error().text(), "invalid play");
  EXPECT_EQ(manager_->FetchOne(root_, "unknown-play").error().text(), "play not found");
  base::Json noFirmware;
  for (const auto& p : SitePlays()) {
    if (p["firmware"].is_null()) noFirmware = p;
  }
  ASSERT_FALSE(noFirmware.is_null());
  EXPECT_TRUE(manager_->FetchOne(root_, noFirmware["slug"]).error().Is(kFirmwareNotAvailable));

  // Firmware URLs for a wireless install are absolute on the site.
  auto url = manager_->FirmwareURL(root_, slug);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, ResolveRemoteUrl(origin_, Installable(0)["firmware"]["url"].get<std::string>()));
}

TEST_F(SyncTest, BatchDownloads) {
  Open(20);
  ASSERT_EQ(Sync().phase, "done");
  std::vector<std::string> slugs;
  for (int i = 0; i < 4; i++) slugs.push_back(Installable(i)["slug"]);
  std::string bad = slugs[2];
  Fault(PathOf(Installable(2)["firmware"]["url"]), "digest", 0, 0);
  Fault("^/files/firmware/", "slow", 0, 0, "", 40);
  ASSERT_TRUE(manager_->FetchOne(root_, slugs[0]));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Fetch().running; }));

  std::vector<std::string> asked = slugs;
  asked.push_back("Bad Slug 7");
  asked.push_back("never-synced");
  asked.push_back(slugs[1]);  // twice
  ASSERT_TRUE(manager_->StartBatch(root_, asked));
  EXPECT_FALSE(manager_->Start(root_));  // busy while the batch runs
  EXPECT_FALSE(manager_->StartBatch(root_, asked));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Batch().running; }));
  BatchState b = manager_->Batch();
  EXPECT_EQ(b.total, 4);
  EXPECT_EQ(b.skipped, 1);
  EXPECT_EQ(b.done, 3);
  EXPECT_EQ(b.failed, 1);
  EXPECT_EQ(b.errorCode, "network");
  EXPECT_FALSE(base::IsZero(b.endedAt));
  EXPECT_FALSE(fs::exists(library::Library{root_}.FirmwarePath(bad)));
  EXPECT_TRUE(manager_->LocalFirmware(root_, slugs[3]).found);

  // All current: ends at once without a task.
  ASSERT_TRUE(manager_->StartBatch(root_, {slugs[0], slugs[1]}));
  b = manager_->Batch();
  EXPECT_FALSE(b.running);
  EXPECT_EQ(b.total, 2);
  EXPECT_EQ(b.done, 2);
  EXPECT_EQ(b.skipped, 2);
  EXPECT_FALSE(base::IsZero(b.endedAt));

  // Cancelling during a back-off ends the batch at once.
  site_->ClearFaults();
  manager_->throttle().SetDelays(std::chrono::seconds(30), std::chrono::seconds(600));
  Fault("^/files/firmware/", "status", 429, 1);
  ASSERT_TRUE(manager_->StartBatch(root_, {bad}));
  ASSERT_TRUE(WaitFor([&] { return !base::IsZero(manager_->Batch().throttledUntil); }));
  manager_->CancelBatch();
  ASSERT_TRUE(WaitFor([&] { return !manager_->Batch().running; }, milliseconds(3000)));
}

TEST_F(SyncTest, SingleDownloadHandedToARunningSync) {
  Open(40, [](const std::string&) { return std::optional<uint64_t>(uint64_t{1} << 40); });
  manager_->SetPrefetchFirmware(true);
  // Find the planned play downloaded last (fewest downloads) and one that
  // fails early.
  std::vector<base::Json> planned;
  for (int i = 0; !Installable(i).is_null(); i++) planned.push_back(Installable(i));
  std::stable_sort(planned.begin(), planned.end(),
                   [](const auto& a, const auto& b) { return a["downloads"] > b["downloads"]; });
  base::Json failing = planned.front(), last = planned.back();
  Fault(PathOf(failing["firmware"]["url"]), "status", 404, 0);
  Fault("^/files/firmware/", "slow", 0, 0, "", 60);
  ASSERT_TRUE(manager_->Start(root_));
  ASSERT_TRUE(WaitFor([&] {
    auto s = manager_->Snapshot();
    return s.phase == "firmware" && s.failed == 1;
  }));
  // Not queued any more: ended at once.
  ASSERT_TRUE(manager_->FetchOne(root_, failing["slug"]));
  EXPECT_EQ(manager_->Fetch().errorCode, "other");
  EXPECT_FALSE(manager_->Fetch().running);
  // Queued: handed to the sync, then ended by the cancellation.
  ASSERT_TRUE(manager_->FetchOne(root_, last["slug"]));
  FetchState f = manager_->Fetch();
  if (f.running) {
    manager_->Cancel();
    SyncState s = WaitIdle();
    EXPECT_EQ(s.phase, "cancelled");
    f = manager_->Fetch();
    EXPECT_FALSE(f.running);
    EXPECT_TRUE(f.done || f.errorCode == "other");
  }
  WaitIdle();
  EXPECT_FALSE(manager_->Fetch().running);
}

TEST_F(SyncTest, OnlineIndexWithoutLibrary) {
  Open(20);
  auto idx = manager_->FetchOnlineIndex(base::Context::Background(), "");
  ASSERT_TRUE(idx) << idx.error().text();
  EXPECT_TRUE(idx->complete);
  EXPECT_EQ(idx->plays.size(), 18u);  // two slugs break the rule
  for (const auto& p : idx->plays) {
    EXPECT_FALSE(p.ready);
    EXPECT_TRUE(p.thumb.empty() || p.thumb.starts_with("http")) << p.thumb;
  }
  // The online cache lets a play be fetched before any sync.
  std::string slug = Installable(0)["slug"];
  auto url = manager_->FirmwareURL("", slug);
  EXPECT_TRUE(url);
  ASSERT_TRUE(manager_->FetchOne(root_, slug));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Fetch().running; }));
  EXPECT_TRUE(manager_->Fetch().done) << manager_->Fetch().error;
  auto meta = base::ReadFile(library::Library{root_}.MetaPath(slug));
  ASSERT_TRUE(meta);
  EXPECT_TRUE((*base::DecodeJSON(*meta))["remote"].is_null());
  // A wireless install asks with the library: its record without the site's
  // object still leads to the online play.
  auto inLibrary = manager_->FirmwareURL(root_, slug);
  ASSERT_TRUE(inLibrary) << inLibrary.error().text();
  EXPECT_EQ(*inLibrary, *url);
  manager_->ClearOnlineCache();
  EXPECT_EQ(manager_->FirmwareURL("", slug).error().text(), "play not found");
  EXPECT_EQ(manager_->FirmwareURL(root_, slug).error().text(), "play not found");
}

}  // namespace
}  // namespace syncer
