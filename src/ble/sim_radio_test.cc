/*
 * Drives the default simulated radio through the Bridge HTTP API: scan, device list, connect,
 * read, subscribe, write and events. It also checks that a device never scanned cannot be
 * connected to. Post and Get build requests under /api/ble/ and parse each response body as JSON.
 */
#include "ble/sim_radio.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/crypto.h"
#include "ble/bridge.h"

namespace ble {
namespace {

using namespace std::chrono_literals;

base::Json Post(Bridge& b, const std::string& path, const base::Json& body, int* status = nullptr) {
  base::http::Request req;
  req.method = "POST";
  req.path = "/api/ble/" + path;
  req.body = body.dump();
  base::http::Response res;
  b.ServeHTTP(req, res);
  // `status` is optional; it receives the HTTP status only when a pointer is given.
  if (status) *status = res.status;
  return base::Json::parse(res.body);
}

base::Json Get(Bridge& b, const std::string& path) {
  base::http::Request req;
  req.method = "GET";
  req.path = "/api/ble/" + path;
  base::http::Response res;
  b.ServeHTTP(req, res);
  return base::Json::parse(res.body);
}

base::Json With(base::Json j, const base::Json& more) {
  j.update(more);
  return j;
}

TEST(SimRadioTest, DemoDevicesThroughTheBridge) {
  Bridge b(NewSimRadio());
  Post(b, "scan", {{"seconds", 10}});
  std::set<std::string> names;
  // Polls up to 200 times, 10 ms apart, until one listing shows all three devices. `names` is
  // cleared first, so the result always comes from a single listing.
  for (int i = 0; i < 200 && names.size() < 3; i++) {
    names.clear();
    auto listed = Get(b, "devices");
    for (const auto& d : listed["devices"]) names.insert(d["name"]);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(names, (std::set<std::string>{"KESTREL-OTA-A1B2C3D4E5F6", "BLUFI_TavrinKestrel",
                                          "Vela Card_A1B2C3D4E5F6"}));

  const std::string card = "56454c41-4341-5244-0000-0000000000";
  auto c = Post(b, "connect", {{"id", "5A:1E:00:00:00:03"}});
  // The first connection on a fresh bridge is numbered 1.
  ASSERT_EQ(c["conn"], 1) << c.dump();
  EXPECT_EQ(c["name"], "Vela Card_A1B2C3D4E5F6");
  EXPECT_EQ(c["mtu"], 247);
  EXPECT_EQ(c["services"], base::Json::array({card + "00"}));

  base::Json at = {{"conn", 1}, {"service", card + "00"}};
  auto read = Post(b, "read", With(at, {{"char", card + "12"}}));
  EXPECT_EQ(read["data"], base::Base64Encode("A1B2C3D4E5F6"));

  // Writes are answered by notifications, in order.
  Post(b, "subscribe", With(at, {{"char", card + "11"}}));
  // The work card has no onWrite, so each written chunk comes back as a notification on the
  // subscribed characteristic, in write order.
  auto w = Post(b, "write",
                With(at, {{"char", card + "10"},
                          {"data", {base::Base64Encode("one"), base::Base64Encode("two")}}}));
  EXPECT_EQ(w["ok"], true);
  // Asks for events after the first, waiting up to 5 seconds for them to arrive.
  auto events = Post(b, "events", {{"conn", 1}, {"after", 0}, {"wait", 5}});
  ASSERT_EQ(events["events"].size(), 2u) << events.dump();
  EXPECT_EQ(events["events"][0]["data"], base::Base64Encode("one"));
  EXPECT_EQ(events["events"][1]["data"], base::Base64Encode("two"));
  EXPECT_EQ(events["events"][1]["char"], card + "11");

  int status = 0;
  // The identity characteristic is read-only, so the write is refused with status 400 and the GATT
  // error code.
  auto refused = Post(b, "write", With(at, {{"char", card + "12"}, {"data", {"AA=="}}}), &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["code"], "ble_gatt");
  b.Close();
}

TEST(SimRadioTest, UnscannedDeviceIsNotFound) {
  auto radio = NewSimRadio();
  // No scan has run, so no id has been heard and Connect fails at once with kDeviceNotFound.
  auto p = radio->Connect(base::Context::Background(), "5A:1E:00:00:00:01", [] {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kDeviceNotFound));
}

}  // namespace
}  // namespace ble
