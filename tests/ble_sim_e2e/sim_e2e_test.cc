// The running application with its simulated radio in a folder: the control
// file chooses the devices' faults, and the devices write their results there.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "support/app.h"

namespace {

using testsupport::DecodeOrNull;

using namespace std::chrono_literals;
using base::Json;
using testsupport::RunningApp;
using testsupport::TempDir;

TEST(SimRadioE2E, ControlFileAndResultsFolder) {
  TempDir dir;
  std::filesystem::path sim = dir / "sim";
  ASSERT_TRUE(base::MakeDirs(sim));
  ASSERT_TRUE(base::WriteFileAtomic(
      sim / "sim-ble.json",
      R"({"timing": {"advertEvery": 20, "connect": 1}, "devices": {"blufi": {"enabled": false}}})"));
  RunningApp app(dir / "state", {}, {{"KESTREL_SIM_BLE", sim.string()}});
  ASSERT_EQ(app.ApiPost("/api/ble/scan", R"({"seconds": 5})").status, 200);
  Json devices;
  // Polling runs up to 200 times, 10 ms apart, which is about 2 s plus request time, and stops
  // once two devices are listed.
  for (int i = 0; i < 200 && devices.size() < 2; i++) {
    devices = DecodeOrNull(app.ApiGet("/api/ble/devices").body)["devices"];
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(devices.size(), 2u) << devices.dump();

  // The switch written now holds for the next connection.
  ASSERT_TRUE(base::WriteFileAtomic(sim / "sim-ble.json", R"({"installer": {"shortInfo": true}})"));
  auto c = DecodeOrNull(app.ApiPost("/api/ble/connect", R"({"id": "5A:1E:00:00:00:01"})").body);
  // The simulated device reports an MTU of 517 on connect.
  ASSERT_EQ(c["mtu"], 517) << c.dump();
  Json read = {{"conn", c["conn"]},
               {"service", "0000fff0-0000-1000-8000-00805f9b34fb"},
               {"char", "0000fff4-0000-1000-8000-00805f9b34fb"}};
  // With shortInfo set, reading the fff4 characteristic returns 32 bytes that begin with "KRCV".
  auto info = DecodeOrNull(app.ApiPost("/api/ble/read", read.dump()).body);
  auto bytes = base::Base64Decode(info["data"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_EQ(bytes->substr(0, 4), "KRCV");

  // The device records its results in installer.json in the simulation folder, which shows it ran
  // in installer mode.
  auto results = base::ReadFile(sim / "installer.json");
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(DecodeOrNull(*results)["mode"], "installer");
}

TEST(SimRadioE2E, MissingFolderStopsStartUp) {
  TempDir dir;
  testsupport::Process p(
      {testsupport::BinDir() + "/kestrel", "-headless", "-state-dir", dir / "state"},
      {{"KESTREL_SIM_BLE", dir / "nowhere"}});
  // A simulation folder that does not exist must stop start-up with status 1, and stderr must name
  // the variable. The wait allows 20 s.
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Stderr().find("KESTREL_SIM_BLE"), std::string::npos);
}

}  // namespace
