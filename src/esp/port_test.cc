/*
 * Exercises OpenSerial against a missing device and against the slave side of a pseudo-terminal,
 * which the termios backend serves. Each test opens a fresh Pty, opens its slave path through
 * OpenSerial and talks to the port from the master side with plain read and write calls. The cases
 * cover raw byte transfer both ways, read timeouts, control lines that cannot be set, a Close from
 * another thread ending a blocked Read, and a Write that fails when nobody drains the line.
 */
#include "esp/port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace esp {
namespace {

using std::chrono::milliseconds;

// The master side of a fresh pseudo-terminal and its slave's path.
struct Pty {
  int master = -1;
  std::string path;
  // Each call must succeed before ptsname_r fills name; if any step fails, path stays empty.
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
        ::ptsname_r(master, name, sizeof name) == 0) {
      path = name;
    }
  }
  ~Pty() { ::close(master); }
};

TEST(OpenSerialTest, MissingPort) {
  // The error text is the path with the system message of the failed open, and a missing file must
  // not be reported as a permission failure.
  auto p = OpenSerial("/dev/kestrel-missing", 115200);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "open /dev/kestrel-missing: No such file or directory");
  EXPECT_FALSE(p.error().Is(kPermissionDenied));
}

TEST(OpenSerialTest, PseudoTerminalIsRawAndHasNoControlLines) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  auto p = OpenSerial(pty.path, 115200);
  ASSERT_TRUE(p) << p.error().text();
  Port& port = **p;
  EXPECT_EQ(port.BaudRate(), 115200);
  EXPECT_FALSE(port.DTR());
  // Every byte value passes unchanged in both directions, with no echo.
  std::string all;
  // All 256 byte values, including NUL and control characters that a cooked terminal would
  // translate or act on, so an unchanged copy on the other side shows the line is raw.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  ASSERT_EQ(*port.Write(all), all.size());
  std::string got;
  char buf[512];
  // A pty read may return fewer bytes than were written, so reading repeats until all have
  // arrived; a read of zero or an error stops the test.
  while (got.size() < all.size()) {
    ssize_t n = ::read(pty.master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, all);
  ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
  got.clear();
  ASSERT_TRUE(port.SetReadTimeout(milliseconds(200)));
  uint8_t in[512];
  while (got.size() < all.size()) {
    auto n = port.Read(in);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<char*>(in), *n);
  }
  EXPECT_EQ(got, all);
  // A quiet line is a timeout, not a failure.
  ASSERT_TRUE(port.SetReadTimeout(milliseconds(20)));
  EXPECT_EQ(*port.Read(in), 0u);
  // Lines cannot be set; the DTR level is still remembered for setRTS.
  EXPECT_FALSE(port.SetDTR(true));
  EXPECT_TRUE(port.DTR());
  EXPECT_FALSE(SetRTS(port, true));
  EXPECT_TRUE(port.SetBaudRate(460800));
  EXPECT_EQ(port.BaudRate(), 460800);
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.Read(in));
}

TEST(OpenSerialTest, CloseFromAnotherTaskEndsAPendingRead) {
  Pty pty;
  auto p = OpenSerial(pty.path, 115200);
  ASSERT_TRUE(p);
  // With a 5000 ms timeout, only the Close can end the Read within the one-second bound checked
  // below.
  ASSERT_TRUE((*p)->SetReadTimeout(milliseconds(5000)));
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    (void)(*p)->Close();  // the pending Read's failure is what is checked
  });
  auto start = std::chrono::steady_clock::now();
  uint8_t in[16];
  auto r = (*p)->Read(in);
  closer.join();
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

TEST(OpenSerialTest, WriteToAPortThatNeverDrainsFails) {
  Pty pty;  // nobody reads the master side
  auto p = OpenSerial(pty.path, 3000000);
  ASSERT_TRUE(p) << p.error().text();
  auto start = std::chrono::steady_clock::now();
  // 256 KiB with nobody reading the master fills the pseudo-terminal's buffer; Write must give up
  // with the "does not drain" error within ten seconds instead of blocking.
  auto r = (*p)->Write(std::string(256 * 1024, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("the port does not drain"), std::string::npos)
      << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace esp
