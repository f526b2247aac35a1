// Test fixture: the substitute community site over real HTTP, a catalog
// client of it and a sync manager reading it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devsite/site.h"
#include "library/library.h"
#include "support/process.h"
#include "syncer/manager.h"

namespace syncer {

class SyncTest : public ::testing::Test {
 protected:
  using milliseconds = std::chrono::milliseconds;

  // Starts a site of `plays` plays and a manager reading it; `freeSpace`
  // stands in for the disk's free bytes when given.
  void Open(int plays, FreeSpaceFn freeSpace = nullptr) {
    devsite::SiteOptions options;
    options.plays = plays;
    site_ = std::make_unique<devsite::Site>(options);
    auto origin = site_->Start();
    ASSERT_TRUE(origin) << origin.error().text();
    origin_ = *origin;
    client_ = std::make_shared<CatalogClient>(
        CatalogClientOptions{.origin = origin_,
                             .userAgent = "KestrelPlays/test (offline desktop)",
                             .timeout = milliseconds(30000),
                             .retryScale = 0.002});
    manager_ =
        std::make_unique<Manager>(client_, ManagerOptions{.catalogWorkers = 8,
                                                          .firmwareWorkers = 2,
                                                          .freeSpace = std::move(freeSpace),
                                                          .fetchTimeout = milliseconds(30000)});
    manager_->throttle().SetDelays(milliseconds(40), milliseconds(200));
    // The listener bumps indexWrites_ once per index write the manager reports, so a test can
    // compare the count before and after a sync.
    manager_->SetIndexListener([this] { indexWrites_++; });
    // root_ is only a path under the temporary directory; nothing is created here, and Sync hands
    // it to Manager::Start.
    root_ = (tmp_ / "library").string();
  }
  void TearDown() override {
    // The manager goes first because it was handed client_ and may still share it; client_.reset()
    // can only drop the client once that share is gone.
    manager_.reset();
    client_.reset();  // its kept-alive connections would hold the site's stop
    // site_ is null when a test never called Open, so only a started site is stopped.
    if (site_) site_->Stop();
  }

  SyncState Sync() {
    // EXPECT_TRUE rather than ASSERT_TRUE: a refused start is recorded, yet WaitIdle still runs
    // and a snapshot is returned for the test to inspect.
    EXPECT_TRUE(manager_->Start(root_));
    return WaitIdle();
  }
  SyncState WaitIdle() {
    // The snapshot is taken even when WaitFor gave up, so after a timeout the test still gets the
    // manager's state.
    EXPECT_TRUE(testsupport::WaitFor([&] { return !manager_->Running(); }));
    return manager_->Snapshot();
  }
  library::Index LoadIndex() {
    auto idx = library::Library{root_}.LoadIndex();
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().text());
    // A failed load is recorded, and an empty Index lets the caller's own checks fail instead of
    // stopping the test.
    return idx ? *idx : library::Index{};
  }
  // The site's plays in listing order.
  std::vector<base::Json> SitePlays(const std::string& tag = "") {
    std::vector<base::Json> out;
    // The loop reads pages of 100 from offset 0 until hasMore is false. For example, 230 plays
    // take three calls, at offsets 0, 100 and 200.
    for (int64_t offset = 0;; offset += 100) {
      auto page = site_->WithCatalog(
          [&](devsite::Catalog& c) { return c.Listing(origin_, tag, 100, offset, false); });
      out.insert(out.end(), page["plays"].begin(), page["plays"].end());
      if (!page["pagination"]["hasMore"].get<bool>()) return out;
    }
  }
  // By default the fault answers once with status 503. The other fields pass straight into
  // devsite::Fault.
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
      // Because of the short-circuit, n is only decremented for plays that pass every check. With
      // n = 1 the first qualifying play turns n to 0 and is skipped; the second is returned. When
      // fewer qualify, the result is null.
      if (r && library::ValidSlug(r->slug) && syncer::Installable(*r) && n-- == 0) return p;
    }
    return nullptr;
  }
  std::string PathOf(const std::string& url) {
    // This assumes an absolute URL begins with origin_ and cuts that many characters. Strings not
    // starting with "http" are returned unchanged.
    return url.starts_with("http") ? url.substr(origin_.size()) : url;
  }

  std::unique_ptr<devsite::Site> site_;
  std::string origin_;
  std::shared_ptr<CatalogClient> client_;
  std::unique_ptr<Manager> manager_;
  testsupport::TempDir tmpDir_;
  // tmp_ reads tmpDir_, which works only because tmpDir_ is declared, and so constructed, first.
  std::filesystem::path tmp_{tmpDir_.path()};
  std::string root_;
  std::atomic<int> indexWrites_{0};
};

}  // namespace syncer
