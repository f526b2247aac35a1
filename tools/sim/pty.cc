// Serving a simulated chip on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "platform/platform.h"
#include "sim.h"

namespace sim {
namespace {

std::chrono::nanoseconds WireTime(size_t n, int64_t rate) {
  if (rate <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(1e9 * static_cast<double>(n) / static_cast<double>(rate)));
}

// The line speed the host set on the terminal, in baud; 0 when unknown.
int HostBaud(int fd) {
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

// The link between the pseudo-terminal and the chip, moving bytes each way
// no faster than `rate` bytes a second (0: unlimited).
class Link {
 public:
  enum class Received { kNothing, kSome, kDropped };

  Link(Chip& chip, int master, const std::string& path, int64_t rate)
      : chip_(chip),
        master_(master),
        path_(path),
        rate_(rate),
        // Rate-limited links move at most about 10 ms of bytes per step.
        step_(rate > 0 ? static_cast<size_t>(std::max<int64_t>(rate / 100, 1)) : 65536),
        buf_(step_, '\0') {}

  // Writes what the chip sent, as far as the rate allows. False once the
  // link has dropped. A `baud` of 0: the link has no line rate.
  base::Result<bool> Send(Clock::time_point now, int baud) {
    pending_ += baud == 0 ? chip_.TakeOutput(0) : chip_.TakeOutputGarbled(baud);
    if (pending_.empty() || now < outClock_) return true;
    ssize_t n = ::write(master_, pending_.data(), std::min(pending_.size(), step_));
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      outClock_ = std::max(outClock_, now) + WireTime(static_cast<size_t>(n), rate_);
      return chip_.CountLinkBytes(static_cast<size_t>(n));
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return base::Fail(base::SysError("write", path_, errno));
    }
    return true;
  }

  // Hands what the host wrote to the chip, as far as the rate allows.
  base::Result<Received> Receive(Clock::time_point now, int baud) {
    if (now < inClock_) return Received::kNothing;
    ssize_t n = ::read(master_, buf_.data(), step_);
    if (n > 0) {
      inClock_ = std::max(inClock_, now) + WireTime(static_cast<size_t>(n), rate_);
      if (rate_ > 0) std::this_thread::sleep_until(inClock_);
      std::string_view got(buf_.data(), static_cast<size_t>(n));
      if (baud == 0) {
        chip_.Receive(got);
      } else {
        chip_.ReceiveAt(got, baud);
      }
      return chip_.CountLinkBytes(static_cast<size_t>(n)) ? Received::kSome : Received::kDropped;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
      return base::Fail(base::SysError("read", path_, errno));
    }
    return Received::kNothing;
  }

  // Waits for input, room for output, or the next timed step.
  void Wait(Clock::time_point now) {
    pollfd p{master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
    auto until = now + milliseconds(5);
    if (!pending_.empty()) until = std::min(until, std::max(outClock_, now));
    int wait =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
    if (wait > 0 || pending_.empty()) ::poll(&p, 1, std::max(wait, 1));
  }

 private:
  Chip& chip_;
  const int master_;
  const std::string& path_;
  const int64_t rate_;
  const size_t step_;
  std::string buf_;
  std::string pending_;  // from the chip, not yet written
  Clock::time_point inClock_{}, outClock_{};
};

}  // namespace

PtyServer::PtyServer(std::shared_ptr<Chip> chip, platform::UniqueFd master,
                     platform::UniqueFd slave, std::string path)
    : chip_(std::move(chip)),
      master_(std::move(master)),
      slave_(std::move(slave)),
      path_(std::move(path)) {}

PtyServer::~PtyServer() = default;

base::Result<std::unique_ptr<PtyServer>> PtyServer::Open(std::shared_ptr<Chip> chip) {
  platform::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master.Valid()) return base::Fail(base::SysError("open", "/dev/ptmx", errno));
  char name[128];
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
      ::ptsname_r(master.Get(), name, sizeof name) != 0) {
    return base::Fail(base::SysError("unlock", "/dev/ptmx", errno));
  }
  // Holding the slave open keeps the master readable while no client has
  // the port open, and keeps the raw settings between clients.
  platform::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.Valid()) return base::Fail(base::SysError("open", name, errno));
  termios t{};
  ::tcgetattr(slave.Get(), &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  ::tcsetattr(slave.Get(), TCSANOW, &t);
  return std::unique_ptr<PtyServer>(
      new PtyServer(std::move(chip), std::move(master), std::move(slave), name));
}

int PtyServer::LineBaud() {
  // Behind a USB-to-UART bridge host and chip must agree on the rate, or
  // each sees the other's bytes garbled; the chip's own USB interface has
  // no line rate (0), so a reply sent just before the chip changes its rate
  // still arrives whole. An unknown host rate counts as agreeing.
  if (chip_->options().usbJtag) return 0;
  int baud = HostBaud(slave_.Get());
  return baud == 0 ? chip_->Baud() : baud;
}

base::Status PtyServer::Serve(const std::atomic<bool>& stop) {
  Link link(*chip_, master_.Get(), path_, chip_->options().rate);
  // The link may also drop on the chip's own time (a reset), with no bytes
  // moving.
  while (!stop && !chip_->LinkDropped()) {
    auto now = Clock::now();
    int baud = LineBaud();
    ASSIGN_OR_RETURN(bool alive, link.Send(now, baud));
    if (!alive) break;
    ASSIGN_OR_RETURN(Link::Received got, link.Receive(now, baud));
    if (got == Link::Received::kDropped) break;
    if (got == Link::Received::kSome) continue;
    link.Wait(now);
  }
  if (chip_->LinkDropped()) {
    // The device is gone: the pseudo-terminal closes under the client.
    master_.Reset();
    slave_.Reset();
  }
  return {};
}

}  // namespace sim
