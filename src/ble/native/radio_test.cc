/*
 * Drives the native radio against a fake BlueZ that each fixture test starts afresh and then
 * enables a radio on. Most tests scan first, because a connect needs an id that a scan has heard,
 * then connect through Connect and check both what the peripheral returns and the call log the
 * fake records as strings. Bridge tests go through fakes::Call or Post with JSON as the page sends
 * it and poll "events" for notifications and disconnects. The fake is steered per device (connect
 * delays, refusals, dropped links, expiry, read echoes) to reach each path.
 */
#include "ble/native/radio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "ble/bridge.h"
#include "ble/bridge_call_test.h"
#include "ble/inbox_test.h"
#include "fake_bluez.h"
#include "support/process.h"

namespace ble::native {
namespace {

using namespace std::chrono_literals;
using fakebluez::FakeBlueZ;
using fakebluez::kBlufi;
using fakebluez::kInstaller;
using fakebluez::kWorkCard;
using testsupport::WaitFor;

// Puts a 16-bit number into the Bluetooth base UUID in lower case: 0xfff0 gives
// "0000fff0-0000-1000-8000-00805f9b34fb".
std::string Uuid16(int n) {
  char buf[40];
  snprintf(buf, sizeof buf, "0000%04x-0000-1000-8000-00805f9b34fb", n);
  return buf;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(NativeRadioUnavailableTest, EnableFailsClearly) {
  struct Case {
    bool bus;  // a bus without BlueZ on it, or no bus at all
    std::string want;
  };
  const Case cases[] = {
      {true, "bluetooth service unavailable: "},
      {false, "bluetooth service unreachable: "},
  };
  for (const auto& c : cases) {
    std::unique_ptr<FakeBlueZ> bare;
    if (c.bus) {
      auto f = FakeBlueZ::Start(/*withBluez=*/false);
      ASSERT_TRUE(f) << f.error().text();
      bare = std::move(*f);
    } else {
      // No fake is started here; the variable points the radio at a socket that does not exist,
      // and it stays set for the rest of the process.
      setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrel-test-bus", 1);
    }
    auto radio = NewRadio();
    auto st = radio->Enable();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();

    // The bridge answers that Bluetooth is unavailable, with the reason.
    Bridge bridge(NewRadio());
    auto res = fakes::Call(bridge, "POST", "scan");
    EXPECT_EQ(res.status, 400);
    auto body = base::Json::parse(res.body);
    EXPECT_EQ(body["code"], "ble_unavailable");
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.want));
  }
}

// Calls a bridge as the page does.
struct Page {
  Bridge& bridge;

  base::Json Call(const std::string& method, const std::string& path,
                  const base::Json& body = nullptr) {
    // A null body is sent as the empty string rather than as "null".
    return fakes::Call(bridge, method, path, body.is_null() ? "" : body.dump()).json;
  }
  base::Json State() { return Call("GET", "state"); }
  // Scans until `id` is listed.
  bool ScanFor(const std::string& id) {
    // Starts a ten-second scan, then polls the device list for up to five seconds.
    auto started = Call("POST", "scan", {{"seconds", 10}});
    if (started["ok"] != true) {
      ADD_FAILURE() << "scan: " << started;
      return false;
    }
    return WaitFor(
        [&] {
          auto listed = Call("GET", "devices");
          for (const auto& d : listed["devices"]) {
            if (d["id"] == id) return true;
          }
          return false;
        },
        5s);
  }
};

class NativeRadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeBlueZ::Start();
    ASSERT_TRUE(f) << f.error().text();
    fake = std::move(*f);
    radio = NewRadio();
    ASSERT_TRUE(radio->Enable());
  }
  void TearDown() override {
    // Order matters: the scanner thread is joined before the radio it uses is destroyed, and the
    // radio goes before the fake it talks to.
    StopScan();
    radio.reset();
    fake.reset();
  }

  // Scans in the background, collecting adverts.
  void StartScan() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    scanCancel = cancel;
    // scanResult is written only by this thread and read only after StopScan has joined it.
    scanner = std::thread([this, ctx = ctx] {
      scanResult = radio->Scan(ctx, [this](const Advert& a) {
        std::lock_guard lock(mu);
        // A later advert from the same id replaces the earlier one.
        adverts[a.id] = a;
      });
    });
  }
  void StopScan() {
    if (scanCancel) scanCancel();
    if (scanner.joinable()) scanner.join();
  }
  std::optional<Advert> Heard(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = adverts.find(id);
    if (it == adverts.end()) return std::nullopt;
    return it->second;
  }
  // Scans until every device has been heard, then stops.
  void ScanAll() {
    StartScan();
    ASSERT_TRUE(
        WaitFor([&] { return Heard(kInstaller) && Heard(kBlufi) && Heard(kWorkCard); }, 5s));
    StopScan();
  }

  struct BusLink {
    std::unique_ptr<Peripheral> p;
    // The gone callback holds its own share of the counter, so it stays valid however long the
    // radio keeps the callback.
    std::shared_ptr<std::atomic<int>> gone = std::make_shared<std::atomic<int>>(0);
  };
  base::Result<BusLink> Connect(const std::string& id, std::chrono::milliseconds wait = 10s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
    BusLink link;
    auto gone = link.gone;
    auto p = radio->Connect(ctx, id, [gone] { ++*gone; });
    // The context only bounds the connect attempt, so it is released as soon as Connect returns.
    cancel();
    ASSIGN_OR_RETURN(link.p, std::move(p));
    return link;
  }

  std::unique_ptr<FakeBlueZ> fake;
  std::unique_ptr<Radio> radio;
  std::thread scanner;
  std::function<void()> scanCancel;
  base::Status scanResult;
  std::mutex mu;  // guards adverts
  std::map<std::string, Advert> adverts;
};

TEST_F(NativeRadioTest, ScanReportsAdvertisementsAndStopsDiscovery) {
  ScanAll();
  EXPECT_TRUE(scanResult);
  auto a = Heard(kInstaller);
  EXPECT_EQ(a->name, "KESTREL-OTA-A1B2C3D4E5F6");
  EXPECT_EQ(a->rssi, -45);
  EXPECT_EQ(a->services, std::vector<std::string>{Uuid16(0xfff0)});
  EXPECT_EQ(Heard(kWorkCard)->services,
            std::vector<std::string>{"56454c41-4341-5244-0000-000000000000"});

  auto calls = fake->Calls();
  EXPECT_TRUE(Contains(calls, "Set Powered 1"));
  EXPECT_TRUE(Contains(calls, "SetDiscoveryFilter DuplicateData=1,Transport=le"));
  EXPECT_TRUE(Contains(calls, "StartDiscovery"));
  // Cancelling the scan must end discovery, so StopDiscovery is the last call the fake saw.
  EXPECT_EQ(calls.back(), "StopDiscovery");
}

TEST_F(NativeRadioTest, ConnectNeedsAScannedId) {
  auto r = Connect(kInstaller);
  ASSERT_FALSE(r);
  // Before any scan the radio knows no device, so even a present one is not found.
  EXPECT_TRUE(r.error().Is(kDeviceNotFound));
  ScanAll();
  // Once heard, the id stays connectable after the scan has ended.
  EXPECT_TRUE(Connect(kInstaller));
}

TEST_F(NativeRadioTest, ServicesAndMTU) {
  ScanAll();
  struct Case {
    const char* id;
    std::vector<std::string> services;
    int mtu;
  };
  // 23 equals kMinMTU and 517 equals kMaxMTU.
  const Case cases[] = {
      {kInstaller, {Uuid16(0xfff0)}, 247},
      {kBlufi, {Uuid16(0xffff)}, 517},  // the service whose discovery fails is left out
      {kWorkCard, {"56454c41-4341-5244-0000-000000000000"}, 23},
  };
  for (const auto& c : cases) {
    auto link = Connect(c.id);
    ASSERT_TRUE(link) << c.id << ": " << link.error().text();
    EXPECT_EQ(link->p->Services(), c.services) << c.id;
    EXPECT_EQ(link->p->MTU(), c.mtu) << c.id;
    EXPECT_TRUE(link->p->Close());
  }
}

TEST_F(NativeRadioTest, ReadWriteAndNotify) {
  ScanAll();
  auto link = Connect(kInstaller);
  ASSERT_TRUE(link) << link.error().text();
  Peripheral& p = *link->p;
  // Upper case here exercises the case-insensitive key lookup.
  std::string svc = "0000FFF0-0000-1000-8000-00805F9B34FB";  // any letter case

  EXPECT_EQ(p.Read(svc, Uuid16(0xfff1)).value_or("?"), "ready");
  auto big = p.Read(svc, Uuid16(0xfff3));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 512u);
  // Byte 300 must be 300 mod 256, that is 44, checking content as well as the cut to 512 bytes.
  EXPECT_EQ(static_cast<uint8_t>((*big)[300]), 300 % 256);

  // The payload holds a zero byte, so the string is built with an explicit length of 3.
  ASSERT_TRUE(p.Write(svc, Uuid16(0xfff1), std::string("\x01\x00\xff", 3)));
  auto writes = fake->Writes(kInstaller, Uuid16(0xfff1));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, "request");
  EXPECT_EQ(writes[0].second, std::string("\x01\x00\xff", 3));

  // Write-without-response only: refused, and nothing reaches the device.
  EXPECT_FALSE(p.Write(svc, Uuid16(0xfff2), "x"));
  EXPECT_TRUE(fake->Writes(kInstaller, Uuid16(0xfff2)).empty());

  auto missing = p.Read(svc, "0000FFF9-0000-1000-8000-00805F9B34FB");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "characteristic 0000FFF9-0000-1000-8000-00805F9B34FB not found");
  // 0xfff3 cannot notify, so StartNotify fails and Subscribe reports it.
  EXPECT_FALSE(p.Subscribe(svc, Uuid16(0xfff3), [](std::string) {}));  // cannot notify

  fakes::Inbox got;
  ASSERT_TRUE(p.Subscribe(svc, Uuid16(0xfff1), got.Fn()));
  // Three notifications must arrive in the order sent.
  for (std::string n : {"one", "two", "three"}) fake->Notify(kInstaller, Uuid16(0xfff1), n);
  ASSERT_TRUE(WaitFor([&] { return got.Size() == 3; }, 5s));
  EXPECT_EQ(got.All(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(NativeRadioTest, RefusedConnection) {
  ScanAll();
  fake->SetConnectMode(kInstaller, "refuse");
  auto r = Connect(kInstaller);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connect: le-connection-abort-by-local");
}

TEST_F(NativeRadioTest, LateConnectionIsClosedAgain) {
  ScanAll();
  // The fake takes 1500 ms to connect but the caller waits only 500 ms; the radio must then
  // disconnect the link that completes late.
  fake->SetConnectMode(kInstaller, "ok", 1500);
  auto r = Connect(kInstaller, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection timed out");
  EXPECT_TRUE(WaitFor([&] { return Contains(fake->Calls(), "Disconnect C0:FF:EE:00:00:01"); }, 5s));
  // The device can be reached again afterwards.
  fake->SetConnectMode(kInstaller, "ok");
  EXPECT_TRUE(Connect(kInstaller));
}

TEST_F(NativeRadioTest, DisconnectReports) {
  ScanAll();
  auto dropped = Connect(kInstaller);
  ASSERT_TRUE(dropped);
  fake->DropLink(kInstaller);
  ASSERT_TRUE(WaitFor([&] { return *dropped->gone == 1; }, 5s));

  // After Close, the stack's own disconnect report calls nobody back.
  auto closed = Connect(kBlufi);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->p->Close());
  EXPECT_TRUE(Contains(fake->Calls(), "Disconnect C0:FF:EE:00:00:02"));
  // Gives the stack's disconnect report time to arrive before checking that it called nobody back.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*closed->gone, 0);
  EXPECT_EQ(*dropped->gone, 1);
}

// The bridge over this radio, as the page uses it.
TEST_F(NativeRadioTest, BridgeOverBlueZ) {
  Bridge bridge(NewRadio());
  auto call = [&](const std::string& path, const base::Json& body) {
    return fakes::Post(bridge, path, body).json;
  };
  // The fake offers three devices; the bridge's device list must reach that count.
  ASSERT_EQ(call("scan", {{"seconds", 5}})["ok"], true);
  ASSERT_TRUE(
      WaitFor([&] { return fakes::Get(bridge, "devices").json["devices"].size() == 3; }, 5s));
  auto conn = call("connect", {{"id", kWorkCard}});
  ASSERT_EQ(conn["conn"], 1) << conn.dump();
  EXPECT_EQ(conn["name"], "Vela Card_A1B2C3D4E5F6");
  EXPECT_EQ(conn["mtu"], 23);

  // The characteristic is written in upper case; events report it in lower case.
  base::Json at = {{"conn", 1},
                   {"service", "56454c41-4341-5244-0000-000000000000"},
                   {"char", "56454C41-4341-5244-0001-000000000000"}};
  ASSERT_EQ(call("subscribe", at)["ok"], true);
  base::Json write = at;
  // Two chunks are written, and the test expects each back as one event, in order.
  write["data"] = {base::Base64Encode("a"), base::Base64Encode("b")};
  ASSERT_EQ(call("write", write)["ok"], true);
  std::vector<std::string> got;
  int64_t after = 0;
  // At most ten polls of up to five seconds each, advancing after to the last seq seen.
  for (int i = 0; i < 10 && got.size() < 2; i++) {
    auto polled = call("events", {{"conn", 1}, {"after", after}, {"wait", 5}});
    for (const auto& e : polled["events"]) {
      after = e["seq"];
      got.push_back(*base::Base64Decode(e["data"].get<std::string>()));
      EXPECT_EQ(e["char"], "56454c41-4341-5244-0001-000000000000");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  fake->DropLink(kWorkCard);
  // After the drop, a waiting poll reports the link gone and a read on it is refused.
  auto last = call("events", {{"conn", 1}, {"after", after}, {"wait", 10}});
  EXPECT_EQ(last["connected"], false);
  EXPECT_EQ(call("read", at)["code"], "ble_disconnected");
  bridge.Close();
}

// The stack signals the value that answers a read as it signals a
// notification; a subscriber must see only the notifications.
TEST_F(NativeRadioTest, ReadOnASubscribedCharacteristicIsNoNotification) {
  // The fake signals a read's value either before or after answering the read; both orders must be
  // recognised as echoes.
  for (std::string echo : {"before", "after"}) {
    SCOPED_TRACE("echo " + echo);
    fake->SetReadEcho(echo);
    // Adverts persist across iterations, so only the first one scans.
    if (!Heard(kInstaller)) ScanAll();
    auto link = Connect(kInstaller);
    ASSERT_TRUE(link) << link.error().text();
    std::string svc = Uuid16(0xfff0), chr = Uuid16(0xfff1);
    fakes::Inbox got;
    ASSERT_TRUE(link->p->Subscribe(svc, chr, got.Fn()));
    auto notified = [&](size_t n) { return WaitFor([&] { return got.Size() >= n; }, 5s); };

    fake->SetValue(kInstaller, chr, "status 1");
    EXPECT_EQ(link->p->Read(svc, chr).value_or("?"), "status 1");
    fake->Notify(kInstaller, chr, "status 2");
    ASSERT_TRUE(notified(1));
    // A notification equal to what a read answered still arrives.
    EXPECT_EQ(link->p->Read(svc, chr).value_or("?"), "status 2");
    fake->Notify(kInstaller, chr, "status 2");
    ASSERT_TRUE(notified(2));
    // Lets any stray echo arrive before the exact comparison.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.All(), (std::vector<std::string>{"status 2", "status 2"}));
    EXPECT_TRUE(link->p->Close());
  }
}

// A connect whose caller gave up still completes in the stack; the retry
// must get the link, and the late clean-up must not end it.
TEST_F(NativeRadioTest, ConnectTimesOutThenRetrySucceeds) {
  ScanAll();
  // The fake connects after 800 ms while the first caller waits only 200 ms, so the retry overlaps
  // the abandoned attempt.
  fake->SetConnectMode(kInstaller, "ok", 800);
  auto first = Connect(kInstaller, 200ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "connection timed out");
  auto retry = Connect(kInstaller);
  ASSERT_TRUE(retry) << retry.error().text();
  std::this_thread::sleep_for(300ms);  // the abandoned attempt has been closed by now

  // The abandoned attempt's clean-up must not disconnect the device, which the retry now owns.
  EXPECT_FALSE(Contains(fake->Calls(), std::string("Disconnect ") + kInstaller));
  std::atomic<int> notes = 0;
  ASSERT_TRUE(retry->p->Subscribe(Uuid16(0xfff0), Uuid16(0xfff1), [&](std::string) { ++notes; }));
  fake->Notify(kInstaller, Uuid16(0xfff1), "x");
  EXPECT_TRUE(WaitFor([&] { return notes == 1; }, 5s));
  fake->DropLink(kInstaller);
  EXPECT_TRUE(WaitFor([&] { return *retry->gone == 1; }, 5s));
}

// Two connects to one device at once: the newer one keeps a working link and
// the older one is refused, whichever the stack finishes first.
TEST_F(NativeRadioTest, OverlappingConnectsThroughTheBridge) {
  Bridge bridge(NewRadio());
  Page page{bridge};
  ASSERT_TRUE(page.ScanFor(kInstaller));
  // Each connect takes 300 ms, and the second starts 50 ms after the first, so both are in flight
  // together.
  fake->SetConnectMode(kInstaller, "ok", 300);
  base::Result<Bridge::Connected> a, b;
  std::thread other([&] { a = bridge.Connect(base::Context::Background(), kInstaller); });
  std::this_thread::sleep_for(50ms);
  b = bridge.Connect(base::Context::Background(), kInstaller);
  other.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(kCodeConnect));
  EXPECT_EQ(a.error().text(), "connect superseded by a newer one");
  ASSERT_TRUE(b) << b.error().text();

  base::Json at = {{"service", Uuid16(0xfff0)}, {"char", Uuid16(0xfff1)}};
  auto read = [&](int64_t conn) {
    base::Json body = at;
    body["conn"] = conn;
    return page.Call("POST", "read", body);
  };
  const auto& live = *b;
  // Connection numbers are taken as consecutive, so b->conn - 1 names the superseded attempt.
  EXPECT_EQ(read(b->conn - 1)["code"], "ble_disconnected");
  EXPECT_EQ(read(b->conn)["data"], base::Base64Encode("ready"));
  EXPECT_FALSE(Contains(fake->Calls(), std::string("Disconnect ") + kInstaller));

  base::Json sub = at;
  sub["conn"] = live.conn;
  ASSERT_EQ(page.Call("POST", "subscribe", sub)["ok"], true);
  fake->Notify(kInstaller, Uuid16(0xfff1), "hello");
  auto polled = page.Call("POST", "events", {{"conn", live.conn}, {"wait", 5}});
  ASSERT_EQ(polled["events"].size(), 1u) << polled;
  EXPECT_EQ(polled["events"][0]["data"], base::Base64Encode("hello"));

  // The dropped link is reported to a waiting poll.
  std::thread drop([&] {
    std::this_thread::sleep_for(200ms);
    fake->DropLink(kInstaller);
  });
  polled = page.Call("POST", "events", {{"conn", live.conn}, {"after", 1}, {"wait", 10}});
  drop.join();
  EXPECT_EQ(polled["connected"], false) << polled;
  // after = 1 skips the "hello" event, leaving no events to report.
  EXPECT_EQ(polled["events"], base::Json::array());
  bridge.Close();
}

// The stack forgets devices it only heard soon after discovery stops; a
// scanned id stays connectable all the same.
TEST_F(NativeRadioTest, ExpiredDeviceIsStillConnectable) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "ConnectDevice" : "rescan");
    fake->OfferConnectDevice(offered);
    // A 100 ms temporary timeout makes the stack forget the device soon after the scan; it is set
    // back to 30000 at the end of the iteration.
    fake->SetTemporaryTimeout(100);
    // Counting from here ignores calls from earlier iterations.
    size_t start = fake->Calls().size();
    ScanAll();
    auto since = [&](size_t from) {
      auto calls = fake->Calls();
      return std::vector<std::string>(calls.begin() + static_cast<long>(from), calls.end());
    };
    std::string expired = std::string("Expire ") + kInstaller;
    ASSERT_TRUE(WaitFor([&] { return Contains(since(start), expired); }, 5s));
    size_t before = fake->Calls().size();

    auto link = Connect(kInstaller);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->p->Read(Uuid16(0xfff0), Uuid16(0xfff1)).value_or("?"), "ready");
    auto calls = since(before);
    // ConnectDevice is tried first; a stack without it is scanned again.
    EXPECT_TRUE(Contains(calls, std::string("ConnectDevice ") + kInstaller));
    // A rescan happens exactly when the fake does not offer ConnectDevice.
    EXPECT_EQ(Contains(calls, "StartDiscovery"), !offered);
    EXPECT_TRUE(link->p->Close());
    fake->SetTemporaryTimeout(30000);
    std::lock_guard lock(mu);
    // Clearing the adverts makes the next ScanAll wait for fresh ones.
    adverts.clear();
  }
}

// A powered-off adapter and a restarted Bluetooth service: the radio says
// it is unavailable, the link is reported dropped, and the next scan brings
// everything back.
TEST_F(NativeRadioTest, RecoversFromPowerOffAndServiceRestart) {
  struct Case {
    const char* name;
    std::function<void(FakeBlueZ&)> lose;
    std::function<void(FakeBlueZ&)> restore;
    const char* error;
  };
  const Case cases[] = {
      {"power off", [](FakeBlueZ& f) { f.SetPowered(false); }, [](FakeBlueZ&) {},
       "bluetooth adapter powered off"},
      {"service restart", [](FakeBlueZ& f) { f.StopService(); },
       [](FakeBlueZ& f) { ASSERT_TRUE(f.StartService()); }, "bluetooth service stopped"},
  };
  Bridge bridge(NewRadio());
  Page page{bridge};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(page.ScanFor(kInstaller));
    auto conn = page.Call("POST", "connect", {{"id", kInstaller}});
    ASSERT_TRUE(conn.contains("conn")) << conn;
    // A long scan is under way when the loss happens, so the loss must end it and leave scanError
    // set.
    ASSERT_EQ(page.Call("POST", "scan", {{"seconds", 30}})["ok"], true);
    EXPECT_EQ(page.State()["ready"], true);
    std::this_thread::sleep_for(200ms);  // the scan is under way

    c.lose(*fake);
    ASSERT_TRUE(WaitFor([&] { return page.State()["ready"] == false; }, 5s));
    auto state = page.State();
    EXPECT_EQ(state["error"], c.error) << state;
    EXPECT_TRUE(WaitFor([&] { return page.State()["scanning"] == false; }, 5s));
    EXPECT_EQ(page.State()["scanError"], c.error);
    // The link opened before the loss must be reported dropped.
    auto polled = page.Call("POST", "events", {{"conn", conn["conn"]}, {"wait", 5}});
    EXPECT_EQ(polled["connected"], false) << polled;

    c.restore(*fake);
    // After restoring, a new scan must bring the device back for a fresh connect and read.
    ASSERT_TRUE(page.ScanFor(kInstaller));
    EXPECT_EQ(page.State()["ready"], true);
    conn = page.Call("POST", "connect", {{"id", kInstaller}});
    ASSERT_TRUE(conn.contains("conn")) << conn;
    auto read =
        page.Call("POST", "read",
                  {{"conn", conn["conn"]}, {"service", Uuid16(0xfff0)}, {"char", Uuid16(0xfff1)}});
    EXPECT_EQ(read["data"], base::Base64Encode("ready")) << read;
  }
  bridge.Close();
}

}  // namespace
}  // namespace ble::native
