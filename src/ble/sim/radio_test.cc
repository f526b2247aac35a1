/*
 * Exercises the simulator in three ways: through the Bridge's request handlers, directly through
 * connected Peripherals, and through the option loader. The tests cover scan results and their
 * service ids, a work-card write and notification, a refused write and the link dropping on
 * install mode. They also cover the MTU limit on writes and the refusal of an unscanned device.
 * The last two tests cover control-file parsing with its rejections and the rereading of fault
 * switches at every connection.
 */
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "ble/bridge.h"
#include "ble/bridge_call_test.h"
#include "ble/sim/kestrel.h"
#include "ble/sim/sim_test_util.h"

namespace ble::sim {
namespace {

using namespace testutil;
using testsupport::TempDir;
using testsupport::WaitFor;

// Keeps only the JSON body. Call fakes::Post directly when the HTTP status matters, as the refused
// write below does.
base::Json Post(Bridge& b, const std::string& path, const base::Json& body) {
  return fakes::Post(b, path, body).json;
}

base::Json Get(Bridge& b, const std::string& path) { return fakes::Get(b, path).json; }

TEST(SimRadioTest, DemoDevicesThroughTheBridge) {
  Bridge b(NewSimRadio(FastOptions()));
  auto scan = Post(b, "scan", {{"seconds", 10}});
  ASSERT_EQ(scan["ok"], true) << scan.dump();
  std::map<std::string, base::Json> seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto listed = Get(b, "devices");
        // seen accumulates across polls, so the three devices need not all appear in one listing.
        for (const auto& d : listed["devices"]) seen[d["name"].get<std::string>()] = d;
        return seen.size() >= 3;
      },
      5s))
      << Get(b, "devices").dump();
  EXPECT_EQ(seen["KESTREL-OTA-A1B2C3D4E5F6"]["services"][0], Uuid16(0xfff0));
  EXPECT_EQ(seen["BLUFI_TavrinKestrel"]["services"][0], Uuid16(0xffff));
  EXPECT_EQ(seen["Vela Card_A1B2C3D4E5F6"]["services"][0], "56454c41-4341-5244-0000-000000000000");

  auto c = Post(b, "connect", {{"id", "5A:1E:00:00:00:03"}});
  ASSERT_EQ(c["conn"], 1) << c.dump();
  EXPECT_EQ(c["mtu"], 247);
  // The prefix lacks the last two digits. Adding "00" gives the service, "10" the characteristic
  // written, "11" the one subscribed and "12" one whose writes are refused.
  const std::string card = "56454c41-4341-5244-0000-0000000000";
  base::Json at = {{"conn", 1}, {"service", card + "00"}};
  // Adds the connection and the service to each request body.
  auto with = [&](base::Json more) {
    more.update(at);
    return more;
  };
  EXPECT_EQ(Post(b, "subscribe", with({{"char", card + "11"}}))["ok"], true);
  // A profile sync written in two pieces, answered by one notification.
  std::string frame = std::string{1, 1, 18, 0} + R"({"nickname":"Ada"})";
  ASSERT_EQ(frame.size(), 4u + 18u);
  // The frame is split at byte 10, so it reaches the device as two writes that must be joined.
  auto w = Post(
      b, "write",
      with({{"char", card + "10"},
            {"data",
             {base::Base64Encode(frame.substr(0, 10)), base::Base64Encode(frame.substr(10))}}}));
  EXPECT_EQ(w["ok"], true) << w.dump();
  // wait makes the call block for up to five seconds until an event arrives.
  auto events = Post(b, "events", {{"conn", 1}, {"after", 0}, {"wait", 5}});
  ASSERT_EQ(events["events"].size(), 1u) << events.dump();
  EXPECT_EQ(events["events"][0]["data"], base::Base64Encode(std::string{1, 1}));

  auto refused = fakes::Post(b, "write", with({{"char", card + "12"}, {"data", {"AA=="}}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["code"], "ble_gatt");

  // Entering install mode drops the link; the bridge sees it.
  Post(b, "write",
       with({{"char", card + "10"},
             {"data", {base::Base64Encode(std::string("\x01\x07\x01\x00\x01", 5))}}}));
  // Polls until the events call reports the connection as gone.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Post(b, "events", {{"conn", 1}, {"after", 1}, {"wait", 0}})["connected"] == false;
      },
      5s));
  b.Close();
}

TEST(SimRadioTest, WritesMustFitTheMtu) {
  auto radio = NewSimRadio(FastOptions());
  const std::string card = "56454c41-4341-5244-0000-0000000000";
  struct Case {
    std::string address, service, chr;
    int mtu;
  };
  const Case cases[] = {
      {"5A:1E:00:00:00:01", Uuid16(0xfff0), Uuid16(0xfff6), 517},
      {"5A:1E:00:00:00:02", Uuid16(0xffff), Uuid16(0xff01), 128},
      {"5A:1E:00:00:00:03", card + "00", card + "10", 247},
  };
  for (const auto& c : cases) {
    auto l = Connect(*radio, c.address);
    ASSERT_TRUE(l.has_value()) << c.address;
    ASSERT_EQ(l->p->MTU(), c.mtu);
    // The protocol may refuse the bytes; the link takes them.
    EXPECT_TRUE(l->p->Write(c.service, c.chr, std::string(c.mtu - 3, '\x01'))) << c.address;
    auto tooLong = l->p->Write(c.service, c.chr, std::string(c.mtu - 2, '\x01'));
    ASSERT_FALSE(tooLong) << c.address;
    EXPECT_EQ(tooLong.error().text(),
              "invalid attribute value length: " + std::to_string(c.mtu - 2) + " bytes at MTU " +
                  std::to_string(c.mtu));
  }
}

TEST(SimRadioTest, UnscannedDeviceIsNotFound) {
  auto radio = NewSimRadio(FastOptions());
  // No scan has run, so the address was never heard and Connect refuses it.
  auto p = radio->Connect(base::Context::Background(), "5A:1E:00:00:00:01", [] {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kDeviceNotFound));
}

TEST(SimOptionsTest, ControlFile) {
  TempDir dir;
  auto o = LoadOptions(dir.path());
  // With no control file, the demo set loads unchanged.
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->devices.size(), 3u);

  ASSERT_TRUE(base::WriteFileAtomic(dir / kControlFile, R"({
    "installer": {"shortInfo": true, "flags": 8, "dropAt": "download", "caFile": "/tmp/ca.pem"},
    "blufi": {"publicKey": "one", "errorOn": "scan", "errorCode": 11},
    "workcard": {"vela": true, "status": {"1": 24, "0x02": 23}, "noReply": [3], "ackOnly": [7]},
    "timing": {"restart": 50, "wifiJoin": 10},
    "networks": [{"ssid": "Lab", "password": "pw", "rssi": -30}],
    "devices": {"blufi": {"enabled": false}}
  })"));
  o = LoadOptions(dir.path());
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_TRUE(o->installer.shortInfo);
  EXPECT_EQ(o->installer.flags, 8);
  EXPECT_EQ(o->installer.caFile, "/tmp/ca.pem");
  EXPECT_EQ(o->wifiSetup.publicKey, "one");
  EXPECT_EQ(o->wifiSetup.errorCode, 11);
  EXPECT_TRUE(o->workCard.vela);
  // "0x02" is read as 2 because frame-type keys are parsed with base 0.
  EXPECT_EQ(o->workCard.status, (std::map<int, int>{{1, 24}, {2, 23}}));
  EXPECT_EQ(o->workCard.noReply, std::set<int>{3});
  EXPECT_EQ(o->timing.restart, Duration(50));
  ASSERT_EQ(o->networks.size(), 1u);
  EXPECT_EQ(o->networks[0].rssi, -30);
  // Disabling blufi removes it from the three demo devices.
  ASSERT_EQ(o->devices.size(), 2u);
  EXPECT_EQ(o->folder, dir.path());

  // Each document breaks a different rule: a wrong value type, a negative duration, a non-numeric
  // frame type, an unknown device, a top-level array and networks given as an object.
  for (const char* bad : {R"({"installer": {"shortInfo": "yes"}})",
                          R"({"timing": {"restart": -1}})", R"({"workcard": {"status": {"x": 1}}})",
                          R"({"devices": {"tv": {}}})", R"([1])", R"({"networks": {}})"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir / kControlFile, bad));
    EXPECT_FALSE(LoadOptions(dir.path()).has_value()) << bad;
  }
}

TEST(SimOptionsTest, FaultsAreReadAgainAtEveryConnection) {
  TempDir dir;
  auto radio = NewSimRadio(FastOptions(dir.path()));
  const std::string addr = "5A:1E:00:00:00:01";
  auto info = [&] {
    auto l = Connect(*radio, addr);
    EXPECT_TRUE(l.has_value());
    auto r = l->p->Read(Uuid16(0xfff0), Uuid16(0xfff4));
    (void)l->p->Close();  // the read is what this checks
    return r ? r->size() : 0;
  };
  // The installer's info read returns 40 bytes by default and 32 with shortInfo.
  EXPECT_EQ(info(), 40u);
  ASSERT_TRUE(base::WriteFileAtomic(dir / kControlFile, R"({"installer":{"shortInfo":true}})"));
  EXPECT_EQ(info(), 32u);
  // A broken file keeps the switches that were in force.
  ASSERT_TRUE(base::WriteFileAtomic(dir / kControlFile, "{"));
  EXPECT_EQ(info(), 32u);
  EXPECT_EQ(radio->Results("installer")["mode"], "installer");
  // With a folder set, the installer's results are also written there as a file.
  EXPECT_TRUE(std::filesystem::exists(dir / "installer.json"));
}

}  // namespace
}  // namespace ble::sim
