/*
 * Drives the bridge over HTTP the way the page does, using a fake radio and a fake clock that the
 * tests move by hand. BridgeFixture builds a bridge over a fresh FakeRadio and keeps a raw pointer
 * to the radio so tests can script adverts, errors and links. EventsFixture adds a connection with
 * one subscription. Long polls and held connects run on std::async threads. Before acting, a test
 * waits until the fake clock shows the poller asleep or the radio shows the connect waiting, so
 * each step happens in a known order.
 */
#include "ble/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "base/crypto.h"
#include "ble/bridge_call_test.h"
#include "ble/fake_radio_test.h"

namespace ble {
namespace {

using namespace std::chrono_literals;
using fakes::Call;
using fakes::FakeClock;
using fakes::FakeLink;
using fakes::FakeRadio;
using fakes::Post;
using fakes::Reply;
using testsupport::WaitFor;

// The service and characteristic used throughout, in the lower-case form the bridge hands back in
// events and lists.
constexpr char kSvc[] = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr char kChr[] = "0000fff1-0000-1000-8000-00805f9b34fb";

std::string B64(const std::string& s) { return base::Base64Encode(s); }

// Huge values such as 1e300 and 9.3e18 must come out as hi rather than overflow, and NaN must come
// out as lo. In-range fractions keep their precision, so 10.5 gives 10500ms and 0.25 gives 250ms.
TEST(ClampSecondsTest, ClampsAsNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    BridgeClock::Duration lo, hi, want;
  };
  const Case cases[] = {
      {1, 3s, 60s, 3s},       {600, 3s, 60s, 60s},   {10.5, 3s, 60s, 10500ms},
      {-5, 3s, 60s, 3s},      {kNaN, 3s, 60s, 3s},   {kInf, 3s, 60s, 60s},
      {-kInf, 3s, 60s, 3s},   {1e300, 3s, 60s, 60s}, {0, 0s, 25s, 0s},
      {100, 0s, 25s, 25s},    {-1e308, 0s, 25s, 0s}, {0.25, 0s, 25s, 250ms},
      {9.3e18, 0s, 25s, 25s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampSeconds(c.in, c.lo, c.hi), c.want) << c.in;
  }
}

// The bridge has no radio, because routing and body decoding never reach it. POST "state" is 404
// because state is served only on GET, and a method other than GET or POST gets 405. Every
// malformed body is refused with code "request": broken JSON, a non-object, or a field of the
// wrong type, such as "data" given as a string instead of a list.
TEST(BridgeRoutingTest, AnswersUnknownPathsMethodsAndBadBodies) {
  Bridge b(nullptr);
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // body text or error code
  };
  const Case cases[] = {
      {"GET", "nothing", "", 404, "404 page not found\n"},
      {"GET", "scan", "", 404, "404 page not found\n"},
      {"POST", "state", "", 404, "404 page not found\n"},
      {"DELETE", "state", "", 405, "Method not allowed\n"},
      {"POST", "read", "{not json", 400, "request"},
      {"POST", "read", "[1]", 400, "request"},
      {"POST", "read", R"({"conn":"one"})", 400, "request"},
      {"POST", "write", R"({"data":"AAAA"})", 400, "request"},
      {"POST", "events", R"({"wait":"long"})", 400, "request"},
  };
  for (const auto& c : cases) {
    auto r = Call(b, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Refusals are JSON and are checked by code; the plain-text 404 and 405 answers are compared
    // whole, including their trailing newline.
    if (c.status == 400) {
      EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
      EXPECT_EQ(r.json["code"], c.want) << c.path << " " << c.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

// With no radio, state reports unsupported and scan and connect fail ble_unavailable. A read of
// connection 1 fails ble_disconnected because no connection was ever made.
TEST(BridgeTest, WithoutRadio) {
  Bridge b(nullptr);
  auto state = Call(b, "GET", "state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "{\"supported\":false,\"ready\":false,\"scanning\":false}\n");
  for (std::string path : {"scan", "connect"}) {
    auto r = Post(b, path, {{"id", "AA:BB:CC:DD:EE:FF"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], "ble_unavailable");
    EXPECT_EQ(r.json["error"], "bluetooth is not supported in this build");
  }
  // Endpoints that need no radio still answer.
  EXPECT_EQ(Call(b, "GET", "devices").body, "{\"scanning\":false,\"devices\":[]}\n");
  EXPECT_EQ(Post(b, "events", {{"conn", 1}, {"wait", 5}}).body,
            "{\"events\":[],\"connected\":false}\n");
  EXPECT_EQ(Post(b, "close").json, base::Json({{"ok", true}}));
  EXPECT_EQ(Post(b, "read", {{"conn", 1}}).json["code"], "ble_disconnected");
}

class BridgeFixture : public ::testing::Test {
 protected:
  // The bridge owns the radio; the raw pointer stays valid for as long as `bridge` lives.
  BridgeFixture() {
    auto r = std::make_unique<FakeRadio>();
    radio = r.get();
    bridge = std::make_unique<Bridge>(std::move(r), &clock);
  }

  // Starts a scan and waits until the radio listens.
  void Scan(double seconds = 60) {
    // The radio scan is started away from the request, so the helper waits up to 5 s for the fake
    // radio to report it listening.
    ASSERT_EQ(Post(*bridge, "scan", {{"seconds", seconds}}).status, 200);
    ASSERT_TRUE(WaitFor([&] { return radio->ScanActive(); }, 5s));
  }

  void Advertise(const std::string& id, const std::string& name, int rssi,
                 std::vector<std::string> services = {}) {
    radio->Advertise(Advert{id, name, rssi, std::move(services)});
  }

  std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    auto r = Call(*bridge, "GET", "devices");
    for (const auto& d : r.json["devices"]) ids.push_back(d["id"]);
    return ids;
  }

  // Returns 0 when the answer carries no "conn", after the failed status has been reported.
  int64_t Connect(const std::string& id = "AA:00:00:00:00:01") {
    auto r = Post(*bridge, "connect", {{"id", id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("conn", int64_t{0});
  }

  // Moves the clock by `d` and waits until the scan timer has looked at it.
  void Tick(BridgeClock::Duration d) {
    // The sleep count is taken before advancing. The assertion then proves the scan timer woke,
    // looked at the new time and slept again, so a later check of Scanning() sees the result of
    // that look.
    int n = clock.Sleeps();
    clock.Advance(d);
    ASSERT_TRUE(clock.SleptMoreThan(n));
  }

  // Declared before `bridge`, so it is destroyed after it, which meets the constructor's rule that
  // the clock outlive the bridge.
  FakeClock clock;
  FakeRadio* radio;
  std::unique_ptr<Bridge> bridge;
};

// The enable failure is kept for kEnableRetry. Three requests within it reach the radio once, at
// 2999ms the remembered failure still answers, and at exactly 3000ms the radio is asked again and
// succeeds.
TEST_F(BridgeFixture, EnableFailureIsRememberedForThreeSeconds) {
  radio->SetEnableErr(base::Error("adapter is off"));
  for (int i = 0; i < 2; i++) {
    auto r = Post(*bridge, "scan");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], "ble_unavailable");
    EXPECT_EQ(r.json["error"], "adapter is off");
  }
  EXPECT_EQ(Post(*bridge, "connect", {{"id", "X"}}).json["code"], "ble_unavailable");
  EXPECT_EQ(radio->enables, 1);
  auto state = Call(*bridge, "GET", "state").json;
  EXPECT_EQ(state["ready"], false);
  EXPECT_EQ(state["error"], "adapter is off");

  clock.Advance(2999ms);
  EXPECT_EQ(Post(*bridge, "scan").status, 400);
  EXPECT_EQ(radio->enables, 1);

  radio->SetEnableErr(std::nullopt);
  clock.Advance(1ms);
  EXPECT_EQ(Post(*bridge, "scan").status, 200);
  EXPECT_EQ(radio->enables, 2);
  state = Call(*bridge, "GET", "state").json;
  EXPECT_EQ(state["ready"], true);
  EXPECT_EQ(state["scanning"], true);
  EXPECT_FALSE(state.contains("error"));
  // Once enabled, the radio is not asked again.
  Post(*bridge, "scan");
  EXPECT_EQ(radio->enables, 2);
}

// A 1 s request is raised to kScanMin, so the scan ends at 3 s. It is still on at 2.9 s. The next
// 350ms carries the clock to 3.25 s, past the end and past at least one 250ms timer tick.
TEST_F(BridgeFixture, ShortScanLastsThreeSeconds) {
  Scan(1);
  Tick(2900ms);
  EXPECT_TRUE(bridge->Scanning());
  clock.Advance(350ms);  // the timer looks every 250 ms
  EXPECT_TRUE(WaitFor([&] { return !bridge->Scanning() && !radio->ScanActive(); }, 5s));
  EXPECT_EQ(Call(*bridge, "GET", "state").json["scanning"], false);
}

// 600 s is cut to kScanMax, so the scan ends at 60 s. A 5 s request at 59 s moves the end to 64 s
// on the same radio scan, so it is still on at 63 s and ends by 65 s. A scan requested after that
// end counts as a second radio scan.
TEST_F(BridgeFixture, LongScanIsCutToSixtySecondsAndExtendedWithoutSecondScan) {
  Scan(600);
  Tick(50s);
  EXPECT_TRUE(bridge->Scanning());
  Tick(9s);
  EXPECT_TRUE(bridge->Scanning());
  // A second request moves the end without a second radio scan.
  Scan(5);
  Tick(4s);  // 63 s in: past the first end, before the new one
  EXPECT_TRUE(bridge->Scanning());
  EXPECT_EQ(radio->scans, 1);
  clock.Advance(2s);
  EXPECT_TRUE(WaitFor([&] { return !bridge->Scanning(); }, 5s));
  // A scan after the end is a new radio scan.
  Scan(5);
  EXPECT_EQ(radio->scans, 2);
}

// The scan request itself returns 200 because the radio fails later, while scanning. The failure
// then shows as scanError in state until a scan succeeds.
TEST_F(BridgeFixture, ScanFailureIsReportedUntilTheNextScan) {
  radio->SetScanErr(base::Error("discovery refused"));
  ASSERT_EQ(Post(*bridge, "scan").status, 200);
  ASSERT_TRUE(WaitFor([&] { return !bridge->Scanning(); }, 5s));
  auto state = Call(*bridge, "GET", "state").json;
  EXPECT_EQ(state["scanError"], "discovery refused");
  EXPECT_EQ(state["scanning"], false);

  radio->SetScanErr(std::nullopt);
  Scan();
  EXPECT_FALSE(Call(*bridge, "GET", "state").json.contains("scanError"));
}

// Stopping must leave nothing behind that would swallow the next request, so an immediate restart
// makes a second radio scan.
TEST_F(BridgeFixture, StopAndRestartRightAwayScansAgain) {
  Scan();
  ASSERT_EQ(Post(*bridge, "scan/stop").status, 200);
  EXPECT_FALSE(bridge->Scanning());
  Scan();
  EXPECT_TRUE(bridge->Scanning());
  EXPECT_EQ(radio->scans, 2);
}

// Ids are listed by RSSI, strongest first, with ties ordered by id: AA and CC at -50, then BB at
// -70. The advert with an empty id is never listed.
TEST_F(BridgeFixture, DevicesMergeExpireAndSort) {
  Scan();
  Advertise("CC:00:00:00:00:03", "Gamma", -50, {"0000FFF0-0000-1000-8000-00805F9B34FB"});
  Advertise("BB:00:00:00:00:02", "Beta", -70);
  Advertise("AA:00:00:00:00:01", "Alpha", -50);
  Advertise("", "NoId", -10);
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"AA:00:00:00:00:01", "CC:00:00:00:00:03",
                                                   "BB:00:00:00:00:02"}));

  // No name and no RSSI keep what was known; services only grow, in lower case.
  Advertise("CC:00:00:00:00:03", "", 0, {"0000FFFF-0000-1000-8000-00805F9B34FB", kSvc});
  auto devices = Call(*bridge, "GET", "devices").json;
  EXPECT_EQ(devices["scanning"], true);
  EXPECT_EQ(devices["devices"][1],
            base::Json({{"id", "CC:00:00:00:00:03"},
                        {"name", "Gamma"},
                        {"rssi", -50},
                        {"services", {kSvc, "0000ffff-0000-1000-8000-00805f9b34fb"}}}));

  // kAdvertTTL is 12 s. At exactly 12 s every record stays, and only BB is refreshed. At 13 s, AA
  // and CC are dropped. AA then comes back at -60 and sorts after BB at -40.
  clock.Advance(12s);
  Advertise("BB:00:00:00:00:02", "", -40);
  EXPECT_EQ(ListedIds().size(), 3u);  // 12 s is not yet too old
  clock.Advance(1s);
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"BB:00:00:00:00:02"}));
  Advertise("AA:00:00:00:00:01", "", -60);
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"BB:00:00:00:00:02", "AA:00:00:00:00:01"}));
  // The forgotten record starts afresh.
  EXPECT_EQ(Call(*bridge, "GET", "devices").json["devices"][1]["name"], "");
}

// An id never advertised gives ble_not_found. Once the fake radio is told to fail connects, the
// same id gives ble_connect with the radio's own text.
TEST_F(BridgeFixture, ConnectFailures) {
  auto r = Post(*bridge, "connect", {{"id", "AA:00:00:00:00:09"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["code"], "ble_not_found");
  EXPECT_EQ(r.json["error"], "device not found; scan again");

  radio->SetConnectErr(base::Error("connection timed out"));
  r = Post(*bridge, "connect", {{"id", "AA:00:00:00:00:09"}});
  EXPECT_EQ(r.json["code"], "ble_connect");
  EXPECT_EQ(r.json["error"], "connection timed out");
}

// The answer carries the link's number, the name from the advert, and the MTU and services
// reported by the fake link. Connecting also ends the scan that was running.
TEST_F(BridgeFixture, ConnectStopsScanAndAnswersTheLink) {
  Scan();
  Advertise("AA:00:00:00:00:01", "Kestrel", -40);
  auto r = Post(*bridge, "connect", {{"id", "AA:00:00:00:00:01"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"conn\":1,\"name\":\"Kestrel\",\"mtu\":247,\"services\":[\"" +
                        std::string(kSvc) + "\"]}\n");
  EXPECT_TRUE(WaitFor([&] { return !radio->ScanActive(); }, 5s));
  EXPECT_FALSE(bridge->Scanning());

  auto read = Post(*bridge, "read", {{"conn", 1}, {"service", kSvc}, {"char", kChr}});
  EXPECT_EQ(read.json["data"], B64("hello"));
}

// The first poll is parked in a 25 s wait. The second connect takes the next number and closes the
// first link, which wakes the poll with connected false. The old number is refused from then on,
// while the new one works.
TEST_F(BridgeFixture, ReconnectClosesTheOldConnectionAndWakesItsPoller) {
  Scan();
  Advertise("AA:00:00:00:00:01", "A", -40);
  Advertise("AA:00:00:00:00:02", "B", -40);
  int64_t first = Connect("AA:00:00:00:00:01");
  auto poll = std::async(std::launch::async, [&] {
    return Post(*bridge, "events", {{"conn", first}, {"wait", 25}});
  });
  ASSERT_TRUE(clock.SleepingFor(25s));  // the poller waits
  EXPECT_EQ(poll.wait_for(20ms), std::future_status::timeout);

  int64_t second = Connect("AA:00:00:00:00:02");
  EXPECT_EQ(second, first + 1);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(poll.get().body, "{\"events\":[],\"connected\":false}\n");
  EXPECT_TRUE(radio->Link(0)->closed);
  EXPECT_FALSE(radio->Link(1)->closed);

  auto read = Post(*bridge, "read", {{"conn", first}, {"service", kSvc}, {"char", kChr}});
  EXPECT_EQ(read.status, 400);
  EXPECT_EQ(read.json["code"], "ble_disconnected");
  EXPECT_EQ(read.json["error"], "bluetooth disconnected");
  EXPECT_EQ(Post(*bridge, "read", {{"conn", second}, {"service", kSvc}, {"char", kChr}}).status,
            200);
}

// The owner opens one device and then another before the first answers:
// whichever finishes last, the newer request wins and the older one is
// closed and refused.
TEST_F(BridgeFixture, ConnectOvertakenByANewerOneIsRefused) {
  // Each pass builds a fresh radio and bridge; assigning `bridge` destroys the previous one. Held
  // ids make the fake radio's connect block until Release.
  const std::string older = "AA:00:00:00:00:01", newer = "AA:00:00:00:00:02";
  for (bool newerFirst : {true, false}) {
    SCOPED_TRACE(newerFirst ? "the newer connect finishes first" : "the older one finishes first");
    auto r = std::make_unique<FakeRadio>();
    radio = r.get();
    bridge = std::make_unique<Bridge>(std::move(r), &clock);
    Scan();
    Advertise(older, "A", -40);
    Advertise(newer, "B", -40);
    radio->Hold(older);
    radio->Hold(newer);
    auto first = std::async(std::launch::async, [&] {
      return Post(*bridge, "connect", {{"id", older}});
    });
    ASSERT_TRUE(radio->Waiting(older));
    auto second = std::async(std::launch::async, [&] {
      return Post(*bridge, "connect", {{"id", newer}});
    });
    ASSERT_TRUE(radio->Waiting(newer));
    // Releasing one connect and waiting for its answer before releasing the other fixes the order
    // in which they finish.
    radio->Release(newerFirst ? newer : older);
    ASSERT_EQ((newerFirst ? second : first).wait_for(5s), std::future_status::ready);
    radio->Release(newerFirst ? older : newer);
    Reply won = second.get(), lost = first.get();

    // The newer request keeps number 2, whichever finishes first, so numbers follow the order of
    // the requests. The older request is refused and its link is closed.
    ASSERT_EQ(won.status, 200) << won.body;
    EXPECT_EQ(won.json["conn"], 2);
    EXPECT_EQ(won.json["name"], "B");
    EXPECT_EQ(lost.status, 400) << lost.body;
    EXPECT_EQ(lost.json["code"], "ble_connect");
    EXPECT_EQ(lost.json["error"], "connect superseded by a newer one");
    // Links are made in the order the connects finish.
    auto newerLink = radio->Link(newerFirst ? 0 : 1), olderLink = radio->Link(newerFirst ? 1 : 0);
    EXPECT_TRUE(olderLink->closed);
    EXPECT_FALSE(newerLink->closed);
    EXPECT_EQ(Post(*bridge, "read", {{"conn", 2}}).status, 200);
    EXPECT_EQ(Post(*bridge, "read", {{"conn", 1}}).json["code"], "ble_disconnected");
  }
}

// One undecodable chunk refuses the whole write with code "request" before any chunk reaches the
// link. The upper-case service still reaches the lower-case characteristic key. A link failure
// without a code is reported as ble_gatt.
TEST_F(BridgeFixture, WriteSendsChunksInOrderOrNothing) {
  Scan();
  Advertise("AA:00:00:00:00:01", "A", -40);
  int64_t c = Connect();
  auto link = radio->Link(0);

  auto bad = Post(*bridge, "write",
                  {{"conn", c}, {"service", kSvc}, {"char", kChr}, {"data", {B64("ab"), "%%%"}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["code"], "request");
  EXPECT_TRUE(link->writes.empty());

  auto ok = Post(*bridge, "write",
                 {{"conn", c},
                  {"service", "0000FFF0-0000-1000-8000-00805F9B34FB"},
                  {"char", kChr},
                  {"data", {B64("ab"), B64("cd")}}});
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  std::string key = std::string(kSvc) + "/" + kChr;
  EXPECT_EQ(link->writes, (std::vector<std::string>{key + ":ab", key + ":cd"}));

  link->writeErr = base::Error("write refused");
  auto failed = Post(*bridge, "write",
                     {{"conn", c}, {"service", kSvc}, {"char", kChr}, {"data", {B64("x")}}});
  EXPECT_EQ(failed.json["code"], "ble_gatt");
  EXPECT_EQ(failed.json["error"], "write refused");

  // A failure that carries a code of its own keeps it.
  link->readErr = base::Error(kCodeDisconnected, "link lost");
  EXPECT_EQ(Post(*bridge, "read", {{"conn", c}}).json["code"], "ble_disconnected");
}

// Six reads and writes race on one connection, each taking 5ms in the fake link. A maximum of one
// in flight shows the bridge runs them one at a time.
TEST_F(BridgeFixture, OperationsOnOneConnectionNeverOverlap) {
  Scan();
  Advertise("AA:00:00:00:00:01", "A", -40);
  int64_t c = Connect();
  auto link = radio->Link(0);
  link->opDelay = 5ms;
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 6; i++) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return i % 2 ? Post(*bridge, "read", {{"conn", c}})
                   : Post(*bridge, "write", {{"conn", c}, {"data", {B64("z")}}});
    }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(link->maxInFlight, 1);
}

class EventsFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    Scan();
    Advertise("AA:00:00:00:00:01", "A", -40);
    conn = Connect();
    link = radio->Link(0);
    // Subscribe in upper case: events carry the lower-cased texts.
    auto r = Post(*bridge, "subscribe",
                  {{"conn", conn},
                   {"service", "0000FFF0-0000-1000-8000-00805F9B34FB"},
                   {"char", "0000FFF1-0000-1000-8000-00805F9B34FB"}});
    ASSERT_EQ(r.body, "{\"ok\":true}\n");
  }
  // The fake link keys notifications by "service/char" in lower case, matching the subscription
  // made in SetUp.
  void Notify(const std::string& data) { link->Notify(std::string(kSvc) + "/" + kChr, data); }
  std::vector<int64_t> Seqs(const Reply& r) {
    std::vector<int64_t> seqs;
    for (const auto& e : r.json["events"]) seqs.push_back(e["seq"]);
    return seqs;
  }
  Reply Poll(int64_t after, double wait = 0) {
    return Post(*bridge, "events", {{"conn", conn}, {"after", after}, {"wait", wait}});
  }

  int64_t conn = 0;
  std::shared_ptr<FakeLink> link;
};

// An `after` of 5 drops events 1 to 5 for good, so a later poll from 0 gets only 6 and 7.
TEST_F(EventsFixture, QueueIsAcknowledgedByAfter) {
  for (int i = 1; i <= 7; i++) Notify(std::string(1, static_cast<char>('0' + i)));
  auto all = Poll(0);
  EXPECT_EQ(Seqs(all), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(all.json["connected"], true);
  EXPECT_EQ(all.json["events"][0],
            base::Json({{"seq", 1}, {"service", kSvc}, {"char", kChr}, {"data", B64("1")}}));
  // Repeating `after` gives the same events again; a higher one acknowledges.
  EXPECT_EQ(Seqs(Poll(0)).size(), 7u);
  EXPECT_EQ(Seqs(Poll(5)), (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(Seqs(Poll(0)), (std::vector<int64_t>{6, 7}));
}

// 2001 notifications overflow kMaxQueued by one, so the oldest, seq 1, is dropped, leaving 2 to
// 2001.
TEST_F(EventsFixture, QueueKeepsTheNewest2000) {
  for (int i = 0; i < 2001; i++) Notify("n");
  auto seqs = Seqs(Poll(0));
  ASSERT_EQ(seqs.size(), 2000u);
  EXPECT_EQ(seqs.front(), 2);
  EXPECT_EQ(seqs.back(), 2001);
}

// The poll answers as soon as a notification arrives, without the clock moving from the start of
// its 20 s wait.
TEST_F(EventsFixture, LongPollWakesOnNotification) {
  auto poll = std::async(std::launch::async, [&] { return Poll(0, 20); });
  ASSERT_TRUE(clock.SleepingFor(20s));
  Notify("ping");
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  auto r = poll.get();
  EXPECT_EQ(Seqs(r), (std::vector<int64_t>{1}));
  EXPECT_EQ(r.json["events"][0]["data"], B64("ping"));
}

// A 100 s wait is cut to kPollMax. At 24.9 s the poll is still waiting, and at 25 s it answers
// empty, still connected.
TEST_F(EventsFixture, LongPollIsCutToTwentyFiveSeconds) {
  auto poll = std::async(std::launch::async, [&] { return Poll(0, 100); });
  ASSERT_TRUE(clock.SleepingFor(25s));
  clock.Advance(24900ms);
  EXPECT_EQ(poll.wait_for(50ms), std::future_status::timeout);
  clock.Advance(100ms);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(poll.get().body, "{\"events\":[],\"connected\":true}\n");
}

// A wait of zero, or any negative wait, clamps to 0, so the poll answers without any clock
// movement.
TEST_F(EventsFixture, ZeroOrNegativeWaitAnswersAtOnce) {
  for (double wait : {0.0, -3.0, -1e308}) {
    EXPECT_EQ(Poll(0, wait).body, "{\"events\":[],\"connected\":true}\n");
  }
}

// Cancelling the request's context ends the wait early; ServePost then answers with a non-200
// status instead of events.
TEST_F(EventsFixture, LongPollGivesUpWhenTheRequestEnds) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto poll = std::async(std::launch::async, [&, ctx = ctx] {
    return Post(*bridge, "events", {{"conn", conn}, {"wait", 25}}, ctx);
  });
  ASSERT_TRUE(clock.SleepingFor(25s));
  cancel();
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_NE(poll.get().status, 200);
}

// Dropping the link wakes the poll after 1 with connected false. Operations on the dead number
// then fail ble_disconnected.
TEST_F(EventsFixture, DroppedLinkEndsPollsAndOperations) {
  Notify("last");
  auto poll = std::async(std::launch::async, [&] { return Poll(1, 25); });
  ASSERT_TRUE(clock.SleepingFor(25s));
  radio->DropLink(0);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(poll.get().body, "{\"events\":[],\"connected\":false}\n");
  // Queued events still reach a poll that has not seen them.
  Notify("late");
  EXPECT_EQ(Seqs(Poll(1)), (std::vector<int64_t>{2}));
  EXPECT_EQ(Post(*bridge, "read", {{"conn", conn}}).json["code"], "ble_disconnected");
  EXPECT_EQ(Post(*bridge, "subscribe", {{"conn", conn}}).json["code"], "ble_disconnected");
}

// A close naming another number leaves the link open, while 0 closes whatever is current.
TEST_F(BridgeFixture, CloseRequestClosesOnlyTheCurrentNumber) {
  Scan();
  Advertise("AA:00:00:00:00:01", "A", -40);
  int64_t c = Connect();
  EXPECT_EQ(Post(*bridge, "close", {{"conn", c + 1}}).body, "{\"ok\":true}\n");
  EXPECT_FALSE(radio->Link(0)->closed);
  EXPECT_EQ(Post(*bridge, "close", {{"conn", 0}}).body, "{\"ok\":true}\n");
  EXPECT_TRUE(radio->Link(0)->closed);
  EXPECT_EQ(Post(*bridge, "events", {{"conn", c}}).body, "{\"events\":[],\"connected\":false}\n");
}

// The second Scan() restarts scanning after Connect ended it, so Close has both a scan and a link
// to stop. Afterwards, scan and connect are refused as unavailable.
TEST_F(BridgeFixture, CloseStopsEverything) {
  Scan();
  Advertise("AA:00:00:00:00:01", "A", -40);
  Connect();
  Scan();
  bridge->Close();
  EXPECT_FALSE(radio->ScanActive());
  EXPECT_TRUE(radio->Link(0)->closed);
  EXPECT_EQ(Post(*bridge, "scan").json["code"], "ble_unavailable");
  EXPECT_EQ(Post(*bridge, "connect", {{"id", "AA:00:00:00:00:01"}}).json["code"],
            "ble_unavailable");
}

}  // namespace
}  // namespace ble
