// Raw terminals through termios, and the pseudo-terminal check.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/terminal.h"

namespace platform {
namespace {

// Rates not listed give B0, which SetBaudRate reads as "keep the current speed": 115200 gives
// B115200, 100000 gives B0.
speed_t TermiosSpeed(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 3000000:
      return B3000000;
    default:
      return B0;
  }
}

// "op: strerror(errno)".
base::Error Errno(std::string_view op) { return base::Errorf("{}: {}", op, std::strerror(errno)); }

}  // namespace

bool IsPseudoTerminal(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a link to a pseudo-terminal slave also counts.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

base::Result<std::unique_ptr<RawTerminal>> RawTerminal::Open(const std::string& path, int baud) {
  // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK also makes later
  // reads and writes return at once.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    base::Error e = base::Errorf("open {}: {}", path, std::strerror(err));
    if (err == EACCES || err == EPERM) e = e.WithCode(kTerminalAccessDenied);
    return base::Fail(e);
  }
  // The object owns fd from here, so a failed configuration below closes it through the
  // destructor.
  std::unique_ptr<RawTerminal> t(new RawTerminal(fd));
  if (auto s = t->SetBaudRate(baud); !s) {
    return base::Fail(base::Error::Wrap(fmt::format("open {}", path), s.error()));
  }
  return t;
}

RawTerminal::~RawTerminal() {
  (void)Close();  // nobody is left to hear of a failure
}

base::Status RawTerminal::SetBaudRate(int baud) {
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return base::Fail(Errno("configure port"));
  ::cfmakeraw(&t);
  // Clearing CSTOPB and PARENB gives one stop bit and no parity, clearing CRTSCTS drops hardware
  // flow control, and clearing CSIZE makes room for CS8.
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
  // CLOCAL ignores modem control lines; CREAD turns the receiver on.
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  if (speed_t s = TermiosSpeed(baud); s != B0) {
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
  }
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) return base::Fail(Errno("configure port"));
  return {};
}

base::Result<size_t> RawTerminal::ReadNow(std::span<uint8_t> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return base::Fail("read: end of file");
  // EAGAIN means nothing has arrived yet; EINTR is treated the same, so callers retry after
  // WaitReadable.
  if (errno == EAGAIN || errno == EINTR) return size_t{0};
  return base::Fail(Errno("read"));
}

base::Result<size_t> RawTerminal::WriteNow(std::string_view data) {
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) return base::Fail(Errno("write"));
  return size_t{0};
}

void RawTerminal::WaitReadable(int ms) {
  // The poll result is discarded: callers learn whether data or room arrived only from the ReadNow
  // or WriteNow that follows.
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, ms);
}

void RawTerminal::WaitWritable(int ms) {
  pollfd p{fd_, POLLOUT, 0};
  ::poll(&p, 1, ms);
}

base::Status RawTerminal::DiscardInput() {
  // TCIFLUSH drops received, unread bytes only; pending output stays.
  if (::tcflush(fd_, TCIFLUSH) != 0) return base::Fail(Errno("flush"));
  return {};
}

base::Status RawTerminal::Close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 before close returns, so even a failed close is never repeated by a later Close
  // or the destructor.
  int r = ::close(std::exchange(fd_, -1));
  if (r != 0) return base::Fail(Errno("close"));
  return {};
}

}  // namespace platform
