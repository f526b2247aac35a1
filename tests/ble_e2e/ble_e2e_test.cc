// Drives the running application's Bluetooth API with the fake BlueZ on a
// private bus: scan, list, connect, read, write in chunks, subscribe, receive
// notifications by long polling in order, and see the link drop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "fake_bluez.h"
#include "support/app.h"

namespace {

using namespace std::chrono_literals;
using fakebluez::FakeBlueZ;
using fakebluez::kInstaller;

constexpr char kSvc[] = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr char kChr[] = "0000fff1-0000-1000-8000-00805f9b34fb";

class BleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = testsupport::Bin("kestrel");
    ASSERT_EQ(access(bin.c_str(), X_OK), 0) << "no application binary at " << bin;

    auto f = FakeBlueZ::Start();
    ASSERT_TRUE(f) << f.error().text();
    fake = std::move(*f);  // also points the application at the fake's bus
    std::filesystem::create_directories(dir / "home");
    // A private home, and no simulated radio in place of the fake's bus.
    app = std::make_unique<testsupport::RunningApp>(
        dir / "state", std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"HOME", dir / "home"}, {"XDG_CONFIG_HOME", ""}, {"KESTREL_SIM_BLE", ""}});

    auto state = Call("GET", "state");
    ASSERT_EQ(state.status, 200) << state.body;
    ASSERT_TRUE(state.json.value("supported", false)) << "no Bluetooth: " << state.body;
  }

  struct Reply {
    int status = 0;
    std::string body;
    base::Json json;
  };
  Reply Call(const std::string& method, const std::string& path, const base::Json& body = nullptr) {
    std::string at = "/api/ble/" + path;
    base::http::ClientResponse res;
    try {
      res = method == "GET" ? app->ApiGet(at) : app->ApiPost(at, body.is_null() ? "" : body.dump());
    } catch (const std::exception& e) {
      return Reply{0, e.what(), {}};
    }
    Reply r{res.status, res.body, {}};
    if (auto j = base::DecodeJSON(res.body)) r.json = *j;
    return r;
  }

  // Scans until the installer is listed, then connects to it.
  int64_t ConnectInstaller() {
    EXPECT_EQ(Call("POST", "scan", {{"seconds", 10}}).json, base::Json({{"ok", true}}));
    bool listed = false;
    for (int i = 0; i < 100 && !listed; i++) {
      auto devices = Call("GET", "devices");
      for (const auto& d : devices.json["devices"]) listed = listed || d["id"] == kInstaller;
      if (!listed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(listed) << "the fake installer was never listed";
    auto conn = Call("POST", "connect", {{"id", kInstaller}});
    EXPECT_EQ(conn.status, 200) << conn.body;
    return conn.json.value("conn", int64_t{0});
  }

  std::unique_ptr<FakeBlueZ> fake;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::RunningApp> app;
};

TEST_F(BleE2ETest, ScanConnectReadWriteNotifyAndDrop) {
  ASSERT_EQ(Call("POST", "scan", {{"seconds", 10}}).json, base::Json({{"ok", true}}));
  base::Json installer;
  for (int i = 0; i < 100 && installer.is_null(); i++) {
    auto devices = Call("GET", "devices");
    for (const auto& d : devices.json["devices"]) {
      if (d["id"] == kInstaller) installer = d;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(installer.is_null()) << "the fake installer was never listed";
  EXPECT_EQ(installer["name"], "KESTREL-OTA-A1B2C3D4E5F6");
  EXPECT_EQ(installer["services"], base::Json::array({kSvc}));

  auto conn = Call("POST", "connect", {{"id", kInstaller}});
  ASSERT_EQ(conn.status, 200) << conn.body;
  int64_t c = conn.json["conn"];
  EXPECT_EQ(conn.json["name"], "KESTREL-OTA-A1B2C3D4E5F6");
  EXPECT_EQ(conn.json["mtu"], 247);
  EXPECT_EQ(conn.json["services"], base::Json::array({kSvc}));

  base::Json at = {{"conn", c}, {"service", kSvc}, {"char", kChr}};
  auto read = Call("POST", "read", at);
  EXPECT_EQ(read.json["data"], base::Base64Encode("ready")) << read.body;

  ASSERT_EQ(Call("POST", "subscribe", at).status, 200);
  base::Json write = at;
  write["data"] = {base::Base64Encode("one"), base::Base64Encode("two"),
                   base::Base64Encode("three")};
  ASSERT_EQ(Call("POST", "write", write).body, "{\"ok\":true}\n");
  auto writes = fake->Writes(kInstaller, kChr);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], std::make_pair(std::string("request"), std::string("three")));

  // The fake echoes each write as a notification; then it sends one more.
  fake->Notify(kInstaller, kChr, "four");
  std::vector<std::string> got;
  int64_t after = 0;
  for (int i = 0; i < 20 && got.size() < 4; i++) {
    auto polled = Call("POST", "events", {{"conn", c}, {"after", after}, {"wait", 5}});
    ASSERT_EQ(polled.status, 200) << polled.body;
    for (const auto& e : polled.json["events"]) {
      EXPECT_EQ(e["seq"], after + 1);
      after = e["seq"];
      got.push_back(*base::Base64Decode(e["data"].get<std::string>()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"}));

  // A poll waiting when the link drops answers "connected": false.
  std::thread drop([&] {
    std::this_thread::sleep_for(300ms);
    fake->DropLink(kInstaller);
  });
  auto last = Call("POST", "events", {{"conn", c}, {"after", after}, {"wait", 20}});
  drop.join();
  EXPECT_EQ(last.json["connected"], false) << last.body;
  EXPECT_EQ(Call("POST", "read", at).json["code"], "ble_disconnected");
}

// The stack signals the value a read answers as it signals a notification;
// the page must receive only the device's notifications.
TEST_F(BleE2ETest, ReadOfASubscribedCharacteristicIsNoEvent) {
  int64_t c = ConnectInstaller();
  ASSERT_GT(c, 0);
  base::Json at = {{"conn", c}, {"service", kSvc}, {"char", kChr}};
  ASSERT_EQ(Call("POST", "subscribe", at).status, 200);
  fake->SetValue(kInstaller, kChr, "busy");
  EXPECT_EQ(Call("POST", "read", at).json["data"], base::Base64Encode("busy"));
  fake->Notify(kInstaller, kChr, "done");
  auto polled = Call("POST", "events", {{"conn", c}, {"wait", 5}});
  ASSERT_EQ(polled.json["events"].size(), 1u) << polled.body;
  EXPECT_EQ(polled.json["events"][0]["data"], base::Base64Encode("done"));
}

// bluetoothd restarts under the running application: Bluetooth reports
// itself unavailable, the link as dropped, and works again afterwards.
TEST_F(BleE2ETest, RecoversWhenTheBluetoothServiceRestarts) {
  int64_t c = ConnectInstaller();
  ASSERT_GT(c, 0);
  ASSERT_EQ(Call("GET", "state").json["ready"], true);

  fake->StopService();
  auto polled = Call("POST", "events", {{"conn", c}, {"wait", 10}});
  EXPECT_EQ(polled.json["connected"], false) << polled.body;
  auto state = Call("GET", "state");
  EXPECT_EQ(state.json["ready"], false) << state.body;
  EXPECT_EQ(state.json["error"], "bluetooth service stopped") << state.body;

  ASSERT_TRUE(fake->StartService());
  c = ConnectInstaller();
  ASSERT_GT(c, 0);
  EXPECT_EQ(Call("GET", "state").json["ready"], true);
  auto read = Call("POST", "read", {{"conn", c}, {"service", kSvc}, {"char", kChr}});
  EXPECT_EQ(read.json["data"], base::Base64Encode("ready")) << read.body;
}

}  // namespace
