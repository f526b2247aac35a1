// The fixture of the restore and backup job tests: a simulated board, a
// substitute factory site over loopback, and the job's request and
// dependencies as the runner makes them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "board.h"
#include "device/internal.h"
#include "device/job_test_support.h"
#include "device/restore_job.h"
#include "factory/factory.h"
#include "factory_site.h"
#include "support/process.h"

namespace device {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int64_t MiB = 1 << 20;
inline constexpr char kMAC[] = "58:cf:79:0a:1b:2c";
inline constexpr char kCompact[] = "58cf790a1b2c";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RestoreJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    offlineRoot_ = new testsupport::TempDir;
    auto dir = factory::Extract(offlineRoot_->path());
    ASSERT_TRUE(dir) << dir.error().text();
    offlineDir_ = new std::string(dir->string());
  }
  static void TearDownTestSuite() {
    delete offlineRoot_;
    delete offlineDir_;
  }

  void SetUp() override {
    devsite::RegisterFactoryRoutes(server_, site_);
    int port = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  std::shared_ptr<sim::Chip> Plug(sim::ChipOptions o = {},
                                  const std::string& port = "/dev/ttyACM0") {
    auto chip = *sim::Chip::Create(sim::Untimed(o));
    board_.Plug(port, chip);
    return chip;
  }

  // A request as the runner's caller makes it.
  JobRequest Req(const std::string& command = "restore") {
    JobRequest req;
    req.command = command;
    req.backupDir = backupDir_;
    req.cacheDir = (dir_ / "cache").string();
    return req;
  }
  JobRequest OfflineReq() {
    JobRequest req = Req();
    req.firmwareDir = *offlineDir_;
    return req;
  }

  // Dependencies as the runner gives them, over the board, with short
  // pauses; the site's clients trust `extraCA` beside the system's.
  RestoreDeps Deps(const std::string& extraCA = "") {
    runner_ = board_.Runner(2000ms);
    runner_.allowStandInFactory = true;  // the built-in set of test builds is the stand-in
    runner_.extraCAFile = extraCA;
    RestoreDeps deps = RestoreDepsOf(runner_, ctx_, events_.Recorder(), cancel_);
    deps.capture = [this](const Candidate& c) { return board_.Capture(c); };
    deps.lookupOrigin = origin_;
    return deps;
  }

  base::Status Run(const JobRequest& req) { return RestoreJob(req, Deps()).Run(); }
  base::Status Run(const JobRequest& req, const RestoreDeps& deps) {
    return RestoreJob(req, deps).Run();
  }

  // The automatic search alone.
  base::Result<DeviceSearch::Found> Search(const RestoreDeps& deps) {
    JobLog log(deps.emit, deps.now);
    return DeviceSearch(deps, log).Find();
  }

  // The one session folder under the backup folder.
  fs::path Session() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(backupDir_)) {
      if (e.is_directory()) found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  static inline testsupport::TempDir* offlineRoot_;
  static inline std::string* offlineDir_;
  testsupport::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
  const std::string backupDir_ = (dir_ / "backups").string();
  sim::Board board_;
  Runner runner_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  JobEvents events_;
  std::shared_ptr<devsite::FactoryRoutes> site_ = std::make_shared<devsite::FactoryRoutes>();
  httplib::Server server_;
  std::thread thread_;
  std::string origin_;
};

}  // namespace device
