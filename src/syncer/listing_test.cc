// The catalog client's listing against the substitute site and a site of
// its own.
#include <gtest/gtest.h>
#include <httplib.h>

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

TEST_F(SyncTest, ListingThatShiftsBetweenPages) {
  Open(120);
  auto ids = site_->WithCatalog([](devsite::Catalog& c) { return c.Ids(); });
  // After the first page the front play goes: play 50 moves onto page one,
  // which the first pass has already read.
  ASSERT_TRUE(site_->Control(
      base::Json::object({{"after", "offset=0"}, {"remove", base::Json::array({ids.front()})}})));
  auto listing = client_->ListAll(base::Context::Background(), {}, {});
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
      {.progress = [&](int64_t gathered, int64_t) { totals.push_back(gathered); }});
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<int64_t> got;
  for (const auto& p : listing->plays) got.push_back(p.id);
  EXPECT_EQ(got, ids);
  EXPECT_EQ(totals, (std::vector<int64_t>{50, 100, 150, 200, 250, 260}));
  EXPECT_EQ(site_->GetStats().byKind["listing"], 6);
}

// Pages asked for before the first one tells how many there are: a wrong
// guess costs requests, never plays, and a page past the end that fails is
// never taken.
TEST_F(SyncTest, ListingExpectedToHoldOtherThanItDoes) {
  Open(260);  // six pages
  auto ids = site_->WithCatalog([](devsite::Catalog& c) { return c.Ids(); });
  Fault(R"(^/api/plays\?limit=50&offset=300$)", "status", 503, 0);
  struct Case {
    int64_t expected;
    int maxRequests;
  } cases[] = {
      {0, 6},
      {100, 6},
      {260, 6},
      {5000, 2 * kListingWorkers + 3},
      {std::numeric_limits<int64_t>::max(), 2 * kListingWorkers + 3},
  };
  for (const auto& c : cases) {
    site_->ResetStats();
    auto listing = client_->ListAll(base::Context::Background(), {}, {.expected = c.expected});
    ASSERT_TRUE(listing) << c.expected << ": " << listing.error().text();
    std::vector<int64_t> got;
    for (const auto& p : listing->plays) got.push_back(p.id);
    EXPECT_EQ(got, ids) << c.expected;
    EXPECT_GE(site_->GetStats().byKind["listing"], 6) << c.expected;
    EXPECT_LE(site_->GetStats().byKind["listing"], c.maxRequests) << c.expected;
  }
}

// Waiters of a lower rank go first, waiters of one rank in the order they
// came, and a waiter that gives up holds nobody back.
TEST(RankedSlots, LowerRanksFirstThenArrivalOrder) {
  RankedSlots slots(1);
  ASSERT_TRUE(slots.Acquire(base::Context::Background(), 0));
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiters;
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  struct Waiter {
    std::string name;
    int64_t rank;
    bool givesUp;
  } waiting[] = {
      {"5", 5, false}, {"1a", 1, false}, {"0", 0, true}, {"3", 3, false}, {"1b", 1, false}};
  for (const auto& w : waiting) {
    size_t before = slots.Waiting();
    waiters.emplace_back([&, w] {
      auto ctx = w.givesUp ? cancelled.ctx : base::Context::Background();
      if (!slots.Acquire(ctx, w.rank)) return;
      {
        std::lock_guard lock(mu);
        order.push_back(w.name);
      }
      slots.Release();
    });
    ASSERT_TRUE(WaitFor([&] { return slots.Waiting() == before + 1; }));
  }
  cancelled.cancel();
  ASSERT_TRUE(WaitFor([&] { return slots.Waiting() == 4; }));
  slots.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "1b", "3", "5"}));
}

TEST_F(SyncTest, ListingThatNeverEndsFails) {
  Open(30);
  devsite::Hostile h;
  h.endless = true;
  site_->SetHostile(h);
  // A listing that does not stop by itself fails at the deadline instead of
  // running until the test is killed.
  auto deadline = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto r = client_->ListAll(deadline.ctx, {}, {});
  deadline.cancel();
  // It stopped soon after the reported total.
  EXPECT_LE(site_->GetStats().byKind["listing"], (30 + kListingSlack) / kPageSize + 2);
  ASSERT_FALSE(r) << "an endless listing ended";
  EXPECT_NE(r.error().text().find("community listing does not end"), std::string::npos)
      << r.error().text();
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
    CatalogClient client(CatalogClientOptions{.origin = "http://127.0.0.1:" + std::to_string(port),
                                              .userAgent = "KestrelPlays/test (offline desktop)",
                                              .timeout = milliseconds(30000),
                                              .retryScale = 0.002});
    auto listing = client.ListAll(base::Context::Background(), {}, {});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->plays.size(), size_t{3 * kPageSize});
    // Two passes, each fetching at most a window of pages ahead.
    EXPECT_LE(requests, 2 * (3 + 2 * kListingWorkers));
  }
  srv.stop();
  serve.join();
}

}  // namespace
}  // namespace syncer
