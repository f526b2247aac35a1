// The sync manager against the substitute community site over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "devsite/site.h"
#include "library/library.h"
#include "support/process.h"
#include "syncer/manager.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testsupport::WaitFor;

class SyncTest : public ::testing::Test {
 protected:
  // Starts a site of `plays` plays and a manager reading it; `freeSpace`
  // stands in for the disk's free bytes when given.
  void Open(int plays, FreeSpaceFn freeSpace = nullptr) {
    devsite::Options options;
    options.plays = plays;
    site_ = std::make_unique<devsite::Site>(options);
    auto origin = site_->Start();
    ASSERT_TRUE(origin) << origin.error().text();
    origin_ = *origin;
    client_ =
        std::make_shared<Client>(ClientOptions{.origin = origin_,
                                               .userAgent = "KestrelPlays/test (offline desktop)",
                                               .timeout = milliseconds(30000),
                                               .retryScale = 0.002});
    manager_ =
        std::make_unique<Manager>(client_, ManagerOptions{.catalogWorkers = 8,
                                                          .firmwareWorkers = 2,
                                                          .freeSpace = std::move(freeSpace),
                                                          .fetchTimeout = milliseconds(30000)});
    manager_->throttle().SetDelays(milliseconds(40), milliseconds(200));
    manager_->SetIndexListener([this] { indexWrites_++; });
    root_ = (tmp_ / "library").string();
  }
  void TearDown() override {
    manager_.reset();
    client_.reset();  // its kept-alive connections would hold the site's stop
    if (site_) site_->Stop();
  }

  SyncState Sync() {
    EXPECT_TRUE(manager_->Start(root_));
    return WaitIdle();
  }
  SyncState WaitIdle() {
    EXPECT_TRUE(WaitFor([&] { return !manager_->Running(); }));
    return manager_->Snapshot();
  }
  library::Index LoadIndex() {
    auto idx = library::Library{root_}.LoadIndex();
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().text());
    return idx ? *idx : library::Index{};
  }
  // The site's plays in listing order.
  std::vector<base::Json> SitePlays(const std::string& tag = "") {
    std::vector<base::Json> out;
    for (int64_t offset = 0;; offset += 100) {
      auto page = site_->WithCatalog(
          [&](devsite::Catalog& c) { return c.Listing(origin_, tag, 100, offset, false); });
      out.insert(out.end(), page["plays"].begin(), page["plays"].end());
      if (!page["pagination"]["hasMore"].get<bool>()) return out;
    }
  }
  void Fault(const std::string& pattern, const std::string& kind, int status = 503, int times = 1,
             std::string retryAfter = "", int delayMs = 0, int64_t bytes = 0) {
    devsite::Fault f;
    f.pattern = pattern;
    f.kind = kind;
    f.status = status;
    f.times = times;
    f.retryAfter = std::move(retryAfter);
    f.delayMs = delayMs;
    f.bytes = bytes;
    site_->AddFault(f);
  }
  // A play that the manager can download, by its position among those.
  base::Json Installable(int n = 0) {
    for (const auto& p : SitePlays()) {
      auto r = RemotePlayFromJson(p);
      if (r && library::ValidSlug(r->slug) && syncer::Installable(*r) && n-- == 0) return p;
    }
    return nullptr;
  }
  std::string PathOf(const std::string& url) {
    return url.starts_with("http") ? url.substr(origin_.size()) : url;
  }

  std::unique_ptr<devsite::Site> site_;
  std::string origin_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<Manager> manager_;
  testsupport::TempDir tmpDir_;
  fs::path tmp_{tmpDir_.path()};
  std::string root_;
  std::atomic<int> indexWrites_{0};
};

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

TEST_F(SyncTest, ListingThatShiftsBetweenPages) {
  Open(120);
  auto ids = site_->WithCatalog([](devsite::Catalog& c) { return c.Ids(); });
  // After the first page the front play goes: play 50 moves onto page one,
  // which the first pass has already read.
  ASSERT_TRUE(site_->Control(
      base::Json::object({{"after", "offset=0"}, {"remove", base::Json::array({ids.front()})}})));
  auto listing = client_->ListAll(base::Context::Background(), {}, nullptr, nullptr);
  ASSERT_TRUE(listing) << listing.error().text();
  std::set<int64_t> got;
  for (const auto& p : listing->plays) got.insert(p.id);
  EXPECT_EQ(got.size(), listing->plays.size());
  EXPECT_EQ(got, std::set<int64_t>(ids.begin(), ids.end()));
  EXPECT_EQ(listing->first.total, 120);
  EXPECT_EQ(site_->GetStats().byKind["listing"], 6);  // two passes of three pages
}

TEST_F(SyncTest, ListingPagesThatArriveOutOfOrderKeepTheirOrder) {
  Open(260);  // six pages
  auto ids = site_->WithCatalog([](devsite::Catalog& c) { return c.Ids(); });
  // The second page comes last.
  Fault(R"(^/api/plays\?limit=50&offset=50$)", "slow", 0, 0, "", 300);
  std::vector<int64_t> totals;
  auto listing = client_->ListAll(
      base::Context::Background(), {},
      [&](int64_t gathered, int64_t) { totals.push_back(gathered); }, nullptr);
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<int64_t> got;
  for (const auto& p : listing->plays) got.push_back(p.id);
  EXPECT_EQ(got, ids);
  EXPECT_EQ(totals, (std::vector<int64_t>{50, 100, 150, 200, 250, 260}));
  EXPECT_EQ(site_->GetStats().byKind["listing"], 6);
}

TEST_F(SyncTest, ListingThatNeverEndsFails) {
  Open(30);
  devsite::Hostile h;
  h.endless = true;
  site_->SetHostile(h);
  auto r = client_->ListAll(base::Context::Background(), {}, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("community listing does not end"), std::string::npos)
      << r.error().text();
  // It stopped soon after the reported total.
  EXPECT_LE(site_->GetStats().byKind["listing"], (30 + kListingSlack) / kPageSize + 2);
}

// A site whose total is past any real catalog: three pages of plays, then
// no more. The listing takes what is there and reads no further than it must.
TEST(ListingTotals, AnOverflowingTotalIsNotBelieved) {
  httplib::Server srv;
  std::atomic<int> requests = 0;
  srv.Get("/api/plays", [&](const httplib::Request& req, httplib::Response& res) {
    requests++;
    int64_t offset = std::stoll(req.get_param_value("offset"));
    base::Json plays = base::Json::array();
    for (int64_t i = offset; i < offset + kPageSize && offset < 3 * kPageSize; i++) {
      plays.push_back(base::Json::object({{"id", i + 1}, {"slug", "play-" + std::to_string(i)}}));
    }
    base::Json page = base::Json::object(
        {{"ok", true},
         {"plays", plays},
         {"pagination", base::Json::object({{"total", std::numeric_limits<int64_t>::max()},
                                            {"hasMore", offset + kPageSize < 3 * kPageSize}})}});
    res.set_content(base::EncodeJSON(page), "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(milliseconds(1));
  {
    Client client(ClientOptions{.origin = "http://127.0.0.1:" + std::to_string(port),
                                .userAgent = "KestrelPlays/test (offline desktop)",
                                .timeout = milliseconds(30000),
                                .retryScale = 0.002});
    auto listing = client.ListAll(base::Context::Background(), {}, nullptr, nullptr);
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->plays.size(), size_t{3 * kPageSize});
    // Two passes, each fetching at most a window of pages ahead.
    EXPECT_LE(requests, 2 * (3 + 2 * kListingWorkers));
  }
  srv.stop();
  serve.join();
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
  // The 503 page three times, and the last page, fetched beside it; the
  // three topics and the recommendations were asked for once the first page
  // named them.
  EXPECT_EQ(site_->GetStats().byKind["listing"], 1 + 3 + 1 + 3 + 1);
  EXPECT_EQ(*base::ReadFile(library::Library{root_}.IndexPath()), *before);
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
