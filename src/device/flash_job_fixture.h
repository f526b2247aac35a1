// The fixture of the install job tests: plays of several layouts, a
// simulated board and the request the Core would make.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "board.h"
#include "device/internal.h"
#include "device/job_test_support.h"
#include "device/jobs.h"
#include "image/imagegen.h"
#include "support/process.h"

namespace device {

namespace fs = std::filesystem;

inline constexpr int64_t MiB = 1 << 20;
inline constexpr char kPort[] = "/dev/ttyACM0";

inline std::string Play(const std::string& layout, int64_t appLength = 0x40000,
                        int64_t minSize = 0) {
  imagegen::PlayOptions o;
  o.layout = *imagegen::ParseLayout(layout);
  o.appLength = appLength;
  o.minSize = minSize;
  auto p = imagegen::Play(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p.value_or("");
}

// A play whose app leaves the identity area alone.
inline const std::string& FactoryPlay() {
  static const std::string play = Play("factory");
  return play;
}

// A play whose app needs the identity area's space.
inline const std::string& BigPlay() {
  static const std::string play = Play(
      "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x500000,"
      "store:data:spiffs:0x600000:0x10000",
      4 * MiB);
  return play;
}

// A play with 1 MiB of incompressible bytes inside its app partition, so
// that the write takes many blocks.
inline const std::string& NoisyPlay() {
  static const std::string play = [] {
    std::string p = FactoryPlay();
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0x20000; i < 0x120000; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      p[i] = static_cast<char>(x);
    }
    return p;
  }();
  return play;
}

class FlashJobTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::Chip> Plug(sim::ChipOptions o = {}) {
    auto chip = *sim::Chip::Create(sim::Untimed(o));
    board_.Plug(kPort, chip);
    return chip;
  }

  JobRequest Req(const std::string& image, const std::string& name = "play.bin") {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << image;
    JobRequest r;
    r.port = kPort;
    r.image = path;
    r.sha256 = base::HexEncode(base::Sha256(image));
    r.size = static_cast<int64_t>(image.size());
    r.baud = 460800;
    r.backupDir = backupDir_;
    return r;
  }

  base::Status Run(const JobRequest& r) {
    events_.Clear();
    return Flash(board_.Runner(), base::Context::Background(), r, events_.Recorder());
  }

  testsupport::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
  const std::string backupDir_ = (dir_ / "backups").string();
  sim::Board board_;
  JobEvents events_;
};

}  // namespace device
