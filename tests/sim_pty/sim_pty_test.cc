// Writes, verifies, reads back and restarts a simulated Kestrel served by
// kestrel-sim on a pseudo-terminal, through the real serial adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/file.h"
#include "device/device.h"

// posix_spawn takes the environment explicitly; the child gets this process's own through this
// global.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A kestrel-sim process; its first output line is the pseudo-terminal.
class SimProcess {
 public:
  // Starts the binary from KESTREL_BIN (or build/bin under the working folder) with its standard
  // output on a pipe, and blocks until the first line or end of output. If pipe or spawn fails,
  // pid_ stays -1 and path() stays empty, which the test's first assertion catches.
  explicit SimProcess(std::vector<std::string> args) {
    const char* bin = std::getenv("KESTREL_BIN");
    std::string exe = std::string(bin ? bin : "build/bin") + "/kestrel-sim";
    args.insert(args.begin(), exe);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') path_.push_back(c);
    ::close(out[0]);
  }
  ~SimProcess() { Stop(); }
  // Sends SIGTERM, then waits without a limit; resetting pid_ to -1 makes a second call a no-op,
  // such as the destructor's after an explicit Stop.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

TEST(SimPtyTest, WriteVerifyReadBackAndRestart) {
  fs::path dir = fs::temp_directory_path() / fmt::format("kestrel-sim-pty-{}", ::getpid());
  fs::create_directories(dir);
  fs::path flash = dir / "flash.bin";
  SimProcess sim({"--pty", "--flash-file", flash.string(), "--replug-pause", "6000"});
  ASSERT_TRUE(sim.path().starts_with("/dev/")) << "no pseudo-terminal from kestrel-sim";

  std::vector<std::string> log;
  auto d = device::ConnectSerial(base::Context::Background(), sim.path(), device::kDefaultReset, 4,
                                 [&](const std::string& l) { log.push_back(l); });
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*(*d)->Chip(), "ESP32-C3");
  auto size = (*d)->Prepare(460800);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 8 << 20);
  // The chip's own USB interface has no line rate: the reply to the rate
  // change arrives.
  EXPECT_THAT(log, Not(Contains(HasSubstr("Keeping 115200 baud"))));

  std::string image(1 << 20, '\0');
  uint32_t x = 7;
  // Every third byte is the top byte of a recurrence seeded with 7; the other bytes are i >> 9 cut
  // to a char. The content therefore changes both within and between 512-byte runs, so a misplaced
  // or dropped block shows in the MD5 and in the byte comparison.
  for (size_t i = 0; i < image.size(); i++) {
    x = x * 1664525 + 1013904223;
    image[i] = static_cast<char>(i % 3 == 0 ? x >> 24 : i >> 9);
  }
  // One region at 0x10000, with no progress callback.
  auto w = (*d)->Write({{0x10000, image}}, nullptr);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*(*d)->MD5(0x10000, 1 << 20), base::HexEncode(base::Md5(image)));
  auto back = (*d)->Read(0x10000, 1 << 20, nullptr);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == image);

  // The reset line does not pass a pseudo-terminal, so the watchdog restarts it.
  auto r = (*d)->Reset();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(log, Contains("Still in download mode; restarting with the watchdog"));
  EXPECT_EQ(log.back(), "Device restarted");
  (void)(*d)->Close();
  // The simulator is stopped first, so the flash file holds its final contents before it is read.
  sim.Stop();

  auto file = base::ReadFile(flash);
  ASSERT_TRUE(file);
  // 8 << 20 is 8 MiB, the size Prepare reported.
  ASSERT_EQ(file->size(), size_t{8 << 20});
  EXPECT_TRUE(file->substr(0x10000, 1 << 20) == image);
  // Nothing was written below 0x10000, so the first 64 KiB are expected to read as erased 0xFF
  // bytes.
  EXPECT_EQ(file->substr(0, 0x10000), std::string(0x10000, '\xFF'));
  fs::remove_all(dir);
}

}  // namespace
