// The sync manager over an in-memory catalog: what it does with what the site
// lists, without a site; and the library's relocation.
#include "syncer/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "base/file.h"
#include "library/library.h"
#include "support/process.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using testsupport::WaitFor;

// A community site in memory: plays in listing order and files by path.
class MemoryCatalog : public CatalogSource {
 public:
  // Absolute and Open both key on this origin. Relative paths gain it, URLs already on it pass
  // unchanged, and any other URL is refused before it could be opened.
  static constexpr const char* kOrigin = "https://site.test";

  // Adds a play from its site record; its thumbnail and firmware paths, when
  // named, are served with `picture` and `firmware` as their bodies.
  void Add(const base::Json& record, const std::string& picture = "pic",
           const std::string& firmware = "") {
    // The parser accepts a slug the sync later drops, such as "Not A Slug" in the first test. A
    // record it refuses fails the test, and because ASSERT returns from Add, that record is never
    // stored.
    auto play = RemotePlayFromJson(record);
    ASSERT_TRUE(play) << play.error().text();
    std::lock_guard lock(mu_);
    // Files are keyed by site path, so a later play naming the same path replaces the earlier
    // body.
    if (!play->thumbnail.empty()) files_[play->thumbnail] = picture;
    if (play->firmware) files_[play->firmware->url] = firmware;
    plays_.push_back(std::move(*play));
  }
  // How often the file at `path` was asked for.
  int Asked(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(path);
    // A path that was never requested counts 0 rather than being absent.
    return it == asked_.end() ? 0 : it->second;
  }

  std::string Origin() const override { return kOrigin; }
  void SetOrigin(std::string) override {}
  double RetryScale() const override { return 0; }
  base::Result<std::string> Absolute(std::string_view ref) const override {
    if (ref.starts_with("/")) return kOrigin + std::string(ref);
    if (ref.starts_with(kOrigin)) return std::string(ref);
    return base::Fail(base::Errorf("refusing off-site URL {:?}", std::string(ref)));
  }
  base::Status Open(const base::Context&, std::string_view url,
                    const DataFn& onData) const override {
    // The origin is stripped so that files_ and asked_ share plain path keys. The request is
    // counted before the lookup, so 404s and every retry show up in Asked.
    std::string path(url.starts_with(kOrigin) ? url.substr(std::string_view(kOrigin).size()) : url);
    std::string body;
    {
      std::lock_guard lock(mu_);
      asked_[path]++;
      auto it = files_.find(path);
      if (it == files_.end()) return base::Fail(MakeHTTPError(404, kOrigin + path, Millis(0)));
      body = it->second;
    }
    // The whole body goes to onData in one call, after the lock is released, so a callback that
    // reads Asked does not relock the non-recursive mutex.
    return onData(body);
  }
  base::Result<ListResponse> Page(const base::Context&, const Query&,
                                  int64_t offset) const override {
    std::lock_guard lock(mu_);
    ListResponse page = First();
    // Each page repeats First's total and carries plays from offset up to offset+kPageSize,
    // clipped to the total. hasMore stays true while that window ends short of the total.
    for (int64_t i = offset; i < offset + kPageSize && i < Total(); i++) {
      page.plays.push_back(plays_[static_cast<size_t>(i)]);
    }
    page.hasMore = offset + kPageSize < Total();
    return page;
  }
  base::Result<Listing> ListAll(const base::Context&, const Query& query,
                                const ListOptions& options) const override {
    Listing listing;
    {
      std::lock_guard lock(mu_);
      listing.first = First();
      // Any tagged query lists nothing; every other query lists all plays in the order they were
      // added.
      if (!query.contains("tag")) listing.plays = plays_;  // no play has a tag
    }
    // onFirst and progress run after the lock is released. Progress reports the full count against
    // the total at once, as if the listing finished in one step.
    if (options.onFirst) options.onFirst(listing.first);
    if (options.progress) {
      options.progress(static_cast<int64_t>(listing.plays.size()), listing.first.total);
    }
    return listing;
  }
  base::Result<std::vector<int64_t>> Recommendations(const base::Context&) const override {
    return std::vector<int64_t>{};
  }

 private:
  int64_t Total() const { return static_cast<int64_t>(plays_.size()); }
  ListResponse First() const {
    ListResponse first;
    first.ok = true;
    first.total = Total();
    // A constant version, so successive syncs see the same taxonomy.
    first.taxonomyVersion = "memory";
    return first;
  }

  // The mutex is mutable so the const overrides can lock it; asked_ is mutable because the const
  // Open still counts requests.
  mutable std::mutex mu_;  // guards the fields below
  std::vector<RemotePlay> plays_;
  std::map<std::string, std::string> files_;
  mutable std::map<std::string, int> asked_;
};

// A play's site record; with `firmware`, it offers a download of that body.
base::Json Play(int id, const std::string& slug, const std::string& firmware = "") {
  // Both titles are the slug and the thumbnail lives under /pics/, which is the path the tests
  // check with Asked.
  base::Json p = base::Json::object({{"id", id},
                                     {"slug", slug},
                                     {"revisionId", 1},
                                     {"title", base::Json::object({{"zh", slug}, {"en", slug}})},
                                     {"thumbnail", "/pics/" + slug + ".png"}});
  if (!firmware.empty()) {
    // The size is the body's length and sha256 is empty. Under CheckSizeAndDigest an empty digest
    // turns that check off, so only the size is compared.
    p["firmware"] = base::Json::object({{"available", true},
                                        {"size", firmware.size()},
                                        {"sha256", ""},
                                        {"url", "/fw/" + slug + ".bin"}});
  }
  return p;
}

class MemorySyncTest : public ::testing::Test {
 protected:
  void Open(ManagerOptions options = {}) {
    // Each call builds a fresh manager over the same catalog, so the catalog's request counts
    // carry across syncs.
    manager_ = std::make_unique<Manager>(catalog_, std::move(options));
  }
  SyncState Sync() {
    // EXPECT rather than ASSERT, so a refused start still falls through. WaitFor then sees the
    // manager idle at once and returns the idle snapshot.
    EXPECT_TRUE(manager_->Start(root_));
    EXPECT_TRUE(WaitFor([&] { return !manager_->Running(); }));
    return manager_->Snapshot();
  }

  std::shared_ptr<MemoryCatalog> catalog_ = std::make_shared<MemoryCatalog>();
  testsupport::TempDir tmp_;
  // The fixture never creates this folder; the sync has to make it.
  std::string root_ = tmp_ / "library";
  std::unique_ptr<Manager> manager_;
};

TEST_F(MemorySyncTest, EachValidPlayGetsItsRecordAndPicture) {
  // "Not A Slug" is dropped by the sync, not by the catalog. That is why only 2 plays are added
  // and indexed, and its picture is never requested.
  catalog_->Add(Play(1, "snake"));
  catalog_->Add(Play(2, "Not A Slug"));
  catalog_->Add(Play(3, "pong"), "pong picture");
  Open();
  SyncState s = Sync();
  ASSERT_EQ(s.phase, "done") << s.error;
  EXPECT_EQ(s.added, 2);

  library::Library lib{root_};
  auto idx = lib.LoadIndex();
  ASSERT_TRUE(idx) << idx.error().text();
  EXPECT_TRUE(idx->complete);
  EXPECT_EQ(idx->origin, MemoryCatalog::kOrigin);
  ASSERT_EQ(idx->plays.size(), 2u);
  // Index order follows listing order: snake then pong, with the dropped play leaving no gap.
  EXPECT_EQ(idx->plays[1].slug, "pong");
  EXPECT_EQ(idx->plays[1].thumb, "plays/pong/thumb.png");
  EXPECT_EQ(base::ReadFile(lib.Resolve(idx->plays[1].thumb).value()).value(), "pong picture");
  auto meta = base::DecodeJSON(base::ReadFile(lib.MetaPath("pong")).value());
  ASSERT_TRUE(meta);
  // The meta record keeps the site record exactly as the site sent it.
  EXPECT_EQ((*meta)["remote"], Play(3, "pong"));
  EXPECT_EQ(catalog_->Asked("/pics/Not A Slug.png"), 0);

  // A second sync finds every picture in place.
  ASSERT_EQ(Sync().phase, "done");
  // Still 1 from the first sync, so the second sync found the picture on disk and fetched nothing.
  EXPECT_EQ(catalog_->Asked("/pics/pong.png"), 1);
}

TEST_F(MemorySyncTest, FirmwareGoesThroughTheGivenCheck) {
  catalog_->Add(Play(1, "good", "good-image"), "pic", "good-image");
  catalog_->Add(Play(2, "bad", "bad-image"), "pic", "bad-image");
  // Designated initializers must follow member order, so checkFirmware comes before freeSpace. The
  // 1 << 40 bytes of reported free space keep the disk check from failing.
  Open(
      {.checkFirmware = [](const std::string& path, int64_t, const std::string&) -> base::Status {
         if (base::ReadFile(path).value() == "bad-image") return base::Fail("not an image");
         return {};
       },
       .freeSpace = [](const std::string&) { return std::optional<uint64_t>(uint64_t{1} << 40); }});
  // Prefetch makes the sync download firmware, so both plays count in firmwareTotal.
  manager_->SetPrefetchFirmware(true);
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "done") << s.error;
  EXPECT_EQ(s.firmwareTotal, 2);
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0].slug, "bad");
  // The failure keeps the check's own message. The rejected file never replaces firmware.bin, as
  // the next assertions show.
  EXPECT_EQ(s.failures[0].error, "not an image");
  EXPECT_EQ(catalog_->Asked("/fw/bad.bin"), 3);  // tried three times
  library::Library lib{root_};
  EXPECT_EQ(base::ReadFile(lib.FirmwarePath("good")).value(), "good-image");
  EXPECT_FALSE(fs::exists(lib.FirmwarePath("bad")));
  // A failed download leaves the index incomplete.
  EXPECT_FALSE(lib.LoadIndex().value().complete);
}

TEST_F(MemorySyncTest, DiskCheckAsksTheGivenFreeSpace) {
  // Only 1000 bytes of firmware, yet the check asks for about 200 MB, so its estimate is not just
  // the firmware sizes.
  catalog_->Add(Play(1, "big", std::string(1000, 'x')));
  std::vector<std::string> asked;
  Open({.freeSpace = [&](const std::string& path) {
    asked.push_back(path);
    // 100 << 20 = 104857600 bytes, which the error message shows as 100 MB.
    return std::optional<uint64_t>(100 << 20);
  }});
  EXPECT_EQ(manager_->FreeSpaceAt("/somewhere"), std::optional<uint64_t>(100 << 20));
  manager_->SetPrefetchFirmware(true);
  SyncState s = Sync();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.errorCode, "disk_space");
  EXPECT_EQ(s.error, "need about 200 MB, 100 MB free");
  // FreeSpaceAt passes its path straight to the hook, and the sync queries exactly once, at root_.
  EXPECT_EQ(asked, (std::vector<std::string>{"/somewhere", root_}));
  // The disk check ends the sync before the picture step, so nothing is downloaded.
  EXPECT_EQ(catalog_->Asked("/pics/big.png"), 0);
}

// ---- Relocation ----

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // options_ is const once the manager is built. The hook therefore forwards to beforeCopy_,
    // which each test can set or clear later.
    manager_ =
        std::make_unique<Manager>(std::make_shared<MemoryCatalog>(),
                                  ManagerOptions{.beforeCopy = [this](const std::string& rel) {
                                    if (beforeCopy_) beforeCopy_(rel);
                                  }});
    manager_->SetIndexListener([this] { indexCalls_++; });
    // The source library is 12 firmware files of 1000 to 1011 bytes, plus a 2-byte index.json: 13
    // files and 12068 bytes.
    for (int i = 0; i < 12; i++) {
      fs::path dir = from_ / "plays" / ("p" + std::to_string(i));
      fs::create_directories(dir);
      std::ofstream(dir / "firmware.bin") << std::string(1000 + i, 'x');
    }
    std::ofstream(from_ / "index.json") << "{}";
  }
  void TearDown() override {
    // The manager goes first: its destructor waits for background tasks, so no copy still writes
    // into the shm folder when it is removed.
    manager_.reset();
    if (!shm_.empty()) fs::remove_all(shm_);
  }
  // A folder on another volume, or "" when there is none.
  fs::path OtherVolume() {
    struct stat a, b;
    // Same st_dev means one volume; a missing /dev/shm or a failed stat also gives "", and the
    // test skips.
    if (::stat("/dev/shm", &b) != 0 || ::stat(tmp_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
      return {};
    }
    std::string shm = "/dev/shm/move-test-XXXXXX";
    if (!::mkdtemp(shm.data())) return {};
    shm_ = shm;
    // The target is a not-yet-made child of a fresh mkdtemp folder. Its parent therefore exists,
    // and CheckMoveTarget accepts it as empty.
    return shm_ / "moved";
  }
  SyncState WaitIdle() {
    EXPECT_TRUE(WaitFor([&] { return !manager_->Running(); }));
    return manager_->Snapshot();
  }

  testsupport::TempDir tmpDir_;
  fs::path tmp_{tmpDir_.path()};
  fs::path from_{tmp_ / "lib"};
  fs::path shm_;
  std::unique_ptr<Manager> manager_;
  // Called before each file of a cross-volume copy.
  std::function<void(const std::string&)> beforeCopy_;
  std::atomic<int> indexCalls_{0};
};

TEST_F(MoveTest, CheckMoveTarget) {
  fs::create_directories(tmp_ / "ds");
  std::ofstream(tmp_ / "ds" / ".DS_Store") << "x";
  fs::create_directories(tmp_ / "full");
  std::ofstream(tmp_ / "full" / "a") << "x";
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {tmp_ / "new", ""},
      {tmp_ / "ds", ""},
      {tmp_ / "full", "target folder is not empty"},
      {from_.string() + "/", "same folder"},
      {from_ / "sub", "folders must not contain each other"},
      {tmp_, "folders must not contain each other"},
  };
  for (const auto& c : cases) {
    auto r = Manager::CheckMoveTarget(from_.string(), c.target.string());
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.target;
  }
  EXPECT_TRUE(Manager::CheckMoveTarget(from_.string(), (tmp_ / "full").string())
                  .error()
                  .Is(kTargetNotEmpty));
}

TEST_F(MoveTest, RenameOnOneVolume) {
  fs::path to = tmp_ / "elsewhere" / "lib";
  int commits = 0;
  ASSERT_TRUE(manager_->Move(from_.string(), to.string(), [&]() -> base::Status {
    commits++;
    return {};
  }));
  SyncState s = WaitIdle();
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.kind, "move");
  // A rename skips file counting, so total stays 0.
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(commits, 1);
  // The listener runs before Finish, which is why the count is already 1 once WaitIdle sees the
  // move end.
  EXPECT_EQ(indexCalls_, 1);
  EXPECT_FALSE(fs::exists(from_));
  EXPECT_TRUE(fs::exists(to / "plays" / "p3" / "firmware.bin"));

  // A failed commit puts the folder back.
  ASSERT_TRUE(manager_->Move(to.string(), from_.string(), []() -> base::Status {
    return base::Fail("settings are read-only");
  }));
  s = WaitIdle();
  EXPECT_EQ(s.phase, "failed");
  // Every non-cancelled move failure carries kNoTarget, whose code text is "target".
  EXPECT_EQ(s.errorCode, "target");
  EXPECT_EQ(s.error, "settings are read-only");
  EXPECT_TRUE(fs::exists(to / "index.json"));
  // The failed commit renamed the folder back, so the library stays at `to`.
  EXPECT_FALSE(fs::exists(from_));
}

TEST_F(MoveTest, CopyAcrossVolumes) {
  fs::path to = OtherVolume();
  if (to.empty()) GTEST_SKIP() << "no second volume";
  auto usage = library::Library{from_.string()}.Usage();

  // Commit failure: the copy goes, the old library stays.
  ASSERT_TRUE(manager_->Move(from_.string(), to.string(),
                             []() -> base::Status { return base::Fail("cannot save settings"); }));
  SyncState s = WaitIdle();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.error, "cannot save settings");
  // A commit failure removes the finished copy and leaves the source untouched.
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(library::Library{from_.string()}.Usage().files, usage.files);

  // Cancellation between files.
  int copied = 0;
  beforeCopy_ = [&](const std::string&) {
    // Cancel is called from inside the copy worker. The fourth file is still copied, and the
    // context check before the next entry stops the walk.
    if (++copied == 4) manager_->Cancel();
  };
  int commits = 0;
  auto commit = [&]() -> base::Status {
    commits++;
    return {};
  };
  ASSERT_TRUE(manager_->Move(from_.string(), to.string(), commit));
  s = WaitIdle();
  EXPECT_EQ(s.phase, "cancelled");
  // The commit never runs after a cancel, and the partial copy is removed.
  EXPECT_EQ(commits, 0);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(library::Library{from_.string()}.Usage().files, usage.files);

  // The whole copy with its progress.
  beforeCopy_ = nullptr;
  ASSERT_TRUE(manager_->Move(from_.string(), to.string(), commit));
  s = WaitIdle();
  EXPECT_EQ(s.phase, "done") << s.error;
  EXPECT_EQ(commits, 1);
  // Only regular files are counted, so total and done both equal the library's file count.
  EXPECT_EQ(s.total, usage.files);
  EXPECT_EQ(s.done, usage.files);
  EXPECT_EQ(s.bytesTotal, usage.bytes);
  EXPECT_EQ(s.bytesDone, usage.bytes);
  EXPECT_FALSE(fs::exists(from_));
  EXPECT_EQ(library::Library{to.string()}.Usage().bytes, usage.bytes);
}

}  // namespace
}  // namespace syncer
