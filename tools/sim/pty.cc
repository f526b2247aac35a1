// Serving a simulated chip on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "sim.h"

namespace sim {
namespace {

std::chrono::nanoseconds wireTime(size_t n, int64_t rate) {
  if (rate <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(1e9 * static_cast<double>(n) / static_cast<double>(rate)));
}

// The line speed the host set on the terminal, in baud; 0 when unknown.
int hostBaud(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return 0;
  switch (::cfgetospeed(&t)) {
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B921600:
      return 921600;
    case B1500000:
      return 1500000;
    case B2000000:
      return 2000000;
    case B3000000:
      return 3000000;
    default:
      return 0;
  }
}

}  // namespace

PtyServer::PtyServer(std::shared_ptr<Chip> chip, int master, int slave, std::string path)
    : chip_(std::move(chip)), master_(master), slave_(slave), path_(std::move(path)) {}

PtyServer::~PtyServer() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

base::Result<std::unique_ptr<PtyServer>> PtyServer::Open(std::shared_ptr<Chip> chip) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return base::Fail(base::SysError("open", "/dev/ptmx", errno));
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    int err = errno;
    ::close(master);
    return base::Fail(base::SysError("unlock", "/dev/ptmx", err));
  }
  // Holding the slave open keeps the master readable while no client has
  // the port open, and keeps the raw settings between clients.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int err = errno;
    ::close(master);
    return base::Fail(base::SysError("open", name, err));
  }
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  ::tcsetattr(slave, TCSANOW, &t);
  return std::unique_ptr<PtyServer>(new PtyServer(std::move(chip), master, slave, name));
}

base::Status PtyServer::Serve(const std::atomic<bool>& stop) {
  const int64_t rate = chip_->options().rate;
  // Rate-limited links move at most about 10 ms of bytes per step.
  const size_t step = rate > 0 ? static_cast<size_t>(std::max<int64_t>(rate / 100, 1)) : 65536;
  std::string pending;
  Clock::time_point inClock{}, outClock{};
  std::string buf(step, '\0');
  while (!stop) {
    auto now = Clock::now();
    // Behind a USB-to-UART bridge host and chip must agree on the rate, or
    // each sees the other's bytes garbled; the chip's own USB interface has
    // no line rate. An unknown host rate counts as agreeing.
    int baud = chip_->options().usbJtag ? 0 : hostBaud(slave_);
    if (baud == 0) baud = chip_->Baud();
    pending += chip_->TakeOutputGarbled(baud);
    if (!pending.empty() && now >= outClock) {
      ssize_t n = ::write(master_, pending.data(), std::min(pending.size(), step));
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
        outClock = std::max(outClock, now) + wireTime(static_cast<size_t>(n), rate);
        if (!chip_->CountLinkBytes(static_cast<size_t>(n))) break;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return base::Fail(base::SysError("write", path_, errno));
      }
    }
    if (now >= inClock) {
      ssize_t n = ::read(master_, buf.data(), step);
      if (n > 0) {
        inClock = std::max(inClock, now) + wireTime(static_cast<size_t>(n), rate);
        if (rate > 0) std::this_thread::sleep_until(inClock);
        chip_->ReceiveAt(std::string_view(buf.data(), static_cast<size_t>(n)), baud);
        if (!chip_->CountLinkBytes(static_cast<size_t>(n))) break;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        return base::Fail(base::SysError("read", path_, errno));
      }
    }
    // Wait for input, room for output, or the next timed step.
    pollfd p{master_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    auto until = now + milliseconds(5);
    if (!pending.empty()) until = std::min(until, std::max(outClock, now));
    int wait =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
    if (wait > 0 || pending.empty()) ::poll(&p, 1, std::max(wait, 1));
  }
  if (chip_->LinkDropped()) {
    // The device is gone: the pseudo-terminal closes under the client.
    ::close(master_);
    ::close(slave_);
    master_ = slave_ = -1;
  }
  return {};
}

}  // namespace sim
