/*
 * Linux versions of the platform functions: folders from the HOME and XDG variables, free space
 * through statvfs, flock locks, detached launches through fork and posix_spawnp, and non-blocking
 * TCP sockets. The socket helpers fold errno into small negative return codes so callers never
 * read errno. Poller pairs an epoll set with an eventfd registered under the key UINT64_MAX; Wake
 * writes to the eventfd and Wait drains it without reporting it, so callers must not use that key.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/url.h"
#include "platform/platform.h"

// Passed to posix_spawnp so the started program gets this process's environment.
extern char** environ;

namespace platform {
namespace {

// Unset and empty variables both give "", so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const char* OS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

base::Result<std::string> ConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls back to $HOME/.config.
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = Env("HOME");
  if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string HomeDir() { return Env("HOME"); }

std::string DocumentsDir() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  std::string config = Env("XDG_CONFIG_HOME");
  // The same fallback as ConfigDir, repeated here because this function returns "" rather than
  // failing.
  if (config.empty() || config[0] != '/') config = home + "/.config";
  // A missing file leaves the stream failed, so the loop never runs and the default below is
  // returned.
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    // rfind at position 0 is a prefix test: comments and the other XDG_*_DIR lines are skipped.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // 5 is the length of "$HOME"; with home /home/a, "$HOME/Dokumente" becomes /home/a/Dokumente.
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    // A documents folder equal to home means "not set" for XDG.
    if (!v.empty() && v[0] == '/' && v != home && v != home + "/") return v;
  }
  return home + "/Documents";
}

std::string UILanguage() {
  // The first non-empty variable decides, so LC_ALL=en_US wins over LANG=zh_CN; any value starting
  // with "zh" counts as Chinese.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(name);
    if (v.empty()) continue;
    return v.rfind("zh", 0) == 0 ? "zh" : "en";
  }
  return "en";
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return base::Fail(base::Error("statfs: no folder given"));
  std::error_code ec;
  // An absolute path lets the walk below end at "/", where has_relative_path is false;
  // /tmp/no-such-folder/below is measured at /tmp after two steps up.
  fs::path at = fs::absolute(path, ec);
  if (ec) return base::Fail(base::SysError("statfs", path, ec.value()));
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs st;
  if (::statvfs(at.c_str(), &st) != 0) return base::Fail(base::SysError("statfs", path, errno));
  // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

base::Result<bool> TryLockFile(int fd) {
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. flock locks belong
  // to the open file description, so two opens of one file contend even within one process.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::Fail(base::Error(std::string("lock: ") + std::strerror(errno)));
}

void UnlockFile(int fd) { ::flock(fd, LOCK_UN); }

base::Status Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("spawn: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Double fork so the child is reparented and never left as a zombie.
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error(std::string("fork: ") + std::strerror(errno)));
  // In the child, setsid starts a new session, and the grandchild's stdin is opened on /dev/null.
  if (pid == 0) {
    ::setsid();
    pid_t grandchild;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&grandchild, args[0], &actions, nullptr, args.data(), environ);
    // _exit runs none of the parent's atexit handlers or stdio flushes in this forked copy; 127
    // reports that posix_spawnp failed.
    _exit(rc == 0 ? 0 : 127);
  }
  int status = 0;
  // Reaps the short-lived child, retrying when a signal interrupts waitpid.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or exiting with 127 gets this one text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("exec: {:?}: executable file not found", argv[0]));
  }
  return {};
}

base::Status RevealFolder(const std::string& path) { return Spawn({"xdg-open", path}); }

base::Status OpenURL(const std::string& url) {
  auto u = base::ParseUrl(url);
  // A URL that fails to parse, or any scheme but http and https, is refused before a process
  // starts.
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return base::Fail("only http and https addresses can be opened");
  }
  return Spawn({"xdg-open", url});
}

base::Result<int> ListenTCP(const std::string& host, int port, int& boundPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets bind pick a free port, which getsockname reads back below.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(base::Errorf("listen tcp {}:{}: not an IPv4 address", host, port));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("listen tcp: socket: {}", std::strerror(errno)));
  // SO_REUSEADDR lets a restarted process bind a port whose old connections are still in
  // TIME_WAIT; a failure to set it is ignored.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved because close may overwrite it; the descriptor is closed because the caller
    // gets it only on success.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen tcp {}:{}: bind: {}", host, port, std::strerror(e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(addr.sin_port);
  return fd;
}

int AcceptTCP(int listenFd) {
  for (;;) {
    // accept4 sets non-blocking and close-on-exec on the new socket in the same call.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // A connection that failed between its arrival and accept is skipped.
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
    // EAGAIN means no connection waits (-1); anything else, such as EMFILE, gives -2.
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

namespace {
// Counts pass through; EAGAIN, EWOULDBLOCK and EINTR become -2, so the caller waits and retries,
// and any other errno becomes -1.
long Outcome(ssize_t n) {
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
}
}  // namespace

long ReadSome(int fd, char* buf, size_t n) { return Outcome(::recv(fd, buf, n, 0)); }

long WriteSome(int fd, const char* buf, size_t n) {
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE (-1) instead of raising SIGPIPE.
  return Outcome(::send(fd, buf, n, MSG_NOSIGNAL));
}

bool WaitWritable(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  // A timeout, a poll error, or POLLERR or POLLHUP without POLLOUT all give false.
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT);
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void CloseFD(int fd) {
  // Skipping negative numbers lets UniqueFd hand over its empty value -1.
  if (fd >= 0) ::close(fd);
}

base::Result<std::unique_ptr<Poller>> Poller::New() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return base::Fail(base::Errorf("epoll: {}", std::strerror(errno)));
  // Non-blocking, so Wait can drain the counter with reads until EAGAIN.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(ep);
    return base::Fail(base::Errorf("eventfd: {}", std::strerror(e)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = UINT64_MAX;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  return std::unique_ptr<Poller>(new Poller(ep, wake));
}

Poller::Poller(int epfd, int wakeFd) : epfd_(epfd), wakeFd_(wakeFd) {}

Poller::~Poller() {
  ::close(wakeFd_);
  ::close(epfd_);
}

base::Status Poller::Watch(int fd, uint32_t events, uint64_t key) {
  epoll_event ev{};
  ev.events = (events & kRead ? EPOLLIN : 0u) | (events & kWrite ? EPOLLOUT : 0u) |
              (events & kPeerClosed ? EPOLLRDHUP : 0u);
  ev.data.u64 = key;
  // Modify first and add on ENOENT, so one call both registers a new descriptor and replaces a
  // watched one's events.
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return {};
  if (errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
  return base::Fail(base::Errorf("epoll: {}", std::strerror(errno)));
}

void Poller::Forget(int fd) { ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

std::vector<Poller::Event> Poller::Wait(int timeoutMs) {
  // At most 128 events a call; without EPOLLET, further ready descriptors stay ready for the next
  // Wait.
  epoll_event evs[128];
  // A timeout gives 0 and an error such as EINTR gives -1; both leave the result empty.
  int n = ::epoll_wait(epfd_, evs, 128, timeoutMs);
  std::vector<Event> out;
  for (int i = 0; i < n; i++) {
    if (evs[i].data.u64 == UINT64_MAX) {
      uint64_t v;
      while (::read(wakeFd_, &v, sizeof v) > 0) {
      }
      continue;
    }
    uint32_t e = evs[i].events, got = 0;
    if (e & EPOLLIN) got |= kRead;
    if (e & EPOLLOUT) got |= kWrite;
    // epoll reports EPOLLHUP and EPOLLERR even when not asked for, so kPeerClosed can appear
    // unwatched.
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) got |= kPeerClosed;
    out.push_back({evs[i].data.u64, got});
  }
  return out;
}

void Poller::Wake() {
  uint64_t one = 1;
  // Only a non-zero counter matters, so several Wakes before one Wait end a single Wait.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace platform
