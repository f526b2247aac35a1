// The sync run against the substitute community site over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// A first sync lists every play whose slug is valid, with its record, its
// picture, the topics and the recommendations, on up to eight workers.
TEST_F(SyncTest, FirstSyncListsEveryValidPlay) {
  Open(120);
  site_->SetLatency(milliseconds(3));
  std::atomic<bool> watching{true};
  size_t mostCurrent = 0;
  std::thread watcher([&] {
    while (watching) {
      mostCurrent = std::max(mostCurrent, manager_->Snapshot().current.size());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  SyncState s = Sync();
  watching = false;
  watcher.join();
  EXPECT_EQ(s.phase, "done") << s.error;
  EXPECT_LE(mostCurrent, 8u);
  EXPECT_GT(mostCurrent, 1u);

  auto sitePlays = SitePlays();
  std::vector<base::Json> valid;
  for (const auto& p : sitePlays) {
    if (library::ValidSlug(p["slug"].get<std::string>())) valid.push_back(p);
  }
  ASSERT_EQ(valid.size(), 117u);  // three slugs break the rule
  EXPECT_EQ(s.added, 117);

  library::Library lib{root_};
  library::Index idx = LoadIndex();
  EXPECT_TRUE(idx.complete);
  EXPECT_EQ(idx.origin, origin_);
  EXPECT_EQ(idx.taxonomy, "2026.1");
  ASSERT_EQ(idx.plays.size(), valid.size());
  int64_t counted = 0;
  for (const auto& c : idx.categories) counted += c.count;
  EXPECT_EQ(idx.categories.size(), 7u);
  EXPECT_EQ(counted, 117);

  // Topics: the must-play tag and the visible, enabled entry tabs.
  ASSERT_EQ(idx.topics.size(), 3u);
  EXPECT_EQ(idx.topics[0].key, "must-play");
  EXPECT_EQ(idx.topics[1].key, "weekly");
  EXPECT_EQ(idx.topics[1].tag, "entry:weekly");
  EXPECT_EQ(idx.topics[2].key, "classics");
  std::vector<int64_t> weekly;
  for (const auto& p : SitePlays("entry:weekly")) weekly.push_back(p["id"]);
  EXPECT_EQ(idx.topics[1].ids, weekly);
  auto boot =
      site_->WithCatalog([&](devsite::Catalog& c) { return c.Listing(origin_, "", 1, 0, true); });
  std::vector<int64_t> recs;
  for (const auto& r : boot["bootstrap"]["recommendations"]) recs.push_back(r["id"]);
  EXPECT_EQ(idx.recommendations, recs);

  for (size_t i = 0; i < valid.size(); i++) {
    const auto& want = valid[i];
    const auto& got = idx.plays[i];
    std::string slug = want["slug"];
    ASSERT_EQ(got.slug, slug);
    EXPECT_EQ(got.title.zh, want["title"]["zh"].get<std::string>());
    // The meta record keeps the site's record as it came.
    auto meta = base::ReadFile(lib.MetaPath(slug));
    ASSERT_TRUE(meta) << slug;
    auto metaJson = base::DecodeJSON(*meta);
    ASSERT_TRUE(metaJson);
    EXPECT_EQ((*metaJson)["remote"], want) << slug;
    // One picture per play, on disk unless the site put it on another host.
    std::string thumb = want["thumbnail"];
    if (thumb.starts_with("https://cdn.")) {
      EXPECT_EQ(got.thumb, thumb);
    } else {
      ASSERT_TRUE(got.thumb.starts_with("plays/" + slug + "/thumb.")) << got.thumb;
      auto file = lib.Resolve(got.thumb);
      ASSERT_TRUE(file);
      EXPECT_GT(FileSize(*file), 0);
      EXPECT_TRUE(got.cover.empty() || got.cover.starts_with("http://")) << got.cover;
    }
  }
  EXPECT_FALSE(fs::exists(lib.TempDir()));
  // Without firmware to fetch the index is written once.
  EXPECT_EQ(indexWrites_, 1);
  EXPECT_FALSE(manager_->Update().available);
  EXPECT_FALSE(base::IsZero(manager_->Update().checkedAt));
}

// A second sync of an unchanged site asks only for the listing.
TEST_F(SyncTest, RepeatedSyncFetchesNothingNew) {
  Open(120);
  ASSERT_EQ(Sync().phase, "done");
  site_->ResetStats();
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.added, 0);
  EXPECT_EQ(s.updated, 0);
  auto stats = site_->GetStats();
  EXPECT_EQ(stats.byKind["picture"], 0);
  EXPECT_EQ(stats.byKind["firmware"], 0);
  EXPECT_EQ(stats.requests, stats.byKind["listing"]);
}

// A new play and a revised one: the update check sees both, and the sync
// fetches the new pictures, drops the old ones and replaces the record.
TEST_F(SyncTest, NewAndRevisedPlaysAreSeenAndFetched) {
  Open(120);
  ASSERT_EQ(Sync().phase, "done");
  std::vector<base::Json> valid;
  for (const auto& p : SitePlays()) {
    if (library::ValidSlug(p["slug"].get<std::string>())) valid.push_back(p);
  }
  library::Library lib{root_};
  library::Index idx = LoadIndex();

  int64_t revised = valid[10]["id"];
  std::string revisedSlug = valid[10]["slug"];
  site_->WithCatalog([&](devsite::Catalog& c) {
    c.Add(1);
    c.Revise({revised});
    return 0;
  });
  library::Index before = LoadIndex();
  manager_->CheckUpdates(base::Context::Background(), &before);
  // The revised play on the first page, and the site's total (121, bad
  // slugs included) against the 117 plays of the index.
  EXPECT_EQ(manager_->Update().changes, 4);
  EXPECT_TRUE(manager_->Update().available);
  std::string oldThumb = lib.Resolve(idx.plays[10].thumb).value();
  // The revised play's record is replaced, not rewritten in place: a second
  // name for the old file keeps the old bytes.
  std::string oldMeta = base::ReadFile(lib.MetaPath(revisedSlug)).value();
  fs::path linked = fs::path(root_).parent_path() / "linked-meta.json";
  fs::create_hard_link(lib.MetaPath(revisedSlug), linked);
  SyncState s = Sync();
  EXPECT_EQ(s.added, 1);
  EXPECT_EQ(s.updated, 1);
  EXPECT_EQ(base::ReadFile(linked).value(), oldMeta);
  EXPECT_NE(base::ReadFile(lib.MetaPath(revisedSlug)).value(), oldMeta);
  idx = LoadIndex();
  EXPECT_NE(idx.plays[10].thumb, "");
  EXPECT_TRUE(fs::exists(lib.Resolve(idx.plays[10].thumb).value()));
  EXPECT_TRUE(fs::exists(oldThumb) == (lib.Resolve(idx.plays[10].thumb).value() == oldThumb));
}

TEST_F(SyncTest, GalleriesAndAvatars) {
  Open(30);
  manager_->SetIncludeGallery(true);
  ASSERT_EQ(Sync().phase, "done");
  library::Library lib{root_};
  library::Index idx = LoadIndex();
  // Four authors have avatars whose names pass the slug rule; each is
  // fetched once however many plays name it.
  EXPECT_EQ(site_->GetStats().byKind["avatar"], 4);
  std::set<std::string> avatars;
  for (const auto& p : idx.plays) {
    for (const auto& pic : p.gallery) {
      EXPECT_TRUE(pic.starts_with("plays/" + p.slug + "/gallery/")) << pic;
      EXPECT_GT(FileSize(lib.Resolve(pic).value()), 0) << pic;
    }
    if (p.author.avatar.starts_with("avatars/")) {
      avatars.insert(p.author.avatar);
      EXPECT_GT(FileSize(lib.Resolve(p.author.avatar).value()), 0);
    }
    if (p.author.name == "Bob Builder") {
      EXPECT_EQ(p.author.avatar, origin_ + "/uploads/avatars/Bob%20Builder.png");
    }
  }
  EXPECT_EQ(avatars.size(), 4u);
  // Play 11 has gallery entries 0 and 2 (entry 1 is empty on the site).
  auto it =
      std::find_if(idx.plays.begin(), idx.plays.end(), [](const auto& p) { return p.id == 1011; });
  ASSERT_NE(it, idx.plays.end());
  EXPECT_EQ(it->gallery, (std::vector<std::string>{"plays/" + it->slug + "/gallery/0.png",
                                                   "plays/" + it->slug + "/gallery/2.png"}));
  ASSERT_FALSE(it->cover.empty());
  std::string cover = lib.Resolve(it->cover).value();

  // Without galleries the next sync keeps the thumbnail and deletes the rest.
  manager_->SetIncludeGallery(false);
  ASSERT_EQ(Sync().phase, "done");
  EXPECT_FALSE(fs::exists(cover));
  EXPECT_FALSE(fs::exists(lib.PlayDir(it->slug) + "/gallery/0.png"));
  idx = LoadIndex();
  it = std::find_if(idx.plays.begin(), idx.plays.end(), [](const auto& p) { return p.id == 1011; });
  EXPECT_TRUE(it->cover.starts_with("http://")) << it->cover;
  EXPECT_TRUE(it->thumb.starts_with("plays/")) << it->thumb;
}

TEST(StateJson, KeysInOrderAndNeverNull) {
  SyncState s;
  EXPECT_EQ(base::EncodeJSON(ToJson(s)),
            R"({"running":false,"kind":"","phase":"idle","total":0,"done":0,"firmwareTotal":0,)"
            R"("firmwareDone":0,"failed":0,"added":0,"updated":0,"removed":0,"failures":[],)"
            R"("bytesDone":0,"bytesTotal":0,"speed":0,"current":[],)"
            R"("throttledUntil":"0001-01-01T00:00:00Z","startedAt":"0001-01-01T00:00:00Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z"})");
  FetchState f;
  f.slug = "a";
  f.errorCode = "other";
  EXPECT_EQ(base::EncodeJSON(ToJson(f)),
            R"({"slug":"a","running":false,"done":false,"errorCode":"other",)"
            R"("throttledUntil":"0001-01-01T00:00:00Z"})");
}

TEST_F(SyncTest, CancelDuringCatalog) {
  Open(120);
  Fault("^/uploads/", "slow", 0, 0, "", 30);
  ASSERT_TRUE(manager_->Start(root_));
  ASSERT_TRUE(WaitFor([&] {
    auto s = manager_->Snapshot();
    return s.phase == "catalog" && s.done >= 8;
  }));
  EXPECT_TRUE(manager_->Start(root_).error().Is(kBusy));
  std::string slug = Installable(0)["slug"];
  ASSERT_TRUE(WaitFor([&] { return fs::exists(library::Library{root_}.MetaPath(slug)); }));
  EXPECT_TRUE(manager_->FetchOne(root_, slug).error().Is(kBusy));
  manager_->Cancel();
  SyncState s = WaitIdle();
  EXPECT_EQ(s.phase, "cancelled");
  EXPECT_TRUE(s.errorCode.empty());
  EXPECT_LT(s.done, s.total);
  library::Index idx = LoadIndex();
  EXPECT_FALSE(idx.complete);
  EXPECT_EQ(idx.plays.size(), 117u);
  manager_->Cancel();  // nothing runs: no change
  EXPECT_EQ(manager_->Snapshot().phase, "cancelled");
}

TEST_F(SyncTest, DestroyingTheManagerEndsItsWork) {
  Open(60);
  Fault("^/uploads/", "slow", 0, 0, "", 50);
  ASSERT_TRUE(manager_->Start(root_));
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot().phase == "catalog"; }));
  auto start = std::chrono::steady_clock::now();
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SyncTest, ListingFailureKeepsTheOldIndex) {
  Open(120);
  ASSERT_EQ(Sync().phase, "done");
  auto before = base::ReadFile(library::Library{root_}.IndexPath());
  site_->ResetStats();
  Fault(R"(^/api/plays\?limit=50&offset=50$)", "status", 503, 0);
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.errorCode, "network");
  EXPECT_EQ(s.error, "HTTP 503: " + origin_ + "/api/plays?limit=50&offset=50");
  // The first page, the 503 page three times and the last page fetched
  // beside it; the three topics and the recommendations, started with the
  // first page, may be cut short.
  EXPECT_GE(site_->GetStats().byKind["listing"], 1 + 3 + 1);
  EXPECT_LE(site_->GetStats().byKind["listing"], 1 + 3 + 1 + 3 + 1);
  EXPECT_EQ(*base::ReadFile(library::Library{root_}.IndexPath()), *before);
}

// A sync asks at once for the pages and the topics the previous index had.
// A topic the site no longer names is dropped, one it names anew is listed,
// and a wrong count of plays costs requests, never plays.
TEST_F(SyncTest, WhatThePreviousIndexListedOnlySpeedsTheListing) {
  Open(120);
  ASSERT_EQ(Sync().phase, "done");
  library::Library lib{root_};
  auto want = LoadIndex();
  ASSERT_EQ(want.topics.size(), 3u);
  for (int64_t count : {int64_t{0}, int64_t{100000}}) {
    library::Index stale = want;
    stale.topics.erase(stale.topics.begin() + 1);
    stale.topics.push_back({"gone", "entry:gone", {"旧", "Gone"}, {1, 2, 3}});
    for (auto& c : stale.categories) c.count = count;
    ASSERT_TRUE(lib.SaveIndex(stale));
    ASSERT_EQ(Sync().phase, "done");
    auto got = LoadIndex();
    EXPECT_EQ(got.topics, want.topics) << count;
    EXPECT_EQ(got.recommendations, want.recommendations) << count;
    EXPECT_EQ(got.categories, want.categories) << count;
    EXPECT_EQ(got.plays, want.plays) << count;
  }
}

TEST_F(SyncTest, PictureOverTheCapKeepsTheSiteURL) {
  Open(12);
  base::Json play = SitePlays()[3];
  std::string thumb = play["thumbnail"];
  // One oversized answer only: a retry would fetch the real picture.
  Fault("^" + PathOf(thumb) + "$", "body", 200, 1, "", 0, kPictureLimit + 1);
  ASSERT_EQ(Sync().phase, "done");
  library::Index idx = LoadIndex();
  auto it = std::find_if(idx.plays.begin(), idx.plays.end(),
                         [&](const auto& p) { return p.id == play["id"]; });
  ASSERT_NE(it, idx.plays.end());
  EXPECT_EQ(it->thumb, ResolveRemoteUrl(origin_, thumb));
  for (const auto& e : fs::directory_iterator(library::Library{root_}.PlayDir(it->slug))) {
    EXPECT_EQ(e.path().filename(), "meta.json");
  }
}

TEST_F(SyncTest, RemovedPlaysAreKept) {
  Open(20);
  ASSERT_EQ(Sync().phase, "done");
  base::Json gone = SitePlays()[2];
  site_->WithCatalog([&](devsite::Catalog& c) {
    c.Remove({gone["id"].get<int64_t>()});
    return 0;
  });
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.removed, 1);
  library::Index idx = LoadIndex();
  ASSERT_FALSE(idx.plays.empty());
  const auto& last = idx.plays.back();
  EXPECT_EQ(last.slug, gone["slug"].get<std::string>());
  EXPECT_TRUE(last.removed);
  EXPECT_FALSE(last.downloadable);
  EXPECT_TRUE(last.thumb.starts_with("plays/"));
  int64_t counted = 0;
  for (const auto& c : idx.categories) counted += c.count;
  EXPECT_EQ(counted, static_cast<int64_t>(idx.plays.size()) - 1);
}

TEST_F(SyncTest, DiskSpaceRefusal) {
  Open(20, [](const std::string&) { return std::optional<uint64_t>(100 << 20); });
  manager_->SetPrefetchFirmware(true);
  int64_t planned = 0;
  for (const auto& p : SitePlays()) {
    auto r = RemotePlayFromJson(p);
    if (library::ValidSlug(r->slug) && syncer::Installable(*r)) planned += r->firmware->size;
  }
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.errorCode, "disk_space");
  EXPECT_EQ(s.error, fmt::format("need about {} MB, 100 MB free", planned / 1048576 + 200));
  EXPECT_EQ(site_->GetStats().byKind["picture"], 0);
  EXPECT_FALSE(library::Library{root_}.HasIndex());
}

TEST_F(SyncTest, PrefetchDownloadsFirmwareThroughTheThrottle) {
  Open(20, [](const std::string&) { return std::optional<uint64_t>(uint64_t{1} << 40); });
  manager_->SetPrefetchFirmware(true);
  Fault("^/files/firmware/", "status", 429, 1);
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "done") << s.error;
  EXPECT_EQ(s.failed, 0);
  EXPECT_GT(s.firmwareTotal, 10);
  EXPECT_EQ(s.firmwareDone, s.firmwareTotal);
  EXPECT_EQ(s.added, s.firmwareTotal);
  EXPECT_GE(s.bytesDone, s.bytesTotal);  // pictures and firmware
  EXPECT_GT(s.bytesTotal, 0);
  library::Index idx = LoadIndex();
  EXPECT_TRUE(idx.complete);
  int ready = 0;
  for (const auto& p : idx.plays) {
    EXPECT_EQ(p.ready, p.downloadable) << p.slug;
    ready += p.ready;
    if (p.ready) {
      EXPECT_EQ(FileSize(library::Library{root_}.FirmwarePath(p.slug)), p.firmware.size);
    }
  }
  EXPECT_EQ(ready, s.firmwareTotal);
  EXPECT_GT(manager_->throttle().Until(), base::Time{});  // the 429 moved it
}

}  // namespace
}  // namespace syncer
