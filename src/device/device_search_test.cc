/*
 * Drives DeviceSearch through the RestoreJobTest fixture against a simulated board. A briefly
 * shown port must be caught with one capture, and several candidates must only draw multiple
 * hints. An empty bus must move from replug to not_seen hints, a handshake failure must reach both
 * the hints and the final error, and a stop request must end a backup job with kCancelled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "device/restore_job.h"
#include "device/restore_job_fixture.h"

namespace device {
namespace {

using ::testing::HasSubstr;

// ---- The automatic device search ----

TEST_F(RestoreJobTest, SearchCatchesAPortShownBriefly) {
  auto chip = *sim::Chip::Create(sim::Untimed());
  chip->SetLines(false, true);  // running its firmware, as after power-on
  chip->SetLines(false, false);
  std::this_thread::sleep_for(20ms);
  board_.Flash("/dev/ttyACM3", chip, 200ms, 300ms);
  auto found = Search(Deps());
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->device);
  EXPECT_EQ(found->port, "/dev/ttyACM3");
  // One capture means the lone port was pulsed once and caught within CatchAfterPulse's window.
  EXPECT_EQ(board_.captures("/dev/ttyACM3"), 1);
  EXPECT_TRUE(events_.Logged("Caught /dev/ttyACM3 ("));
  EXPECT_EQ(events_.Stages(), (std::vector<std::string>{"waiting", "connecting"}));
  EXPECT_EQ(*found->device->MAC(), kMAC);
  (void)found->device->Close();  // the test ends with the device either way
}

TEST_F(RestoreJobTest, SearchHintsAtTwoDevices) {
  sim::ChipOptions other;
  other.mac = {1, 2, 3, 4, 5, 6};
  Plug({}, "/dev/ttyACM0");
  Plug(other, "/dev/ttyACM1");
  RestoreDeps deps = Deps();
  deps.timeout = 400ms;
  // A 400 ms search with a 100 ms gap leaves room for at least two multiple hints.
  deps.timings.multipleGap = 100ms;
  auto dev = Search(deps);
  ASSERT_FALSE(dev);
  EXPECT_EQ(JobCodeOf(dev.error()), kNotFound);
  auto hints = events_.Of("hint");
  ASSERT_GE(hints.size(), 2u);
  for (const auto& h : hints) EXPECT_EQ(h.code, "multiple");
  // Find never pulses while several candidates are listed.
  EXPECT_EQ(board_.captures("/dev/ttyACM0") + board_.captures("/dev/ttyACM1"), 0);
  EXPECT_TRUE(
      events_.Logged("More than one Espressif device is connected; keep only the one to restore"));
}

TEST_F(RestoreJobTest, SearchHintsWhileNothingIsPluggedIn) {
  RestoreDeps deps = Deps();
  deps.timeout = 1000ms;
  // With 300 ms before not_seen and a 200 ms gap, a one-second search gives at least three hints:
  // the first says replug and the last says not_seen.
  deps.timings.notSeenAfter = 300ms;
  deps.timings.hintGap = 200ms;
  auto dev = Search(deps);
  ASSERT_FALSE(dev);
  EXPECT_EQ(JobCodeOf(dev.error()), kNotFound);
  EXPECT_EQ(dev.error().text(),
            "No device was caught within 1 s. Close any serial monitor, then hold BOOT while "
            "plugging in USB.");
  auto hints = events_.Of("hint");
  ASSERT_GE(hints.size(), 3u);
  EXPECT_EQ(hints.front().code, "replug");
  EXPECT_EQ(hints.back().code, "not_seen");
  EXPECT_TRUE(events_.Logged("Still waiting for the device"));
  EXPECT_TRUE(events_.Logged("No Kestrel has appeared on USB yet"));
}

TEST_F(RestoreJobTest, HandshakeFailureIsReported) {
  sim::ChipOptions o;
  // A mute chip fails the ROM handshake, and lastError_ then carries that failure.
  o.faults.mute = true;
  Plug(o);
  RestoreDeps deps = Deps();
  deps.timeout = 1000ms;
  deps.timings.hintGap = 100ms;
  auto dev = Search(deps);
  ASSERT_FALSE(dev);
  EXPECT_THAT(dev.error().text(), HasSubstr(" Last error: ROM handshake: "));
  EXPECT_TRUE(events_.Logged("Still waiting for the device (last error: ROM handshake: "));
}

TEST_F(RestoreJobTest, StopWhileSearching) {
  cancel_->Close();
  auto st = Run(Req("backup"));
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kCancelled);
  // The connection log is still left in the backup folder after a stop.
  EXPECT_TRUE(fs::exists(fs::path(backupDir_) / "last-connection.log"));
}

}  // namespace
}  // namespace device
