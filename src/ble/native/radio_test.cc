#include "ble/native/radio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "ble/bridge.h"
#include "fake_bluez.h"

namespace ble::native {
namespace {

using namespace std::chrono_literals;
using fakebluez::FakeBlueZ;
using fakebluez::kBlufi;
using fakebluez::kInstaller;
using fakebluez::kWorkCard;

std::string Uuid16(int n) {
  char buf[40];
  snprintf(buf, sizeof buf, "0000%04x-0000-1000-8000-00805f9b34fb", n);
  return buf;
}

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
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
      setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrel-test-bus", 1);
    }
    auto radio = NewRadio();
    auto st = radio->Enable();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();

    // The bridge answers that Bluetooth is unavailable, with the reason.
    Bridge bridge(NewRadio());
    base::http::Request req;
    req.method = "POST";
    req.path = "/api/ble/scan";
    base::http::Response res;
    bridge.ServeHTTP(req, res);
    EXPECT_EQ(res.status, 400);
    auto body = base::Json::parse(res.body);
    EXPECT_EQ(body["code"], "ble_unavailable");
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.want));
  }
}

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
    StopScan();
    radio.reset();
    fake.reset();
  }

  // Scans in the background, collecting adverts.
  void StartScan() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    scanCancel = cancel;
    scanner = std::thread([this, ctx = ctx] {
      scanResult = radio->Scan(ctx, [this](const Advert& a) {
        std::lock_guard lock(mu);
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
    ASSERT_TRUE(Eventually([&] { return Heard(kInstaller) && Heard(kBlufi) && Heard(kWorkCard); }));
    StopScan();
  }

  struct Link {
    std::unique_ptr<Peripheral> p;
    std::shared_ptr<std::atomic<int>> gone = std::make_shared<std::atomic<int>>(0);
  };
  base::Result<Link> Connect(const std::string& id, std::chrono::milliseconds wait = 10s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
    Link link;
    auto gone = link.gone;
    auto p = radio->Connect(ctx, id, [gone] { ++*gone; });
    cancel();
    if (!p) return base::Fail(p.error());
    link.p = std::move(*p);
    return link;
  }

  std::unique_ptr<FakeBlueZ> fake;
  std::unique_ptr<Radio> radio;
  std::thread scanner;
  std::function<void()> scanCancel;
  base::Status scanResult;
  std::mutex mu;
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
  EXPECT_EQ(calls.back(), "StopDiscovery");
}

TEST_F(NativeRadioTest, ConnectNeedsAScannedId) {
  auto r = Connect(kInstaller);
  ASSERT_FALSE(r);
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
  std::string svc = "0000FFF0-0000-1000-8000-00805F9B34FB";  // any letter case

  EXPECT_EQ(p.Read(svc, Uuid16(0xfff1)).value_or("?"), "ready");
  auto big = p.Read(svc, Uuid16(0xfff3));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 512u);
  EXPECT_EQ(static_cast<uint8_t>((*big)[300]), 300 % 256);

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
  EXPECT_FALSE(p.Subscribe(svc, Uuid16(0xfff3), [](std::string) {}));  // cannot notify

  std::mutex m;
  std::vector<std::string> got;
  ASSERT_TRUE(p.Subscribe(svc, Uuid16(0xfff1), [&](std::string data) {
    std::lock_guard lock(m);
    got.push_back(std::move(data));
  }));
  for (std::string n : {"one", "two", "three"}) fake->Notify(kInstaller, Uuid16(0xfff1), n);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(m);
    return got.size() == 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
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
  fake->SetConnectMode(kInstaller, "ok", 1500);
  auto r = Connect(kInstaller, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection timed out");
  EXPECT_TRUE(Eventually([&] { return Contains(fake->Calls(), "Disconnect C0:FF:EE:00:00:01"); }));
  // The device can be reached again afterwards.
  fake->SetConnectMode(kInstaller, "ok");
  EXPECT_TRUE(Connect(kInstaller));
}

TEST_F(NativeRadioTest, DisconnectReports) {
  ScanAll();
  auto dropped = Connect(kInstaller);
  ASSERT_TRUE(dropped);
  fake->DropLink(kInstaller);
  ASSERT_TRUE(Eventually([&] { return *dropped->gone == 1; }));

  // After Close, the stack's own disconnect report calls nobody back.
  auto closed = Connect(kBlufi);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->p->Close());
  EXPECT_TRUE(Contains(fake->Calls(), "Disconnect C0:FF:EE:00:00:02"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*closed->gone, 0);
  EXPECT_EQ(*dropped->gone, 1);
}

// The bridge over this radio, as the page uses it.
TEST_F(NativeRadioTest, BridgeOverBlueZ) {
  Bridge bridge(NewRadio());
  auto call = [&](const std::string& path, const base::Json& body) {
    base::http::Request req;
    req.method = "POST";
    req.path = "/api/ble/" + path;
    req.body = body.dump();
    base::http::Response res;
    bridge.ServeHTTP(req, res);
    return base::Json::parse(res.body);
  };
  ASSERT_EQ(call("scan", {{"seconds", 5}})["ok"], true);
  ASSERT_TRUE(Eventually([&] {
    base::http::Request req;
    req.method = "GET";
    req.path = "/api/ble/devices";
    base::http::Response res;
    bridge.ServeHTTP(req, res);
    return base::Json::parse(res.body)["devices"].size() == 3;
  }));
  auto conn = call("connect", {{"id", kWorkCard}});
  ASSERT_EQ(conn["conn"], 1) << conn.dump();
  EXPECT_EQ(conn["name"], "Vela Card_A1B2C3D4E5F6");
  EXPECT_EQ(conn["mtu"], 23);

  base::Json at = {{"conn", 1},
                   {"service", "56454c41-4341-5244-0000-000000000000"},
                   {"char", "56454C41-4341-5244-0001-000000000000"}};
  ASSERT_EQ(call("subscribe", at)["ok"], true);
  base::Json write = at;
  write["data"] = {base::Base64Encode("a"), base::Base64Encode("b")};
  ASSERT_EQ(call("write", write)["ok"], true);
  std::vector<std::string> got;
  int64_t after = 0;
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
  auto last = call("events", {{"conn", 1}, {"after", after}, {"wait", 10}});
  EXPECT_EQ(last["connected"], false);
  EXPECT_EQ(call("read", at)["code"], "ble_disconnected");
  bridge.Close();
}

}  // namespace
}  // namespace ble::native
